// Placing a run's outputs, through the real launcher: an output that cannot
// be moved into place, or whose data or folder entry cannot be synced to
// disk, fails the run before any source is consumed; the failed run leaves
// nothing in the output folder, neither while the server runs nor after it
// stops, and the report log says why, with the system's reason. A run's
// outputs are placed all or nothing: when a later one fails, the earlier
// ones are put back (a replaced file restored, an append cut back).
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/support/launcher/launcher_home.h"
#include "tests/support/mounts.h"

namespace qrx::test {
namespace {

// Entered while the process has one thread, before any test starts more;
// the tests that mount ask again and get the same answer.
[[maybe_unused]] const bool gPrivateMounts = [] {
  std::string why;
  return EnterPrivateMounts(&why);
}();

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
TEST(ServerOutputPlacement, AnOutputThatCannotBeMovedIntoPlaceLeavesNoShadow) {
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
TEST(ServerOutputPlacement, AFailedSyncFailsTheRunAndKeepsItsInput) {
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
  // The block is read until it is whole: a reader may see a block the
  // server is still writing.
  const std::string reason = "Reason:              output 1: Cannot write the output to disk: Input/output error";
  ASSERT_TRUE(WaitFor([&] { return home.Report().find(kMapError) != std::string::npos; }, 60s)) << home.Report();
  EXPECT_TRUE(WaitFor([&] { return home.Report().find(reason) != std::string::npos; }, 30s)) << home.Report();
  EXPECT_EQ(ListDir(home / "out"), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(home / "in/b.txt"), "abc");
  home.StopCleanly(*p);
  EXPECT_NE(home.Report().find("Maps failed:         1\n"), std::string::npos) << home.Report();
  EXPECT_EQ(ReadFile(home / "in/b.txt"), "abc");
  EXPECT_EQ(ListDir(home / "out"), std::vector<std::string>{});
}

// A map with two outputs: the input upper-cased into out/, and as it is into
// out2/; every card rolled back when the run fails. `append`: the first
// output is added to what its target holds.
qsl::Watch TwoOutputWatch(bool append) {
  qsl::Watch w = RollbackWatch();
  w.outputs[0].append = append ? 1 : 0;
  qsl::OutputCard second;
  second.target = "../out2/*.txt";
  second.rollback = 1;
  w.outputs.push_back(second);
  return w;
}

const char kTwoOutputMap[] =
    "QRXMAP 1\n"
    "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
    "output\n  name Out\n  type file\n  resource out/data.txt\n  rule upper(in(1))\nend\n"
    "output\n  name Copy\n  type file\n  resource out2/data.txt\n  rule in(1)\nend\n";

// The second output cannot be placed (a folder at its name): the first,
// placed before it, is put back, whether it replaced a file, appended to
// one or made a new one. Once the folder is gone, the next start runs the
// input once: an append holds the run's data once.
TEST(ServerOutputPlacement, ALaterOutputThatFailsPutsBackTheEarlierOnes) {
  struct Case {
    const char* name;
    bool append;
    const char* before;  // out/a.txt before the run; nullptr: none
    const char* after;   // out/a.txt once the input ran
  };
  for (const Case& c : {Case{"new file", false, nullptr, "ABC"}, Case{"replaced file", false, "old\n", "ABC"},
                        Case{"append", true, "old\n", "old\nABC"}}) {
    SCOPED_TRACE(c.name);
    LauncherHome home;
    home.WriteIni();
    WriteFile(home / "maps/upper.qmc", kTwoOutputMap);
    home.WriteSystem("a.qsl", {TwoOutputWatch(c.append)});
    if (c.before) WriteFile(home / "out/a.txt", c.before);
    MakeDirs(home / "out2/a.txt");
    auto p = home.StartRunning();
    WriteFile(home / "in/a.txt", "abc");
    ASSERT_TRUE(WaitFor([&] { return home.Report().find(kMapError) != std::string::npos; }, 60s)) << home.Report();
    home.StopCleanly(*p);
    EXPECT_NE(home.Report().find("Reason:              output 2: Cannot move the shadow file into place: Is a directory"),
              std::string::npos)
        << home.Report();
    EXPECT_EQ(ReadFile(home / "in/a.txt"), "abc");
    if (c.before) EXPECT_EQ(ReadFile(home / "out/a.txt"), c.before);
    else EXPECT_FALSE(FileExists(home / "out/a.txt"));
    EXPECT_EQ(ListDir(home / "out"), c.before ? std::vector<std::string>{"a.txt"} : std::vector<std::string>{});
    EXPECT_EQ(ListDir(home / "out2"), std::vector<std::string>{"a.txt"});

    ASSERT_EQ(rmdir((home / "out2/a.txt").c_str()), 0);
    auto again = home.StartRunning();
    EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/a.txt"); }, 60s)) << home.Report();
    home.StopCleanly(*again);
    EXPECT_EQ(ReadFile(home / "out/a.txt"), c.after);
    EXPECT_EQ(ReadFile(home / "out2/a.txt"), "abc");
    EXPECT_EQ(ListDir(home / "out"), std::vector<std::string>{"a.txt"});
  }
}

// Only the sync of the second output's folder fails, after both outputs were
// renamed into place: the first is taken back out as well.
TEST(ServerOutputPlacement, AFailedFolderSyncOfALaterOutputPutsBackTheEarlierOnes) {
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/upper.qmc", kTwoOutputMap);
  home.WriteSystem("a.qsl", {TwoOutputWatch(false)});
  MakeDirs(home / "out2");
  home.SetEnv("LD_PRELOAD", FSYNC_EIO_SHIM);
  home.SetEnv("QRX_TEST_FSYNC_EIO_UNDER", RealPath(home / "out2"));
  home.SetEnv("QRX_TEST_FSYNC_EIO_FOLDERS", "1");
  home.SetEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
  auto p = home.StartRunning();
  WriteFile(home / "in/b.txt", "abc");
  ASSERT_TRUE(WaitFor([&] { return home.Report().find(kMapError) != std::string::npos; }, 60s)) << home.Report();
  home.StopCleanly(*p);
  EXPECT_NE(home.Report().find("Reason:              output 2: Cannot write the output to disk: Input/output error"),
            std::string::npos)
      << home.Report();
  EXPECT_EQ(ListDir(home / "out"), std::vector<std::string>{});
  EXPECT_EQ(ListDir(home / "out2"), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(home / "in/b.txt"), "abc");
}

// An append onto a target on a full file system (a 1 MiB tmpfs over out/):
// the run fails and keeps its input, and the target holds no partial bytes.
// Once there is room, the next start appends the run's data once.
TEST(ServerOutputPlacement, AnAppendThatRunsOutOfSpaceIsCutBack) {
  std::string why;
  if (!EnterPrivateMounts(&why)) GTEST_SKIP() << why;
  LauncherHome home;
  auto small = ScopedMount::Tmpfs(home / "out", 1 << 20, &why);
  if (!small) GTEST_SKIP() << why;
  home.WriteIni();
  qsl::Watch w = RollbackWatch();
  w.outputs[0].target = "../out/log.txt";
  w.outputs[0].append = 1;
  home.WriteSystem("a.qsl", {w});
  WriteFile(home / "out/log.txt", "HEADER\n");
  std::string data;
  while (data.size() < 600 * 1024) data += "a line of the input, to be upper-cased\n";
  WriteFile(home / "in/a.txt", data);
  auto p = home.StartRunning();
  ASSERT_TRUE(WaitFor([&] { return home.Report().find(kMapError) != std::string::npos; }, 60s)) << home.Report();
  home.StopCleanly(*p);
  EXPECT_NE(home.Report().find("Cannot move the shadow file into place: No space left on device"), std::string::npos)
      << home.Report();
  EXPECT_EQ(ReadFile(home / "out/log.txt"), "HEADER\n");
  EXPECT_EQ(ListDir(home / "out"), std::vector<std::string>{"log.txt"});
  EXPECT_EQ(ReadFile(home / "in/a.txt"), data);

  ASSERT_TRUE(small->Resize(4 << 20));
  auto again = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/a.txt"); }, 60s)) << home.Report();
  home.StopCleanly(*again);
  std::string upper = data;
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(ReadFile(home / "out/log.txt") == "HEADER\n" + upper) << ReadFile(home / "out/log.txt").size();
  EXPECT_EQ(ListDir(home / "out"), std::vector<std::string>{"log.txt"});
}

}  // namespace
}  // namespace qrx::test
