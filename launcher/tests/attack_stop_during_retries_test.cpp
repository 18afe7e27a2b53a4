// Attack test (not built): an orderly stop while an output's placement
// retries. The retry pause in OutputPlacement::PlaceOne is a plain sleep,
// and the server's stop question answers "not stopping" while a run
// settles, so the stop waits out the card's whole retry schedule (here
// 1000 tries 30 s apart: still running 200 s after SIGUSR1). It fails on
// e4d24d1; the mend needs a stop signal that reaches settlement's retry
// pauses (the placement then fails, is undone and its input stays). To run
// it, add this file to launcher_placement_faults_test's SOURCES.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

// An output whose placement keeps failing, with a long retry schedule
// (1000 tries, 30 s apart): an orderly stop ends the retries, the placement
// fails and the input stays, and the server ends within a minute (before,
// the stop waited out the schedule: still running 200 s later).
TEST(PlacementFaults, AStopEndsAFailingPlacementsRetries) {
  LauncherHome home;
  home.WriteIni();
  qsl::Watch w = [] { qsl::Watch v = LauncherHome::UpperWatch(); v.inputs[0].rollback = 1; v.outputs[0].rollback = 1; return v; }();
  w.outputs[0].retries = 1000;
  w.outputs[0].retrySecs = 30;
  home.WriteSystem("a.qsl", {w});
  MakeDirs(home / "out/a.txt/in-the-way");  // a folder at the target's name: every rename fails
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  WriteFile(home / "in/a.txt", "hello");
  // The run is placing once its shadow stands beside the target.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const std::string& n : ListDir(home / "out"))
          if (n.rfind("Tav_", 0) == 0) return true;
        return false;
      },
      60s));
  ASSERT_EQ(kill(p->pid(), SIGUSR1), 0);
  const auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << home.Report();
  EXPECT_EQ(ReadFile(home / "in/a.txt"), "hello");
  EXPECT_NE(home.Report().find("MAP ERROR"), std::string::npos);
}

}  // namespace
}  // namespace qrx::test
