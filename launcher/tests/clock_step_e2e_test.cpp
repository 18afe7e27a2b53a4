// Time watches when the wall clock is stepped and the monotonic clock is
// not, through the real launcher with a preload library that steps only the
// wall clock (wallclock_shim.cpp): after a step back the watch goes on at its
// interval; after a step forward it runs one missed tick and then keeps its
// interval, instead of making up every tick of the skipped span.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher/launcher_home.h"
#include "tests/support/testenv.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;
using qrx::test::WaitFor;
using qrx::test::WriteFile;
namespace q = qrx::qsl;
using Clock = std::chrono::steady_clock;

constexpr int kInterval = 3;  // seconds

// A watch fed only by its time trigger, every kInterval seconds: it reads a
// fixed file and keeps it.
q::Watch EveryThreeSeconds() {
  q::Watch w;
  w.mapFile = "maps/upper.qmc";
  w.mapName = "upper";
  q::InputCard in;
  in.source = "../in/fixed.txt";
  w.inputs = {in};
  q::OutputCard out;
  out.target = "../out/tick.txt";
  w.outputs = {out};
  w.tt.on = 1;
  w.tt.interval = kInterval;
  w.tt.unit = 4;  // seconds
  return w;
}

size_t Runs(const LauncherHome& home) {
  const std::string journal = home.Journal();
  size_t n = 0;
  for (size_t at = journal.find("RMRemoveRunEntry "); at != std::string::npos;
       at = journal.find("RMRemoveRunEntry ", at + 1))
    ++n;
  return n;
}

// The moments (on the test's monotonic clock) at which the next `count`
// runs ended, watched for at most `limit`.
std::vector<Clock::time_point> NextRuns(const LauncherHome& home, size_t count, std::chrono::seconds limit) {
  std::vector<Clock::time_point> at;
  size_t seen = Runs(home);
  const auto end = Clock::now() + qrx::test::ScaledForSanitizers(limit);
  while (at.size() < count && Clock::now() < end) {
    const size_t now = Runs(home);
    for (; seen < now; ++seen) at.push_back(Clock::now());
    std::this_thread::sleep_for(20ms);
  }
  return at;
}

class ClockStep : public ::testing::TestWithParam<long> {};

TEST_P(ClockStep, TimeWatchKeepsItsIntervalOnTheMonotonicClock) {
  const long step = GetParam();
  LauncherHome home;
  const std::string offset = home / "wall-offset";
  WriteFile(offset, "0");
  home.SetEnv("LD_PRELOAD", WALLCLOCK_SHIM);
  home.SetEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
  home.SetEnv("QRX_TEST_WALL_OFFSET_FILE", offset);
  home.WriteIni();
  WriteFile(home / "in/fixed.txt", "tick");
  home.WriteSystem("a.qsl", {EveryThreeSeconds()});
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  ASSERT_EQ(NextRuns(home, 2, 60s).size(), 2u) << "the watch does not run before the step" << home.Journal();

  WriteFile(offset, std::to_string(step));
  const auto stepped = Clock::now();
  const std::vector<Clock::time_point> after = NextRuns(home, 3, 60s);
  ASSERT_EQ(after.size(), 3u) << "the watch stopped after a step of " << step << " s\n" << home.MessageLog();
  // Three runs after the step take at least two intervals between the first
  // and the third (a tick made up at once counts for the first at most);
  // ticks made up back to back come within a fraction of a second.
  EXPECT_GE(after[2] - after[0], std::chrono::milliseconds(2 * kInterval * 1000 - 1500))
      << "runs came back to back after a step of " << step << " s";
  // And no more than one interval plus the time a run takes passes before
  // the first.
  EXPECT_LE(after[0] - stepped, qrx::test::ScaledForSanitizers(std::chrono::seconds(kInterval + 10)));
  EXPECT_EQ(ReadFile(home / "out/tick.txt"), "TICK");
  home.StopCleanly(*p);
  // The up time in the exit statistics is the time the server ran, well
  // under a day (a day shows as a fourth field), whichever way the wall
  // clock stepped.
  const std::string report = home.Report();
  const size_t at = report.find("Up time:");
  ASSERT_NE(at, std::string::npos) << report;
  const std::string up = report.substr(at, report.find('\n', at) - at);
  EXPECT_LT(std::count(up.begin(), up.end(), ':'), 3) << up;
}

INSTANTIATE_TEST_SUITE_P(Steps, ClockStep, ::testing::Values(-3600L, 86400L),
                         [](const ::testing::TestParamInfo<long>& i) {
                           return i.param < 0 ? std::string("BackOneHour") : std::string("ForwardOneDay");
                         });

}  // namespace
