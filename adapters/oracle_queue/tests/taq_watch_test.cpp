// An Oracle queue watch as the event server sets it up with the resource
// manager: the trigger card names the queue adapter, RMInitTriggers starts
// its listener, and every message the queue reports reaches the event
// callback exactly once, its id in the message collection the event hands
// over; a paused trigger raises nothing until it continues, and closing the
// resource manager stops the listener promptly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tests/support/oracle_queue/taq_host.h"
#include "platform/oci_test.h"
#include "platform/tavradpt.h"
#include "platform/tavrrmgr.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"
#include "adapters/oracle_queue/tests/queue_home.h"

namespace {

using namespace std::chrono_literals;
using taqtest::Card;

// What the event callback received: per event its source and wildcard, and
// the messages of the collection it handed over (claimed at once).
struct Seen {
  std::string source;
  std::string wildcard;
  std::vector<std::pair<std::string, std::string>> messages;  // id, text
};
std::mutex gMu;
std::vector<Seen> gEvents;

void OnEvents(EXITPARAM* call) {
  auto* e = static_cast<TriggerCombo*>(call->lpv);
  std::lock_guard<std::mutex> lock(gMu);
  for (uint32_t i = 0; i < call->dwToLen; ++i) {
    Seen s;
    s.source = e[i].lpszSource;
    if (e[i].lpszWildcard) s.wildcard.assign(e[i].lpszWildcard, e[i].dwWildcardLen);
    size_t at = s.source.rfind(" -MSGCOLL ");
    if (at != std::string::npos) {
      VPIMSGCOLL coll = vpiMsgCollClaim(std::stoull(s.source.substr(at + 10)));
      const void* id;
      const char* text;
      int n, tn;
      while (coll && vpiMsgCollGetNext(coll, &id, &n, &text, &tn) == 0)
        s.messages.emplace_back(std::string(static_cast<const char*>(id), size_t(n)),
                                std::string(text ? text : "", text ? size_t(tn) : 0));
      vpiMsgCollDestroy(coll);
    }
    gEvents.push_back(std::move(s));
  }
}

// A watch's trigger card on the queue adapter with this command.
const CARDINFO* TriggerCard(const std::string& command) {
  static CARDINFO card;
  std::memset(&card, 0, sizeof card);
  card.wCardNumber = 1;
  card.wAdapterType = ADPT_TYPE_DB_QUEUE;
  card.byCardFlags = CARD_FLAG_INPUT;
  card.nEngine2116 = 1;
  std::snprintf(card.szResource, sizeof card.szResource, "%s", command.c_str());
  return &card;
}

size_t MessagesSeen() {
  std::lock_guard<std::mutex> lock(gMu);
  size_t n = 0;
  for (const Seen& s : gEvents) n += s.messages.size();
  return n;
}

class TaqWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qrx::test::WriteFile(dir_ / "db.decl", qrx::test::kRawQueueDeclarations);
    setenv("QRX_OCI_DECLARATIONS", (dir_ / "db.decl").c_str(), 1);
    setenv("QRX_TAQ_GRACE_MS", "1000", 1);
    ocisTestReloadDeclarations();
    qrx::test::WriteFile(dir_ / "pw", "S3cret\n");
    gEvents.clear();
  }
  void TearDown() override {
    unsetenv("QRX_TAQ_GRACE_MS");
    if (HasFailure())
      fprintf(stderr, "adapter trace:\n%s\n", qrx::test::ReadFile(dir_ / "trace.log").c_str());
  }
  std::string Cmd(const std::string& more = "") {
    return "-US scott -PW @" + (dir_ / "pw") + " -C ORCL -Q RQ -T+ " + (dir_ / "trace.log") + more;
  }
  // A separate process enqueues count messages from number first on.
  void Produce(int first, int count) {
    qrx::test::ProcessOptions opts;
    opts.env["QRX_OCI_DECLARATIONS"] = dir_ / "db.decl";
    auto r = qrx::test::RunProcess({qrx::test::BinPath("taq_producer"), dir_ / "pw", "RQ",
                                    std::to_string(first), std::to_string(count)},
                                   opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  qrx::test::TempDir dir_{"taqwatch"};
};

TEST_F(TaqWatchTest, QueuedAndProducedMessagesRaiseEventsOnceWithTheirIds) {
  Produce(1, 3);
  HRM hrm = RMInit(nullptr, nullptr, 1, 0, 0);
  HRMTABLE hpt = InitTable(nullptr, nullptr);
  RMCallbackTable table{};
  table.dwSize = sizeof table;
  table.lpfnLaunchAdapter = &OnEvents;
  ASSERT_EQ(RMSetCallbacks(hpt, &table), 0);
  const std::string cmd = Cmd(" -CID ORD*");
  int object = 0;
  RMOBJ watch = &object;
  ASSERT_EQ(RMSetTriggerCards(watch, TriggerCard(cmd), 1), 0);
  ASSERT_EQ(RMInitTriggers(1, &watch), 0);
  Produce(4, 2);  // while the listener polls
  ASSERT_TRUE(qrx::test::WaitFor([] { return MessagesSeen() >= 5; })) << MessagesSeen();
  std::this_thread::sleep_for(1500ms);  // past the grace period: nothing comes twice

  // Paused, the trigger raises nothing; continued, the message waiting comes.
  ASSERT_EQ(RMPauseTrigger(watch), 0);
  std::this_thread::sleep_for(300ms);
  Produce(6, 1);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(MessagesSeen(), 5u);
  ASSERT_EQ(RMContinueTrigger(watch), 0);
  ASSERT_TRUE(qrx::test::WaitFor([] { return MessagesSeen() >= 6; })) << MessagesSeen();
  std::this_thread::sleep_for(500ms);

  // A watch whose cards are taken away stops listening at once.
  auto stopping = std::chrono::steady_clock::now();
  ASSERT_EQ(RMSetTriggerCards(watch, nullptr, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
  EXPECT_NE(qrx::test::ReadFile(dir_ / "trace.log").find("Received LISTENSTOP notification"), std::string::npos);
  EXPECT_EQ(DestroyTable(hpt), 0);
  EXPECT_EQ(RMDestroy(hrm, 0), 0);

  std::lock_guard<std::mutex> lock(gMu);
  std::set<std::string> ids, texts;
  size_t total = 0;
  for (const Seen& e : gEvents) {
    ASSERT_EQ(e.source.rfind(cmd + " -MSGCOLL ", 0), 0u) << e.source;
    ASSERT_FALSE(e.messages.empty());
    // The messages of one event share what the wildcard stood for.
    EXPECT_EQ(e.messages.size(), 1u) << "each correlation differs";
    EXPECT_EQ(e.wildcard, e.messages.front().second);
    for (const auto& [id, text] : e.messages) {
      EXPECT_EQ(id.size(), 16u);
      ids.insert(id);
      texts.insert(text);
      ++total;
    }
  }
  EXPECT_EQ(total, 6u);
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(texts, (std::set<std::string>{"1", "2", "3", "4", "5", "6"}));

  // The triggered card takes exactly the listed messages, by their ids.
  Produce(7, 1);
  taqtest::Coll listed;
  for (const Seen& e : gEvents)
    for (const auto& [id, text] : e.messages) listed.NewMsg(id.data(), 16, text.data(), int(text.size()));
  Card in(Cmd(), 1, 2, 15);
  in.adapter->SetPtr(VPI_P_MSG_COLL, listed.h);
  ASSERT_EQ(in.Open(), 0);
  ASSERT_EQ(in.Notify(1), 0);
  int n = 0;
  std::string got = in.GetAll(&n);
  EXPECT_EQ(n, 6);
  for (int i = 1; i <= 6; ++i) EXPECT_NE(got.find("msg" + std::to_string(i)), std::string::npos) << i;
  EXPECT_EQ(got.find("msg7"), std::string::npos);
  in.Notify(2);
  in.End();
}

// With a -CID pattern the notification's correlation decides whether a
// message is raised: when it cannot be read the notification is dropped with
// a record in the adapter's trace, never taken for a mismatch in silence,
// and the next notification is served as usual.
TEST_F(TaqWatchTest, AFailedMessagePropertiesReadIsRecorded) {
  HRM hrm = RMInit(nullptr, nullptr, 1, 0, 0);
  HRMTABLE hpt = InitTable(nullptr, nullptr);
  RMCallbackTable table{};
  table.dwSize = sizeof table;
  table.lpfnLaunchAdapter = &OnEvents;
  ASSERT_EQ(RMSetCallbacks(hpt, &table), 0);
  int object = 0;
  RMOBJ watch = &object;
  ASSERT_EQ(RMSetTriggerCards(watch, TriggerCard(Cmd(" -CID ORD*")), 1), 0);
  ASSERT_EQ(RMInitTriggers(1, &watch), 0);
  ocisTestFailNotifyAttr(OCI_ATTR_MSG_PROP, 1);
  Produce(1, 1);
  const std::string record = "tLC *ERR: ORA-24300";
  EXPECT_TRUE(qrx::test::WaitFor([&] {
    const std::string trace = qrx::test::ReadFile(dir_ / "trace.log");
    return trace.find(record) != std::string::npos && trace.find("in OCIAttrGet(OCI_ATTR_MSG_PROP)") != std::string::npos;
  })) << qrx::test::ReadFile(dir_ / "trace.log");
  Produce(2, 1);
  auto seen = [](const std::string& text) {
    std::lock_guard<std::mutex> lock(gMu);
    for (const Seen& e : gEvents)
      for (const auto& m : e.messages)
        if (m.second == text) return true;
    return false;
  };
  EXPECT_TRUE(qrx::test::WaitFor([&] { return seen("2"); })) << MessagesSeen();
  ocisTestFailNotifyAttr(0, 0);
  ASSERT_EQ(RMSetTriggerCards(watch, nullptr, 0), 0);
  EXPECT_EQ(DestroyTable(hpt), 0);
  EXPECT_EQ(RMDestroy(hrm, 0), 0);
}

std::mutex gLogMu;
std::vector<std::string> gLogLines;

int KeepLogLine(int, const char* detail, int, const char*, int) {
  std::lock_guard<std::mutex> lock(gLogMu);
  gLogLines.emplace_back(detail ? detail : "");
  return 1;
}

// A watch whose command the adapter refuses is named with the reason, and
// the start goes on: the server's other watches run.
TEST_F(TaqWatchTest, ACommandTheAdapterRefusesIsNamedAndTheStartGoesOn) {
  HRM hrm = RMInit(nullptr, KeepLogLine, 1, 0, 0);
  HRMTABLE hpt = InitTable(nullptr, nullptr);
  int object = 0;
  RMOBJ watch = &object;
  ASSERT_EQ(RMSetTriggerCards(watch, TriggerCard("-US scott -Q RQ -BOGUS"), 1), 0);
  EXPECT_EQ(RMInitTriggers(1, &watch), 0);
  {
    std::lock_guard<std::mutex> lock(gLogMu);
    bool named = false;
    for (const std::string& line : gLogLines) named = named || line.find("the adapter refused the watch") != std::string::npos;
    EXPECT_TRUE(named) << gLogLines.size() << " log lines";
  }
  ASSERT_EQ(RMSetTriggerCards(watch, nullptr, 0), 0);
  EXPECT_EQ(DestroyTable(hpt), 0);
  EXPECT_EQ(RMDestroy(hrm, 0), 0);
}

}  // namespace
