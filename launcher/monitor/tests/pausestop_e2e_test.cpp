// Pause, resume and stop given back to back on the real launcher's control
// port, with no wait between them: a resume that comes before the pause took
// hold, or a stop while the pause is half taken, must leave no thread of the
// server held. The server still runs events after such rounds, and each stop
// ends promptly with exit 0. A pause thread made late by the test, so that
// the resume comes before its first step, leaves the triggers running.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "tests/support/launcher/launcher_home.h"
#include "tests/support/netclients/controlclient.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::FileExists;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;
using qrx::test::WaitFor;
using qrx::test::WriteFile;
using namespace qrx::test::net;

constexpr int32_t kStop = 1, kPause = 2, kResume = 3;
constexpr int kRunningState = 4;
constexpr int kServers = 4;        // servers started, one after another
constexpr int kPairsPerServer = 25;  // pause and resume pairs before the last round

TEST(PauseStop, PauseResumeAndStopBackToBackEndPromptly) {
  for (int server = 0; server < kServers; ++server) {
    SCOPED_TRACE("server " + std::to_string(server));
    LauncherHome home;
    home.WriteIni();
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    auto p = home.Start();
    ASSERT_TRUE(home.WaitRunning()) << home.Report();
    ControlClient c;
    ASSERT_TRUE(c.Connect(home.controlPort()));
    // Pause and resume pairs with nothing between them: any thread a pair
    // left held would keep events from running, or the stop from ending.
    for (int i = 0; i < kPairsPerServer; ++i) {
      ASSERT_EQ(c.Command(kPause), Echo(kPause)) << "pair " << i;
      ASSERT_EQ(c.Command(kResume), Echo(kResume)) << "pair " << i;
    }
    ASSERT_TRUE(WaitFor([&] { return c.State() == kRunningState; }, 30s)) << home.MessageLog();
    WriteFile(home / "in/a.txt", "abc");
    EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/a.txt") == "ABC" && !FileExists(home / "in/a.txt"); }, 30s))
        << home.MessageLog();
    // And the round the stop follows at once.
    ASSERT_EQ(c.Command(kPause), Echo(kPause));
    ASSERT_EQ(c.Command(kResume), Echo(kResume));
    ASSERT_EQ(c.Command(kStop), Echo(kStop));
    const auto began = std::chrono::steady_clock::now();
    const int code = p->Wait(30s).exit_code;
    EXPECT_EQ(code, 0) << "stop took " << std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::steady_clock::now() - began).count()
                       << " s\n" << home.MessageLog();
  }
}

// The pause thread held back (through a preload library the test opens) until
// the resume has been answered and the server says it runs again: when it
// then takes its first step, the triggers stay as the resume left them, and a
// file put in the watched folder runs. Three rounds on one server.
TEST(PauseStop, AResumeWinsOverAPauseThreadThatComesLate) {
  LauncherHome home;
  const std::string gates = home / "gates";
  qrx::test::MakeDirs(gates);
  home.SetEnv("LD_PRELOAD", LATE_PAUSE_SHIM);
  // The shim comes before the sanitizer's runtime in an AddressSanitizer build.
  home.SetEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
  home.SetEnv("QRX_TEST_LATE_PAUSE_DIR", gates);
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  ControlClient c;
  ASSERT_TRUE(c.Connect(home.controlPort()));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string n = std::to_string(round);
    ASSERT_EQ(c.Command(kPause), Echo(kPause));
    ASSERT_TRUE(WaitFor([&] { return FileExists(gates + "/held." + n); }, 30s)) << "the pause thread never started";
    ASSERT_EQ(c.Command(kResume), Echo(kResume));
    ASSERT_TRUE(WaitFor([&] { return c.State() == kRunningState; }, 30s)) << home.MessageLog();
    WriteFile(gates + "/go." + n, "");
    ASSERT_TRUE(WaitFor([&] { return FileExists(gates + "/ran." + n); }, 30s)) << "the pause thread did not end";
    const std::string name = "r" + n + ".txt";
    WriteFile(home / ("in/" + name), "round" + n);
    EXPECT_TRUE(WaitFor([&] { return ReadFile(home / ("out/" + name)) == "ROUND" + n; }, 30s))
        << "no file is taken after the late pause thread\n" << home.Journal();
    if (::testing::Test::HasFailure()) break;
  }
  home.StopCleanly(*p);
}

// A stop while the start waits out its pause after the search for system
// files ends the start within seconds, for a long pause and for the largest
// one a setting holds (about 24.8 days): exit 0, and the report says the
// start was stopped.
TEST(PauseStop, AStopDuringTheStartsScanDelayEndsTheStart) {
  for (const char* delay : {"60000", "2147483647"}) {
    SCOPED_TRACE(std::string("DirmonScanDelay=") + delay);
    LauncherHome home;
    home.WriteIni(std::string("DirmonScanDelay=") + delay + "\n");
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    auto p = home.Start();
    // The PID file comes before the system files are searched.
    ASSERT_TRUE(WaitFor([&] { return home.PidFileExists(); }, 60s)) << home.Report();
    p->Signal(SIGUSR1);
    const auto r = p->Wait(20s);
    ASSERT_FALSE(r.timed_out) << "the stop waited for the scan delay\n" << home.Report();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(home.Report().find("Start-up stopped"), std::string::npos) << home.Report();
  }
}

}  // namespace
