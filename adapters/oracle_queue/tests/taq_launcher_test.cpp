// An Oracle queue watch in a launcher system file, served by the real
// launcher: three messages wait on the queue when it starts and a separate
// producer process enqueues two more while the watch polls; every message
// raises one event, and the run each event starts dequeues exactly its
// message into an output file named after the message's correlation. After
// a clean stop nothing of the server is left: no process, no System V
// semaphore set, and no message on the queue. A message whose run failed
// is raised again by the watch itself, in the queue's order.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/oci/session.h"
#include "tests/support/oracle_queue/taq_host.h"
#include "adapters/oracle_queue/tests/queue_home.h"
#include "tests/support/launcher/launcher_home.h"
#include "tests/support/netclients/monitorclient.h"
#include "platform/oci_test.h"

namespace qrx::test {
namespace {

// The first failed run's "Reason:" line of a report log, or "" without one.
std::string FirstReasonLine(const std::string& report) {
  const size_t reason = report.find("Reason:");
  if (reason == std::string::npos) return "";
  return report.substr(reason, report.find('\n', reason) - reason);
}

using namespace std::chrono_literals;
namespace q = qsl;

// Copies the queue's card into a file named after what the trigger card's
// correlation wildcard stood for.
const char kQueueMap[] =
    "QRXMAP 1\n"
    "input\n  name Queue\n  type 104\n  resource -Q RQ\nend\n"
    "output\n  name Out\n  type file\n  resource out/none.txt\n  rule in(1)\nend\n";

// A watch of maps/aq.qmc triggered by the Oracle queue card `source` (the
// run takes its messages off the queue), its output in out/ by name.
q::Watch QueueWatch(const std::string& source, uint32_t rollback = 0) {
  q::Watch w;
  w.mapFile = "maps/aq.qmc";
  w.mapName = "aq";
  q::InputCard in;
  in.sourceType = 104;  // the Oracle queue adapter
  in.trigger = 1;
  in.deleteMode = 1;
  in.rollback = rollback;
  in.source = source;
  w.inputs.push_back(in);
  q::OutputCard out;
  out.target = "../out/*.txt";
  w.outputs.push_back(out);
  return w;
}

TEST(TaqWatchInLauncher, FiveMessagesRunOnceEachAndTheRunsDequeueExactlyThose) {
  LauncherHome home;
  home.WriteIni();
  DeclareWatchedRawQueue(home);
  WriteFile(home / "maps/aq.qmc", kQueueMap);
  auto produce = [&](int first, int count) {
    ProcessOptions opts;
    opts.env["QRX_OCI_DECLARATIONS"] = home / "db.decl";
    auto r = RunProcess({BinPath("taq_producer"), home / "pw", "RQ", std::to_string(first), std::to_string(count)},
                        opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  produce(1, 3);

  const std::string trace = home / "aq.trace";
  q::Watch w = QueueWatch("-US scott -PW @" + (home / "pw") + " -C ORCL -Q RQ -CID ORD* -T+ " + trace);
  home.WriteSystem("aq.qsl", {w});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  ASSERT_TRUE(WaitFor([&] { return home.Journal().find("PolledListen watch=0 card=0 result=0") != std::string::npos; }))
      << home.Journal();
  produce(4, 2);  // while the watch polls

  // Each run writes its message into the file named after its correlation
  // (a file may exist a moment before its data is in).
  auto outputs = [&] {
    int n = 0;
    for (int i = 1; i <= 5; ++i)
      n += ReadFile(home / ("out/" + std::to_string(i) + ".txt")) == "msg" + std::to_string(i);
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return outputs() == 5; }, 30s)) << home.Journal() << home.MessageLog();
  std::this_thread::sleep_for(2500ms);  // past the grace period: no message comes twice
  EXPECT_EQ(outputs(), 5);
  EXPECT_EQ(home.JournalCount("LaunchAdapter watch=0"), 5u) << home.Journal();

  home.StopCleanly(*p);
  EXPECT_FALSE(p->running());
  EXPECT_NE(ReadFile(trace).find("Received LISTENSTOP notification"), std::string::npos);
  EXPECT_EQ(home.SemaphoreSets(), 0);
  // The runs removed their messages: the queue is empty.
  taqtest::Card left("-US scott -PW @" + (home / "pw") + " -C ORCL -Q RQ", 1, 1);
  ASSERT_EQ(left.Open(), 0);
  ASSERT_EQ(left.Notify(1), 0);
  int n = -1;
  EXPECT_EQ(left.GetAll(&n), "");
  EXPECT_EQ(n, 0);
  left.Notify(2);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Copies the message into the file named after its correlation; a second
// output appends it to runs/, which shows the order in which the messages of
// one correlation were placed. A failed run rolls back both cards.
const char kOrderedMap[] =
    "QRXMAP 1\n"
    "input\n  name Queue\n  type 104\n  resource -Q RQ\nend\n"
    "output\n  name Out\n  type file\n  resource out/none.txt\n  rule in(1)\nend\n"
    "output\n  name Log\n  type file\n  resource runs/none.txt\n  rule in(1)\nend\n";

// A run that fails rolls its message back onto the queue, and the watch
// raises it again by itself once the retry interval has passed, while the
// server runs: ORD5 cannot be placed while a folder stands at out/5.txt,
// the other messages run at once. A newer ORD5 enqueued meanwhile waits
// behind the older one, so that the older never lands after it; once the
// folder is gone both run, in the queue's order, and nothing stays queued
// that a later start could place over the newer data.
TEST(TaqWatchInLauncher, AFailedMessageRunsAgainInQueueOrderWhileTheServerRuns) {
  LauncherHome home;
  home.WriteIni();
  DeclareWatchedRawQueue(home);
  WriteFile(home / "maps/aq.qmc", kOrderedMap);
  MakeDirs(home / "runs");
  MakeDirs(home / "out/5.txt");
  auto produce = [&](int first, int count, const std::string& payload) {
    ProcessOptions opts;
    opts.env["QRX_OCI_DECLARATIONS"] = home / "db.decl";
    std::vector<std::string> args = {BinPath("taq_producer"), home / "pw", "RQ", std::to_string(first),
                                     std::to_string(count)};
    if (!payload.empty()) args.push_back(payload);
    auto r = RunProcess(args, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  produce(1, 8, "");

  q::Watch w = QueueWatch("-US scott -PW @" + (home / "pw") + " -C ORCL -Q RQ -CID ORD*", 1);
  w.outputs[0].rollback = 1;
  q::OutputCard log;
  log.target = "../runs/*.txt";
  log.append = 1;
  log.rollback = 1;
  w.outputs.push_back(log);
  home.WriteSystem("aq.qsl", {w});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();

  auto others = [&] {
    for (int i : {1, 2, 3, 4, 6, 7, 8})
      if (ReadFile(home / ("runs/" + std::to_string(i) + ".txt")) != "msg" + std::to_string(i)) return false;
    return true;
  };
  ASSERT_TRUE(WaitFor([&] { return others() && home.Report().find("MAP ERROR") != std::string::npos; }, 60s))
      << home.Report() << home.Journal();
  // The failed message is raised again while it still fails; a newer message
  // of its correlation comes meanwhile.
  produce(5, 1, "msg5-v2");
  const size_t failed = Count(home.Report(), "MAP ERROR");
  ASSERT_TRUE(WaitFor([&] { return Count(home.Report(), "MAP ERROR") >= failed + 2; }, 60s))
      << "ORD5 is not raised again\n" << home.Report();
  EXPECT_EQ(ListDir(home / "out/5.txt"), std::vector<std::string>{});

  ASSERT_EQ(rmdir((home / "out/5.txt").c_str()), 0);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "runs/5.txt") == "msg5msg5-v2"; }, 60s))
      << "runs/5.txt: " << ReadFile(home / "runs/5.txt") << "\n" << home.Journal();
  EXPECT_EQ(ReadFile(home / "out/5.txt"), "msg5-v2");
  EXPECT_TRUE(others());
  home.StopCleanly(*p);

  // Nothing is left on the queue that a later start could run over the
  // newer data, and no failed run left a file in out/.
  taqtest::Card left("-US scott -PW @" + (home / "pw") + " -C ORCL -Q RQ", 1, 1);
  ASSERT_EQ(left.Open(), 0);
  ASSERT_EQ(left.Notify(1), 0);
  int n = -1;
  EXPECT_EQ(left.GetAll(&n), "");
  EXPECT_EQ(n, 0);
  left.Notify(2);
  std::vector<std::string> outs;
  for (int i = 1; i <= 8; ++i) outs.push_back(std::to_string(i) + ".txt");
  EXPECT_EQ(ListDir(home / "out"), outs);
}

// A map whose first card is a file that is not there yet fails before its
// queue card opens: the run never took its message, so the message goes back
// to the watch as a rolled-back one does and is raised again while the
// server runs, and once the file is there it runs without a restart.
const char kFileFirstMap[] =
    "QRXMAP 1\n"
    "input\n  name Go\n  type file\n  resource ../in/go.txt\nend\n"
    "input\n  name Queue\n  type 104\n  resource -Q RQ\nend\n"
    "output\n  name Out\n  type file\n  resource out/none.txt\n  rule concat(in(1), in(2))\nend\n";

TEST(TaqWatchInLauncher, AMessageWhoseRunFailedBeforeItsQueueCardOpenedRunsAgain) {
  LauncherHome home;
  home.WriteIni();
  DeclareWatchedRawQueue(home);
  WriteFile(home / "maps/aq.qmc", kFileFirstMap);
  MakeDirs(home / "in");
  ProcessOptions opts;
  opts.env["QRX_OCI_DECLARATIONS"] = home / "db.decl";
  auto r = RunProcess({BinPath("taq_producer"), home / "pw", "RQ", "1", "1"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // Card 1 is a file that is missing at first; the queue card comes second.
  q::Watch w = QueueWatch("-US scott -PW @" + (home / "pw") + " -C ORCL -Q RQ -CID ORD*", 1);
  q::InputCard go;
  go.source = "../in/go.txt";
  w.inputs.insert(w.inputs.begin(), go);
  home.WriteSystem("aq.qsl", {w});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();

  // It fails, and fails again while the file is missing: it was raised again.
  ASSERT_TRUE(WaitFor([&] { return Count(home.Report(), "MAP ERROR") >= 2; }, 60s))
      << "the message is not raised again\n" << home.Report() << home.Journal();
  WriteFile(home / "in/go.txt", "go:");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/1.txt") == "go:msg1"; }, 60s))
      << home.Report() << home.Journal();
  home.StopCleanly(*p);

  taqtest::Card left("-US scott -PW @" + (home / "pw") + " -C ORCL -Q RQ", 1, 1);
  ASSERT_EQ(left.Open(), 0);
  ASSERT_EQ(left.Notify(1), 0);
  int n = -1;
  EXPECT_EQ(left.GetAll(&n), "");
  EXPECT_EQ(n, 0);
  left.Notify(2);
}

// A watch on a queue the database does not have is named at start-up on
// standard error and in the report log, whatever the logging settings.
TEST(TaqWatchInLauncher, AWatchOnAMissingQueueIsNamedAtStartUp) {
  LauncherHome home;
  home.WriteIni();
  DeclareRawQueue(home);
  WriteFile(home / "maps/aq.qmc", kQueueMap);
  q::Watch w = QueueWatch("-US scott -PW @" + (home / "pw") + " -C ORCL -Q NOSUCHQ");
  home.WriteSystem("aq.qsl", {w});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  const std::string warning = "warning: watch 1 (t4aq trigger card 1): ";
  EXPECT_TRUE(WaitFor([&] { return home.Report().find(warning) != std::string::npos; }, 30s)) << home.Report();
  home.StopCleanly(*p);
  const auto r = p->Wait(60s);
  EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
}

// A password written on a queue card is a secret wherever the card is
// shown: the failed run's report (its MAP ERROR block), its card records on
// the monitor port, the message log, the journal and the card's own trace
// mask it, and it reaches none of them in the clear.
TEST(TaqWatchInLauncher, AnInlinePasswordOfAFailedRunReachesNoLog) {
  LauncherHome home;
  home.WriteIni();
  DeclareRawQueue(home);
  const std::string trace = home / "put.trace";
  const std::string card = "-US scott -PW wrong1 -C ORCL -Q RQ -T " + trace;
  WriteFile(home / "maps/put.qmc", "QRXMAP 1\n"
                                   "input\n  name In\n  type file\n  resource in/a.txt\nend\n"
                                   "output\n  name Queue\n  type 104\n  resource " + card + "\n  rule in(1)\nend\n");
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/put.qmc";
  w.mapName = "put";
  w.outputs[0].targetType = 104;
  w.outputs[0].target = card;
  home.WriteSystem("put.qsl", {w});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  net::MonitorClient monitor;
  ASSERT_TRUE(monitor.ConnectRegistered(home.monitorPort()));
  WriteFile(home / "in/a.txt", "abc");
  std::optional<net::MonitorPacket> ended;
  for (int i = 0; i < 10 && !(ended && ended->type == 2); ++i) ended = monitor.Read(30s);
  ASSERT_TRUE(ended && ended->type == 2);
  ASSERT_EQ(ended->count, 2u);
  EXPECT_NE(ended->Card(1).find("-US scott -PW ****** -C ORCL"), std::string::npos);
  for (uint32_t i = 0; i < ended->count; ++i) EXPECT_EQ(ended->Card(i).find("wrong1"), std::string::npos) << i;
  ASSERT_TRUE(WaitFor([&] { return home.Report().find("MAP ERROR") != std::string::npos; }, 30s)) << home.Report();
  home.StopCleanly(*p);
  const std::string report = home.Report();
  EXPECT_NE(report.find("-US scott -PW ****** -C ORCL"), std::string::npos) << report;
  for (const std::string& log : {report, home.MessageLog(), home.Journal(), ReadFile(trace)})
    EXPECT_EQ(log.find("wrong1"), std::string::npos) << log;
}

// An object message whose value the database cannot convert (a number
// written "1e5", ORA-01481) fails its run, and the report log's Reason line
// gives the database's text, not an empty reason.
TEST(TaqWatchInLauncher, AValueTheDatabaseCannotConvertIsTheRunsReason) {
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "db.decl", std::string(kRawQueueDeclarations) +
                                  "type SCOTT.PAIR object NAME varchar2(20), B number\n"
                                  "queue_table SCOTT.PQT payload SCOTT.PAIR\n"
                                  "queue SCOTT.PQ queue_table SCOTT.PQT\n");
  WriteFile(home / "pw", "S3cret\n");
  home.SetEnv("QRX_OCI_DECLARATIONS", home / "db.decl");
  const std::string card = "-US scott -PW @" + (home / "pw") + " -C ORCL -Q PQ";
  WriteFile(home / "maps/put.qmc", "QRXMAP 1\n"
                                   "input\n  name In\n  type file\n  resource in/a.txt\nend\n"
                                   "output\n  name Queue\n  type 104\n  resource " + card + "\n  rule in(1)\nend\n");
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/put.qmc";
  w.mapName = "put";
  w.outputs[0].targetType = 104;
  w.outputs[0].target = card;
  home.WriteSystem("put.qsl", {w});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  WriteFile(home / "in/a.txt", "A|1e5");
  ASSERT_TRUE(WaitFor([&] { return home.Report().find("MAP ERROR") != std::string::npos; }, 30s)) << home.Report();
  home.StopCleanly(*p);
  const std::string report = home.Report();
  const std::string line = FirstReasonLine(report);
  ASSERT_FALSE(line.empty()) << report;
  EXPECT_NE(line.find("ORA-01481"), std::string::npos) << report;
}

// An object queue whose NUMBER attribute has no precision, so that it holds
// 38 digits anywhere in its range, beside a BINARY_FLOAT.
const char kAmountQueue[] =
    "type SCOTT.AMT object NAME varchar2(20), N number, F binary_float\n"
    "queue_table SCOTT.AQT payload SCOTT.AMT\n"
    "queue SCOTT.AQ queue_table SCOTT.AQT\n";

// Each file dropped into in/ starts a run that takes one message off AQ into
// the output named after the file; a failed run rolls its get back.
const char kAmountMap[] =
    "QRXMAP 1\n"
    "input\n  name Go\n  type file\n  resource in/none.txt\nend\n"
    "input\n  name Queue\n  type 104\n  resource -Q AQ\nend\n"
    "output\n  name Out\n  type file\n  resource out/none.txt\n  rule in(2)\nend\n";

// Stores one SCOTT.AMT message holding the NUMBER value given, straight
// through the client (the adapter's own reader would refuse its text).
void StoreAmount(const char* value) {
  ocitest::Conn c;
  ASSERT_EQ(c.Open("ORCL", "SCOTT", "S3cret"), 0);
  OCIType* amt = c.Type("SCOTT", "AMT");
  void* obj = nullptr;
  ASSERT_EQ(OCIObjectNew(c.env, c.err, c.svc, SQLT_NTY, amt, nullptr, OCI_DURATION_DEFAULT, 1, &obj), OCI_SUCCESS);
  OCINumber num;
  ASSERT_EQ(OCINumberFromText(c.err, reinterpret_cast<const OraText*>(value), static_cast<ub4>(strlen(value)), nullptr,
                              0, nullptr, 0, &num),
            OCI_SUCCESS);
  const OraText* name[] = {reinterpret_cast<const OraText*>("N")};
  ub4 len[] = {1};
  ASSERT_EQ(OCIObjectSetAttr(c.env, c.err, obj, nullptr, amt, name, len, 1, nullptr, 0, OCI_IND_NOTNULL, nullptr, &num),
            OCI_SUCCESS);
  void* ind = nullptr;
  OCIObjectGetInd(c.env, c.err, obj, &ind);
  char msgid[33];
  ASSERT_EQ(ocisTestStorePayload(c.svc, c.err, "SCOTT.AQ", amt, obj, ind, msgid), OCI_SUCCESS)
      << ocitest::LastError(c.err);
  ASSERT_EQ(OCITransCommit(c.svc, c.err, 0), OCI_SUCCESS);
  OCIObjectFree(c.env, c.err, obj, OCI_OBJECTFREE_FORCE);
}

// An object message's NUMBER comes out of the server's run with all its
// digits and its scale, and a BINARY_FLOAT whose bytes hold the delimiter
// whole; a value object text cannot carry fails its run with the reason and
// stays on the queue.
TEST(TaqWatchInLauncher, NumbersAndFloatsComeOutWholeOrTheRunFailsWithTheMessageKept) {
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "db.decl", std::string(kRawQueueDeclarations) + kAmountQueue);
  WriteFile(home / "pw", "S3cret\n");
  home.SetEnv("QRX_OCI_DECLARATIONS", home / "db.decl");
  setenv("QRX_OCI_DECLARATIONS", (home / "db.decl").c_str(), 1);
  ocisTestReloadDeclarations();
  const std::string card = "-US scott -PW @" + (home / "pw") + " -C ORCL -Q AQ";

  // 63.0 as a BINARY_FLOAT is the bytes 00 00 7C 42: its '|' is released.
  const float f = 63.0f;
  std::string fbytes(4, '\0');
  memcpy(fbytes.data(), &f, 4);
  ASSERT_EQ(fbytes[2], '|');
  const std::string released = fbytes.substr(0, 2) + "!" + fbytes.substr(2);
  const std::string digits = "12345678901234567890123456789012345678";
  const std::string tiny = "." + std::string(120, '0') + "1";  // 1e-121
  {
    taqtest::Card put(card, 0);
    ASSERT_EQ(put.Open(), 0);
    ASSERT_EQ(put.Notify(3), 0);
    ASSERT_EQ(put.Put("A|" + digits + "|" + released), 0) << put.adapter->GetText(VPI_P_ERRTEXT);
    ASSERT_EQ(put.Put("B|" + tiny + "|"), 0) << put.adapter->GetText(VPI_P_ERRTEXT);
    put.End();
    put.Notify(4);
  }

  WriteFile(home / "maps/amt.qmc", kAmountMap);
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/amt.qmc";
  w.mapName = "amt";
  q::InputCard queue;
  queue.sourceType = 104;
  queue.source = card;
  queue.deleteMode = 1;  // the run takes its messages off the queue
  queue.rollback = 1;
  w.inputs.push_back(queue);
  w.outputs[0].rollback = 1;
  home.WriteSystem("amt.qsl", {w});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();

  // The run takes both messages, each in its frame.
  const std::string both = "<Message>\r\nA|" + digits + ".|" + released + "\r\n</Message>\r\n" +
                           "<Message>\r\nB|" + tiny + "|\r\n</Message>\r\n";
  WriteFile(home / "in/a.txt", "go");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/a.txt") == both; }, 30s))
      << ReadFile(home / "out/a.txt") << "\n" << home.Report();

  // 1e-130 is 131 characters as number text, past what object text reads.
  StoreAmount("1e-130");
  WriteFile(home / "in/c.txt", "go");
  ASSERT_TRUE(WaitFor([&] { return home.Report().find("MAP ERROR") != std::string::npos; }, 30s)) << home.Report();
  home.StopCleanly(*p);
  const std::string report = home.Report();
  const std::string line = FirstReasonLine(report);
  ASSERT_FALSE(line.empty()) << report;
  EXPECT_NE(line.find("NUMBER N is 131 characters, over the 127 object text reads"), std::string::npos) << line;
  // The reason says how the message that blocks every get comes off.
  EXPECT_NE(line.find("a get card with -NODATA removes it without its data"), std::string::npos) << line;
  EXPECT_FALSE(FileExists(home / "out/c.txt"));

  // The message whose run failed is still on the queue; the others are gone.
  taqtest::Card left(card + " -NODATA", 1, 1);
  ASSERT_EQ(left.Open(), 0);
  ASSERT_EQ(left.Notify(1), 0);
  int n = -1;
  left.GetAll(&n);
  EXPECT_EQ(n, 1);
  left.Notify(2);
}

}  // namespace
}  // namespace qrx::test
