// A message-queue watch as the event server sets it up with the resource
// manager, against a queue manager of the test's own: RMInitTriggers starts
// the polled listener of the trigger card, the messages on the queue and
// those put while it listens each reach the event callback once, as keys in
// the collection the event hands over, and a triggered card given those keys
// gets exactly those messages.
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/queue/engine_driver.h"
#include "tests/support/kx/kx_daemon.h"
#include "platform/tavradpt.h"
#include "platform/tavrrmgr.h"
#include "tests/support/testenv.h"

namespace {

using namespace std::chrono_literals;

std::mutex gMu;
std::vector<std::string> gSources;
VPIMSGCOLL gKeys = nullptr;  // every key the events handed over

void OnEvents(EXITPARAM* call) {
  auto* e = static_cast<TriggerCombo*>(call->lpv);
  std::lock_guard<std::mutex> lock(gMu);
  for (uint32_t i = 0; i < call->dwToLen; ++i) {
    std::string source = e[i].lpszSource;
    gSources.push_back(source);
    size_t at = source.rfind(" -MSGCOLL ");
    if (at == std::string::npos) continue;
    VPIMSGCOLL coll = vpiMsgCollClaim(std::stoull(source.substr(at + 10)));
    const void* key;
    const char* text;
    int n, tn;
    while (coll && vpiMsgCollGetNext(coll, &key, &n, &text, &tn) == 0) vpiMsgCollNewMsg(gKeys, key, n, text, tn);
    vpiMsgCollDestroy(coll);
  }
}

int KeysSeen() {
  std::lock_guard<std::mutex> lock(gMu);
  int n = 0;
  vpiMsgCollGetCount(gKeys, &n);
  return n;
}

// The resource manager with the test's event callback and one watch whose
// trigger card is a message-queue card with this command.
struct Watch {
  explicit Watch(const std::string& command) {
    gSources.clear();
    gKeys = vpiMsgCollCreate();
    hrm = RMInit(nullptr, nullptr, 1, 0, 0);
    hpt = InitTable(nullptr, nullptr);
    RMCallbackTable table{};
    table.dwSize = sizeof table;
    table.lpfnLaunchAdapter = &OnEvents;
    RMSetCallbacks(hpt, &table);
    static CARDINFO card;
    std::memset(&card, 0, sizeof card);
    card.wCardNumber = 1;
    card.wAdapterType = ADPT_TYPE_QUEUE_CLIENT;
    card.byCardFlags = CARD_FLAG_INPUT;
    card.nEngine2116 = 1;
    std::snprintf(card.szResource, sizeof card.szResource, "%s", command.c_str());
    RMOBJ object = &key;
    RMSetTriggerCards(object, &card, 1);
    started = RMInitTriggers(1, &object);
  }
  // Closes the resource manager; how long that took.
  std::chrono::steady_clock::duration Close() {
    auto begin = std::chrono::steady_clock::now();
    DestroyTable(hpt);
    RMDestroy(hrm, 0);
    hpt = nullptr;
    return std::chrono::steady_clock::now() - begin;
  }
  ~Watch() {
    if (hpt) Close();
    std::lock_guard<std::mutex> lock(gMu);
    vpiMsgCollDestroy(gKeys);
    gKeys = nullptr;
  }
  int key = 0;
  HRM hrm = nullptr;
  HRMTABLE hpt = nullptr;
  int started = -1;
};

TEST(KxsWatch, QueuedAndLaterMessagesRaiseEventsOnceAndTheTriggeredCardGetsThem) {
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "IN"}), 0);
  for (const char* t : {"a", "b", "c"}) ASSERT_EQ(daemon.Adm({"put", "QM1", "IN", t}), 0);
  const std::string cmd = "-QMN QM1 -QN IN -REFRESH";
  Watch watch(cmd);
  ASSERT_EQ(watch.started, 0);
  ASSERT_TRUE(qrx::test::WaitFor([] { return KeysSeen() >= 3; })) << KeysSeen();
  for (const char* t : {"d", "e"}) ASSERT_EQ(daemon.Adm({"put", "QM1", "IN", t}), 0);
  ASSERT_TRUE(qrx::test::WaitFor([] { return KeysSeen() >= 5; })) << KeysSeen();
  std::this_thread::sleep_for(1s);  // several refreshes from the top: nothing twice
  ASSERT_EQ(KeysSeen(), 5);
  {
    std::lock_guard<std::mutex> lock(gMu);
    for (const std::string& s : gSources) EXPECT_EQ(s.rfind(cmd + " -MSGCOLL ", 0), 0u) << s;
  }

  // The triggered run's card, while the listener still runs (its keys name
  // the listener's reported messages).
  kxstest::Library lib("t4kxsc");
  ASSERT_TRUE(lib.ok());
  qrx::test::TempDir dir("kxswatch");
  kxstest::Map run(lib, dir / "run.qmc", 1);
  ASSERT_EQ(run.Open(0, "-QMN QM1 -QN IN", 15, 2, 1), 0);
  vpiPropertySetPtr(run.card(0).adapter, 316, 0, gKeys);
  {
    kxstest::Connection c(lib);
    ASSERT_EQ(lib.conn()->Connect(c.obj(), run.card(0).adapter), 0);
    ASSERT_EQ(lib.ops()->OnNotify(run.card(0).adapter, 1, 0, c.obj()), 0);
    std::set<std::string> got;
    while (lib.ops()->Get(run.card(0).adapter, c.obj()) == 0 && run.Int(0, 324) == 1) got.insert(run.Output(0));
    EXPECT_EQ(got, (std::set<std::string>{"a", "b", "c", "d", "e"}));
    ASSERT_EQ(lib.ops()->EndTransaction(run.card(0).adapter, c.obj(), 0), 0);
    ASSERT_EQ(lib.ops()->OnNotify(run.card(0).adapter, 2, 0, c.obj()), 0);
    EXPECT_EQ(lib.conn()->Disconnect(c.obj()), 0);
  }
  vpiPropertySetPtr(run.card(0).adapter, 316, 0, nullptr);
  std::string depth;
  daemon.Adm({"depth", "QM1", "IN"}, &depth);
  EXPECT_EQ(depth.substr(0, depth.find('\n')), "0");

  EXPECT_LT(watch.Close(), 3s);
  EXPECT_TRUE(daemon.Stop());
}

// The queue manager goes away while the watch listens: the listener connects
// again once it is back and goes on reporting.
TEST(KxsWatch, AListenerThatLosesItsQueueManagerConnectsAgain) {
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "IN"}), 0);
  ASSERT_EQ(daemon.Adm({"put", "QM1", "IN", "a"}), 0);
  Watch watch("-QMN QM1 -QN IN -REFRESH");
  ASSERT_EQ(watch.started, 0);
  ASSERT_TRUE(qrx::test::WaitFor([] { return KeysSeen() >= 1; })) << KeysSeen();
  // Paused while the queue manager is away, the watch does not connect: the
  // test may name the new one's address meanwhile.
  daemon.Kill();
  RMOBJ object = &watch.key;
  ASSERT_EQ(RMPauseTrigger(object), 0);
  std::this_thread::sleep_for(3s);  // the failed listen and the wait after it
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"put", "QM1", "IN", "b"}), 0);
  ASSERT_EQ(RMContinueTrigger(object), 0);
  EXPECT_TRUE(qrx::test::WaitFor([] { return KeysSeen() >= 2; }, 20s)) << KeysSeen();
  EXPECT_LT(watch.Close(), 3s);
  EXPECT_TRUE(daemon.Stop());
}

// A get that waits for a message sleeps on the queue manager's condition
// with a time limit (it wakes every quarter second to see whether its client
// left): a futex wait with a timeout. Any futex wait would also take a thread
// waiting for the lock or, under the thread sanitizer, a connection thread
// still waiting to start; both wait without a time limit, and both may be
// seen before the listen has come.
bool AGetThatWaits(const qrx::test::BlockedCall& c) {
  return c.nr == SYS_futex && (c.args[1] & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET && c.args[3] != 0;
}

// A listen that waits for messages by itself keeps its thread inside the
// adapter: closing the resource manager waits a bounded time for it and
// leaves it to end on its own, which it does when a message comes; the next
// close of the resource manager collects its thread.
TEST(KxsWatch, StoppingDoesNotWaitForeverForAListenThatWaits) {
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "IN"}), 0);
  Watch watch("-QMN QM1 -QN IN -REFRESH -WI S");
  ASSERT_EQ(watch.started, 0);
  // Close only once the listener's get waits inside the queue manager.
  ASSERT_TRUE(qrx::test::WaitFor([&] { return qrx::test::SomeThreadBlocked(daemon.pid(), "kxqmd", &AGetThatWaits); },
                                 60s));
  auto took = watch.Close();
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 8s);
  ASSERT_EQ(daemon.Adm({"put", "QM1", "IN", "late"}), 0);  // the wait ends; the listener lets go
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(KeysSeen(), 0);  // nothing is raised once stopped
  HRM again = RMInit(nullptr, nullptr, 1, 0, 0);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(RMDestroy(again, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);  // it had ended
  EXPECT_TRUE(daemon.Stop());
}

}  // namespace
