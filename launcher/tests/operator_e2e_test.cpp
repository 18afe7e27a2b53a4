// What an operator sees of common mistakes, through the real launcher:
// INI typos and bad values named at start-up, a watched folder that does not
// exist (and the note once it does), failed starts that say why on standard
// error, and a failed run's report with the system's reason.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "launcher/tests/launcher_home.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos ? "" : "missing: " + part;
}

TEST(OperatorMistakes, IniTyposAndBadValuesAreNamedAndTheServerStillStarts) {
  LauncherHome home;
  home.WriteIni("MaxThreds=8\nMaxThreads=eight\nInitPendingIdleMS=20000\nLogFilePermissions=400\n"
                "[ResourceManger]\nRescanMs=100\n"
                "[ResourceManager]\nRescanMs=abc\nStableMs=-5\nFollowLinks=yes\nSettleMs 10\n");
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto p = home.StartRunning();
  ASSERT_TRUE(p);
  home.StopCleanly(*p);
  const auto r = p->Wait(60s);
  const std::string ini = home / "config/qrx.ini";
  // Each finding: the line, the key, the value and the value used instead.
  const char* const expected[] = {
      ":8: unknown key MaxThreds in [Launcher]; not used",
      ":9: [Launcher] MaxThreads=eight: not a number; using 80",
      ":10: [Launcher] InitPendingIdleMS=20000: out of range (0 to 10000); using 10000",
      ":11: [Launcher] LogFilePermissions=400: modes without owner read and write are not used; using 0666",
      ":12: unknown section [ResourceManger]; its keys are not used",
      ":15: [ResourceManager] RescanMs=abc: not a number; using 2000",
      ":16: [ResourceManager] StableMs=-5: out of range (1 to 3600000); using 1000",
      ":17: [ResourceManager] FollowLinks=yes: not a number; using 0",
      ":18: 'SettleMs 10' is not a key=value line; ignored",
  };
  const std::string report = home.Report();
  for (const char* e : expected) {
    EXPECT_EQ(Contains(r.err, "warning: " + ini + e), "") << r.err;
    EXPECT_EQ(Contains(report, "\twarning: " + ini + e), "") << report;
  }
  // A misspelt section's keys are one finding, not one per key.
  EXPECT_EQ(r.err.find(":13:"), std::string::npos) << r.err;
  EXPECT_EQ(Contains(report, "Start-up: successful"), "") << report;
  // The configuration block shows what is in effect.
  EXPECT_EQ(Contains(report, "\t[Launcher] MaxThreads = 80\n"), "") << report;
  EXPECT_EQ(Contains(report, "\t[Launcher] InitPendingIdleMS = 10000\n"), "") << report;
  EXPECT_EQ(Contains(report, "\t[ResourceManager] StableMs = 1000\n"), "") << report;
  EXPECT_EQ(Contains(report, "\t[ResourceManager] RescanMs = 2000\n"), "") << report;
}

TEST(OperatorMistakes, CleanIniGivesNoWarning) {
  LauncherHome home;
  home.WriteIni("MaxThreads=4\n[ResourceManager]\nStableMs=500\n");
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto p = home.StartRunning();
  ASSERT_TRUE(p);
  home.StopCleanly(*p);
  const auto r = p->Wait(60s);
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  EXPECT_EQ(Contains(home.Report(), "\t[Launcher] MaxThreads = 4\n"), "");
}

TEST(OperatorMistakes, MissingWatchedFolderIsNamedAndAgainWhenItAppears) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  const std::string in = home / "in";
  ASSERT_EQ(rmdir(in.c_str()), 0);
  auto p = home.StartRunning();
  ASSERT_TRUE(p);
  const std::string problem = "watch 1 waits on folder " + (home / "in") + ", which does not exist";
  EXPECT_EQ(Contains(home.Report(), problem), "") << home.Report();
  EXPECT_TRUE(WaitFor([&] { return home.MessageLog().find(problem) != std::string::npos; })) << home.MessageLog();
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  EXPECT_TRUE(WaitFor([&] { return home.Report().find("folder " + (home / "in") + " can be read now") !=
                                   std::string::npos; }))
      << home.Report();
  qrx::test::WriteFile(home / "in/late.txt", "late\n");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/late.txt") == "LATE\n"; }));
  home.StopCleanly(*p);
  const auto r = p->Wait(60s);
  EXPECT_EQ(Contains(r.err, "warning: " + problem), "") << r.err;
}

TEST(OperatorMistakes, FailedStartSaysWhyOnStandardError) {
  LauncherHome home;
  home.WriteIni();
  qrx::test::WriteFile(home / "systems/bad.qsl", "this is no launcher system file");
  auto p = home.Start();
  const auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(Contains(r.err, "Start-up failed: "), "") << r.err;
  EXPECT_EQ(Contains(r.err, "(report log: " + (home / "launcher.txt") + ")"), "") << r.err;
}

TEST(OperatorMistakes, HelpPrintsUsageAndEndsWithZero) {
  LauncherHome home;
  const auto r = qrx::test::RunProcess({qrx::test::BinPath("launcher"), "--help"}, home.Options(), 30s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Contains(r.out, "usage: launcher"), "") << r.out;
  EXPECT_FALSE(home.PidFileExists());
}

TEST(OperatorMistakes, FailedRunReportGivesTheSystemReason) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  const std::string out = home / "out";
  ASSERT_EQ(rmdir(out.c_str()), 0);  // the output folder is gone
  auto p = home.StartRunning();
  ASSERT_TRUE(p);
  qrx::test::WriteFile(home / "in/a.txt", "abc\n");
  EXPECT_TRUE(WaitFor([&] { return home.Report().find("MAP ERROR") != std::string::npos; })) << home.Report();
  home.StopCleanly(*p);
  const std::string report = home.Report();
  EXPECT_EQ(Contains(report, "out/Tav_"), "") << report;  // the file it could not make
  EXPECT_EQ(Contains(report, ": No such file or directory"), "") << report;
}

}  // namespace
