// Cards of the queue adapters in real maps, run through RunMap and the
// stand-in engine: the runtime makes each card's adapter and connection
// objects through the library's descriptor and drives them. The
// message-queue adapter (both builds, operation tables) against a queue
// manager daemon of the test's own; the database queue adapter (adapter
// classes) over the Oracle client stand-in, including a triggered card that
// reads exactly the messages its event's collection lists. Also the
// collection token on a triggered card's line.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/oracle_queue/taq_host.h"
#include "tests/support/queue/engine_driver.h"
#include "tests/support/kx/kx_daemon.h"
#include "platform/oci_test.h"
#include "runtime/adapters/card_session.h"
#include "tests/support/runmap/runmap_fixture.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

using qrx::adapters::TakeEventCollection;

TEST(EventCollection, ATokenIsHonouredOnceAndOnlyAtTheEndOfTheLine) {
  VPIMSGCOLL coll = vpiMsgCollCreate();
  unsigned long long token = 0;
  ASSERT_EQ(vpiMsgCollPublish(coll, &token), 0);
  std::string invented = "-QN IN -MSGCOLL " + std::to_string(token + 1);
  EXPECT_EQ(TakeEventCollection(&invented), nullptr);
  EXPECT_EQ(invented, "-QN IN") << "the option never reaches the adapter";
  std::string inside = "-MSGCOLL " + std::to_string(token) + " -QN IN";
  EXPECT_EQ(TakeEventCollection(&inside), nullptr);
  EXPECT_EQ(inside, "-MSGCOLL " + std::to_string(token) + " -QN IN");
  std::string line = "-QN IN -MSGCOLL " + std::to_string(token);
  EXPECT_EQ(TakeEventCollection(&line), coll);
  EXPECT_EQ(line, "-QN IN");
  std::string again = "-QN IN -MSGCOLL " + std::to_string(token);
  EXPECT_EQ(TakeEventCollection(&again), nullptr) << "a second claim of one token";
  std::string plain = "-QN IN";
  EXPECT_EQ(TakeEventCollection(&plain), nullptr);
  vpiMsgCollDestroy(coll);
}

// Maps with one queue card: an echo input put on a queue, or a queue read
// into a file.
class QueueMaps : public RunMapFixture {
 protected:
  std::string PutMap(const std::string& name, int type, const std::string& cmd) {
    return Map(name, "input\n  type echo\nend\noutput\n  type " + std::to_string(type) + "\n  resource " + cmd +
                         "\n  rule in(1)\nend\n");
  }
  std::string GetMap(const std::string& name, int type, const std::string& cmd, const std::string& more = "") {
    return Map(name, "input\n  type " + std::to_string(type) + "\n  resource " + cmd + "\n" + more +
                         "end\noutput\n  type file\n  resource got.txt\n  rule in(1)\nend\n");
  }
  Result Put(const std::string& map, const std::string& data) {
    return Run(map + " -IE1S" + std::to_string(data.size()) + " " + data);
  }
};

class MessageQueueMaps : public QueueMaps, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    QueueMaps::SetUp();
    ASSERT_TRUE(daemon_.Start());
    for (const char* q : {"IN", "ERR"}) ASSERT_EQ(daemon_.Adm({"define", "QM1", q}), 0);
  }
  void TearDown() override { EXPECT_TRUE(daemon_.Stop()); }
  std::string Depth() {
    std::string out;
    daemon_.Adm({"depth", "QM1", "IN"}, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  kxtest::Daemon daemon_;
};

TEST_P(MessageQueueMaps, OutputCardPutsAndInputCardGetsThroughTheQueue) {
  int type = GetParam();
  std::string put = PutMap("put", type, "-QMN QM1 -QN IN");
  for (const char* m : {"first", "second"}) {
    Result r = Put(put, m);
    ASSERT_EQ(r.code, 0) << r.message;
  }
  EXPECT_EQ(Depth(), "2");
  // A keeping read leaves the messages; a removing one takes them.
  Result keep = Run(GetMap("keep", type, "-QMN QM1 -QN IN"));
  ASSERT_EQ(keep.code, 0) << keep.message;
  EXPECT_EQ(ReadFile(dir_ / "got.txt"), "firstsecond");
  EXPECT_EQ(Depth(), "2");
  Result take = Run(GetMap("take", type, "-QMN QM1 -QN IN", "  onsuccess delete\n"));
  ASSERT_EQ(take.code, 0) << take.message;
  EXPECT_EQ(ReadFile(dir_ / "got.txt"), "firstsecond");
  EXPECT_EQ(Depth(), "0");
  // A removing read of a map that fails and rolls back leaves the queue.
  ASSERT_EQ(Put(put, "third").code, 0);
  std::string failing = Map("fails", "input\n  type " + std::to_string(type) +
                                         "\n  resource -QMN QM1 -QN IN\n  onsuccess delete\n  onfailure rollback\n"
                                         "end\noutput\n  type file\n  resource got.txt\n  rule fail(12)\nend\n");
  EXPECT_NE(Run(failing).code, 0);
  EXPECT_EQ(Depth(), "1");
}

TEST_P(MessageQueueMaps, ARefusedCommandFailsTheCard) {
  Result r = Run(GetMap("bad", GetParam(), "-QMN QM1 -QN"));
  EXPECT_EQ(r.code, 5) << r.message;
}

TEST_P(MessageQueueMaps, TriggeredCardGetsTheMessagesItsListenerReported) {
  for (const char* m : {"a", "b", "c"}) ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", m}), 0);
  // The watch's listener, as the resource manager drives it: it reports the
  // three messages into a collection of its own, which it hands to the run.
  kxstest::Library lib(GetParam() == 102 ? "t4kxs" : "t4kxsc");
  ASSERT_TRUE(lib.ok());
  kxstest::Map watch(lib, dir_ / "watch.qmc", 1);
  ASSERT_EQ(watch.Open(0, "-QMN QM1 -QN IN", 15, 2, 1), 0);
  VPIMSGCOLL reported = vpiMsgCollCreate();
  vpiPropertySetPtr(watch.card(0).adapter, 316, 0, reported);
  kxstest::Connection lc(lib);
  ASSERT_EQ(lib.conn()->Connect(lc.obj(), watch.card(0).adapter), 0);
  ASSERT_EQ(lib.ops()->OnNotify(watch.card(0).adapter, 5, 0, lc.obj()), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(lib.ops()->Listen(watch.card(0).adapter, lc.obj()), 0);
  vpiPropertySetPtr(watch.card(0).adapter, 316, 0, nullptr);
  unsigned long long token = 0;
  ASSERT_EQ(vpiMsgCollPublish(reported, &token), 0);
  // A fourth message arrives after the event.
  ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", "d"}), 0);
  Result r = Run(GetMap("triggered", GetParam(), "-QMN QM1 -QN IN -MSGCOLL " + std::to_string(token),
                        "  onsuccess delete\n"));
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(ReadFile(dir_ / "got.txt"), "abc");
  EXPECT_EQ(Depth(), "1");
  EXPECT_EQ(lib.conn()->Disconnect(lc.obj()), 0);
}

// Cards of one run share a connection when the adapter's comparison allows
// it: two keeping reads over the same channel definition share one, a
// removing read (under syncpoint) keeps its own. The server bindings take
// no channel definition, so there each card connects by itself.
TEST_P(MessageQueueMaps, CardsOfARunShareAConnectionTheAdapterAllows) {
  const bool client = GetParam() == 103;
  for (const char* m : {"a", "b"}) ASSERT_EQ(daemon_.Adm({"put", "QM1", "IN", m}), 0);
  const std::string type = std::to_string(GetParam());
  const std::string cmd =
      "-QMN QM1 -QN IN" + (client ? " -CD CHAN1/tcp/127.0.0.1(" + std::to_string(daemon_.port()) + ")" : "");
  std::string body;
  for (int card = 1; card <= 3; ++card)
    body += "input\n  type " + type + "\n  resource \"" + cmd + " -T t" + std::to_string(card) + ".trc\"\n" +
            (card == 3 ? "  onsuccess delete\n" : "") + "end\n";
  body += "output\n  type file\n  resource got.txt\n  rule concat(in(1), in(2), in(3))\nend\n";
  Result r = Run(Map("shared", body));
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(ReadFile(dir_ / "got.txt"), "ababab");
  EXPECT_EQ(Depth(), "0");
  const std::string t1 = ReadFile(dir_ / "t1.trc"), t2 = ReadFile(dir_ / "t2.trc"), t3 = ReadFile(dir_ / "t3.trc");
  EXPECT_NE(t1.find("KXCONN, hQueueManager"), std::string::npos) << t1;
  EXPECT_NE(t3.find("KXCONN, hQueueManager"), std::string::npos) << t3;
  EXPECT_EQ(t3.find("Connection will be reused"), std::string::npos) << t3;
  if (client) {
    EXPECT_NE(t2.find("Connection will be reused"), std::string::npos) << t2;
    EXPECT_EQ(t2.find("KXCONN, hQueueManager"), std::string::npos) << t2;
    EXPECT_NE(t3.find("Connection can not be reused"), std::string::npos) << t3;
  } else {
    EXPECT_EQ(t2.find("Connection will be reused"), std::string::npos) << t2;
    EXPECT_NE(t2.find("KXCONN, hQueueManager"), std::string::npos) << t2;
  }
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, MessageQueueMaps, ::testing::Values(102, 103),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(i.param == 102 ? "ServerBindings" : "ClientBindings");
                         });

class DatabaseQueueMaps : public QueueMaps {
 protected:
  void SetUp() override {
    QueueMaps::SetUp();
    WriteFile(db_ / "db.decl",
              "database ORCL store=orcl.sqlite\nuser SCOTT S3cret dba\n"
              "queue_table SCOTT.RQT payload raw\nqueue SCOTT.RQ queue_table SCOTT.RQT\n");
    setenv("QRX_OCI_DECLARATIONS", (db_ / "db.decl").c_str(), 1);
    ocisTestReloadDeclarations();
    WriteFile(db_ / "pw", "S3cret\n");
  }
  std::string Cmd() { return "-US scott -PW @" + (db_ / "pw") + " -C ORCL -Q RQ"; }
  TempDir db_{"aqmaps"};
};

TEST_F(DatabaseQueueMaps, TriggeredCardReadsExactlyTheMessagesOfItsEvent) {
  std::string put = PutMap("put", 104, Cmd());
  for (const char* m : {"alpha", "beta"}) {
    Result r = Put(put, m);
    ASSERT_EQ(r.code, 0) << r.message;
  }
  // A listener lists the two waiting messages, as a watch's listener does,
  // and publishes its collection for the run of the event.
  VPIMSGCOLL coll = vpiMsgCollCreate();
  {
    taqtest::Card watch(Cmd(), 1, 1, 15);
    watch.adapter->SetPtr(VPI_P_MSG_COLL, coll);
    ASSERT_EQ(watch.Open(), 0);
    ASSERT_EQ(watch.Notify(5), 0);
    ASSERT_TRUE(WaitFor([&] {
      while (watch.adapter->Listen(*watch.con) == 0) {
      }
      int n = 0;
      vpiMsgCollGetCount(coll, &n);
      return n >= 2;
    }));
    ASSERT_EQ(watch.Notify(6), 0);
  }
  vpiMsgCollGotoFirst(coll);
  unsigned long long token = 0;
  ASSERT_EQ(vpiMsgCollPublish(coll, &token), 0);
  // A third message that the event does not list.
  ASSERT_EQ(Put(put, "gamma").code, 0);
  Result r = Run(GetMap("triggered", 104, Cmd() + " -MSGCOLL " + std::to_string(token), "  onsuccess delete\n"));
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(ReadFile(dir_ / "got.txt"), "alphabeta");
  // The rest of the queue is for an ordinary read.
  Result rest = Run(GetMap("rest", 104, Cmd(), "  onsuccess delete\n"));
  ASSERT_EQ(rest.code, 0) << rest.message;
  EXPECT_EQ(ReadFile(dir_ / "got.txt"), "gamma");
}

}  // namespace
}  // namespace qrx::test
