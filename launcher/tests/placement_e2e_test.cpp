// Placing a run's outputs, through the real launcher: an output that cannot
// be moved into place, or whose data or folder entry cannot be synced to
// disk, fails the run before any source is consumed; the failed run leaves
// nothing in the output folder, neither while the server runs nor after it
// stops, and the report log says why, with the system's reason.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher/tests/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

// The upper-casing watch with both cards rolled back when a run fails.
qsl::Watch RollbackWatch() {
  qsl::Watch w = LauncherHome::UpperWatch();
  w.inputs[0].rollback = 1;
  w.outputs[0].rollback = 1;
  return w;
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

const char kMapError[] = "MAP ERROR";

// A folder stands where the output goes: the run fails, its input stays,
// and the shadow holding its output is gone from out/.
TEST(OutputPlacement, AnOutputThatCannotBeMovedIntoPlaceLeavesNoShadow) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {RollbackWatch()});
  MakeDirs(home / "out/a.txt");
  auto p = home.StartRunning();
  WriteFile(home / "in/a.txt", "abc");
  ASSERT_TRUE(WaitFor([&] { return home.Report().find(kMapError) != std::string::npos; }, 60s)) << home.Report();
  const std::string report = home.Report();
  EXPECT_NE(report.find("Reason:              output 1: Cannot move the shadow file into place: Is a directory"),
            std::string::npos)
      << report;
  EXPECT_EQ(ListDir(home / "out"), std::vector<std::string>{"a.txt"}) << "a shadow stays beside the target";
  EXPECT_EQ(ListDir(home / "out/a.txt"), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(home / "in/a.txt"), "abc");
  home.StopCleanly(*p);
  EXPECT_EQ(ListDir(home / "out"), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(ReadFile(home / "in/a.txt"), "abc");
}

// fsync fails with EIO for everything in out/ (a preload library stands in
// for a failing disk): the output is not placed, the run fails with the
// system's reason in the report log and keeps its input.
TEST(OutputPlacement, AFailedSyncFailsTheRunAndKeepsItsInput) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {RollbackWatch()});
  home.SetEnv("LD_PRELOAD", FSYNC_EIO_SHIM);
  home.SetEnv("QRX_TEST_FSYNC_EIO_UNDER", RealPath(home / "out"));
  // A sanitizer build's runtime must come first among the libraries: the
  // preloaded one takes that place here, which is harmless.
  home.SetEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
  auto p = home.StartRunning();
  WriteFile(home / "in/b.txt", "abc");
  ASSERT_TRUE(WaitFor([&] { return home.Report().find(kMapError) != std::string::npos; }, 60s)) << home.Report();
  const std::string report = home.Report();
  EXPECT_NE(report.find("Reason:              output 1: Cannot write the output to disk: Input/output error"),
            std::string::npos)
      << report;
  EXPECT_EQ(ListDir(home / "out"), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(home / "in/b.txt"), "abc");
  home.StopCleanly(*p);
  EXPECT_NE(home.Report().find("Maps failed:         1\n"), std::string::npos) << home.Report();
  EXPECT_EQ(ReadFile(home / "in/b.txt"), "abc");
  EXPECT_EQ(ListDir(home / "out"), std::vector<std::string>{});
}

}  // namespace
}  // namespace qrx::test
