// Events become runs: the real launcher on a temporary home with the
// resource manager's real file triggers. Files dropped where a watch listens
// are transformed into its output folder once each, inputs are deleted or
// kept as the watch says, and failed bookings are runs that fail without
// losing an input.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "launcher/tests/launcher_home.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;
using qrx::test::WriteFile;
using qrx::test::FileExists;
namespace q = qrx::test::qsl;
namespace fs = std::filesystem;

size_t CountFiles(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string() != "README") ++n;
  return n;
}

// Stops the server and checks it ended cleanly.
void StopCleanly(LauncherHome& home, qrx::test::Process& p) {
  p.Signal(SIGUSR1);
  auto r = p.Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << home.MessageLog();
  EXPECT_EQ(home.ExitStatus(), std::string("0\0", 2));
}

TEST(EventRuns, ExampleHomeTransformsADroppedFile) {
  LauncherHome home;
  std::string copy = "cp -r " + std::string(LAUNCHER_TEST_SOURCE_DIR) + "/examples/home/. " + home.path() +
                     "/ && cp -r " + LAUNCHER_TEST_BUILD_DIR + "/examples/home/. " + home.path() + "/";
  ASSERT_EQ(system(copy.c_str()), 0);
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  WriteFile(home / "in/hello.txt", "hello world\n");
  ASSERT_TRUE(qrx::test::WaitFor([&] { return FileExists(home / "out/hello.txt"); }, 20s)) << home.Report();
  EXPECT_TRUE(qrx::test::WaitFor([&] { return ReadFile(home / "out/hello.txt") == "HELLO WORLD\n"; }, 5s))
      << ReadFile(home / "out/hello.txt");
  StopCleanly(home, *p);
}

// Many files at once on a single-input watch: every file gives exactly one
// output, and the input is deleted or kept as the watch says.
TEST(EventRuns, ThousandFilesRunOnceEach) {
  for (uint16_t deleteMode : {1, 0}) {
    SCOPED_TRACE(deleteMode);
    LauncherHome home;
    home.WriteIni("MaxThreads=8\n");
    q::Watch w = LauncherHome::UpperWatch();
    w.inputs[0].deleteMode = deleteMode;
    home.WriteSystem("a.qsl", {w});
    auto p = home.Start();
    ASSERT_TRUE(home.WaitRunning()) << home.Report();
    const int kFiles = 1000;
    for (int i = 0; i < kFiles; ++i) WriteFile(home / ("in/f" + std::to_string(i) + ".txt"), "x" + std::to_string(i));
    bool all = qrx::test::WaitFor([&] { return CountFiles(home / "out") == kFiles; }, 120s);
    ASSERT_TRUE(all) << CountFiles(home / "out") << " outputs";
    for (int i = 0; i < kFiles; i += 97)
      EXPECT_EQ(ReadFile(home / ("out/f" + std::to_string(i) + ".txt")), "X" + std::to_string(i));
    if (deleteMode == 1) {
      EXPECT_TRUE(qrx::test::WaitFor([&] { return CountFiles(home / "in") == 0; }, 20s)) << CountFiles(home / "in");
    } else {
      EXPECT_EQ(CountFiles(home / "in"), size_t(kFiles));
    }
    StopCleanly(home, *p);
    // Each input was booked once and run once.
    std::string journal = home.Journal();
    size_t runs = 0;
    for (size_t at = journal.find("RMAddRunEntry "); at != std::string::npos; at = journal.find("RMAddRunEntry ", at + 1))
      ++runs;
    EXPECT_EQ(runs, size_t(kFiles));
  }
}

// An idle server stops promptly: the stop waits for threads that have
// ended, not for fixed times.
TEST(EventRuns, IdleStopEndsWellWithinTheLimit) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  auto start = std::chrono::steady_clock::now();
  StopCleanly(home, *p);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
