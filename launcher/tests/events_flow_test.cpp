// How events become runs beyond the single-file case, seen from outside the
// real launcher: watches that wait for two inputs and bind names through
// their wildcard, time triggers, instance limits with the pause and resume of
// a watch's trigger, failures before a map starts, and a stop that waits for
// running maps. The resource manager's call journal shows the bookings.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/launcher/launcher_home.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::BlockedCall;
using qrx::test::ThreadBlockedCall;
using qrx::test::ThreadsNamed;
using qrx::test::FileExists;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;
using qrx::test::WaitFor;
using qrx::test::WriteFile;
namespace q = qrx::qsl;

const char kJoinMap[] =
    "QRXMAP 1\n"
    "# Joins two text inputs into one output.\n"
    "input\n  name A\n  type file\n  resource in/a.dat\nend\n"
    "input\n  name B\n  type file\n  resource in/b.dat\nend\n"
    "output\n  name Out\n  type file\n  resource out/ab.txt\n  rule concat(in(1), \"+\", in(2))\nend\n";

// Upper-cases its input after reporting status 40 times, 25 ms apart (about
// one second per run).
const char kSlowMap[] =
    "QRXMAP 1\n"
    "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
    "output\n  name Out\n  type file\n  resource out/data.txt\n  rule slow(40, 25, upper(in(1)))\nend\n";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void StopCleanly(LauncherHome& home, qrx::test::Process& p) {
  p.Signal(SIGUSR1);
  auto r = p.Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << home.MessageLog();
  EXPECT_EQ(home.ExitStatus(), std::string("0\0", 2));
}

q::InputCard Input(const std::string& source, uint32_t trigger, uint16_t deleteMode) {
  q::InputCard c;
  c.source = source;
  c.trigger = trigger;
  c.deleteMode = deleteMode;
  return c;
}

q::OutputCard Output(const std::string& target) {
  q::OutputCard c;
  c.target = target;
  return c;
}

// A join watch: card A triggers on a*.dat; card B on b*.dat either as a
// second trigger or as a plain input named through A's wildcard.
q::Watch JoinWatch(uint32_t secondTriggers) {
  q::Watch w;
  w.mapFile = "maps/join.qmc";
  w.mapName = "join";
  w.inputs = {Input("../in/a*.dat", 1, 1), Input("../in/b*.dat", secondTriggers, 1)};
  w.outputs = {Output("../out/*.txt")};
  return w;
}

// A watch fed only by its time trigger: it reads a fixed file and keeps it.
q::Watch TimedWatch(uint32_t options, uint16_t interval, uint16_t delaySeconds) {
  q::Watch w;
  w.mapFile = "maps/upper.qmc";
  w.mapName = "upper";
  w.inputs = {Input("../in/fixed.txt", 0, 0)};
  w.outputs = {Output("../out/tick.txt")};
  w.tt.on = 1;
  w.tt.options = options;
  w.tt.interval = interval;
  w.tt.unit = 4;  // seconds
  w.tt.delay[2] = delaySeconds;
  return w;
}

class EventFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(home_ / "maps/join.qmc", kJoinMap);
    WriteFile(home_ / "maps/slow.qmc", kSlowMap);
  }
  std::unique_ptr<qrx::test::Process> Start(const std::vector<q::Watch>& watches, const std::string& ini = "") {
    home_.WriteIni(ini);
    home_.WriteSystem("a.qsl", watches);
    auto p = home_.Start();
    EXPECT_TRUE(home_.WaitRunning()) << home_.Report() << home_.MessageLog();
    return p;
  }
  // Waits until the journal shows `n` lines starting with `call`.
  bool WaitCalls(const std::string& call, size_t n, std::chrono::seconds limit = 20s) {
    return WaitFor([&] { return Count(home_.Journal(), "\n" + call + " ") + StartsWith(call) >= n; }, limit);
  }
  size_t StartsWith(const std::string& call) { return home_.Journal().rfind(call + " ", 0) == 0 ? 1 : 0; }
  size_t Calls(const std::string& call) { return Count(home_.Journal(), "\n" + call + " ") + StartsWith(call); }

  LauncherHome home_;
};

// Two trigger inputs: the first file alone is booked and waits; the run
// starts once the second file whose name matches the same wildcard arrives.
TEST_F(EventFlow, TwoTriggerInputsRunWhenBothArePresent) {
  auto p = Start({JoinWatch(1)});
  WriteFile(home_ / "in/a42.dat", "first");
  ASSERT_TRUE(WaitCalls("RMAddPendingEntry", 1)) << home_.Journal();
  // The instance waits for its second input: nothing runs meanwhile.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Calls("RMAddRunEntry"), 0u) << home_.Journal();
  EXPECT_FALSE(FileExists(home_ / "out/42.txt"));

  WriteFile(home_ / "in/b42.dat", "second");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(home_ / "out/42.txt") == "first+second"; }, 20s))
      << home_.Report() << home_.Journal();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home_ / "in/a42.dat") && !FileExists(home_ / "in/b42.dat"); }, 10s));
  StopCleanly(home_, *p);
  EXPECT_EQ(Calls("RMAddRunEntry"), 1u) << home_.Journal();
  EXPECT_EQ(Calls("RMAddPendingEntry"), 2u) << home_.Journal();
}

// The first of two trigger inputs is replaced (a new file renamed over it)
// while it waits for its partner: the run reads the new file, and nothing is
// left waiting for a partner afterwards.
TEST_F(EventFlow, AWaitingInputReplacedUnderItsNameIsTheOneThatRuns) {
  auto p = Start({JoinWatch(1)});
  WriteFile(home_ / "in/a42.dat", "first");
  ASSERT_TRUE(WaitCalls("RMAddPendingEntry", 1)) << home_.Journal();
  WriteFile(home_ / "in/a42.dat.tmp", "replaced");
  ASSERT_EQ(::rename((home_ / "in/a42.dat.tmp").c_str(), (home_ / "in/a42.dat").c_str()), 0);
  // The replacement is booked in place of the file it replaced before the
  // partner arrives.
  EXPECT_TRUE(WaitFor([&] { return home_.Journal().find("PendingFileReplaced") != std::string::npos; }, 20s))
      << home_.Journal();
  WriteFile(home_ / "in/b42.dat", "second");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(home_ / "out/42.txt") == "replaced+second"; }, 20s))
      << ReadFile(home_ / "out/42.txt") << "\n" << home_.Report() << home_.Journal();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home_ / "in/a42.dat") && !FileExists(home_ / "in/b42.dat"); }, 10s));
  EXPECT_EQ(home_.Report().find("MAP ERROR"), std::string::npos) << home_.Report();
  StopCleanly(home_, *p);
  EXPECT_EQ(Calls("RMAddRunEntry"), 1u) << home_.Journal();
}

// A plain input named with a wildcard takes its name from the trigger's
// wildcard text: of b42 and b43 only b42 joins a42, and the output is named
// from the same text.
TEST_F(EventFlow, WildcardBindsThePlainInputsName) {
  WriteFile(home_ / "in/b42.dat", "forty-two");
  WriteFile(home_ / "in/b43.dat", "forty-three");
  auto p = Start({JoinWatch(0)});
  WriteFile(home_ / "in/a42.dat", "A");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(home_ / "out/42.txt") == "A+forty-two"; }, 20s))
      << home_.Report() << home_.Journal();
  // The bound input was consumed with the trigger; the other one was not.
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home_ / "in/a42.dat"); }, 10s));
  EXPECT_TRUE(FileExists(home_ / "in/b43.dat"));
  StopCleanly(home_, *p);
  EXPECT_FALSE(FileExists(home_ / "out/43.txt"));
}

// An interval trigger fires again and again; a once-only trigger fires one
// run and then never again.
TEST_F(EventFlow, TimeTriggersFireAsConfigured) {
  struct Case {
    const char* name;
    q::Watch watch;
    size_t atLeast;
    bool exactlyOnce;
  };
  const Case cases[] = {
      {"every second", TimedWatch(0, 1, 0), 3, false},
      {"once after one second", TimedWatch(0x1, 0, 1), 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherHome home;
    home.WriteIni();
    WriteFile(home / "in/fixed.txt", "tick");
    home.WriteSystem("a.qsl", {c.watch});
    auto p = home.Start();
    ASSERT_TRUE(home.WaitRunning()) << home.Report();
    auto runs = [&] { return Count(home.Journal(), "RMRemoveRunEntry "); };
    ASSERT_TRUE(WaitFor([&] { return runs() >= c.atLeast; }, 30s)) << home.Journal() << home.MessageLog();
    EXPECT_EQ(ReadFile(home / "out/tick.txt"), "TICK");
    if (c.exactlyOnce) {
      std::this_thread::sleep_for(3s);
      EXPECT_EQ(runs(), 1u) << home.Journal();
    }
    EXPECT_TRUE(FileExists(home / "in/fixed.txt")) << "a kept input stays";
    StopCleanly(home, *p);
  }
}

// A time trigger that fires while its watch still runs: with skip-if-busy
// the firing is dropped (nothing is queued); without it the firing waits in
// the pending list and runs after the current run.
TEST_F(EventFlow, TimeTriggerWhileBusyIsSkippedOrQueued) {
  WriteFile(home_ / "maps/slower.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource in/fixed.txt\nend\n"
            "output\n  name Out\n  type file\n  resource out/tick.txt\n  rule slow(100, 25, upper(in(1)))\nend\n");
  for (int skip : {1, 0}) {
    SCOPED_TRACE(skip);
    LauncherHome home;
    home.WriteIni("LogTrace=1\n");  // message 121: an instance joined the pending list
    WriteFile(home / "maps/slower.qmc", ReadFile(home_ / "maps/slower.qmc"));
    WriteFile(home / "in/fixed.txt", "tick");
    q::Watch w = TimedWatch(0, 1, 0);
    w.mapFile = "maps/slower.qmc";
    w.mapName = "slower";
    w.tt.skipIfBusy = skip;
    home.WriteSystem("a.qsl", {w});
    auto p = home.Start();
    ASSERT_TRUE(home.WaitRunning()) << home.Report();
    ASSERT_TRUE(WaitFor([&] { return Count(home.Journal(), "RMRemoveRunEntry ") >= 2; }, 30s)) << home.Journal();
    StopCleanly(home, *p);
    size_t queued = Count(home.MessageLog(), "Instance added to the pending list");
    if (skip) EXPECT_EQ(queued, 0u) << home.MessageLog();
    else EXPECT_GE(queued, 1u) << home.MessageLog();
  }
}

// An audit location with a '*' names each run's audit log by the wildcard
// text of the event that triggered it.
TEST_F(EventFlow, AuditNameTakesTheEventsWildcardText) {
  q::Watch w = LauncherHome::UpperWatch();
  w.eo.auditLocation = "../logs/*.log";
  w.eo.raw = {{20, {1, 0, 0, 0}}, {36, {1, 0, 0, 0}}};  // audit on, execution level 1
  std::filesystem::create_directories(home_ / "logs");
  auto p = Start({w});
  WriteFile(home_ / "in/w5.txt", "five");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(home_ / "out/w5.txt") == "FIVE"; }, 20s)) << home_.MessageLog();
  StopCleanly(home_, *p);
  EXPECT_NE(ReadFile(home_ / "logs/w5.log").find("MapAudit"), std::string::npos) << home_.MessageLog();
}

// What an event run's audit log says, a row per run in the order they
// run: the server names itself as the run's process; a run's input, which
// the run consumed, is reported as the file it read; an appended log holds
// each run's document after the earlier ones; a failed run's log says
// Error with its code and keeps reporting the input it read.
TEST_F(EventFlow, WhatAnEventRunsAuditLogSays) {
  std::filesystem::create_directories(home_ / "logs");
  WriteFile(home_ / "maps/fail.qmc", "QRXMAP 1\ninput\n  name In\n  type file\n  resource in/data.txt\nend\n"
                                     "output\n  name Out\n  type file\n  resource out/data.txt\n  rule fail(12)\nend\n");
  q::Watch good = LauncherHome::UpperWatch();
  good.eo.auditLocation = "../logs/good.log";
  good.eo.raw = {{20, {1, 0, 0, 0}}, {32, {1, 0, 0, 0}}, {36, {1, 0, 0, 0}}};  // audit on, appended, execution level 1
  q::Watch bad = LauncherHome::UpperWatch();
  bad.mapFile = "maps/fail.qmc";
  bad.mapName = "fail";
  bad.inputs[0].source = "../in/*.bad";
  bad.inputs[0].rollback = 1;
  bad.outputs[0].target = "../out/*.bad";
  bad.eo.auditLocation = "../logs/bad.log";
  bad.eo.raw = {{20, {1, 0, 0, 0}}, {36, {1, 0, 0, 0}}};
  auto p = Start({good, bad});
  const std::string readOk = "adapter=\"File\"   bytes=\"5\"   adapterreturn=\"0\">\n   <Message>Data read successfully</Message>";
  const struct Row {
    const char* sentence;
    const char* input;
    const char* log;
    size_t documents;
    std::vector<std::string> says;  // in this order, in the log's last document
  } rows[] = {
      {"an event run's log names the server and reports the input it consumed as read", "in/a.txt", "logs/good.log",
       1, {"<Platform>Launcher for ", "<ExecutionSummary MapStatus=\"Valid\" mapreturn=\"0\"", readOk}},
      {"an appended log holds the next run's document after the first", "in/b.txt", "logs/good.log", 2,
       {"<ExecutionSummary MapStatus=\"Valid\"", readOk}},
      {"a failed run's log says Error and its code, and reports the input it kept", "in/c.bad", "logs/bad.log", 1,
       {"<ExecutionSummary MapStatus=\"Error\" mapreturn=\"12\"", readOk}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sentence);
    WriteFile(home_ / row.input, "data\n");
    auto written = [&] { return Count(ReadFile(home_ / row.log), "\n</MapAudit>\n") == row.documents; };
    ASSERT_TRUE(WaitFor(written, 30s)) << ReadFile(home_ / row.log) << home_.Report();
    const std::string log = ReadFile(home_ / row.log);
    EXPECT_EQ(Count(log, "<MapAudit StartTime="), row.documents) << log;
    size_t at = log.rfind("<MapAudit StartTime=");
    for (const std::string& piece : row.says) {
      const size_t found = log.find(piece, at);
      EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << piece << "\nin:\n" << log;
      if (found != std::string::npos) at = found + piece.size();
    }
  }
  StopCleanly(home_, *p);
}

// An audit name is resolved for aliases after the event's text is in it: a
// file whose name makes an alias reference ("${DBPASS}") would name the
// audit log by the alias's (secret) value, in a folder others may list. Such
// an event is not run and its file stays, with the reason in the report log;
// other files of the watch run as before.
TEST_F(EventFlow, AnEventTextThatWouldMakeAnAliasInTheAuditNameIsNotRun) {
  WriteFile(home_ / "config/aliases.txt", "[aliases]\n!DBPASS = Sekr3tPW\nLOGS = " + (home_ / "logs") + "\n");
  q::Watch w = LauncherHome::UpperWatch();
  w.eo.auditLocation = "${LOGS}/*.log";
  w.eo.raw = {{20, {1, 0, 0, 0}}, {36, {1, 0, 0, 0}}};  // audit on, execution level 1
  std::filesystem::create_directories(home_ / "logs");
  auto p = Start({w}, "ResourceCfgFile=" + (home_ / "config/aliases.txt") + "\n");
  WriteFile(home_ / "in/${DBPASS}.txt", "secret");
  EXPECT_TRUE(WaitFor([&] {
    const std::string r = home_.Report();
    return r.find("Not run, left in place: ") != std::string::npos &&
           r.find("/in/${DBPASS}.txt: an alias in the card's text, once resolved, would change") != std::string::npos;
  }, 20s)) << home_.Report() << home_.MessageLog();
  WriteFile(home_ / "in/w6.txt", "six");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(home_ / "out/w6.txt") == "SIX"; }, 20s)) << home_.MessageLog();
  StopCleanly(home_, *p);
  EXPECT_NE(ReadFile(home_ / "logs/w6.log").find("MapAudit"), std::string::npos) << home_.MessageLog();
  EXPECT_EQ(ReadFile(home_ / "in/${DBPASS}.txt"), "secret");
  for (auto& e : std::filesystem::directory_iterator(home_ / "logs"))
    EXPECT_EQ(e.path().filename().string().find("Sekr3tPW"), std::string::npos) << e.path();
  for (const std::string& log : {home_.Report(), home_.MessageLog()})
    EXPECT_EQ(log.find("Sekr3tPW"), std::string::npos) << log;
}

// Events a watch cannot run (names holding a control character, which any
// user who may write the folder can make without end) are each named once,
// within the report log's budget of that watch, and so is the message log's
// line on each: past it they are counted, and the count is said when the
// server stops. The files stay; a good file still runs.
TEST_F(EventFlow, RefusedEventsOfOneWatchPassTheReportLogsBudget) {
  home_.SetEnv("QRX_REPORT_WHOLE_BLOCKS", "2");
  home_.SetEnv("QRX_REPORT_SPELL_SECONDS", "3600");  // one spell: said at the stop
  auto p = Start({LauncherHome::UpperWatch()});
  constexpr int kBad = 6;
  for (int i = 0; i < kBad; ++i) WriteFile(home_ / ("in/bad\x01" + std::to_string(i) + ".txt"), "bad");
  // The whole lines of the budget; the rest are counted until the stop.
  ASSERT_TRUE(WaitFor([&] { return Count(home_.MessageLog(), "3111") >= 2; }, 30s)) << home_.MessageLog();
  WriteFile(home_ / "in/good.txt", "good");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(home_ / "out/good.txt") == "GOOD"; }, 20s)) << home_.MessageLog();
  StopCleanly(home_, *p);
  const std::string report = home_.Report();
  EXPECT_EQ(Count(report, "Not run, left in place: "), 2u) << report;
  EXPECT_EQ(Count(report, "Left out of the report log: 4 more lines on events not run of watch 1 (upper), "), 1u)
      << report;
  const std::string messages = home_.MessageLog();
  EXPECT_EQ(Count(messages, "QRXLN3111W - "), 3u) << messages;  // two whole lines and the count
  EXPECT_EQ(Count(messages, "Left out of the message log: 4 more lines QRXLN3111W of watch 1 (upper), "), 1u)
      << messages;
  for (int i = 0; i < kBad; ++i) EXPECT_EQ(ReadFile(home_ / ("in/bad\x01" + std::to_string(i) + ".txt")), "bad");
}

// A map run that dies by a segmentation fault leaves the long abort report:
// the component, the map and every card of the run that was in progress.
TEST_F(EventFlow, CrashInAMapRunNamesItsMapAndCards) {
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/slow.qmc";
  w.mapName = "slow";
  // Slow enough (a minute) that the run is still in the engine when hit.
  WriteFile(home_ / "maps/slow.qmc", std::string(kSlowMap).replace(std::string(kSlowMap).find("slow(40, 25,"),
                                                                   12, "slow(2400, 25,"));
  auto p = Start({w});
  WriteFile(home_ / "in/crash.txt", "data");
  ASSERT_TRUE(WaitCalls("RMAddRunEntry", 1)) << home_.Journal();
  // Inside the engine's run: the worker sleeps between the slow rule's steps.
  pid_t worker = 0;
  ASSERT_TRUE(WaitFor([&] {
    for (int tid : ThreadsNamed(p->pid(), "tavrinex")) {
      BlockedCall c;
      if (ThreadBlockedCall(p->pid(), tid, &c) && (c.nr == SYS_nanosleep || c.nr == SYS_clock_nanosleep)) {
        worker = tid;
        return true;
      }
    }
    return false;
  }, 60s)) << "no worker was seen inside the map";
  ASSERT_EQ(syscall(SYS_tgkill, p->pid(), worker, SIGSEGV), 0);
  auto r = p->Wait(60s);
  EXPECT_EQ(r.signal, SIGSEGV);
  std::string report = ReadFile(home_ / ("ABORT-" + std::to_string(p->pid()) + ".txt"));
  EXPECT_NE(report.find("Signal Received: SIGSEGV\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Component: slow\nMap:       " + (home_ / "maps/slow.qmc") + "\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("\nINACTIVE Input Card 1:    0 "), std::string::npos) << report;
  EXPECT_NE(report.find("in/crash.txt"), std::string::npos) << report;
  EXPECT_NE(report.find("\nINACTIVE Output Card 1:   0 "), std::string::npos) << report;
  EXPECT_NE(report.find("\n\nEXIT type: 0\nCleanup: 0\n\nRUN map: <none>\n -- end of ABORT report"),
            std::string::npos)
      << report;
}

// A stop lists every instance still pending with its inputs: which arrived
// and under which name.
TEST_F(EventFlow, StopListsPendingInstancesWithTheirInputs) {
  auto p = Start({JoinWatch(1)});
  WriteFile(home_ / "in/a42.dat", "first");
  ASSERT_TRUE(WaitCalls("RMAddPendingEntry", 1)) << home_.Journal();
  StopCleanly(home_, *p);
  std::string log = home_.MessageLog();
  EXPECT_NE(log.find("Pending instance at shut-down : all triggers = 0: (inputs follow)"), std::string::npos) << log;
  EXPECT_NE(log.find("Input of a pending instance at shut-down : #1 = 1"), std::string::npos);
  bool named = false;
  for (const std::string& l : Lines(log))
    named = named || (l.find("Input of a pending instance at shut-down : /") != std::string::npos &&
                      l.find("in/a42.dat") != std::string::npos);
  EXPECT_TRUE(named) << log;
  EXPECT_NE(log.find("Input of a pending instance at shut-down : #2 = 0"), std::string::npos);
  EXPECT_EQ(ReadFile(home_ / "in/a42.dat"), "first");
}

// With at most one instance at a time and pending limits 3 and 1, a burst of
// files piles up: the watch's trigger is paused at three pending instances
// and continued at one, no two runs overlap, and every file runs once.
TEST_F(EventFlow, InstanceLimitAndPendingLimitsPauseAndContinueTheWatch) {
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/slow.qmc";
  w.mapName = "slow";
  w.maxInstances = 1;
  w.pendingHigh = 3;
  w.pendingLow = 1;
  auto p = Start({w}, "MaxThreads=8\n");
  const int kFiles = 7;
  for (int i = 0; i < kFiles; ++i) WriteFile(home_ / ("in/f" + std::to_string(i) + ".txt"), "v" + std::to_string(i));
  ASSERT_TRUE(WaitCalls("RMRemoveRunEntry", kFiles, 60s)) << home_.Journal();
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(ReadFile(home_ / ("out/f" + std::to_string(i) + ".txt")), "V" + std::to_string(i));
  StopCleanly(home_, *p);

  int running = 0, most = 0;
  std::vector<std::string> order;
  for (const std::string& l : Lines(home_.Journal())) {
    if (l.rfind("RMAddRunEntry ", 0) == 0) most = std::max(most, ++running);
    if (l.rfind("RMRemoveRunEntry ", 0) == 0) --running;
    if (l.rfind("RMPauseTrigger ", 0) == 0) order.push_back("pause");
    if (l.rfind("RMContinueTrigger ", 0) == 0) order.push_back("continue");
  }
  EXPECT_EQ(most, 1) << "runs overlapped";
  ASSERT_FALSE(order.empty()) << home_.Journal();
  // Pauses and continues alternate, starting with a pause; a pause that
  // holds at the end is fine (the stop does not continue it).
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i % 2 == 0 ? "pause" : "continue") << i;
  EXPECT_GE(order.size(), 2u);
  EXPECT_NE(home_.MessageLog().find("HI-LO PAUSE for watch 0 - 3 inits, hi=3 lo=1"), std::string::npos)
      << home_.MessageLog();
  EXPECT_NE(home_.MessageLog().find("HI-LO CONTINUE for watch 0 - 1 inits, hi=3 lo=1"), std::string::npos);
}

// The server-wide pending marks of [Launcher]: with InitPendingHigh 3 and
// InitPendingLow 1 a stream of files piling up behind one slow run pauses
// every trigger at three pending instances and continues them at one, and
// every file still runs exactly once.
TEST_F(EventFlow, ServerPendingMarksPauseAndContinueAllTriggers) {
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/slow.qmc";
  w.mapName = "slow";
  w.maxInstances = 1;
  auto p = Start({w}, "MaxThreads=8\nInitPendingHigh=3\nInitPendingLow=1\n");
  const int kFiles = 7;
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(home_ / ("in/s" + std::to_string(i) + ".txt"), "v" + std::to_string(i));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(WaitCalls("RMRemoveRunEntry", kFiles, 90s)) << home_.Journal() << home_.MessageLog();
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(ReadFile(home_ / ("out/s" + std::to_string(i) + ".txt")), "V" + std::to_string(i));
  StopCleanly(home_, *p);
  EXPECT_EQ(Calls("RMAddRunEntry"), size_t(kFiles)) << home_.Journal();
  std::vector<std::string> order;
  for (const std::string& l : Lines(home_.Journal())) {
    if (l.rfind("RMPauseTriggers ", 0) == 0) order.push_back("pause");
    if (l.rfind("RMContinueTriggers ", 0) == 0) order.push_back("continue");
  }
  ASSERT_GE(order.size(), 2u) << home_.Journal();
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i % 2 == 0 ? "pause" : "continue") << i;
}

// A map that ran and failed settles its inputs by their OnFailure setting:
// a Commit input is consumed like after a success, a Rollback input stays.
TEST_F(EventFlow, FailedRunConsumesCommitInputsAndKeepsRollbackInputs) {
  WriteFile(home_ / "maps/fails.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource in/x.txt\nend\n"
            "output\n  name Out\n  type file\n  resource out/x.txt\n  rule fail(12)\nend\n");
  q::Watch commit = LauncherHome::UpperWatch();
  commit.mapFile = "maps/fails.qmc";
  commit.mapName = "fails";
  commit.inputs[0].source = "../in/c*.txt";
  commit.inputs[0].rollback = 0;
  q::Watch rollback = commit;
  rollback.inputs[0].source = "../in/r*.txt";
  rollback.inputs[0].rollback = 1;
  auto p = Start({commit, rollback});
  WriteFile(home_ / "in/c1.txt", "committed");
  WriteFile(home_ / "in/r1.txt", "rolled back");
  ASSERT_TRUE(WaitCalls("RMRemoveRunEntry", 2)) << home_.Journal();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home_ / "in/c1.txt"); }, 10s)) << "a Commit input is consumed";
  StopCleanly(home_, *p);
  EXPECT_EQ(ReadFile(home_ / "in/r1.txt"), "rolled back");
  EXPECT_NE(home_.Report().find("Maps started:        2\nMaps failed:         2"), std::string::npos) << home_.Report();
}

// A watch whose overrides carry a backup located through an alias and named
// through the wildcard, and an echo input: the run reads the echo text, the
// input is backed up before it is consumed, and the backup lands where the
// alias and the event's wildcard say.
TEST_F(EventFlow, OverridesBackUpThroughAliasesAndFeedEchoInputs) {
  WriteFile(home_ / "maps/echo.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource in/x.txt\nend\n"
            "input\n  name Echo\n  type echo\n  resource x\nend\n"
            "output\n  name Out\n  type file\n  resource out/x.txt\n  rule concat(in(1), \"+\", in(2))\nend\n");
  WriteFile(home_ / "config/aliases.txt", "[aliases]\nSAVE = " + (home_ / "save") + "\n");
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/echo.qmc";
  w.mapName = "echo";
  w.inputs[0].backup = "${SAVE}/*.bak";
  w.inputs[0].overrideFlags = 0x4 | 0x1 | 0x10;  // backup, always, into its location
  q::InputCard echo;
  echo.sourceType = 4;
  echo.source = "from the watch";
  w.inputs.push_back(echo);
  std::filesystem::create_directories(home_ / "save");
  auto p = Start({w}, "LogTrace=1\nResourceCfgFile=" + (home_ / "config/aliases.txt") + "\n");
  WriteFile(home_ / "in/w7.txt", "data");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(home_ / "out/w7.txt") == "data+from the watch"; }, 20s))
      << home_.Report() << home_.MessageLog();
  // The input leaves its name when the run claims it, before its backup
  // is made from where it waits aside.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home_ / "save/w7.bak") == "data"; }, 20s)) << home_.MessageLog();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home_ / "in/w7.txt"); }, 10s));
  StopCleanly(home_, *p);
  // The clean-up of the output's shadow is framed in the message log.
  std::string log = home_.MessageLog();
  EXPECT_NE(log.find("RUN map - CLEANUP: adpt=0 src=0 crd=3 ("), std::string::npos) << log;
  EXPECT_NE(log.find("RUN map - CLEANUP: adpt=0 src=0 crd=3 rc=0 ("), std::string::npos) << log;
}

// Runs that cannot start are booked as failed runs with their code, and
// none of their inputs is deleted: a failed run booking (73), a name that
// does not fit the card (51), and an instance whose second input never came
// (expired after one second; its missing input is named "(expired)", and
// the failed run rolls its inputs back).
TEST_F(EventFlow, FailedStartsKeepTheirInputs) {
  struct Case {
    const char* name;
    const char* failSwitch;
    q::Watch watch;
    std::string file;       // dropped into in/
    std::string reported;   // in the report log
  };
  q::Watch expiring = JoinWatch(1);
  expiring.pendingExpiry = 1;
  expiring.pendingExpiryUnit = 2;  // seconds
  // The expired instance does run (and fails on its missing input): its
  // inputs roll back, where Commit would consume them.
  expiring.inputs[0].rollback = 1;
  // An absolute source is taken as it is configured (a relative one is made
  // absolute within a path's length), so it can reach the card's limit.
  q::Watch longName = JoinWatch(0);
  longName.inputs[1].source = "/" + std::string(1990, 'n') + "/b*.dat";
  const Case cases[] = {
      {"run booking fails", "run:1", LauncherHome::UpperWatch(), "r.txt", "Return code:         73 ("},
      // Refused before a run: the name it would make does not fit a card.
      {"name too long for the card", nullptr, longName, "a" + std::string(100, '7') + ".dat", "Not run, left in place: "},
      {"pending instance expires", nullptr, expiring, "a42.dat", "Return code:         "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherHome home;
    WriteFile(home / "maps/join.qmc", kJoinMap);
    if (c.failSwitch) home.SetEnv("QRX_RM_FAIL", c.failSwitch);
    home.WriteIni();
    home.WriteSystem("a.qsl", {c.watch});
    auto p = home.Start();
    ASSERT_TRUE(home.WaitRunning()) << home.Report();
    WriteFile(home / ("in/" + c.file), "kept");
    ASSERT_TRUE(WaitFor([&] { return home.Report().find(c.reported) != std::string::npos; }, 20s))
        << home.Report() << home.Journal() << home.MessageLog();
    StopCleanly(home, *p);
    EXPECT_EQ(ReadFile(home / ("in/" + c.file)), "kept");
    EXPECT_EQ(Count(home.Journal(), " deleted=1"), 0u) << home.Journal();
    // The input's booking was given back, by the run entry or directly.
    EXPECT_EQ(Count(home.Journal(), "RMAddPendingEntry "),
              Count(home.Journal(), "RMRemovePendingEntry ") + Count(home.Journal(), "RMRemoveRunEntry "))
        << home.Journal();
    // An event refused before its run starts no map.
    const bool ran = std::string(c.reported).rfind("Not run", 0) != 0;
    EXPECT_NE(home.Report().find(ran ? "Maps started:        1\nMaps failed:         1"
                                     : "Maps started:        0\nMaps failed:         0"),
              std::string::npos)
        << home.Report();
  }
}

// The worker of a finished run is taken again for the next one (message
// 1126 at the debug level, where a new worker gives 1125), and a run whose
// audit log cannot be made writes its debug records around the removal of
// its run entry with the map path framed as "[path].".
TEST_F(EventFlow, IdleWorkersAreReusedAndFailedAuditsAreTracedWithTheMapPath) {
  qrx::test::TempDir tmp("flowdebug");
  home_.SetEnv("QRX_DEBUG", "TRUE");
  home_.SetEnv("QRX_TMP_DIR", tmp.path());
  q::Watch w = LauncherHome::UpperWatch();
  w.eo.auditLocation = "../no/such/folder/run.log";
  w.eo.raw = {{20, {1, 0, 0, 0}}, {36, {1, 0, 0, 0}}};  // audit on, execution level 1
  auto p = Start({w}, "LogDebug=1\n");
  const std::string debugFile = tmp / ("ioDebug_" + std::to_string(p->pid()) + ".log");
  // A worker is idle again only after its run's bookings are gone: drop
  // files one at a time until one of them finds it idle.
  const std::string reused = "Idle map run worker reused";
  for (size_t i = 1; i <= 8 && home_.MessageLog().find(reused) == std::string::npos; ++i) {
    WriteFile(home_ / ("in/f" + std::to_string(i) + ".txt"), "kept");
    ASSERT_TRUE(WaitCalls("RMRemoveRunEntry", i)) << home_.Journal() << home_.MessageLog();
  }
  ASSERT_TRUE(home_.WaitRunsOver(Calls("RMRemoveRunEntry"), p.get())) << home_.Journal();
  StopCleanly(home_, *p);
  EXPECT_NE(home_.Report().find("Return code:         53 ("), std::string::npos) << home_.Report();
  const std::string log = home_.MessageLog();
  EXPECT_NE(log.find(reused), std::string::npos) << log;
  EXPECT_NE(log.find("Map run worker thread created"), std::string::npos) << log;
  const std::string debug = ReadFile(debugFile);
  for (const char* record : {"QRIX: Before RMRemoveRunEntry For [", "QRIX: After RMRemoveRunEntry For ["}) {
    bool framed = false;
    for (const std::string& l : Lines(debug))
      framed = framed || (l.find(record) != std::string::npos && l.find("/maps/upper.qmc].") != std::string::npos);
    EXPECT_TRUE(framed) << record << "\n" << debug;
  }
}

// A pending booking that fails drops the event; the resource manager reports
// the file again and it then runs once.
TEST_F(EventFlow, FailedPendingBookingIsRetriedByTheResourceManager) {
  home_.SetEnv("QRX_RM_FAIL", "pending:1");
  auto p = Start({LauncherHome::UpperWatch()});
  WriteFile(home_ / "in/p.txt", "again");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(home_ / "out/p.txt") == "AGAIN"; }, 20s)) << home_.Journal();
  StopCleanly(home_, *p);
  EXPECT_NE(home_.MessageLog().find("4107"), std::string::npos) << home_.MessageLog();
  EXPECT_EQ(Calls("RMAddRunEntry"), 1u) << home_.Journal();
}

// A stop while a map runs waits for the run to end; the map's status
// procedure tells the engine that the server stops, so the slow map ends
// early as a failed run. Its cards roll back: the input stays for the next
// start and no output is left; the server ends with status 0 and the run's
// bookings are complete.
TEST_F(EventFlow, StopWaitsForRunningMaps) {
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/slow.qmc";
  w.mapName = "slow";
  w.inputs[0].rollback = 1;
  w.outputs[0].rollback = 1;
  auto p = Start({w});
  WriteFile(home_ / "in/late.txt", "late");
  ASSERT_TRUE(WaitCalls("RMAddRunEntry", 1)) << home_.Journal();
  p->Signal(SIGUSR1);
  auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << home_.MessageLog();
  EXPECT_EQ(home_.ExitStatus(), std::string("0\0", 2));
  EXPECT_FALSE(FileExists(home_ / "out/late.txt"));
  EXPECT_EQ(ReadFile(home_ / "in/late.txt"), "late");
  EXPECT_EQ(Calls("RMRemoveRunEntry"), 1u) << home_.Journal();
  EXPECT_NE(home_.Report().find("Maps started:        1\nMaps failed:         1"), std::string::npos) << home_.Report();
}

}  // namespace
