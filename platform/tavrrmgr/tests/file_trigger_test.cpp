// File triggers of the resource manager, on real directories: files are
// reported once they are stable and no longer open for writing, from the
// resource manager's own thread, once per arrival, held while paused, and
// consumed inputs are deleted when their run ends; a booking stands for the
// file its event was raised for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tavrrmgr.h"
#include "platform/tavrrmgr_test.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::TempDir;
using qrx::test::WaitFor;
using qrx::test::WriteFile;

struct Event {
  uint16_t watch, card;
  std::string source;
  bool hasWildcard;
  std::string wildcard;
  std::thread::id thread;
};
std::mutex eventsMu;
std::vector<Event> events;

void OnEvents(EXITPARAM* call) {
  auto* combos = static_cast<TriggerCombo*>(call->lpv);
  std::lock_guard<std::mutex> lock(eventsMu);
  for (uint32_t i = 0; i < call->dwToLen; ++i) {
    const TriggerCombo& c = combos[i];
    bool has = c.lpszWildcard != nullptr;
    events.push_back({c.wWatch, c.wCard, c.lpszSource, has,
                      has ? std::string(c.lpszWildcard, c.dwWildcardLen) : "",
                      std::this_thread::get_id()});
  }
}

std::vector<Event> Events() {
  std::lock_guard<std::mutex> lock(eventsMu);
  return events;
}

size_t EventCount() { return Events().size(); }

// One card record: an input trigger card with a file template, or another
// kind of card.
struct CardSpec {
  std::string text;
  bool input = true;
  bool trigger = true;
  uint16_t adapter = 0;
};

std::vector<CARDINFO> Cards(const std::vector<CardSpec>& specs) {
  std::vector<CARDINFO> cards(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    std::memset(&cards[i], 0, sizeof cards[i]);
    cards[i].wCardNumber = static_cast<uint16_t>(i + 1);
    cards[i].wAdapterType = specs[i].adapter;
    cards[i].byCardFlags = specs[i].input ? 1 : 0;
    cards[i].nEngine2116 = specs[i].trigger ? 1 : 0;
    std::snprintf(cards[i].szResource, sizeof cards[i].szResource, "%s",
                  specs[i].text.c_str());
  }
  return cards;
}

// Lets the watcher run through a few rescans, so that a file that would be
// reported (again) has had every chance to be.
void SettleScans() { std::this_thread::sleep_for(600ms); }

class FileTriggerTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kRescanMs = 150;
  static constexpr uint32_t kStableMs = 250;

  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(eventsMu);
      events.clear();
    }
    hrm_ = RMInit(nullptr, nullptr, 1, 0, 0);
    hpt_ = InitTable(nullptr, nullptr);
    ASSERT_NE(hrm_, nullptr);
    RMCallbackTable cb{};
    cb.dwSize = sizeof cb;
    cb.lpfnLaunchAdapter = OnEvents;
    ASSERT_EQ(RMSetCallbacks(hpt_, &cb), 0);
    RMTestSetFileTimings(kRescanMs, kStableMs);
  }
  void TearDown() override {
    RMDestroy(hrm_, getpid());
    DestroyTable(hpt_);
    RMTestCounts c;
    RMTestGetCounts(&c);
    EXPECT_EQ(c.threads, 0);
    EXPECT_EQ(c.claimedFiles, 0) << "closing the last handle forgets every claim";
  }
  RMOBJ obj(int i) { return &objects_[i]; }
  void Watch(int i, const std::vector<CardSpec>& specs) {
    std::vector<CARDINFO> cards = Cards(specs);
    ASSERT_EQ(RMSetTriggerCards(obj(i), cards.data(),
                                static_cast<uint16_t>(cards.size())), 0);
  }
  void Start(uint32_t count) {
    std::vector<RMOBJ> objs;
    for (uint32_t i = 0; i < count; ++i) objs.push_back(obj(static_cast<int>(i)));
    ASSERT_EQ(RMInitTriggers(count, objs.data()), 0);
  }

  TempDir dir_;
  HRM hrm_ = nullptr;
  HRMTABLE hpt_ = nullptr;
  int objects_[3] = {};
};

TEST_F(FileTriggerTest, AFileIsReportedOnceWhenStableFromTheRmThread) {
  std::string journal = dir_ / "rm.journal";
  setenv("QRX_RM_JOURNAL", journal.c_str(), 1);
  Watch(0, {});  // a time-only watch first: watch numbers are array positions
  Watch(1, {{dir_ / "in*.dat"}});
  Start(2);
  // Written in pieces over longer than the stable time: nothing is reported
  // while the writer keeps changing it. (A long stable time keeps a slow
  // machine's late wake-ups from looking like a pause in the writing.)
  // The pauses between pieces are a thirtieth of it.
  constexpr uint32_t kStable = 3000;
  RMTestSetFileTimings(0, kStable);
  std::string path = dir_ / "in42.dat";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 36; ++i) {
    ASSERT_EQ(::write(fd, "chunk\n", 6), 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(kStable / 30));
    EXPECT_EQ(EventCount(), 0u) << "reported while still written, piece " << i;
  }
  ::close(fd);
  ASSERT_TRUE(WaitFor([] { return EventCount() >= 1; }, 30s));
  SettleScans();
  unsetenv("QRX_RM_JOURNAL");
  std::vector<Event> got = Events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].watch, 1);
  EXPECT_EQ(got[0].card, 0);
  EXPECT_EQ(got[0].source, path);
  EXPECT_TRUE(got[0].hasWildcard);
  EXPECT_EQ(got[0].wildcard, "42");
  EXPECT_NE(got[0].thread, std::this_thread::get_id());
  std::string line = "LaunchAdapter watch=1 card=0 source=" + path + " wildcard=42\n";
  EXPECT_NE(qrx::test::ReadFile(journal).find(line), std::string::npos)
      << qrx::test::ReadFile(journal);
}

TEST_F(FileTriggerTest, OnlyTriggerCardsAndMatchingNamesAreWatched) {
  qrx::test::MakeDirs(dir_ / "a");
  qrx::test::MakeDirs(dir_ / "b");
  Watch(0, {
               {dir_ / "a/a*.dat"},                        // card 0
               {dir_ / "b/b*.txt"},                        // card 1
               {dir_ / "b/n*.txt", true, false},           // not a trigger
               {dir_ / "b/d*.txt", true, true, 5},         // not a file source
               {dir_ / "b/o*.txt", false, true},           // an output
           });
  Start(1);
  for (const char* name : {"a/a1.dat", "b/b2.txt", "a/A3.dat", "a/a4.dat.part",
                           "b/xb5.txt", "b/n6.txt", "b/d7.txt", "b/o8.txt",
                           "a/b9.txt"}) {
    WriteFile(dir_ / name, "x");
  }
  ASSERT_TRUE(WaitFor([] { return EventCount() >= 2; }, 5s));
  SettleScans();
  std::map<std::string, Event> bySource;
  for (const Event& e : Events()) bySource[e.source] = e;
  ASSERT_EQ(Events().size(), 2u);
  ASSERT_EQ(bySource.count(dir_ / "a/a1.dat"), 1u);
  ASSERT_EQ(bySource.count(dir_ / "b/b2.txt"), 1u);
  EXPECT_EQ(bySource[dir_ / "a/a1.dat"].card, 0);
  EXPECT_EQ(bySource[dir_ / "a/a1.dat"].wildcard, "1");
  EXPECT_EQ(bySource[dir_ / "b/b2.txt"].card, 1);
  EXPECT_EQ(bySource[dir_ / "b/b2.txt"].wildcard, "2");
}

// A consumer moves an input aside under a name of its own before removing
// it: even a watch of every name never takes such a name as an input.
TEST_F(FileTriggerTest, AnInputBeingRemovedIsNeverTakenUnderItsRemovalName) {
  Watch(0, {{dir_ / "*"}});
  Start(1);
  WriteFile(dir_ / ".tavrConsume.123.456", "being removed");
  WriteFile(dir_ / "plain", "x");
  ASSERT_TRUE(WaitFor([] { return EventCount() >= 1; }, 5s));
  SettleScans();
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].source, dir_ / "plain");
}

std::mutex logMu;
std::vector<std::pair<int, std::string>> logged;
int LogMessage(int id, const char* detail, int, const char*, int) {
  std::lock_guard<std::mutex> lock(logMu);
  logged.push_back({id, detail ? detail : ""});
  return 1;
}

TEST_F(FileTriggerTest, ATemplateThatCannotBeWatchedIsLoggedAndSkipped) {
  HRM withLog = RMInit(nullptr, LogMessage, 1, 0, 0);
  ASSERT_NE(withLog, nullptr);
  Watch(0, {{dir_ / "*/x.dat"}, {dir_ / "ok*.dat"}});
  Start(1);
  WriteFile(dir_ / "ok1.dat", "x");
  ASSERT_TRUE(WaitFor([] { return EventCount() == 1; }, 5s));
  EXPECT_EQ(Events()[0].card, 1);
  {
    std::lock_guard<std::mutex> lock(logMu);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, 3304);
    EXPECT_NE(logged[0].second.find("card 1: " + dir_ / "*/x.dat"), std::string::npos)
        << logged[0].second;
  }
  RMDestroy(withLog, getpid());
}

TEST_F(FileTriggerTest, FilesPresentBeforeTheTriggersStartAreReported) {
  qrx::test::MakeDirs(dir_ / "late");
  WriteFile(dir_ / "early1.dat", "x");
  WriteFile(dir_ / "late/early2.dat", "x");
  Watch(0, {{dir_ / "early*.dat"}});
  Start(2);
  ASSERT_TRUE(WaitFor([] { return EventCount() >= 1; }, 5s));
  // Cards told after the triggers run take effect at once.
  Watch(1, {{dir_ / "late/early*.dat"}});
  ASSERT_TRUE(WaitFor([] { return EventCount() >= 2; }, 5s));
  std::vector<Event> got = Events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].source, dir_ / "early1.dat");
  EXPECT_EQ(got[0].watch, 0);
  EXPECT_EQ(got[1].source, dir_ / "late/early2.dat");
  EXPECT_EQ(got[1].watch, 1);
}

TEST_F(FileTriggerTest, AThousandFilesAtOnceAreEachReportedExactlyOnce) {
  Watch(0, {{dir_ / "f*.in"}});
  Start(1);
  constexpr int kFiles = 1000;
  for (int i = 0; i < kFiles; ++i) {
    // Half written in place, half written under another name and moved in.
    std::string name = "f" + std::to_string(i) + ".in";
    if (i % 2 == 0) {
      WriteFile(dir_ / name, "data " + std::to_string(i));
    } else {
      WriteFile(dir_ / (name + ".tmp"), "data");
      ASSERT_EQ(::rename((dir_ / (name + ".tmp")).c_str(), (dir_ / name).c_str()), 0);
    }
  }
  ASSERT_TRUE(WaitFor([] { return EventCount() >= kFiles; }, 30s)) << EventCount();
  SettleScans();
  std::vector<Event> got = Events();
  std::multiset<std::string> sources;
  for (const Event& e : got) sources.insert(e.source);
  EXPECT_EQ(got.size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(sources.count(dir_ / ("f" + std::to_string(i) + ".in")), 1u) << i;
  }
}

// The host books what it was given; the file is its entry's until the entry
// ends, however it changes meanwhile. Afterwards an unchanged file stays
// quiet (a kept input must not start run after run), a file that changed is a
// new arrival, and a consumed input is deleted.
TEST_F(FileTriggerTest, AReportedFileWaitsForItsEntryAndIsDeletedWhenConsumed) {
  Watch(0, {{dir_ / "k*.dat"}});
  Start(1);
  std::string kept = dir_ / "k1.dat", used = dir_ / "k2.dat", busy = dir_ / "k3.dat";
  for (const std::string& name : {kept, used, busy}) WriteFile(name, "arrived");
  ASSERT_TRUE(WaitFor([] { return EventCount() >= 3; }, 5s));
  std::map<std::string, RMPENDING> entry;
  for (const std::string& name : {kept, used, busy}) {
    entry[name] = RMAddPendingEntry(hrm_, 0, 0, name.c_str(), 1, 1, getpid());
    ASSERT_GT(entry[name], 0);
  }
  WriteFile(busy, "changed while booked");
  SettleScans();
  EXPECT_EQ(EventCount(), 3u) << "reported again while its entry lives";

  std::vector<CARDINFO> cards(2);
  std::vector<uint32_t> pends = {static_cast<uint32_t>(entry[kept]),
                                 static_cast<uint32_t>(entry[used])};
  std::vector<uint8_t> flags = {1, 1};
  RMRUNENTRY run = RMAddRunEntry(hrm_, 0, cards.data(), 2, nullptr, nullptr, 1,
                                 getpid(), 1, 0, pends.data(), flags.data());
  ASSERT_GT(run, 0);
  flags[0] = 0;  // the run keeps its first input
  ASSERT_EQ(RMRemoveRunEntry(hrm_, run, getpid()), 0);
  EXPECT_TRUE(qrx::test::FileExists(kept));
  EXPECT_FALSE(qrx::test::FileExists(used)) << "consumed input deleted";
  EXPECT_EQ(RMRemovePendingEntry(hpt_, entry[busy], getpid()), 0);
  EXPECT_TRUE(qrx::test::FileExists(busy)) << "no run, nothing consumed";
  ASSERT_TRUE(WaitFor([] { return EventCount() >= 4; }, 5s));
  SettleScans();
  std::vector<Event> got = Events();
  ASSERT_EQ(got.size(), 4u) << "only the file that changed is new";
  EXPECT_EQ(got[3].source, busy);

  WriteFile(used, "a new file under the old name");
  WriteFile(kept, "changed after its run");
  ASSERT_TRUE(WaitFor([] { return EventCount() >= 6; }, 5s));
  SettleScans();
  got = Events();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ((std::set<std::string>{got[4].source, got[5].source}),
            (std::set<std::string>{kept, used}));

  for (const std::string& name : {kept, used, busy}) ::unlink(name.c_str());
  ASSERT_TRUE(WaitFor([] {
    RMTestCounts c;
    RMTestGetCounts(&c);
    return c.claimedFiles == 0;
  }, 5s)) << "claims of files that are gone are forgotten";
}

// An input whose run removed it itself (its flag says RM_DELETE_DONE)
// counts as consumed, and the resource manager does not look again: what
// stands under the name now is not the file booked, and is never removed.
TEST_F(FileTriggerTest, AnInputItsRunConsumedIsNotRemovedAgain) {
  Watch(0, {{dir_ / "d*.dat"}});
  Start(1);
  const std::string done = dir_ / "d1.dat", plain = dir_ / "d2.dat";
  for (const std::string& name : {done, plain}) WriteFile(name, "arrived");
  ASSERT_TRUE(WaitFor([] { return EventCount() >= 2; }, 5s));
  std::vector<uint32_t> pends;
  for (const std::string& name : {done, plain}) {
    const RMPENDING e = RMAddPendingEntry(hrm_, 0, 0, name.c_str(), 1, 1, getpid());
    ASSERT_GT(e, 0);
    pends.push_back(static_cast<uint32_t>(e));
  }
  std::vector<CARDINFO> cards(2);
  std::vector<uint8_t> flags = {RM_DELETE_DONE, 1};
  RMRUNENTRY run = RMAddRunEntry(hrm_, 0, cards.data(), 2, nullptr, nullptr, 1, getpid(), 1, 0, pends.data(),
                                 flags.data());
  ASSERT_GT(run, 0);
  ASSERT_EQ(RMRemoveRunEntry(hrm_, run, getpid()), 0);
  EXPECT_TRUE(qrx::test::FileExists(done)) << "removed a second time by the resource manager";
  EXPECT_FALSE(qrx::test::FileExists(plain)) << "a set flag still consumes";
  ::unlink(done.c_str());
}

// A file that comes to the name of an input its run consumed, while the run
// is still in flight, is a new arrival and is reported once the run ends,
// even when the watch cannot tell it from the consumed one by device, inode,
// size and modification time (a freed inode given again to a copy that keeps
// its time, as `cp -p` makes; here the same inode linked back, which shows
// the watch exactly that).
TEST_F(FileTriggerTest, AFileThatComesAgainWhileItsRunConsumesItIsReported) {
  Watch(0, {{dir_ / "d*.dat"}});
  Start(1);
  const std::string name = dir_ / "d1.dat", kept = dir_ / "kept";
  WriteFile(name, "arrived");
  ASSERT_TRUE(WaitFor([] { return EventCount() >= 1; }, 5s));
  const RMPENDING e = RMAddPendingEntry(hrm_, 0, 0, name.c_str(), 1, 1, getpid());
  ASSERT_GT(e, 0);
  uint32_t pend = static_cast<uint32_t>(e);
  std::vector<CARDINFO> cards(1);
  std::vector<uint8_t> flags = {RM_DELETE_DONE};
  RMRUNENTRY run = RMAddRunEntry(hrm_, 0, cards.data(), 1, nullptr, nullptr, 1, getpid(), 1, 0, &pend, flags.data());
  ASSERT_GT(run, 0);
  ASSERT_EQ(::link(name.c_str(), kept.c_str()), 0);
  ASSERT_EQ(::unlink(name.c_str()), 0);  // the run consumes its input
  ASSERT_EQ(::link(kept.c_str(), name.c_str()), 0);
  ASSERT_EQ(::unlink(kept.c_str()), 0);
  SettleScans();  // the watcher sees it while the run holds the name
  ASSERT_EQ(RMRemoveRunEntry(hrm_, run, getpid()), 0);
  EXPECT_TRUE(WaitFor([] { return EventCount() >= 2; }, 5s)) << "the file that came again is never reported";
  ::unlink(name.c_str());
}

// Two watches take the same file: one consumes it, the other keeps it. A
// file that comes to the name while the consuming run is in flight is run
// once by each: the end of the consuming run forgets its own watch's claim,
// never the claim of the watch that ran and kept the newcomer already.
TEST_F(FileTriggerTest, TheEndOfAConsumingRunLeavesTheClaimsOfOtherWatches) {
  Watch(0, {{dir_ / "d*.dat"}});
  Watch(1, {{dir_ / "d*.dat"}});
  Start(2);
  const std::string name = dir_ / "d1.dat";
  auto of = [](uint16_t watch) {
    size_t n = 0;
    for (const Event& e : Events()) n += e.watch == watch;
    return n;
  };
  // A run of `watch` on the file now under the name; its flag says what
  // the run did with it.
  auto run = [&](uint16_t watch, uint8_t flag) {
    const RMPENDING e = RMAddPendingEntry(hrm_, watch, 0, name.c_str(), 1, 1, getpid());
    EXPECT_GT(e, 0);
    auto pend = std::make_shared<uint32_t>(static_cast<uint32_t>(e));
    auto flags = std::make_shared<std::vector<uint8_t>>(1, flag);
    std::vector<CARDINFO> cards(1);
    const RMRUNENTRY r = RMAddRunEntry(hrm_, watch, cards.data(), 1, nullptr, nullptr, 1, getpid(), 1, 0,
                                       pend.get(), flags->data());
    EXPECT_GT(r, 0);
    return std::make_pair(r, flags);
  };
  WriteFile(name, "first");
  ASSERT_TRUE(WaitFor([&] { return of(0) == 1 && of(1) == 1; }, 5s));
  const auto consuming = run(0, RM_DELETE_DONE);
  const auto keeping = run(1, 0);
  ASSERT_EQ(RMRemoveRunEntry(hrm_, keeping.first, getpid()), 0);
  ASSERT_EQ(::unlink(name.c_str()), 0);  // the run of watch 0 consumes its input
  WriteFile(name, "second");
  ASSERT_TRUE(WaitFor([&] { return of(1) == 2; }, 5s)) << "the newcomer is reported to the keeping watch";
  const auto keepingAgain = run(1, 0);
  ASSERT_EQ(RMRemoveRunEntry(hrm_, keepingAgain.first, getpid()), 0);
  ASSERT_EQ(RMRemoveRunEntry(hrm_, consuming.first, getpid()), 0);
  ASSERT_TRUE(WaitFor([&] { return of(0) == 2; }, 5s)) << "the newcomer is reported to the consuming watch";
  SettleScans();
  EXPECT_EQ(of(1), 2u) << "the keeping watch had the newcomer reported twice";
  EXPECT_EQ(of(0), 2u);
  ::unlink(name.c_str());
}

// A host that books each event as it arrives, like the event server does.
HRM bookingHrm = nullptr;
std::atomic<int> bookingsFailed{0};
void BookEvents(EXITPARAM* call) {
  OnEvents(call);
  auto* combos = static_cast<TriggerCombo*>(call->lpv);
  for (uint32_t i = 0; i < call->dwToLen; ++i) {
    if (RMAddPendingEntry(bookingHrm, combos[i].wWatch, 0, combos[i].lpszSource,
                          1, 1, getpid()) == RM_ENTRY_FAILED) {
      ++bookingsFailed;
    }
  }
}

TEST_F(FileTriggerTest, AFileWhoseBookingFailedIsReportedAgain) {
  RMCallbackTable cb{};
  cb.dwSize = sizeof cb;
  cb.lpfnLaunchAdapter = BookEvents;
  ASSERT_EQ(RMSetCallbacks(hpt_, &cb), 0);
  bookingHrm = hrm_;
  Watch(0, {{dir_ / "b*.dat"}});
  ASSERT_EQ(RMTestFailNext("RMAddPendingEntry"), 0);
  Start(1);
  WriteFile(dir_ / "b1.dat", "x");
  ASSERT_TRUE(WaitFor([] { return EventCount() >= 2; }, 5s))
      << "the next scan reports the file again";
  SettleScans();
  EXPECT_EQ(EventCount(), 2u) << "booked the second time: reported no more";
  EXPECT_EQ(bookingsFailed.load(), 1);
  RMTestCounts c;
  RMTestGetCounts(&c);
  EXPECT_EQ(c.pendingEntries, 1);
  EXPECT_EQ(c.claimedFiles, 1);
  std::vector<Event> got = Events();
  EXPECT_EQ(got[0].source, got[1].source);
}

// The intervals come from the settings file: a file that nobody closed after
// writing waits out the stable time (here a minute), and one whose last
// change is older than that is taken at the next rescan.
TEST_F(FileTriggerTest, IntervalsComeFromTheSettingsFile) {
  std::string ini = dir_ / "rm.ini";
  WriteFile(ini, "[ResourceManager]\nRescanMs=100\nStableMs=60000\n");
  HRM withSettings = RMInit(ini.c_str(), nullptr, 1, 0, 0);
  ASSERT_NE(withSettings, nullptr);
  std::string file = dir_ / "s1.dat";
  WriteFile(file, "written just now");
  Watch(0, {{dir_ / "s*.dat"}});
  Start(1);
  SettleScans();
  EXPECT_EQ(EventCount(), 0u) << "not yet stable for a minute";
  struct timeval old[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  ASSERT_EQ(utimes(file.c_str(), old), 0);
  EXPECT_TRUE(WaitFor([] { return EventCount() == 1; }, 3s));
  RMDestroy(withSettings, getpid());
}

// A file its writer closed is complete: it is handed over at once, without
// waiting for the stable time (a minute here); a settle time makes a producer
// that reopens a file to append get it taken once, after its last close.
class ClosedFileTest : public FileTriggerTest {
 protected:
  void Run(const std::string& settleLine, bool appendInTime) {
    std::string ini = dir_ / "rm.ini";
    WriteFile(ini, "[ResourceManager]\nRescanMs=100\nStableMs=60000\n" + settleLine);
    HRM withSettings = RMInit(ini.c_str(), nullptr, 1, 0, 0);
    ASSERT_NE(withSettings, nullptr);
    Watch(0, {{dir_ / "c*.dat"}});
    Start(1);
    SettleScans();  // the directory is watched by now
    std::string file = dir_ / "c1.dat";
    WriteFile(file, "first part\n");
    if (appendInTime) {
      std::this_thread::sleep_for(200ms);  // a fifteenth of the settle time
      EXPECT_EQ(EventCount(), 0u) << "taken before the settle time ended";
      int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "second part\n", 12), 12);
      ::close(fd);
    }
    EXPECT_TRUE(WaitFor([] { return EventCount() >= 1; }, 30s));
    SettleScans();
    EXPECT_EQ(EventCount(), 1u);
    RMDestroy(withSettings, getpid());
  }
};

TEST_F(ClosedFileTest, IsTakenAtOnceByDefault) { Run("", false); }

TEST_F(ClosedFileTest, IsTakenAfterTheSettleTimeWhenItIsAppendedTo) {
  Run("SettleMs=3000\n", true);
}

TEST_F(FileTriggerTest, PausedTriggersHoldFilesAndContinueReleasesThem) {
  Watch(0, {{dir_ / "p*.dat"}});
  Watch(1, {{dir_ / "q*.dat"}});
  Start(2);
  ASSERT_EQ(RMPauseTrigger(obj(0)), 0);
  WriteFile(dir_ / "p1.dat", "x");
  WriteFile(dir_ / "q1.dat", "x");
  ASSERT_TRUE(WaitFor([] { return EventCount() >= 1; }, 5s));
  SettleScans();
  ASSERT_EQ(EventCount(), 1u) << "only the running watch reports";
  EXPECT_EQ(Events()[0].source, dir_ / "q1.dat");
  RMTestCounts c;
  RMTestGetCounts(&c);
  EXPECT_EQ(c.heldEvents, 1) << "the paused watch's file waits";

  ASSERT_EQ(RMPauseTriggers(), 0);
  ASSERT_EQ(RMContinueTrigger(obj(0)), 0);
  WriteFile(dir_ / "q2.dat", "x");
  SettleScans();
  EXPECT_EQ(EventCount(), 1u) << "the global pause holds every watch";
  ASSERT_EQ(RMContinueTriggers(), 0);
  ASSERT_TRUE(WaitFor([] { return EventCount() >= 3; }, 5s));
  SettleScans();
  std::vector<Event> got = Events();
  ASSERT_EQ(got.size(), 3u);
  std::set<std::string> late = {got[1].source, got[2].source};
  EXPECT_EQ(late, (std::set<std::string>{dir_ / "p1.dat", dir_ / "q2.dat"}));
}

// How many journal lines hold `what`.
size_t JournalCount(const std::string& journal, const std::string& what) {
  std::string text = qrx::test::ReadFile(journal);
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A file its writer keeps open is not taken, however long the writer pauses:
// the watcher looks again after every stable time while it is open for
// writing, and takes it once its writer closed it.
TEST_F(FileTriggerTest, AFileOpenForWritingIsTakenOnlyOnceItsWriterClosesIt) {
  std::string journal = dir_ / "rm.journal";
  setenv("QRX_RM_JOURNAL", journal.c_str(), 1);
  Watch(0, {{dir_ / "w*.dat"}});
  Start(1);
  std::string path = dir_ / "w1.dat";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "first\n", 6), 6);
  const std::string held = "FileHeld source=" + path + " reason=writing\n";
  EXPECT_TRUE(WaitFor([&] { return JournalCount(journal, held) >= 3 || EventCount() > 0; }, 30s));
  EXPECT_EQ(EventCount(), 0u) << "taken while open for writing";
  ASSERT_EQ(::write(fd, "second\n", 7), 7);
  ::close(fd);
  ASSERT_TRUE(WaitFor([] { return EventCount() >= 1; }, 30s));
  SettleScans();
  unsetenv("QRX_RM_JOURNAL");
  ASSERT_EQ(EventCount(), 1u);
  EXPECT_EQ(Events()[0].source, path);
}

// Drops CAP_LEASE from the calling thread's effective set while it lives
// (threads started meanwhile inherit the smaller set), so that a lease on a
// file of another owner is refused as it is to an ordinary user.
class WithoutLeaseCapability {
 public:
  WithoutLeaseCapability() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    ok_ = syscall(SYS_capget, &header_, saved_) == 0;
    if (!ok_) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[CAP_TO_INDEX(CAP_LEASE)].effective &= ~CAP_TO_MASK(CAP_LEASE);
    ok_ = syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutLeaseCapability() {
    if (ok_) syscall(SYS_capset, &header_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

// Where no lease can be taken (here: a file of another owner, without
// CAP_LEASE) a file nobody closed is taken only after the much longer quiet
// time, and the operator hears why, once.
TEST_F(FileTriggerTest, WithoutALeaseAFileNobodyClosedWaitsTheLongerQuietTime) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the file to another owner needs root";
  {
    std::lock_guard<std::mutex> lock(logMu);
    logged.clear();
  }
  std::string journal = dir_ / "rm.journal";
  setenv("QRX_RM_JOURNAL", journal.c_str(), 1);
  std::string ini = dir_ / "rm.ini";
  // No rescan comes while the test runs (the first look is the start's):
  // the file stays in the folder after its event, and each rescan would
  // find it afresh and probe its writers again, holding it anew (a line
  // that a slow launch lets in before the event's).
  WriteFile(ini, "[ResourceManager]\nRescanMs=600000\nStableMs=200\nNoLeaseStableMs=2000\n");
  HRM withSettings = RMInit(ini.c_str(), LogMessage, 1, 0, 0);
  ASSERT_NE(withSettings, nullptr);
  WithoutLeaseCapability noLease;
  ASSERT_TRUE(noLease.ok());
  // The file is given away and written, and kept open, before the watcher
  // starts: its first look finds it as it stays (a look between the
  // creation and the write would see it change and hold it anew).
  std::string path = dir_ / "n1.dat";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
  ASSERT_EQ(::write(fd, "written\n", 8), 8);
  auto written = std::chrono::steady_clock::now();
  Watch(0, {{dir_ / "n*.dat"}});
  Start(1);
  ASSERT_TRUE(WaitFor([] { return EventCount() >= 1; }, 30s));
  auto waited = std::chrono::steady_clock::now() - written;
  ::close(fd);
  EXPECT_GE(waited, 1900ms) << "taken after the stable time alone";
  // Held once, by the one look there was, before it was taken.
  const std::string text = qrx::test::ReadFile(journal);
  size_t held = 0;
  const std::string line = "FileHeld source=" + path + " reason=no-lease\n";
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++held;
  EXPECT_EQ(held, 1u) << text;
  unsetenv("QRX_RM_JOURNAL");
  {
    std::lock_guard<std::mutex> lock(logMu);
    std::string all;
    for (const auto& [id, text] : logged) all += std::to_string(id) + " " + text + "\n";
    ASSERT_EQ(logged.size(), 1u) << all;
    EXPECT_EQ(logged[0].first, 3306);
    EXPECT_NE(logged[0].second.find(dir_.path() + ": "), std::string::npos) << logged[0].second;
    EXPECT_NE(logged[0].second.find("NoLeaseStableMs=2000"), std::string::npos) << logged[0].second;
  }
  RMDestroy(withSettings, getpid());
}

// A booking stands for the file its event was raised for, whatever other
// than a regular file is put under the name afterwards; a name booked
// without an event stands for the regular file under it then, and a link
// (links not taken) for none.
TEST_F(FileTriggerTest, ABookingStandsForTheFileItsEventWasRaisedFor) {
  Watch(0, {{dir_ / "g*.dat"}});
  Start(1);
  std::string path = dir_ / "g1.dat";
  WriteFile(path, "the event's file");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_TRUE(WaitFor([] { return EventCount() >= 1; }, 5s));
  RMPENDING entry = RMAddPendingEntry(hrm_, 0, 0, path.c_str(), 1, 1, getpid());
  ASSERT_GT(entry, 0);
  // A link put under the name does not take the booking over (a regular
  // file that replaces the booked one does: EventFlow covers that).
  WriteFile(dir_ / "other", "put in its place");
  ASSERT_EQ(::symlink((dir_ / "other").c_str(), (dir_ / "g1.swap").c_str()), 0);
  ASSERT_EQ(::rename((dir_ / "g1.swap").c_str(), path.c_str()), 0);
  uint64_t dev = 0, ino = 0;
  int32_t follows = -1;
  ASSERT_EQ(RMGetPendingFile(hrm_, entry, &dev, &ino, &follows), 0);
  EXPECT_EQ(dev, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(ino, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(follows, 0);

  std::string plain = dir_ / "plain", link = dir_ / "link";
  WriteFile(plain, "booked by name");
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  ASSERT_EQ(::symlink(plain.c_str(), link.c_str()), 0);
  RMPENDING byName = RMAddPendingEntry(hrm_, 0, 0, plain.c_str(), 1, 1, getpid());
  RMPENDING byLink = RMAddPendingEntry(hrm_, 0, 0, link.c_str(), 1, 1, getpid());
  RMPENDING message = RMAddPendingEntry(hrm_, 0, 7, plain.c_str(), 1, 1, getpid());
  ASSERT_EQ(RMGetPendingFile(hrm_, byName, &dev, &ino, nullptr), 0);
  EXPECT_EQ(ino, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(RMGetPendingFile(hrm_, byLink, &dev, &ino, nullptr), -1);
  EXPECT_EQ(RMGetPendingFile(hrm_, message, &dev, &ino, nullptr), -1) << "not a file source";
  EXPECT_EQ(RMGetPendingFile(hrm_, 999999, &dev, &ino, nullptr), -1);
  EXPECT_EQ(RMGetPendingFile(nullptr, entry, &dev, &ino, nullptr), -1);
  for (RMPENDING e : {entry, byName, byLink, message}) EXPECT_EQ(RMRemovePendingEntry(hpt_, e, getpid()), 0);
}

// A separate host process watches a directory; files dropped into it are
// each reported, booked and consumed once, and the call journal it writes
// shows every step in order.
TEST(FileTriggerProcess, AHostProcessGetsEachFileOnceAndTheJournalShowsIt) {
  TempDir dir;
  std::string journal = dir / "rm.journal";
  qrx::test::MakeDirs(dir / "in");
  qrx::test::ProcessOptions opts;
  opts.env["QRX_RM_JOURNAL"] = journal;
  opts.env["QRX_RM_RESCAN_MS"] = "200";
  opts.env["QRX_RM_STABLE_MS"] = "300";
  constexpr int kFiles = 20;
  qrx::test::Process host({qrx::test::BinPath("rm_file_host"), dir / "in/*.msg",
                           std::to_string(kFiles)}, opts);
  // Each file comes whole, by a rename: a file written in place may be
  // seen empty and then again once written, when the writer is held up
  // longer than the stable time on a loaded machine (and that file is then
  // rightly reported twice).
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = dir / ("in/m" + std::to_string(i) + ".msg");
    WriteFile(name + ".part", "message");
    ASSERT_EQ(rename((name + ".part").c_str(), name.c_str()), 0);
  }
  WriteFile(dir / "in/ignored.txt", "not for this watch");
  ASSERT_EQ(host.Wait().exit_code, 0);

  std::map<std::string, std::vector<std::string>> callsPerFile;
  std::istringstream in(qrx::test::ReadFile(journal));
  int removals = 0;
  for (std::string line; std::getline(in, line);) {
    std::string call = line.substr(0, line.find(' '));
    size_t at = line.find(" source=");
    if (call == "LaunchAdapter") {
      std::string source = line.substr(at + 8, line.find(' ', at + 1) - at - 8);
      callsPerFile[source].push_back(call);
    } else if (call == "RMAddPendingEntry") {
      callsPerFile[line.substr(line.find(" name=") + 6)].push_back(call);
    } else if (call == "RMRemoveRunEntry") {
      EXPECT_NE(line.find(" consumed=1 kept=0 deleted=1 result=0"), std::string::npos) << line;
      ++removals;
    }
  }
  EXPECT_EQ(removals, kFiles);
  ASSERT_EQ(callsPerFile.size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    std::string file = dir / ("in/m" + std::to_string(i) + ".msg");
    EXPECT_EQ(callsPerFile[file], (std::vector<std::string>{"LaunchAdapter", "RMAddPendingEntry"}))
        << file;
    EXPECT_FALSE(qrx::test::FileExists(file)) << "consumed: " << file;
  }
  EXPECT_TRUE(qrx::test::FileExists(dir / "in/ignored.txt"));
}

}  // namespace
