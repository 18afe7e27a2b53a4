// An orderly stop while a run waits between two tries of a failed step:
// the stop cuts the pause, the step fails, and the run is settled as one
// cut short by the stop (its input kept, none of its outputs placed), so
// that the server ends within seconds instead of waiting out the cards'
// retry schedule (here 1000 tries 30 s apart). Before, the pauses were
// plain sleeps: still running 200 s after SIGUSR1.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <ostream>
#include <string>

#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

const char kCutShort[] = "Stopped before it finished, inputs kept and no output written: ";

// The upper-casing map with a second input, read from a file of its own.
const char kTwoInputMap[] =
    "QRXMAP 1\n"
    "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
    "input\n  name Side\n  type file\n  resource side/extra.txt\nend\n"
    "output\n  name Out\n  type file\n  resource out/data.txt\n  rule upper(in(1))\nend\n";

struct RetryCase {
  const char* name;
  // Sets up the home so that a run of in/a.txt keeps failing one step.
  std::function<void(LauncherHome&, qsl::Watch&)> arrange;
  // True once the run waits between the tries of that step.
  std::function<bool(LauncherHome&, int pid)> waiting;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class StopDuringRetries : public ::testing::TestWithParam<RetryCase> {};

// Every card rolls back on failure, or every card commits: either way the
// stop keeps the input, as for any run the stop cuts short.
TEST_P(StopDuringRetries, TheStopCutsThePauseAndKeepsTheInput) {
  for (const int rollback : {1, 0}) {
    SCOPED_TRACE(rollback ? "OnFailure Rollback" : "OnFailure Commit");
    LauncherHome home;
    home.WriteIni();
    qsl::Watch w = LauncherHome::UpperWatch();
    w.inputs[0].rollback = static_cast<uint32_t>(rollback);
    w.outputs[0].rollback = static_cast<uint32_t>(rollback);
    GetParam().arrange(home, w);
    home.WriteSystem("a.qsl", {w});
    auto p = home.Start();
    ASSERT_TRUE(home.WaitRunning()) << home.Report();
    WriteFile(home / "in/a.txt", "hello");
    ASSERT_TRUE(WaitFor([&] { return GetParam().waiting(home, p->pid()); }, 60s)) << home.Report();
    ASSERT_EQ(kill(p->pid(), SIGUSR1), 0);
    // Well under one pause of the schedule (30 s).
    const auto r = p->Wait(20s);
    ASSERT_EQ(r.exit_code, 0) << home.Report();
    EXPECT_EQ(ReadFile(home / "in/a.txt"), "hello");
    const std::string report = home.Report();
    EXPECT_NE(report.find(kCutShort), std::string::npos) << report;
    for (const std::string& n : ListDir(home / "out")) EXPECT_EQ(n, "a.txt") << "out/" << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, StopDuringRetries,
    ::testing::Values(
        // A folder stands at the output's name: every placement try fails.
        // The run is placing once its shadow stands beside the target.
        RetryCase{"OutputPlacement",
                  [](LauncherHome& home, qsl::Watch& w) {
                    w.outputs[0].retries = 1000;
                    w.outputs[0].retrySecs = 30;
                    MakeDirs(home / "out/a.txt/in-the-way");
                  },
                  [](LauncherHome& home, int) {
                    for (const std::string& n : ListDir(home / "out"))
                      if (n.rfind("Tav_", 0) == 0) return true;
                    return false;
                  }},
        // A second input card whose file is missing: every open try fails.
        RetryCase{"InputCardOpen",
                  [](LauncherHome& home, qsl::Watch& w) {
                    WriteFile(home / "maps/upper.qmc", kTwoInputMap);
                    qsl::InputCard side;
                    side.source = home / "side/missing.txt";
                    side.retries = 1000;
                    side.retrySecs = 30;
                    w.inputs.push_back(side);
                  },
                  [](LauncherHome& home, int pid) { return home.RunsInFlight(pid) > 0; }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qrx::test
