// A running launcher watched and steered over its three ports: control
// (state, pause and resume, stop, trace records, message-log masks), status
// (statistics, lists, pushes, malformed requests) and monitor (watch list,
// map start and end packets), over IPv4 and IPv6.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher/launcher_home.h"
#include "tests/support/netclients/controlclient.h"
#include "tests/support/netclients/monitorclient.h"
#include "tests/support/netclients/statusclient.h"
#include "tests/support/testenv.h"

namespace {

std::string Machine() {
  utsname host{};
  return uname(&host) == 0 ? host.machine : "";
}

using namespace std::chrono_literals;
using qrx::test::FileExists;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;
using qrx::test::WaitFor;
using qrx::test::WriteFile;
using namespace qrx::test::net;
namespace q = qrx::qsl;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Fails every run with code 12.
const char kFailMap[] =
    "QRXMAP 1\n"
    "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
    "output\n  name Out\n  type file\n  resource out/data.txt\n  rule fail(12, \"refused\")\nend\n";

// Upper-cases its input slowly (about one second per run).
const char kSlowMap[] =
    "QRXMAP 1\n"
    "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
    "output\n  name Out\n  type file\n  resource out/data.txt\n  rule slow(20, 50, upper(in(1)))\nend\n";

// Ends every run with warning code 21 and writes its output.
const char kWarnMap[] =
    "QRXMAP 1\n"
    "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
    "output\n  name Out\n  type file\n  resource out/data.txt\n  rule warn(21, in(1))\nend\n";

// Runs the failing map as a sub-map: a failed function call of the run.
const char kRunFailMap[] =
    "QRXMAP 1\n"
    "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
    "output\n  name Out\n  type file\n  resource out/data.txt\n  rule run(\"fail.qmc\", \"\", in(1))\nend\n";

// Joins two inputs: the run starts once both have arrived.
const char kJoinMap[] =
    "QRXMAP 1\n"
    "input\n  name A\n  type file\n  resource in/a.dat\nend\n"
    "input\n  name B\n  type file\n  resource in/b.dat\nend\n"
    "output\n  name Out\n  type file\n  resource out/ab.txt\n  rule concat(in(1), in(2))\nend\n";

q::Watch MapWatch(const std::string& map, const std::string& pattern) {
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/" + map + ".qmc";
  w.mapName = map;
  w.inputs[0].source = "../in/" + pattern;
  return w;
}

q::Watch FailWatch() {
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/fail.qmc";
  w.mapName = "fail";
  w.inputs[0].source = "../in/*.bad";
  return w;
}

// One input and `outputs` outputs, each a copy of the input.
std::string WideMap(int outputs) {
  std::string m = "QRXMAP 1\ninput\n  name In\n  type file\n  resource in/w.txt\nend\n";
  for (int i = 1; i <= outputs; ++i)
    m += "output\n  name O" + std::to_string(i) + "\n  type file\n  resource out/w" + std::to_string(i) +
         ".txt\n  rule in(1)\nend\n";
  return m;
}

q::Watch WideWatch(int outputs) {
  q::Watch w;
  w.mapFile = "maps/wide.qmc";
  w.mapName = "wide";
  q::InputCard in;
  in.source = "../in/*.wide";
  in.trigger = 1;
  in.deleteMode = 1;
  w.inputs.push_back(in);
  for (int i = 1; i <= outputs; ++i) {
    q::OutputCard out;
    out.target = "../out/w" + std::to_string(i) + "_*.txt";
    w.outputs.push_back(out);
  }
  return w;
}

// Whether the server closed the connection of a client that stopped reading.
// What waits for it would come slowly through its small window, and the end
// of data only after it; so the client sends bytes that a status or monitor
// server ignores, which a closed connection answers with a reset at once.
bool ServerClosed(TcpConn& conn) {
  return WaitFor([&] { return !conn.SendAll(std::string("\0\0\0\x04", 4)) || conn.WaitClosed(200ms); }, 30s);
}

class Ports : public ::testing::Test {
 protected:
  void Start(const std::vector<q::Watch>& watches, const std::string& ini = "") {
    WriteFile(home_ / "maps/fail.qmc", kFailMap);
    WriteFile(home_ / "maps/slow.qmc", kSlowMap);
    WriteFile(home_ / "maps/warn.qmc", kWarnMap);
    WriteFile(home_ / "maps/join.qmc", kJoinMap);
    WriteFile(home_ / "maps/runfail.qmc", kRunFailMap);
    home_.WriteIni(ini);
    home_.WriteSystem("a.qsl", watches);
    proc_ = home_.Start();
    ASSERT_TRUE(home_.WaitRunning()) << home_.Report() << home_.MessageLog();
  }
  void TearDown() override {
    if (proc_ == nullptr) return;
    ControlClient c;
    if (c.Connect(home_.controlPort())) c.Command(1);
    auto r = proc_->Wait(60s);
    EXPECT_EQ(r.exit_code, 0) << home_.MessageLog();
  }
  // Drops a file into in/ and waits until the run of it is over.
  void Feed(const std::string& name) {
    WriteFile(home_ / ("in/" + name), "abc\n");
    ASSERT_TRUE(WaitFor([&] { return !FileExists(home_ / ("in/" + name)); }, 30s)) << home_.MessageLog();
  }

  LauncherHome home_;
  std::unique_ptr<qrx::test::Process> proc_;
};

TEST_F(Ports, PauseResumeGivesTheStateSequenceAndStopWritesTheExitStatus) {
  Start({LauncherHome::UpperWatch()});
  StatusClient status;
  ASSERT_TRUE(status.Connect(home_.statusPort()));
  ASSERT_TRUE(status.Statistics());  // the slot exists before the pushes
  ControlClient control;
  ASSERT_TRUE(control.Connect(home_.controlPort()));
  EXPECT_EQ(control.State(), 4);
  EXPECT_EQ(control.Command(2), Echo(2));
  ASSERT_TRUE(WaitFor([&] { return control.State() == 3; }, 20s));
  EXPECT_EQ(control.Command(3), Echo(3));
  ASSERT_TRUE(WaitFor([&] { return control.State() == 4; }, 20s));
  std::vector<int32_t> states;
  while (states.size() < 4) {
    auto p = status.ReadPush(111, 10s);
    ASSERT_TRUE(p) << "states so far: " << states.size();
    ASSERT_EQ(p->bytes.size(), 12u);
    states.push_back(p->word(2));
  }
  EXPECT_EQ(states, (std::vector<int32_t>{2, 3, 5, 4}));
  std::string journal = home_.Journal();
  EXPECT_NE(journal.find("RMPauseTriggers"), std::string::npos) << journal;
  EXPECT_NE(journal.find("RMContinueTriggers"), std::string::npos) << journal;

  EXPECT_EQ(control.Command(1), Echo(1));
  EXPECT_TRUE(control.conn().WaitClosed(30s));
  EXPECT_TRUE(status.conn().WaitClosed(30s));
  auto r = proc_->Wait(60s);
  proc_.reset();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(home_.ExitStatus(), std::string("0\0", 2));
}

TEST_F(Ports, TraceRecordsAndMasksRoundTripAndBadLengthsKeepTheStream) {
  Start({LauncherHome::UpperWatch()}, "MapAdapterTraceOff=1\n");
  ControlClient control;
  ASSERT_TRUE(control.Connect(home_.controlPort()));
  auto traces = control.GetTraces();
  ASSERT_TRUE(traces);
  ASSERT_EQ(traces->size(), 1u);
  EXPECT_EQ((*traces)[0].watch, 0);
  EXPECT_EQ((*traces)[0].mode, 2);
  EXPECT_EQ((*traces)[0].append, 1);
  EXPECT_EQ((*traces)[0].file, "");

  // A record beyond the last watch refuses the whole request, with a line
  // that says why; nothing of it is stored.
  std::string file = "adapters.trc";
  EXPECT_EQ(control.SetTraces({{0, 3, 2, "  " + file + " "}, {7, 1, 1, "x"}}), std::string(4, '\0'));
  EXPECT_TRUE(WaitFor([&] {
    return home_.Report().find("Control client's trace record refused: watch 7 does not exist (the server has 1 "
                               "watches, numbered from 0)") != std::string::npos;
  })) << home_.Report();
  traces = control.GetTraces();
  ASSERT_TRUE(traces && traces->size() == 1u);
  EXPECT_EQ((*traces)[0].mode, 2);
  // Blanks around the name go.
  EXPECT_EQ(control.SetTraces({{0, 3, 2, "  " + file + " "}}), Echo(5));
  traces = control.GetTraces();
  ASSERT_TRUE(traces && traces->size() == 1u);
  EXPECT_EQ((*traces)[0].mode, 3);
  EXPECT_EQ((*traces)[0].append, 2);
  EXPECT_EQ((*traces)[0].file, file);

  // Wrong lengths: refused with four zero bytes, their bytes drained.
  const std::string zero(4, '\0');
  EXPECT_EQ(control.SetMasks(0x3F, 0x3F, 0x3F, 24), zero);
  std::string shortTrace = Echo(5);
  AppendBE32(shortTrace, 10);
  shortTrace += "xy";
  ASSERT_TRUE(control.conn().SendAll(shortTrace));
  EXPECT_EQ(control.conn().Recv(4), zero);
  EXPECT_EQ(control.State(), 4);
  // Unknown commands get nothing and the connection stays.
  ASSERT_TRUE(control.conn().SendAll(Echo(9)));
  EXPECT_TRUE(control.conn().Quiet(500ms));
  EXPECT_EQ(control.State(), 4);

  // A length that holds fewer records than the request's count: the record
  // that follows is never read as a command of its own (its watch number 1
  // would be "stop"). Refused, the connection closed, the server running,
  // nothing stored.
  {
    ControlClient framed;
    ASSERT_TRUE(framed.Connect(home_.controlPort()));
    std::string misframed = Echo(5);
    AppendBE32(misframed, 12);
    AppendBE32(misframed, 1);
    AppendBE32(misframed, 1);
    misframed += std::string("\x01\x01", 2) + std::string(262, '\0');
    ASSERT_TRUE(framed.conn().SendAll(misframed));
    EXPECT_EQ(framed.conn().Recv(4), zero);
    EXPECT_TRUE(framed.conn().WaitClosed(30s));
    EXPECT_TRUE(WaitFor([&] { return home_.MessageLog().find("holds 0 trace records, not 1") != std::string::npos; }))
        << home_.MessageLog();
  }
  EXPECT_EQ(control.State(), 4);
  traces = control.GetTraces();
  ASSERT_TRUE(traces && traces->size() == 1u);
  EXPECT_EQ((*traces)[0].file, file);

  auto masks = control.GetMasks();
  ASSERT_TRUE(masks);
  EXPECT_EQ((*masks)[0], 0x3C);  // info, warning, error, fatal from the INI file
  EXPECT_EQ(control.SetMasks(0x3E, (*masks)[1], (*masks)[2]), Echo(7));
  EXPECT_EQ(control.GetMasks(), (std::vector<uint16_t>{0x3E, (*masks)[1], (*masks)[2]}));
  EXPECT_EQ(control.SetMasks(0x3C, (*masks)[1], (*masks)[2]), Echo(7));
  // The change messages follow the echo.
  EXPECT_TRUE(WaitFor([&] {
    std::string log = home_.MessageLog();
    return log.find("Launcher debug messages switched on") != std::string::npos &&
           log.find("Launcher debug messages switched off") != std::string::npos;
  })) << home_.MessageLog();
}

// A control client may name only a plain file in the home's trace folder:
// a path elsewhere is refused with four zero bytes and a report-log line and
// nothing is stored; a symbolic link in the folder is not followed; the file
// a run writes is the server user's alone.
TEST_F(Ports, TraceFilesStayInTheTraceFolder) {
  Start({LauncherHome::UpperWatch()});
  const std::string victim = home_ / "victim.txt";
  WriteFile(victim, "precious\n");
  ControlClient control;
  ASSERT_TRUE(control.Connect(home_.controlPort()));
  const std::string zero(4, '\0');
  for (const std::string& name : {victim, std::string("../victim.txt"), std::string(".."), std::string("")}) {
    EXPECT_EQ(control.SetTraces({{0, 3, 1, name}}), zero) << name;
    auto traces = control.GetTraces();
    ASSERT_TRUE(traces && traces->size() == 1u);
    EXPECT_EQ((*traces)[0].mode, 1) << name;
    EXPECT_EQ((*traces)[0].file, "") << name;
  }
  // A control character is refused, and a refused name goes to the report
  // log with its control characters escaped: it cannot forge a line.
  for (const std::string& name : {std::string("x\nStart-up: forged"), std::string("x/\nStart-up: forged\n"),
                                  std::string("t\x01.trc")}) {
    EXPECT_EQ(control.SetTraces({{0, 3, 1, name}}), zero) << name;
  }
  EXPECT_TRUE(WaitFor([&] {
    return home_.Report().find("(\"x/\\x0aStart-up: forged\"): a directory may not be named") != std::string::npos &&
           home_.Report().find("(\"x\\x0aStart-up: forged\"): it holds a control character") != std::string::npos &&
           home_.Report().find("(\"t\\x01.trc\")") != std::string::npos;
  })) << home_.Report();
  EXPECT_EQ(home_.Report().find("\nStart-up: forged"), std::string::npos) << home_.Report();
  EXPECT_EQ(home_.MessageLog().find("\nStart-up: forged"), std::string::npos);
  // One bad record refuses the whole request.
  EXPECT_EQ(control.SetTraces({{0, 3, 1, "ok.trc"}, {0, 1, 1, "a/b"}}), zero);
  EXPECT_TRUE(WaitFor([&] {
    return home_.Report().find("Control client's trace file refused for watch 0 (\"" + victim + "\")") !=
           std::string::npos;
  })) << home_.Report();

  // A link planted in the trace folder is not followed.
  EXPECT_EQ(control.SetTraces({{0, 3, 1, "link.trc"}}), Echo(5));
  ASSERT_EQ(symlink(victim.c_str(), (home_ / "trace/link.trc").c_str()), 0);
  Feed("a.txt");
  ASSERT_TRUE(WaitFor([&] { return FileExists(home_ / "out/a.txt"); }, 30s));
  EXPECT_EQ(ReadFile(victim), "precious\n");

  EXPECT_EQ(control.SetTraces({{0, 3, 1, "adapters.trc"}}), Echo(5));
  Feed("b.txt");
  const std::string trace = home_ / "trace/adapters.trc";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(trace).find("(EXE-END)") != std::string::npos; }, 30s))
      << ReadFile(trace);
  EXPECT_NE(ReadFile(trace).find("(EXE-START)"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat(trace.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(victim), "precious\n");

  // A trace folder others may write to is not used.
  ASSERT_EQ(chmod((home_ / "trace").c_str(), 0770), 0);
  EXPECT_EQ(control.SetTraces({{0, 3, 1, "other.trc"}}), zero);
  ASSERT_EQ(chmod((home_ / "trace").c_str(), 0700), 0);
}

TEST_F(Ports, StatusAnswersStatisticsListsAndPushesFailures) {
  Start({LauncherHome::UpperWatch(), FailWatch(), MapWatch("runfail", "*.run")});
  StatusClient status;
  ASSERT_TRUE(status.Connect(home_.statusPort()));
  auto s = status.Statistics();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)[0], 124);
  EXPECT_EQ((*s)[2], 1);
  EXPECT_EQ((*s)[12], 3) << "watches";
  EXPECT_EQ((*s)[13], 1) << "watched folders: the three watches wait on in/";
  EXPECT_EQ((*s)[16], 4) << "state";

  auto watches = status.List(1);
  ASSERT_TRUE(watches);
  EXPECT_EQ(watches->length(), 16 + 3 * (kWatchRecord + 2 * kCardRecord));
  EXPECT_EQ(watches->word(2), 3);
  EXPECT_EQ(FieldText(watches->bytes, 16 + 38, 34), "upper");
  EXPECT_EQ(watches->bytes[16 + kWatchRecord], 1) << "trigger flag of the input";
  for (int32_t cmd : {2, 3, 7, 12}) {
    auto empty = status.List(cmd);
    ASSERT_TRUE(empty) << cmd;
    EXPECT_EQ(empty->bytes.size(), 16u) << cmd;
    EXPECT_EQ(empty->word(1), cmd);
    EXPECT_EQ(empty->word(2), 0);
  }
  auto limits = status.List(13);
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->length(), 32u);
  EXPECT_EQ(limits->word(4), 80) << "MaxThreads";

  Feed("one.txt");
  WriteFile(home_ / "in/two.bad", "abc\n");  // a failed run keeps its input
  auto failure = status.ReadPush(113, 20s);
  ASSERT_TRUE(failure);
  ASSERT_EQ(failure->length(), 36u);
  EXPECT_EQ(failure->word(4), 1) << "watch";
  EXPECT_EQ(BE16(failure->bytes, 16 + 12), 12) << "return code";
  auto failures = status.List(2);
  ASSERT_TRUE(failures);
  EXPECT_EQ(failures->word(2), 1);
  EXPECT_EQ(failures->length(), 16 + kFailureRecord);
  // The failure is pushed before the failed run has quite ended, and one.txt
  // may still be running: wait for both runs to have ended.
  ASSERT_TRUE(WaitFor([&] {
    s = status.Statistics();
    return s && (*s)[4] == 2 && (*s)[5] == 0;
  })) << "running: " << (s ? (*s)[5] : -1);
  EXPECT_EQ((*s)[4], 2) << "started";
  EXPECT_EQ((*s)[6], 1) << "failed";

  // A sub-map run that fails is a failed function call of its run.
  WriteFile(home_ / "in/three.run", "abc\n");
  std::optional<StatusPacket> functions;
  ASSERT_TRUE(WaitFor([&] {
    functions = status.List(12);
    return functions && functions->word(2) >= 1;
  })) << home_.MessageLog();
  EXPECT_EQ(functions->length(), 16 + functions->word(2) * kFunctionFailureRecord);
  EXPECT_EQ(functions->word(4), 2) << "watch";
  EXPECT_EQ(functions->word(6), 3) << "kind: RUN";
  EXPECT_EQ(BE16(functions->bytes, 16 + 16), 1);
  EXPECT_EQ(FieldText(functions->bytes, 16 + 18, 34), "fail");
  s = status.Statistics();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)[30], functions->word(2)) << "function failures";
}

// Kind 3 (run entries booked) comes from the resource manager: 1 while the
// slow map runs, 0 after it. Notify 2 reports reaching the high mark and
// falling back below it, notify 1 only reaching it.
TEST_F(Ports, ThresholdPushesFollowEachClientsNotifyMode) {
  Start({MapWatch("slow", "*.slow")});
  StatusClient both, rise;
  ASSERT_TRUE(both.Connect(home_.statusPort()));
  ASSERT_TRUE(rise.Connect(home_.statusPort(), "::1"));
  ASSERT_TRUE(both.SetThreshold(3, 2, 0, 1));
  ASSERT_TRUE(rise.SetThreshold(3, 1, 0, 1));
  WriteFile(home_ / "in/a.slow", "abc\n");
  // While it runs the running-map list shows it with its two cards.
  std::optional<StatusPacket> running;
  ASSERT_TRUE(WaitFor([&] {
    running = both.List(3);
    return running && running->word(2) == 1;
  }));
  EXPECT_EQ(running->length(), 16 + kRunningRecord + 2 * kCardRecord);
  EXPECT_EQ(running->word(4), 0) << "watch";
  auto up = both.ReadPush(110, 10s);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->length(), 16u);
  EXPECT_EQ(up->word(2), 3);
  EXPECT_EQ(up->word(3), 1);
  auto down = both.ReadPush(110, 10s);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->word(3), 0);
  auto riseUp = rise.ReadPush(110, 10s);
  ASSERT_TRUE(riseUp);
  EXPECT_EQ(riseUp->word(3), 1);
  EXPECT_FALSE(rise.ReadPush(110, 1500ms)) << "notify 1 does not report the fall";
  EXPECT_NE(home_.MessageLog().find("val = 1, low = 0, high = 1, notify = 2"), std::string::npos);
}

// A running map's record tells where the run stands: building its output
// (progress code 4), its card 2 (the output, after the one input), named by
// the output file's name.
TEST_F(Ports, RunningMapRecordShowsTheRunsProgress) {
  Start({MapWatch("slow", "*.slow")});
  StatusClient status;
  ASSERT_TRUE(status.Connect(home_.statusPort()));
  WriteFile(home_ / "in/a.slow", "abc\n");
  std::optional<StatusPacket> running;
  // The run reports its inputs read (code 1) for a moment before it builds
  // its output: wait for the output phase itself.
  ASSERT_TRUE(WaitFor([&] {
    running = status.List(3);
    return running && running->word(2) == 1 && running->word(6) == 4;
  })) << "no output progress seen while the slow map ran";
  ASSERT_EQ(running->length(), 16 + kRunningRecord + 2 * kCardRecord);
  EXPECT_EQ(running->word(6), 4) << "progress code";
  EXPECT_EQ(running->word(7), 2) << "card index + 1";
  EXPECT_EQ(running->word(8), 1) << "inputs";
  EXPECT_EQ(running->word(9), 1) << "outputs";
  EXPECT_EQ(std::string(running->bytes.c_str() + 16 + 24), "a.txt");
  ASSERT_TRUE(WaitFor([&] { return FileExists(home_ / "out/a.txt"); }, 30s));
}

// A map whose second input waits in its adapter's get shows, while it waits,
// that it reads its inputs (progress code 1) with card 2 in hand, named by
// the adapter's short name (never its command text).
TEST_F(Ports, RunningMapWaitingInAnInputReadShowsThatCard) {
  const std::string release = home_ / "release";
  const std::string adapter = std::string("'") + EXITS_TEST_LIB + ",WaitGet,-release " + release + "'";
  WriteFile(home_ / "maps/waiting.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
            "input\n  name Wait\n  type application\n  resource " + adapter + "\nend\n"
            "output\n  name Out\n  type file\n  resource out/data.txt\n  rule concat(in(1), in(2))\nend\n");
  q::Watch w = MapWatch("waiting", "*.wait");
  q::InputCard waiting;
  waiting.sourceType = 6;
  waiting.source = adapter;
  w.inputs.push_back(waiting);
  Start({w});
  StatusClient status;
  ASSERT_TRUE(status.Connect(home_.statusPort()));
  WriteFile(home_ / "in/a.wait", "abc\n");
  std::optional<StatusPacket> running;
  ASSERT_TRUE(WaitFor([&] {
    running = status.List(3);
    return running && running->word(2) == 1 && running->word(6) != 0;
  })) << "no progress seen while the map waited in its read";
  ASSERT_EQ(running->length(), 16 + kRunningRecord + 3 * kCardRecord);
  EXPECT_EQ(running->word(6), 1) << "progress code: reading inputs";
  EXPECT_EQ(running->word(7), 2) << "card index + 1";
  EXPECT_EQ(std::string(running->bytes.c_str() + 16 + 24), "APP");
  EXPECT_FALSE(FileExists(home_ / "out/a.txt")) << "the read was still waiting";
  WriteFile(release, "");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(home_ / "out/a.txt") == "abc\nreleased\n"; }, 30s))
      << home_.MessageLog();
}

// A stop waits for the running maps; until it is through, a status client is
// still served: it can ask for the statistics and the running list, and it
// sees the final state 0 pushed before the server closes its connection.
TEST_F(Ports, StatusClientIsServedUntilTheStopIsThrough) {
  const std::string release = home_ / "release";
  const std::string adapter = std::string("'") + EXITS_TEST_LIB + ",WaitGet,-release " + release + "'";
  WriteFile(home_ / "maps/waiting.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
            "input\n  name Wait\n  type application\n  resource " + adapter + "\nend\n"
            "output\n  name Out\n  type file\n  resource out/data.txt\n  rule concat(in(1), in(2))\nend\n");
  q::Watch w = MapWatch("waiting", "*.wait");
  q::InputCard waiting;
  waiting.sourceType = 6;
  waiting.source = adapter;
  w.inputs.push_back(waiting);
  Start({w});
  StatusClient status;
  ASSERT_TRUE(status.Connect(home_.statusPort()));
  ASSERT_TRUE(status.Statistics());  // the slot exists before the pushes
  WriteFile(home_ / "in/a.wait", "abc\n");
  ASSERT_TRUE(WaitFor([&] {
    auto running = status.List(3);
    return running && running->word(2) == 1;
  })) << "the map never ran";
  ControlClient control;
  ASSERT_TRUE(control.Connect(home_.controlPort()));
  ASSERT_EQ(control.Command(1), Echo(1));
  // The map still waits in its read: the stop cannot be through.
  auto stats = status.Statistics();
  ASSERT_TRUE(stats) << "the status client was cut off by the stop";
  auto running = status.List(3);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->word(2), 1) << "the map is still running";
  EXPECT_FALSE(FileExists(home_ / "out/a.txt"));
  WriteFile(release, "");
  std::vector<int32_t> states;
  while (states.empty() || states.back() != 0) {
    auto p = status.ReadPush(111, 30s);
    ASSERT_TRUE(p) << "states seen: " << states.size() << home_.MessageLog();
    states.push_back(p->word(2));
  }
  EXPECT_TRUE(status.conn().WaitClosed(30s));
  auto r = proc_->Wait(60s);
  proc_.reset();
  EXPECT_EQ(r.exit_code, 0);
}

// The report log with every kind: header, one configuration block per watch,
// the start-up block with the missing output directory, a block per run that
// failed or warned, and the exit statistics, in this order.
TEST_F(Ports, ReportLogHoldsEveryBlockInOrder) {
  q::Watch missingDir = FailWatch();
  missingDir.outputs[0].target = home_ / "nowhere/*.txt";
  Start({LauncherHome::UpperWatch(), missingDir, MapWatch("warn", "*.warn")});
  Feed("ok.txt");
  Feed("w.warn");
  WriteFile(home_ / "in/f.bad", "abc\n");
  ASSERT_TRUE(WaitFor([&] { return home_.Report().find("MAP ERROR") != std::string::npos; }, 20s)) << home_.Report();
  ControlClient c;
  ASSERT_TRUE(c.Connect(home_.controlPort()));
  c.Command(1);
  auto r = proc_->Wait(60s);
  proc_.reset();
  EXPECT_EQ(r.exit_code, 0);
  std::string report = home_.Report();
  std::vector<std::string> order = {
      // The machine the server runs on, as the kernel names it.
      "***\t\tEvent Server Launcher for Linux(" + Machine() + ") ",
      "Logging:             configuration, start-up, errors, warnings, exit statistics\n",
      "CONFIGURATION",
      "Watch:               1\nSystem file:         a.qsl\nSystem:              TEST\nComponent:           upper\n",
      "Watch:               2",
      "Input 1 (trigger)\tFile: ",
      "Watch:               3",
      "START-UP STATUS",
      "Start-up: successful",
      "Warning: watch 2, the output directory does not exist:\n" + (home_ / "nowhere") + "\n",
      "MAP WARNING",
      "Return code:         21 (",
      "MAP ERROR",
      "Component:           fail",
      "Return code:         9 (Cannot open the target",
      "Input 1 (File):",
      "Audit log:           none",
      "EXIT STATISTICS",
      "Maps started:        3\nMaps failed:         1\n"};
  size_t at = 0;
  for (const std::string& part : order) {
    size_t found = report.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n" << report;
    at = found + part.size();
  }
  EXPECT_EQ(report.find("MAP ERROR", report.find("MAP ERROR") + 1), std::string::npos) << "one block per failed run";
}

// An instance waiting for its second input is listed with a flag per input
// that is still missing.
TEST_F(Ports, PendingListFlagsTheMissingInputs) {
  q::Watch join = MapWatch("join", "a*.dat");
  q::InputCard second = join.inputs[0];
  second.source = "../in/b*.dat";
  join.inputs.push_back(second);
  Start({join});
  StatusClient status;
  ASSERT_TRUE(status.Connect(home_.statusPort()));
  WriteFile(home_ / "in/a1.dat", "a");
  std::optional<StatusPacket> pending;
  ASSERT_TRUE(WaitFor([&] {
    pending = status.List(7);
    return pending && pending->word(2) == 1;
  })) << home_.MessageLog();
  ASSERT_EQ(pending->length(), 16 + kPendingRecord + 3 * kCardRecord);
  EXPECT_EQ(pending->word(4), 0) << "watch";
  EXPECT_EQ(pending->word(6), 2) << "inputs";
  EXPECT_EQ(pending->word(7), 1) << "outputs";
  size_t cards = 16 + kPendingRecord;
  EXPECT_EQ(pending->bytes[cards], 0) << "first input present";
  EXPECT_EQ(pending->bytes[cards + kCardRecord], 1) << "second input missing";
  EXPECT_EQ(pending->bytes[cards + 2 * kCardRecord], 0) << "output";
  EXPECT_NE(FieldText(pending->bytes, cards + 12, 261).find("a1.dat"), std::string::npos);
}

TEST_F(Ports, MalformedStatusRequestsNeverBreakTheFraming) {
  Start({LauncherHome::UpperWatch()});
  StatusClient status;
  ASSERT_TRUE(status.Connect(home_.statusPort()));
  // A length out of range is ignored, the word alone: a request right
  // after it is answered, whether the length was a little or far too long.
  for (uint32_t wrong : {600u, 70000u, 0xFFFFFFFFu}) {
    std::string request;
    AppendBE32(request, wrong);
    AppendBE32(request, 8);
    AppendBE32(request, 0);
    ASSERT_TRUE(status.SendRaw(request));
    auto answered = status.ReadReply();
    ASSERT_TRUE(answered) << wrong;
    EXPECT_EQ(answered->word(0), 124) << wrong;
  }
  // Too long (600) with a body of its own: each of its words is a length
  // out of range in turn, no reply. Too short: nothing follows.
  std::string longRequest;
  AppendBE32(longRequest, 600);
  AppendBE32(longRequest, 0);
  longRequest.append(592, '\x01');
  ASSERT_TRUE(status.SendRaw(longRequest));
  std::string tiny;
  AppendBE32(tiny, 2);
  ASSERT_TRUE(status.SendRaw(tiny));
  // No reply to 16; a short threshold request is ignored; kind 5 is "OK".
  ASSERT_TRUE(status.Send(16));
  ASSERT_TRUE(status.Send(109, {1}));
  EXPECT_TRUE(status.conn().Quiet(500ms));
  EXPECT_TRUE(status.SetThreshold(5, 4, 1, 2));
  auto s = status.Statistics();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)[0], 124);
  // Another command goes to the resource manager, whose packet is passed on.
  ASSERT_TRUE(status.Send(8));
  auto details = status.ReadReply();
  ASSERT_TRUE(details);
  EXPECT_EQ(details->word(1), 8);
}

TEST_F(Ports, MonitorSendsTheWatchListAndOneStartAndEndPerRun) {
  Start({LauncherHome::UpperWatch()});
  MonitorClient mon;
  ASSERT_TRUE(mon.Connect(home_.monitorPort()));
  ASSERT_TRUE(mon.AskStart());
  auto start = mon.Read();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->type, 3);
  EXPECT_EQ(start->payload.substr(0, 2), "1\a");
  EXPECT_NE(start->payload.find("\aupper\a2"), std::string::npos);
  EXPECT_EQ(start->payload.back(), '\0');
  EXPECT_GE(start->nowTick - start->startTick, 0u);
  // Anything but '1' is ignored.
  ASSERT_TRUE(mon.conn().SendAll("2111"));
  EXPECT_TRUE(mon.conn().Quiet(300ms));

  for (int run = 1; run <= 3; ++run) {
    Feed("r" + std::to_string(run) + ".txt");
    auto begin = mon.Read(20s);
    ASSERT_TRUE(begin);
    ASSERT_EQ(begin->type, 1);
    ASSERT_EQ(begin->payload.size(), 288u);
    EXPECT_EQ(begin->StartField(1), 0) << "watch";
    EXPECT_EQ(begin->StartField(2), run) << "watch run";
    EXPECT_EQ(begin->StartField(4), run) << "server run";
    EXPECT_EQ(begin->AuditPath(), "");
    auto end = mon.Read(20s);
    ASSERT_TRUE(end);
    ASSERT_EQ(end->type, 2);
    ASSERT_EQ(end->count, 2u);
    ASSERT_EQ(end->payload.size(), 2 * kCardInfoSize);
    std::string first = end->Card(0);
    EXPECT_EQ(BE16(first, 0), 1) << "card number";
    EXPECT_EQ(BE32(first, 2097), static_cast<uint32_t>(begin->StartField(3))) << "instance";
    EXPECT_EQ(BE16(first, 2105), 0) << "watch";
    EXPECT_EQ(BE16(first, 2107), 0) << "return code";
    EXPECT_EQ(first.substr(8064, 8), std::string(8, '\0')) << "no pointer leaves the process";
    EXPECT_NE(FieldText(first, 38, 2051).find("r" + std::to_string(run) + ".txt"), std::string::npos);
  }
}

TEST_F(Ports, WideRunsSendFiftyCardsAndANonReadingClientIsDropped) {
  WriteFile(home_ / "maps/wide.qmc", WideMap(59));
  Start({WideWatch(59)});
  MonitorClient stuck, reader;
  ASSERT_TRUE(stuck.Connect(home_.monitorPort()));
  stuck.conn().ShrinkReceiveBuffer();
  ASSERT_TRUE(reader.Connect(home_.monitorPort()));
  ASSERT_TRUE(reader.AskStart());
  ASSERT_TRUE(reader.Read());
  // Eight runs, about 3.2 MB: more than the socket buffers hold.
  for (int run = 1; run <= 8; ++run) {
    Feed("w" + std::to_string(run) + ".wide");
    auto begin = reader.Read(20s);
    ASSERT_TRUE(begin && begin->type == 1);
    auto end = reader.Read(20s);
    ASSERT_TRUE(end && end->type == 2);
    EXPECT_EQ(end->count, 50u);
    EXPECT_EQ(end->payload.size(), 403600u);
  }
  // Nothing of its packets taken for the send time-out (5 s): dropped.
  EXPECT_TRUE(WaitFor(
      [&] { return home_.MessageLog().find("dropped: no byte taken for 5 seconds") != std::string::npos; }, 30s))
      << home_.MessageLog();
  EXPECT_TRUE(ServerClosed(stuck.conn()));
}

// A run's packets are only queued for each client: clients that never read
// hold up no run, however long the send time-out (TIMEOUT_SLOWNET=300),
// while the reading client gets every packet; each stuck client is dropped,
// with a line in the message log, once its queue is full.
TEST_F(Ports, MonitorClientsThatNeverReadHoldUpNoRun) {
  home_.SetEnv("TIMEOUT_SLOWNET", "300");
  WriteFile(home_ / "maps/wide.qmc", WideMap(59));
  Start({WideWatch(59)});
  std::vector<MonitorClient> stuck(3);
  for (MonitorClient& s : stuck) {
    ASSERT_TRUE(s.Connect(home_.monitorPort()));
    s.conn().ShrinkReceiveBuffer();
    ASSERT_TRUE(s.AskStart());
    ASSERT_TRUE(s.Read()) << "registered; from now on it reads nothing";
  }
  MonitorClient reader;
  ASSERT_TRUE(reader.Connect(home_.monitorPort()));
  ASSERT_TRUE(reader.AskStart());
  ASSERT_TRUE(reader.Read());
  const std::string full = "dropped: it does not read what is sent to it";
  auto drops = [&] {
    std::string log = home_.MessageLog();
    size_t n = 0;
    for (size_t at = log.find(full); at != std::string::npos; at = log.find(full, at + 1)) ++n;
    return n;
  };
  // About 400 KB a run: a 4 MB queue is full after a dozen runs.
  for (int run = 1; run <= 30 && drops() < stuck.size(); ++run) {
    Feed("w" + std::to_string(run) + ".wide");
    auto begin = reader.Read(20s);
    ASSERT_TRUE(begin && begin->type == 1) << "run " << run;
    EXPECT_EQ(begin->StartField(4), run);
    auto end = reader.Read(20s);
    ASSERT_TRUE(end && end->type == 2) << "run " << run;
    EXPECT_EQ(end->payload.size(), 403600u);
  }
  EXPECT_EQ(drops(), stuck.size()) << home_.MessageLog();
  for (MonitorClient& s : stuck) EXPECT_TRUE(ServerClosed(s.conn()));
}

// The status port's pushes only queue too: a client that asks and never
// reads its answers holds up neither the failed run that pushes to every
// client nor the other clients, and is dropped once its queue is full.
TEST_F(Ports, StatusClientThatNeverReadsHoldsUpNoPush) {
  home_.SetEnv("TIMEOUT_SLOWNET", "300");
  Start({LauncherHome::UpperWatch(), FailWatch()});
  StatusClient stuck, reader;
  ASSERT_TRUE(stuck.Connect(home_.statusPort()));
  stuck.conn().ShrinkReceiveBuffer();
  // Watch lists of about 2.3 KB each: more than the socket buffers hold.
  std::string requests;
  for (int i = 0; i < 400; ++i) requests += std::string("\0\0\0\x08\0\0\0\x01", 8);
  ASSERT_TRUE(stuck.SendRaw(requests));
  ASSERT_TRUE(reader.Connect(home_.statusPort()));
  ASSERT_TRUE(reader.Statistics());

  WriteFile(home_ / "in/two.bad", "abc\n");
  auto failure = reader.ReadPush(113, 30s);
  ASSERT_TRUE(failure) << home_.MessageLog();
  EXPECT_EQ(failure->word(4), 1) << "watch";
  Feed("one.txt");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home_ / "out/one.txt") == "ABC\n"; }, 30s));

  for (int i = 0; i < 10; ++i)
    if (!stuck.SendRaw(requests)) break;  // it may be dropped before the last
  EXPECT_TRUE(WaitFor([&] {
    return home_.MessageLog().find("status client (socket") != std::string::npos &&
           home_.MessageLog().find("dropped: it does not read") != std::string::npos;
  })) << home_.MessageLog();
  EXPECT_TRUE(ServerClosed(stuck.conn()));
  EXPECT_TRUE(reader.Statistics());
}

TEST_F(Ports, EveryPortAnswersOnIPv4AndIPv6) {
  Start({LauncherHome::UpperWatch()});
  for (const char* host : {"127.0.0.1", "::1"}) {
    StatusClient status;
    ASSERT_TRUE(status.Connect(home_.statusPort(), host)) << host;
    EXPECT_TRUE(status.Statistics()) << host;
    ControlClient control;
    ASSERT_TRUE(control.Connect(home_.controlPort(), host)) << host;
    EXPECT_EQ(control.State(), 4) << host;
    MonitorClient mon;
    ASSERT_TRUE(mon.Connect(home_.monitorPort(), host)) << host;
    ASSERT_TRUE(mon.AskStart());
    auto p = mon.Read();
    ASSERT_TRUE(p) << host;
    EXPECT_EQ(p->type, 3);
  }
  std::string log = home_.MessageLog();
  std::string ports = "status " + std::to_string(home_.statusPort()) + ", monitor " +
                      std::to_string(home_.monitorPort()) + ", control " + std::to_string(home_.controlPort());
  EXPECT_NE(log.find(ports), std::string::npos) << log;
}

// Six hundred idle connections to the status and monitor ports: each port
// serves its own number of clients (64 by default), taking each newcomer in
// place of the client idle the longest, so the control port stays reachable
// and the latest clients are served while the first are closed.
TEST_F(Ports, IdleFloodOfTwoPortsLeavesTheControlPortReachable) {
  Start({LauncherHome::UpperWatch()});
  std::vector<StatusClient> status(300);
  std::vector<MonitorClient> monitor(300);
  for (size_t i = 0; i < status.size(); ++i) {
    ASSERT_TRUE(status[i].Connect(home_.statusPort())) << i;
    ASSERT_TRUE(monitor[i].Connect(home_.monitorPort())) << i;
  }
  // The last status client is served once the server took all before it (the
  // lines of their connections share one budget, so they cannot be counted).
  ASSERT_TRUE(WaitFor([&] { return status[299].Statistics().has_value(); }, 60s));
  ControlClient control;
  ASSERT_TRUE(control.Connect(home_.controlPort()));
  EXPECT_EQ(control.State(), 4);
  ASSERT_TRUE(monitor[299].AskStart());
  auto start = monitor[299].Read();
  EXPECT_TRUE(start && start->type == 3);
  EXPECT_TRUE(status[0].conn().WaitClosed(10s)) << "closed to make room";
  EXPECT_TRUE(monitor[0].conn().WaitClosed(10s)) << "closed to make room";
  std::string log = home_.MessageLog();
  EXPECT_NE(log.find("64 status clients are connected (StatusMaxClients): the client at"), std::string::npos);
  EXPECT_NE(log.find("64 monitor clients are connected (MonitorMaxClients): the client at"), std::string::npos);
}

// A client that sends nothing and takes nothing for ClientIdleTimeout, and
// one whose request is not whole ClientRequestTimeout after its first byte,
// is closed on every port, even one that keeps trickling its request; a
// client that keeps asking stays.
TEST_F(Ports, IdleAndHalfSentClientsAreClosed) {
  Start({LauncherHome::UpperWatch()}, "ClientIdleTimeout=2\nClientRequestTimeout=1\n");
  StatusClient idleStatus, halfStatus, busy;
  MonitorClient idleMonitor;
  ControlClient idleControl, halfControl, trickle;
  ASSERT_TRUE(idleStatus.Connect(home_.statusPort()));
  ASSERT_TRUE(halfStatus.Connect(home_.statusPort()));
  ASSERT_TRUE(busy.Connect(home_.statusPort()));
  ASSERT_TRUE(idleMonitor.Connect(home_.monitorPort()));
  ASSERT_TRUE(idleControl.Connect(home_.controlPort()));
  ASSERT_TRUE(halfControl.Connect(home_.controlPort()));
  ASSERT_TRUE(trickle.Connect(home_.controlPort()));
  // Half a length word; a trace request with 4 of its 276 bytes.
  ASSERT_TRUE(halfStatus.SendRaw(std::string("\0\0", 2)));
  std::string trace = Echo(5);
  AppendBE32(trace, 276);
  AppendBE32(trace, 1);
  ASSERT_TRUE(halfControl.conn().SendAll(trace));
  // A whole trace request, sent a byte a round: bytes keep coming well
  // within ClientIdleTimeout, but the request is not whole in time.
  std::string trickled = trace + std::string(276 - trace.size(), '\0');
  size_t trickledBytes = 0;

  std::vector<TcpConn*> ending = {&idleStatus.conn(), &halfStatus.conn(), &idleMonitor.conn(), &idleControl.conn(),
                                  &halfControl.conn(), &trickle.conn()};
  std::vector<bool> closed(ending.size(), false);
  auto allClosed = [&] {
    if (!closed.back() && trickledBytes < trickled.size())
      (void)trickle.conn().SendAll(trickled.substr(trickledBytes++, 1));
    EXPECT_TRUE(busy.Statistics()) << "a client that keeps asking stays";
    bool all = true;
    for (size_t i = 0; i < ending.size(); ++i) {
      if (!closed[i]) closed[i] = ending[i]->WaitClosed(100ms);
      all = all && closed[i];
    }
    return all;
  };
  EXPECT_TRUE(WaitFor(allClosed, 60s)) << home_.MessageLog();
  EXPECT_TRUE(busy.Statistics());
  std::string log = home_.MessageLog();
  EXPECT_NE(log.find("status client (socket"), std::string::npos);
  EXPECT_NE(log.find("closed: idle for 2 s (ClientIdleTimeout)"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "closed: its request was not whole 1 s after its first byte (ClientRequestTimeout)"), 3u)
      << "the half-sent status and control requests and the trickled one\n"
      << log;
  EXPECT_LT(trickledBytes, trickled.size());
  // The ports take new clients.
  ControlClient control;
  ASSERT_TRUE(control.Connect(home_.controlPort()));
  EXPECT_EQ(control.State(), 4);
}

// A named listen address replaces the two loopback addresses.
TEST_F(Ports, ListenAddressSettingNamesTheOnlyAddress) {
  Start({LauncherHome::UpperWatch()}, "ListenAddress=127.0.0.1\n");
  ControlClient v4, v6;
  ASSERT_TRUE(v4.Connect(home_.controlPort(), "127.0.0.1"));
  EXPECT_EQ(v4.State(), 4);
  EXPECT_FALSE(v6.Connect(home_.controlPort(), "::1"));
}

}  // namespace
