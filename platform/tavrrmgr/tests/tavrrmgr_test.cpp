// Resource manager stand-in: one table behind both handles, triggers started
// by RMInitTriggers and delivered from the RM's own thread, pause and
// continue, pending and run bookings, the call journal.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tavrrmgr.h"
#include "platform/tavrrmgr_test.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace {

using qrx::test::TempDir;

// Linux only: the kernel keeps one directory per thread of this process in /proc/self/task.
// Skipping names that start with a dot leaves out "." and "..", so a single-threaded process
// yields 1.
int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  closedir(d);
  return n;
}

// Takes a fresh snapshot on each call, so two checks in a row may look at different moments. Tests
// that depend on delivery call RMTestWaitIdle first.
RMTestCounts Counts() {
  RMTestCounts c;
  RMTestGetCounts(&c);
  return c;
}

// What the event callback saw, one record per event.
struct Seen {
  // Strings are held by value because the test thread reads the record after the callback has
  // returned.
  uint16_t watch, card;
  std::string source;
  // Kept apart from the text below, since a null wildcard and an empty one both end up as ""
  // there.
  bool nullWildcard;
  std::string wildcard;
  std::thread::id thread;
};
// Guards seen, which the RM's thread fills and the test thread empties.
std::mutex seenMu;
std::vector<Seen> seen;
std::mutex hostLock;  // a host lock the callback takes, like csPending

// Takes hostLock first and seenMu second. TakeSeen takes seenMu alone, so the two cannot lock in
// opposite orders.
void EventCallback(EXITPARAM* call) {
  std::lock_guard<std::mutex> host(hostLock);
  auto* combos = static_cast<TriggerCombo*>(call->lpv);
  std::lock_guard<std::mutex> lock(seenMu);
  for (uint32_t i = 0; i < call->dwToLen; ++i) {
    TriggerCombo& c = combos[i];
    // Must be read before the pointer is overwritten below, or null could no longer be told from
    // empty.
    bool isNull = c.lpszWildcard == nullptr;
    // The wildcard is cut by its length field, not by a terminator.
    std::string wc = isNull ? "" : std::string(c.lpszWildcard, c.dwWildcardLen);
    if (isNull) c.lpszWildcard = const_cast<char*>("");  // as the host does
    seen.push_back({c.wWatch, c.wCard, c.lpszSource, isNull, wc,
                    std::this_thread::get_id()});
  }
}

// Swaps the list out under the lock, so each call returns just the events since the previous one.
// The tests rely on this when they compare sizes step by step.
std::vector<Seen> TakeSeen() {
  std::lock_guard<std::mutex> lock(seenMu);
  return std::exchange(seen, {});
}

// Three watches with distinct map objects; the objects are only keys.
class RmTest : public ::testing::Test {
 protected:
  // Opens both handles and registers EventCallback but starts no triggers; a test does that
  // itself, with its own callbacks or array if it needs them. The handle check catches a leak from
  // an earlier test, and TakeSeen drops events an earlier test left in the global list.
  void SetUp() override {
    ASSERT_EQ(Counts().handles, 0);
    TakeSeen();
    hrm_ = RMInit(nullptr, nullptr, 1, 0, 0);
    hpt_ = InitTable(nullptr, nullptr);
    ASSERT_NE(hrm_, nullptr);
    ASSERT_NE(hpt_, nullptr);
    RMCallbackTable cb{};
    cb.dwSize = sizeof cb;
    cb.lpfnLaunchAdapter = EventCallback;
    ASSERT_EQ(RMSetCallbacks(hpt_, &cb), 0);
  }
  // Return values are ignored because some tests have closed the handles themselves and set the
  // members to null. A test that opens a further handle has to close it, or the handle count here
  // is not zero.
  void TearDown() override {
    RMDestroy(hrm_, getpid());
    DestroyTable(hpt_);
    EXPECT_EQ(Counts().handles, 0);
    EXPECT_EQ(Counts().threads, 0);
  }
  // Passes the objects in order, so obj(0), obj(1) and obj(2) become watches 0, 1 and 2. A failed
  // ASSERT here leaves just this helper, not the test that called it.
  void StartTriggers() {
    std::vector<RMOBJ> objs = {obj(0), obj(1), obj(2)};
    ASSERT_EQ(RMInitTriggers(3, objs.data()), 0);
  }
  // The address is the identity of a watch: registering, raising, pausing and continuing all name
  // it by this pointer.
  RMOBJ obj(int i) { return &objects_[i]; }

  HRM hrm_ = nullptr;
  HRMTABLE hpt_ = nullptr;
  int objects_[3] = {};
};

TEST_F(RmTest, ThreadsStartInInitTriggersNeverInInit) {
  // The fixture's handles go first, so that the baseline is taken with no table open and the
  // opening calls can be watched from the start.
  RMDestroy(hrm_, getpid());
  DestroyTable(hpt_);
  int before = ThreadCount();
  hrm_ = RMInit("/nonexistent.ini", nullptr, 1, 1, 0);
  hpt_ = InitTable("/nonexistent.ini", nullptr);
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_EQ(Counts().threads, 0);
  // The fixture registered its callback through the handle closed above, so the registration is
  // made again on the new one.
  RMCallbackTable cb{};
  cb.dwSize = sizeof cb;
  cb.lpfnLaunchAdapter = EventCallback;
  RMSetCallbacks(hpt_, &cb);
  StartTriggers();
  // Sampled after the start so that the last check can ask for exactly one thread fewer, whatever
  // the baseline was.
  int started = ThreadCount();
  EXPECT_GT(started, before);
  EXPECT_EQ(Counts().threads, 1);
  RMDestroy(hrm_, getpid());
  EXPECT_EQ(Counts().threads, 1) << "one handle is still open";
  DestroyTable(hpt_);
  // (A sanitizer may have started a helper thread of its own meanwhile.)
  EXPECT_EQ(ThreadCount(), started - 1) << "closing the last handle joins the thread";
  // Keeps TearDown from passing handles that are already closed.
  hrm_ = nullptr;
  hpt_ = nullptr;
}

// A missing array is a failure just when the count says there is something in it: 2 with null
// fails, 0 with null succeeds.
TEST_F(RmTest, InitTriggersFailsWithoutHandleOrArray) {
  EXPECT_NE(RMInitTriggers(2, nullptr), 0);
  EXPECT_EQ(RMInitTriggers(0, nullptr), 0) << "no watches is not a failure";
  // Arms one failure for the named call and returns 0; a name it does not know gives -1 and arms
  // nothing.
  ASSERT_EQ(RMTestFailNext("RMInitTriggers"), 0);
  RMOBJ one = obj(0);
  EXPECT_NE(RMInitTriggers(1, &one), 0);
  EXPECT_EQ(RMInitTriggers(1, &one), 0) << "an injected failure fires once";
  EXPECT_EQ(RMTestFailNext("NoSuchCall"), -1);
}

TEST_F(RmTest, EventsComeFromTheRmThreadWithCopiedArray) {
  {
    // The caller frees its array right after the call.
    auto* objs = new RMOBJ[4]{obj(0), nullptr, obj(1), obj(2)};
    ASSERT_EQ(RMInitTriggers(4, objs), 0);
    // Wiping before the delete makes a late read of the caller's array show up as null objects,
    // even if the freed memory is not reused.
    std::memset(objs, 0, 4 * sizeof(RMOBJ));
    delete[] objs;
  }
  EXPECT_EQ(Counts().triggers, 3) << "a null object is a time-only watch";
  // Raised in the order 2, 0, 1, unlike the registration order, so the checks below also show that
  // events arrive in the order they were raised.
  ASSERT_EQ(RMTestRaiseEvent(obj(2), 1, "/in/a42.dat", "42"), 0);
  ASSERT_EQ(RMTestRaiseEvent(obj(0), 0, "/in/b.dat", nullptr), 0);
  ASSERT_EQ(RMTestRaiseEvent(obj(1), 0, "/in/c.dat", ""), 0);
  int unregistered = 0;
  EXPECT_EQ(RMTestRaiseEvent(&unregistered, 0, "x", nullptr), -1);
  ASSERT_EQ(RMTestWaitIdle(5000), 1);
  auto got = TakeSeen();
  ASSERT_EQ(got.size(), 3u);
  // obj(2) sits at index 3 because the null at index 1 still uses up a position. By the same count
  // obj(1) is watch 2, while obj(0) stays 0.
  EXPECT_EQ(got[0].watch, 3);  // array index, not registration order
  EXPECT_EQ(got[0].card, 1);
  EXPECT_EQ(got[0].source, "/in/a42.dat");
  EXPECT_EQ(got[0].wildcard, "42");
  EXPECT_EQ(got[1].watch, 0);
  EXPECT_TRUE(got[1].nullWildcard);
  EXPECT_EQ(got[2].watch, 2);
  EXPECT_FALSE(got[2].nullWildcard);
  for (const Seen& s : got) EXPECT_NE(s.thread, std::this_thread::get_id());
  // The raise for the unregistered object was refused, so it does not count as delivered.
  EXPECT_EQ(Counts().delivered, 3);
}

// Atomic because the test thread changes it while the RM's thread may be asking through MapStatus.
std::atomic<int> hostRunning{1};
int MapStatus(void*, char*, void*, void*) { return hostRunning.load(); }

// Dropped means lost, not held: after the host runs again only "on time" arrives. Had "late" been
// kept, the second TakeSeen would return two events.
TEST_F(RmTest, EventsOfAStoppingHostAreDropped) {
  RMCallbackTable cb{};
  cb.dwSize = sizeof cb;
  cb.lpfnLaunchAdapter = EventCallback;
  cb.lpfnSetMapStatus = MapStatus;
  ASSERT_EQ(RMSetCallbacks(hpt_, &cb), 0);
  StartTriggers();
  hostRunning = 0;
  // Raising succeeds even though the host is stopping; the event is discarded later, on its way to
  // the callback.
  ASSERT_EQ(RMTestRaiseEvent(obj(0), 0, "late", nullptr), 0);
  ASSERT_EQ(RMTestWaitIdle(5000), 1);
  EXPECT_TRUE(TakeSeen().empty());
  EXPECT_EQ(Counts().delivered, 0);
  hostRunning = 1;
  ASSERT_EQ(RMTestRaiseEvent(obj(0), 0, "on time", nullptr), 0);
  ASSERT_EQ(RMTestWaitIdle(5000), 1);
  EXPECT_EQ(TakeSeen().size(), 1u);
  EXPECT_EQ(Counts().delivered, 1);
}

std::atomic<int> listenerEvents{0};
// Adds the number of events in the call rather than 1, so a batch would be counted in full.
void ListenerCallback(EXITPARAM* call) { listenerEvents += call->dwToLen; }

// Both events are raised after the second RMSetCallbacks. If the callback were looked up at
// delivery, both would go to the listener, and TakeSeen would come back empty.
TEST_F(RmTest, EachRegistrationKeepsTheCallbacksOfItsTime) {
  RMOBJ watch = obj(0);
  ASSERT_EQ(RMInitTriggers(1, &watch), 0);
  // A listener host registers its own callback, then its listener's object.
  RMCallbackTable cb{};
  cb.dwSize = sizeof cb;
  cb.lpfnLaunchAdapter = ListenerCallback;
  ASSERT_EQ(RMSetCallbacks(hpt_, &cb), 0);
  RMOBJ listener = obj(1);
  ASSERT_EQ(RMInitTriggers(1, &listener), 0);
  ASSERT_EQ(RMTestRaiseEvent(obj(0), 0, "for the watch", nullptr), 0);
  ASSERT_EQ(RMTestRaiseEvent(obj(1), 0, "for the listener", nullptr), 0);
  ASSERT_EQ(RMTestWaitIdle(5000), 1);
  auto got = TakeSeen();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, "for the watch");
  EXPECT_EQ(listenerEvents.load(), 1);
  // Only the size field is changed, so the refusal can come from nothing else in the record.
  cb.dwSize = 24;
  EXPECT_EQ(RMSetCallbacks(hpt_, &cb), -1) << "wrong record size";
}

TEST_F(RmTest, PauseAndContinuePerWatchAndGlobal) {
  StartTriggers();
  // The host calls pause and continue while holding the lock its event
  // callback takes: the RM must never call back from inside these calls.
  {
    // The RM's thread may already be in EventCallback, waiting for this lock, while the raises go
    // on. The wait for idle therefore has to stay outside the block: made inside, it would wait
    // for a callback that is itself waiting for this thread.
    std::lock_guard<std::mutex> host(hostLock);
    ASSERT_EQ(RMPauseTrigger(obj(1)), 0);
    ASSERT_EQ(RMTestRaiseEvent(obj(0), 0, "w0-a", nullptr), 0);
    ASSERT_EQ(RMTestRaiseEvent(obj(1), 0, "w1-a", nullptr), 0);
  }
  ASSERT_EQ(RMTestWaitIdle(5000), 1);
  auto got = TakeSeen();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, "w0-a");
  // The held event is "w1-a", which stays held through the global pause and continue below.
  EXPECT_EQ(Counts().heldEvents, 1);

  ASSERT_EQ(RMPauseTriggers(), 0);
  ASSERT_EQ(RMTestRaiseEvent(obj(0), 0, "w0-b", nullptr), 0);
  ASSERT_EQ(RMTestWaitIdle(5000), 1);
  EXPECT_TRUE(TakeSeen().empty()) << "nothing is delivered under a global pause";

  // Global and per-watch pauses are separate states. "w0-b" was stopped by the global one alone
  // and comes out now; "w1-a" still has the pause of obj(1) against it.
  ASSERT_EQ(RMContinueTriggers(), 0);
  ASSERT_EQ(RMTestWaitIdle(5000), 1);
  got = TakeSeen();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, "w0-b") << "a global continue keeps a watch's pause";

  {
    std::lock_guard<std::mutex> host(hostLock);
    ASSERT_EQ(RMContinueTrigger(obj(1)), 0);
  }
  ASSERT_EQ(RMTestWaitIdle(5000), 1);
  got = TakeSeen();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, "w1-a") << "held events arrive on continue";

  int unregistered = 0;
  EXPECT_EQ(RMPauseTrigger(&unregistered), -1);
  EXPECT_EQ(RMContinueTrigger(nullptr), -1);
}

// The host's test for events a pause holds: says yes to names starting with
// "partner" (or to every name), and counts the questions.
std::atomic<bool> wantEvery{false};
std::atomic<int> questions{0};
// Counts the question before answering, so a no is counted as well. The conditional operator binds
// more loosely than the or, so the whole condition selects between 1 and 0.
int WantPartners(uint16_t, uint16_t, const char* source, const char*, uint32_t) {
  ++questions;
  return wantEvery || std::strncmp(source, "partner", 7) == 0 ? 1 : 0;
}

// Stores the pointer without copying the text, so the source must outlive the record; the callers
// pass literals. The other fields stay zero, which leaves the wildcard null.
TriggerCombo Combo(uint16_t watch, const char* source) {
  TriggerCombo c{};
  c.lpszSource = const_cast<char*>(source);
  c.wWatch = watch;
  return c;
}

// A pause holds what the host does not want, asked once per event, and hands
// over at once what it wants; an event the host gives back is held again
// while its trigger is paused and comes on the continue; setting the test
// again asks anew about every event held.
TEST_F(RmTest, APauseHandsOverTheEventsTheHostWantsAndHoldsWhatItGivesBack) {
  // Both are globals that outlast a test, so they are reset before the test function is installed.
  wantEvery = false;
  questions = 0;
  ASSERT_EQ(RMSetWantedWhilePaused(hpt_, WantPartners), 0);
  StartTriggers();
  ASSERT_EQ(RMPauseTrigger(obj(1)), 0);
  ASSERT_EQ(RMTestRaiseEvent(obj(1), 0, "new-1", nullptr), 0);
  ASSERT_EQ(RMTestRaiseEvent(obj(1), 1, "partner-1", nullptr), 0);
  ASSERT_EQ(RMTestWaitIdle(5000), 1);
  auto got = TakeSeen();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, "partner-1");
  EXPECT_EQ(got[0].card, 1);
  // "new-1" is held, while "partner-1" went through although obj(1) is paused.
  EXPECT_EQ(Counts().heldEvents, 1);
  // A second wait with nothing new raised gives the RM a chance to ask again, which the count
  // below would reveal.
  ASSERT_EQ(RMTestWaitIdle(5000), 1);
  EXPECT_EQ(questions.load(), 2) << "each held event is asked once";

  ASSERT_EQ(RMPauseTriggers(), 0);
  ASSERT_EQ(RMTestRaiseEvent(obj(0), 0, "partner-2", nullptr), 0);
  ASSERT_EQ(RMTestWaitIdle(5000), 1);
  got = TakeSeen();
  ASSERT_EQ(got.size(), 1u) << "a global pause hands over what the host wants too";
  EXPECT_EQ(got[0].source, "partner-2");
  ASSERT_EQ(RMContinueTriggers(), 0);

  TriggerCombo back = Combo(1, "given-back");
  ASSERT_EQ(RMHoldEventAgain(hpt_, &back), 0);
  ASSERT_EQ(RMTestWaitIdle(5000), 1);
  EXPECT_TRUE(TakeSeen().empty()) << "given back while its trigger is paused: held";
  // Held now are "new-1" and "given-back".
  EXPECT_EQ(Counts().heldEvents, 2);
  // Two questions came from the first two events and one from "partner-2"; "given-back" added
  // none.
  EXPECT_EQ(questions.load(), 3) << "what the host gave back is not asked about again";

  // Set before the test is installed again, because installing it is what triggers the new round
  // of questions about the two held events.
  wantEvery = true;
  ASSERT_EQ(RMSetWantedWhilePaused(hpt_, WantPartners), 0);
  ASSERT_EQ(RMTestWaitIdle(5000), 1);
  got = TakeSeen();
  ASSERT_EQ(got.size(), 2u) << "a test set again asks about every held event";
  EXPECT_EQ(got[0].source, "given-back") << "given back ahead of what came after it";
  EXPECT_EQ(got[1].source, "new-1");

  ASSERT_EQ(RMContinueTrigger(obj(1)), 0);
  TriggerCombo free = Combo(1, "given-back-unpaused");
  ASSERT_EQ(RMHoldEventAgain(hpt_, &free), 0);
  ASSERT_EQ(RMTestWaitIdle(5000), 1);
  got = TakeSeen();
  ASSERT_EQ(got.size(), 1u) << "an unpaused trigger hands it over again at once";
  EXPECT_EQ(got[0].source, "given-back-unpaused");

  // The fixture's watches are 0 to 2, so 7 names none of them.
  TriggerCombo nowhere = Combo(7, "no-such-watch");
  EXPECT_EQ(RMHoldEventAgain(hpt_, &nowhere), -1);
  EXPECT_EQ(RMHoldEventAgain(hpt_, nullptr), -1);
  EXPECT_EQ(RMHoldEventAgain(nullptr, &free), -1);
  EXPECT_EQ(RMSetWantedWhilePaused(nullptr, WantPartners), -1);
}

TEST_F(RmTest, PendingBookedWithManagerRemovedWithAnyTableHandle) {
  // A second table handle shows that a booking belongs to the shared table, not to the handle it
  // is removed through.
  HRMTABLE second = InitTable(nullptr, nullptr);
  char record[2104] = {};
  std::strcpy(record, "/in/a.txt");
  RMPENDING a = RMAddPendingEntry(hrm_, 2, 0, record, 3, 1, getpid());
  std::strcpy(record, "/in/b.txt");
  RMPENDING b = RMAddPendingEntry(hrm_, 2, 0, record, 3, 1, getpid());
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_NE(a, b);
  EXPECT_LE(b, 0x7fffffff);
  std::memset(record, 'x', sizeof record);  // the booking kept its own copy
  char name[64];
  ASSERT_EQ(RMTestPendingName(a, name, sizeof name), 0);
  EXPECT_STREQ(name, "/in/a.txt");

  // A refused removal leaves the booking in place, as the successful one on the next line shows.
  EXPECT_EQ(RMRemovePendingEntry(hpt_, a, getpid() + 1), -1) << "wrong pid";
  EXPECT_EQ(RMRemovePendingEntry(second, a, getpid()), 0);
  EXPECT_EQ(RMRemovePendingEntry(hpt_, a, getpid()), -1) << "already removed";
  EXPECT_EQ(RMRemovePendingEntry(hpt_, b, getpid()), 0);
  EXPECT_EQ(Counts().pendingEntries, 0);

  // An unterminated record is cut at the longest card name, in the booking
  // and in the journal.
  TempDir dir;
  // Set only now, with the handles long open: the journal variable takes effect for calls made
  // while it is set.
  setenv("QRX_RM_JOURNAL", (dir / "j").c_str(), 1);
  // Fills all 2104 bytes and leaves no terminator, so the length has to be limited by the RM
  // itself.
  std::memset(record, 'n', sizeof record);
  RMPENDING c = RMAddPendingEntry(hrm_, 0, 0, record, 3, 0, getpid());
  unsetenv("QRX_RM_JOURNAL");
  std::vector<char> longName(4000);
  ASSERT_EQ(RMTestPendingName(c, longName.data(), longName.size()), 0);
  EXPECT_EQ(std::strlen(longName.data()), 2055u);
  // The text before the name and the newline after it pin the length from both sides: 2056 letters
  // would not match.
  EXPECT_NE(qrx::test::ReadFile(dir / "j").find(" name=" + std::string(2055, 'n') + "\n"),
            std::string::npos);

  EXPECT_EQ(RMAddPendingEntry(hrm_, 0, 0, nullptr, 3, 0, getpid()), -1);
  ASSERT_EQ(RMTestFailNext("RMAddPendingEntry"), 0);
  EXPECT_EQ(RMAddPendingEntry(hrm_, 0, 0, record, 3, 0, getpid()), -1);
  DestroyTable(second);
  EXPECT_EQ(RMRemovePendingEntry(second, c, getpid()), -1) << "closed handle";
}

// The run entry takes over its inputs' bookings. Removal deletes the file
// inputs whose flags are still set, read through the caller's array at that
// moment (a caller that keeps an input clears its flag first); everything
// else stays.
TEST_F(RmTest, RunEntryOwnsItsInputsAndReadsFlagsAtRemoval) {
  TempDir dir;
  setenv("QRX_RM_JOURNAL", (dir / "j").c_str(), 1);
  struct Input {
    // The type and delete mode go into the booking. clearFlag and rewrite say what happens to the
    // input between booking and removal, and gone whether its file should be missing afterwards.
    uint16_t type, deleteMode;
    bool clearFlag, rewrite, gone;
  };
  const Input inputs[] = {
      {0, 1, false, false, true},   // consumed: deleted
      {0, 1, true, false, false},   // flag cleared before removal: kept
      {0, 2, false, false, false},  // delete when empty, not empty: kept
      {4, 1, false, false, false},  // not a file input: never touched
      {0, 1, false, true, false},   // replaced since booking: the newer file stays
  };
  // Makes six cards: indexes 0 to 4 are the rows above and index 5 is the output.
  constexpr uint16_t kInputs = 5, kCards = kInputs + 1;  // and one output
  // The output keeps handle 0, as it has no booking to hand over, although its flag below is set
  // like the others.
  std::vector<uint32_t> pends(kCards, 0);
  std::vector<uint8_t> flags(kCards, 1);
  for (int i = 0; i < kInputs; ++i) {
    std::string file = dir / ("in" + std::to_string(i));
    qrx::test::WriteFile(file, "data");
    RMPENDING h = RMAddPendingEntry(hrm_, 1, inputs[i].type, file.c_str(), 3,
                                    inputs[i].deleteMode, getpid());
    ASSERT_GT(h, 0);
    pends[i] = static_cast<uint32_t>(h);
  }
  std::vector<CARDINFO> cards(kCards);
  // The RM reads the flags through this pointer again at removal, so the vector must stay alive
  // and must not be resized until then.
  RMRUNENTRY run = RMAddRunEntry(hrm_, 1, cards.data(), kCards, nullptr,
                                 nullptr, 7, getpid(), 3, 99, pends.data(),
                                 flags.data());
  ASSERT_GT(run, 0);
  EXPECT_EQ(RMRemovePendingEntry(hpt_, pends[0], getpid()), -1)
      << "the run entry owns its inputs";
  for (int i = 0; i < kInputs; ++i) {
    if (inputs[i].clearFlag) flags[i] = 0;  // cleared between booking and removal
    if (inputs[i].rewrite) {
      // Unlinking first puts a new file under the old name instead of changing the content of the
      // booked one.
      std::string file = dir / ("in" + std::to_string(i));
      ::unlink(file.c_str());
      qrx::test::WriteFile(file, "a newer arrival");
    }
  }
  // Comes after the flags and files are prepared, so a removal that deleted before checking the
  // pid would be caught by the loop below.
  EXPECT_EQ(RMRemoveRunEntry(hrm_, run, getpid() + 1), -1) << "wrong pid";
  for (int i = 0; i < kInputs; ++i) {
    EXPECT_TRUE(qrx::test::FileExists(dir / ("in" + std::to_string(i))))
        << "a refused removal deletes nothing: " << i;
  }
  ASSERT_EQ(RMRemoveRunEntry(hrm_, run, getpid()), 0);
  EXPECT_EQ(RMRemoveRunEntry(hrm_, run, getpid()), -1) << "already removed";
  unsetenv("QRX_RM_JOURNAL");
  for (int i = 0; i < kInputs; ++i) {
    EXPECT_EQ(qrx::test::FileExists(dir / ("in" + std::to_string(i))),
              !inputs[i].gone) << i;
  }
  EXPECT_EQ(Counts().pendingEntries, 0);
  EXPECT_EQ(Counts().runEntries, 0);
  // deleted=1 is input 0, the one row marked gone. kept=1 fits the single cleared flag, and
  // consumed=3 fits the file inputs whose flag stays set: 0, 2 and 4. Being consumed thus does not
  // mean being deleted.
  std::string want = "RMRemoveRunEntry entry=" + std::to_string(run) + " pid=" +
                     std::to_string(getpid()) +
                     " consumed=3 kept=1 deleted=1 result=0\n";
  EXPECT_NE(qrx::test::ReadFile(dir / "j").find(want), std::string::npos);

  EXPECT_EQ(RMAddRunEntry(hrm_, 1, nullptr, 2, nullptr, nullptr, 7, getpid(),
                          3, 0, nullptr, nullptr), -1);
  ASSERT_EQ(RMTestFailNext("RMAddRunEntry"), 0);
  EXPECT_EQ(RMAddRunEntry(hrm_, 1, cards.data(), kCards, nullptr, nullptr, 7,
                          getpid(), 3, 0, pends.data(), flags.data()), -1);
}

// New handles are opened before the old ones are tried, so a stale handle must be refused even
// while a live table exists. TearDown closes the new pair.
TEST_F(RmTest, CallsOnClosedHandlesFailInsteadOfCrashing) {
  HRM oldHrm = hrm_;
  HRMTABLE oldHpt = hpt_;
  RMDestroy(hrm_, getpid());
  DestroyTable(hpt_);
  hrm_ = RMInit(nullptr, nullptr, 1, 0, 0);
  hpt_ = InitTable(nullptr, nullptr);
  EXPECT_NE(hrm_, oldHrm) << "handles are never reused";
  char record[16] = "/in/a";
  uint32_t pends[1] = {0};
  uint8_t flags[1] = {0};
  CARDINFO card{};
  EXPECT_EQ(RMAddPendingEntry(oldHrm, 0, 0, record, 3, 0, getpid()), -1);
  EXPECT_EQ(RMAddRunEntry(oldHrm, 0, &card, 1, nullptr, nullptr, 1, getpid(),
                          3, 0, pends, flags), -1);
  EXPECT_EQ(RMRemoveRunEntry(oldHrm, 1, getpid()), -1);
  EXPECT_EQ(RMDestroy(oldHrm, getpid()), -1);
  EXPECT_EQ(DestroyTable(oldHpt), -1);
  // The cast gets past the type check of the compiler, which leaves the RM to tell the two kinds
  // of handle apart at run time.
  EXPECT_EQ(RMDestroy(reinterpret_cast<HRM>(hpt_), getpid()), -1)
      << "a table handle is not a manager handle";
  int32_t stats[RM_STATS_FIELDS] = {};
  EXPECT_EQ(RMGetStats(oldHpt, stats), -1);
}

std::atomic<int> blockCallback{0};
// Polls every 10 ms and returns once the flag is no longer 1, so the thread can end after the test
// has let go of it.
void BlockingCallback(EXITPARAM*) {
  while (blockCallback.load() == 1) usleep(10000);
}

TEST_F(RmTest, ClosingWhileACallbackHangsDoesNotHang) {
  RMCallbackTable cb{};
  cb.dwSize = sizeof cb;
  cb.lpfnLaunchAdapter = BlockingCallback;
  RMSetCallbacks(hpt_, &cb);
  StartTriggers();
  // Set before the raise, or the callback could return at once and nothing would hang.
  blockCallback = 1;
  RMTestRaiseEvent(obj(0), 0, "stuck", nullptr);
  // Waits until the event is no longer counted as held, so that closing does not start with it
  // still queued.
  ASSERT_TRUE(qrx::test::WaitFor([] { return Counts().heldEvents == 0; }));
  auto start = std::chrono::steady_clock::now();
  RMDestroy(hrm_, getpid());
  DestroyTable(hpt_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The callback is still blocked here, so the count no longer includes a thread the RM has given
  // up waiting for.
  EXPECT_EQ(Counts().threads, 0);
  // Must come after both closes; released earlier, the thread could be joined in the normal way
  // and the test would prove nothing.
  blockCallback = 0;  // the left-behind thread finishes on its own
  hrm_ = nullptr;
  hpt_ = nullptr;
}

// Guards both lists below, which the notification callbacks fill while the test reads them.
std::mutex threshMu;
std::vector<std::pair<uint16_t, int32_t>> thresholds;
std::vector<std::vector<uint8_t>> packets;
int Thresh(uint16_t kind, int32_t value) {
  std::lock_guard<std::mutex> lock(threshMu);
  thresholds.push_back({kind, value});
  return 1;
}
// Copies the bytes out, because the test looks at the packet after this call has returned.
int Details(void* packet, uint16_t, uint32_t length) {
  std::lock_guard<std::mutex> lock(threshMu);
  auto* p = static_cast<uint8_t*>(packet);
  packets.emplace_back(p, p + length);
  return 1;
}

// Reads four bytes, highest first: 0, 0, 1, 2 gives 258. Widening to unsigned before shifting
// keeps a top byte of 128 or more from overflowing a signed int.
int32_t Be32(const uint8_t* p) {
  return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                              (uint32_t{p[2]} << 8) | p[3]);
}

TEST_F(RmTest, StatisticsDetailsAndNotifications) {
  RMNotifyCallbackTable n{};
  n.dwSize = sizeof n;
  n.lpfnThreshChanged = Thresh;
  n.lpfnSendDetails = Details;
  ASSERT_EQ(RM_RMSetCallbacks(hrm_, &n), 0);
  // The refused record does not disturb the one accepted before it; the wait below still depends
  // on those callbacks.
  n.dwSize = 40;
  EXPECT_EQ(RM_RMSetCallbacks(hrm_, &n), -1) << "wrong record size";
  StartTriggers();
  char record[8] = "/in/x";
  RMPENDING p = RMAddPendingEntry(hrm_, 0, 0, record, 3, 0, getpid());
  ASSERT_EQ(RMPauseTrigger(obj(2)), 0);
  // Notifications arrive on their own time, so the test waits for two threshold values and a
  // packet instead of checking at once.
  ASSERT_TRUE(qrx::test::WaitFor([] {
    std::lock_guard<std::mutex> lock(threshMu);
    return thresholds.size() >= 2 && !packets.empty();
  }));

  int32_t stats[RM_STATS_FIELDS];
  // A marker value shows which fields the calls write. Both calls fill the same array, so field 0
  // has to survive each of them.
  std::fill(std::begin(stats), std::end(stats), -7);
  ASSERT_EQ(RMGetStats(hpt_, stats), 0);
  ASSERT_EQ(RM_RMGetStats(hrm_, stats), 0);
  EXPECT_EQ(stats[RM_STAT_PENDING_ENTRIES], 1);
  EXPECT_EQ(stats[RM_STAT_RUN_ENTRIES], 0);
  EXPECT_EQ(stats[RM_STAT_TRIGGERS], 3);
  EXPECT_EQ(stats[RM_STAT_PAUSED], 1);
  EXPECT_EQ(stats[0], -7) << "fields of the host stay untouched";

  uint32_t len = 0;
  auto* pkt = static_cast<uint8_t*>(RM_RMGetDetails(hrm_, getpid(), 8, 55, &len, 0));
  ASSERT_NE(pkt, nullptr);
  // A header of 16 bytes and three trigger records of 12 make 52. The header holds the length, the
  // requested kind 8, the record count and the caller's number 55.
  ASSERT_EQ(len, 16u + 3 * 12);
  EXPECT_EQ(Be32(pkt), static_cast<int32_t>(len));
  EXPECT_EQ(Be32(pkt + 4), 8);
  EXPECT_EQ(Be32(pkt + 8), 3);
  EXPECT_EQ(Be32(pkt + 12), 55);
  // The third record starts at 16 + 24 = 40, with its watch number there and its paused flag at
  // 44.
  EXPECT_EQ(Be32(pkt + 16 + 2 * 12), 2);      // third trigger: watch 2
  EXPECT_EQ(Be32(pkt + 16 + 2 * 12 + 4), 1);  // paused
  RM_RMFreeDetails(pkt);
  pkt = static_cast<uint8_t*>(RMGetDetails(hpt_, 3, 0, &len, 0));
  ASSERT_NE(pkt, nullptr);
  // This request yields the bare header with no records. Each packet is given back through the
  // free call that matches its get call.
  EXPECT_EQ(len, 16u);
  RMFreeDetails(pkt);

  std::lock_guard<std::mutex> lock(threshMu);
  bool sawPending = false, sawPaused = false;
  for (auto [kind, value] : thresholds) {
    // Kind 2 carries the number of pending entries and kind 4 the number of paused triggers.
    // Collecting with or lets other notifications come before or after them.
    sawPending |= kind == 2 && value == 1;
    sawPaused |= kind == 4 && value == 1;
  }
  EXPECT_TRUE(sawPending);
  EXPECT_TRUE(sawPaused);
  EXPECT_EQ(Be32(packets.back().data() + 4), 8);
  // threshMu is still held here and Thresh takes it too, so this relies on the RM not notifying
  // from inside the call.
  RMRemovePendingEntry(hpt_, p, getpid());
}

// Plays the adapter: a get succeeds with 10 and sets two status bits, a put fails with -5 and a
// message. The message is a literal, so the pointer stays valid after the return.
int ServeResource(int isGet, RMOBJ, uint8_t* status, const char** error) {
  if (!isGet) {
    *error = "queue is full";
    return -5;
  }
  *status = RM_STATUS_WANT_CLEANUP | RM_STATUS_NO_MORE;
  return 10;
}

TEST_F(RmTest, GetAndPutFailHonestlyWithoutAdapterObjects) {
  int adapter = 0;
  uint8_t status = RM_STATUS_SINGLE;
  // With no handler installed the call must report an error and leave a message, not pretend that
  // it fetched something.
  EXPECT_LT(RMGetResource(hpt_, &adapter, &status), 0);
  EXPECT_STRNE(RMGetLastError(), "");
  RMTestSetResourceHandler(ServeResource);
  status = RM_STATUS_BURST;
  EXPECT_EQ(RMGetResource(hpt_, &adapter, &status), 10);
  // The handler's status replaces the burst value passed in; the bits are not merged.
  EXPECT_EQ(status, RM_STATUS_WANT_CLEANUP | RM_STATUS_NO_MORE);
  EXPECT_EQ(RMPutResource(hpt_, &adapter, &status), -5);
  EXPECT_STREQ(RMGetLastError(), "queue is full");
  std::string other;
  // Joined at once, so other is written before it is read.
  std::thread([&] { other = RMGetLastError(); }).join();
  EXPECT_EQ(other, "") << "the last error belongs to the failing thread";
  ASSERT_EQ(RMTestFailNext("RMGetResource"), 0);
  // The injected failure goes ahead of the handler, which would have returned 10.
  EXPECT_LT(RMGetResource(hpt_, &adapter, &status), 0);
  // Takes the handler out again so that it does not serve later tests.
  RMTestSetResourceHandler(nullptr);
}

TEST_F(RmTest, JournalRecordsCallsInOrder) {
  TempDir dir;
  std::string path = dir / "rm.journal";
  // SetUp opened the handles before this, which is why the expected lines contain no RMInit or
  // InitTable.
  setenv("QRX_RM_JOURNAL", path.c_str(), 1);
  StartTriggers();
  RMPauseTriggers();
  RMPauseTrigger(obj(1));
  RMContinueTrigger(obj(1));
  RMContinueTriggers();
  // The space and the newline would break a format with one call per line and fields split by
  // spaces. The journal writes them as a backslash with s or n.
  char record[32] = "/in/two words\nx";
  // The pid is simply a number the caller supplies: 4242 is not this process, and the removal
  // works because it names the same one.
  RMPENDING p = RMAddPendingEntry(hrm_, 1, 0, record, 3, 2, 4242);
  RMRemovePendingEntry(hpt_, p, 4242);
  unsetenv("QRX_RM_JOURNAL");
  RMPauseTriggers();  // not journaled any more
  RMContinueTriggers();

  std::istringstream in(qrx::test::ReadFile(path));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::string id = std::to_string(p);
  std::vector<std::string> want = {
      "RMInitTriggers count=3 result=0",
      "RMPauseTriggers result=0",
      "RMPauseTrigger watch=1 result=0",
      "RMContinueTrigger watch=1 result=0",
      "RMContinueTriggers result=0",
      "RMAddPendingEntry watch=1 type=0 priority=3 delete=2 pid=4242 result=" +
          id + " name=/in/two\\swords\\nx",
      "RMRemovePendingEntry entry=" + id + " pid=4242 result=0",
  };
  // Comparing the whole list also proves that the two calls after unsetenv left no line.
  EXPECT_EQ(lines, want);
}

// Two processes share one journal: every line arrives whole, and each
// process's calls appear in the order it made them.
TEST(RmJournal, SeparateProcessesAppendWholeLinesInOrder) {
  TempDir dir;
  std::string journal = dir / "rm.journal";
  qrx::test::ProcessOptions opts;
  // Set in the children's environment, so this process does not write to the journal itself.
  opts.env["QRX_RM_JOURNAL"] = journal;
  constexpr int kRounds = 200;
  std::string probe = qrx::test::BinPath("rm_journal_probe");
  qrx::test::Process a({probe, std::to_string(kRounds)}, opts);
  // Started before the first is waited for, so that the two can write at the same time.
  qrx::test::Process b({probe, std::to_string(kRounds)}, opts);
  ASSERT_EQ(a.Wait().exit_code, 0);
  ASSERT_EQ(b.Wait().exit_code, 0);

  std::istringstream in(qrx::test::ReadFile(journal));
  std::map<std::string, int> calls;
  std::map<std::string, int> nextRound;  // per pid
  for (std::string line; std::getline(in, line);) {
    std::string call = line.substr(0, line.find(' '));
    ++calls[call];
    if (call != "RMAddPendingEntry") continue;
    size_t at = line.find(" name=probe-");
    ASSERT_NE(at, std::string::npos) << line;
    // 12 is the length of " name=probe-", so the tail starts at the pid.
    std::string tail = line.substr(at + 12);  // "<pid>-<round>"
    std::string pid = tail.substr(0, tail.find('-'));
    int round = std::stoi(tail.substr(tail.find('-') + 1));
    // A pid seen for the first time starts at 0, so each process must show 0, 1, 2 and so on
    // without a gap, however the two are interleaved.
    EXPECT_EQ(round, nextRound[pid]++) << line;
    // The pid in the name must equal the pid field of the same line, which a line pieced together
    // from both processes would fail.
    EXPECT_NE(line.find(" pid=" + pid + " "), std::string::npos) << line;
  }
  EXPECT_EQ(nextRound.size(), 2u);
  for (const char* call : {"RMInit", "InitTable", "RMInitTriggers", "RMDestroy",
                           "DestroyTable"}) {
    EXPECT_EQ(calls[call], 2) << call;
  }
  for (const char* call : {"RMAddPendingEntry", "RMPauseTriggers",
                           "RMContinueTriggers", "RMRemovePendingEntry"}) {
    // Two processes of 200 rounds give 400 lines for each of these calls.
    EXPECT_EQ(calls[call], 2 * kRounds) << call;
  }
  // Five calls made once per process and four made per round give nine names; a torn line would
  // most likely add another.
  EXPECT_EQ(calls.size(), 9u) << "no torn or unknown lines";
}

}  // namespace

namespace {

// How many of `tries` bookings of each kind failed under the switch.
struct Failed {
  int pending = 0, run = 0;
};
// Opens a table under the given switch value, tries one pending and one run booking per round, and
// counts the refusals. Successful bookings are removed at once, so a later round does not run into
// entries left by an earlier one.
Failed BookUnderSwitch(const char* value, int tries) {
  if (value) setenv("QRX_RM_FAIL", value, 1);
  else unsetenv("QRX_RM_FAIL");
  HRM hrm = RMInit(nullptr, nullptr, 1, 0, 0);
  HRMTABLE hpt = InitTable(nullptr, nullptr);
  // Cleared before the first booking, yet the failures still occur: the value is taken over while
  // the handles are being opened.
  unsetenv("QRX_RM_FAIL");
  Failed f;
  char record[2104] = "/in/x.txt";
  for (int i = 0; i < tries; ++i) {
    RMPENDING p = RMAddPendingEntry(hrm, 0, 0, record, 3, 0, getpid());
    if (p == -1) ++f.pending;
    else EXPECT_EQ(RMRemovePendingEntry(hpt, p, getpid()), 0);
    CARDINFO card{};
    // Handle 0 means the run has no booked input, so its result does not depend on whether the
    // pending booking of this round failed.
    uint32_t pend = 0;
    uint8_t flag = 0;
    RMRUNENTRY r = RMAddRunEntry(hrm, 0, &card, 1, nullptr, nullptr, 1, getpid(), 3, 0, &pend, &flag);
    if (r == -1) ++f.run;
    else RMRemoveRunEntry(hrm, r, getpid());
  }
  RMDestroy(hrm, getpid());
  DestroyTable(hpt);
  return f;
}

}  // namespace

// QRX_RM_FAIL makes the first n pending or run bookings of a process fail;
// items it cannot read are ignored, and the counts end with the table.
TEST(RmFailSwitch, FirstBookingsFailAsConfigured) {
  struct Case {
    const char* value;
    int pending, run;
  };
  // With four tries, "run:9" shows as 4. In the row with bad items only "run:1" counts. That row
  // follows "run:9", whose five unused failures would turn its 1 into 4 if they outlived the
  // table.
  const Case cases[] = {
      {"pending:2,run:1", 2, 1},
      {"run:3", 0, 3},
      {"pending:1", 1, 0},
      {"pending:0,run:9", 0, 4},
      {"bogus:3,pending:x,pending:,run:-1,:2,run:1", 0, 1},
      {"", 0, 0},
      {nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    // Names the switch value in failure messages; the null case needs a text of its own.
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    Failed f = BookUnderSwitch(c.value, 4);
    EXPECT_EQ(f.pending, c.pending);
    EXPECT_EQ(f.run, c.run);
    EXPECT_EQ(Counts().handles, 0);
  }
}
