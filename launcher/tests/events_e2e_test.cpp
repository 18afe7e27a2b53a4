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

}  // namespace
