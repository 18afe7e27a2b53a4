// Pause, resume and stop given back to back on the real launcher's control
// port, with no wait between them: a resume that comes before the pause took
// hold, or a stop while the pause is half taken, must leave no thread of the
// server held. The server still runs events after such rounds, and each stop
// ends promptly with exit 0.
#include <gtest/gtest.h>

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

}  // namespace
