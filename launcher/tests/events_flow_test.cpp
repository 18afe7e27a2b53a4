// How events become runs beyond the single-file case, seen from outside the
// real launcher: watches that wait for two inputs and bind names through
// their wildcard, time triggers, instance limits with the pause and resume of
// a watch's trigger, failures before a map starts, and a stop that waits for
// running maps. The resource manager's call journal shows the bookings.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/tests/launcher_home.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::FileExists;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;
using qrx::test::WaitFor;
using qrx::test::WriteFile;
namespace q = qrx::test::qsl;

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

// Runs that cannot start are booked as failed runs with their code, and
// none of their inputs is deleted: a failed run booking (73), a name that
// does not fit the card (51), and an instance whose second input never came
// (expired after one second; its missing input is named "(expired)").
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
  // An absolute source is taken as it is configured (a relative one is made
  // absolute within a path's length), so it can reach the card's limit.
  q::Watch longName = JoinWatch(0);
  longName.inputs[1].source = "/" + std::string(1990, 'n') + "/b*.dat";
  const Case cases[] = {
      {"run booking fails", "run:1", LauncherHome::UpperWatch(), "r.txt", "Return code:         73 ("},
      {"name too long for the card", nullptr, longName, "a" + std::string(100, '7') + ".dat", "Return code:         51 ("},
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
    EXPECT_NE(home.Report().find("Maps started:        1\nMaps failed:         1"), std::string::npos) << home.Report();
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

// A stop while a map runs waits for the run to end; the server then ends
// with status 0 and the run's output and bookings are complete.
TEST_F(EventFlow, StopWaitsForRunningMaps) {
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/slow.qmc";
  w.mapName = "slow";
  auto p = Start({w});
  WriteFile(home_ / "in/late.txt", "late");
  ASSERT_TRUE(WaitCalls("RMAddRunEntry", 1)) << home_.Journal();
  p->Signal(SIGUSR1);
  auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << home_.MessageLog();
  EXPECT_EQ(home_.ExitStatus(), std::string("0\0", 2));
  EXPECT_EQ(ReadFile(home_ / "out/late.txt"), "LATE");
  EXPECT_FALSE(FileExists(home_ / "in/late.txt"));
  EXPECT_EQ(Calls("RMRemoveRunEntry"), 1u) << home_.Journal();
}

}  // namespace
