// An event run's life before the engine, through the real launcher, is the
// one a command run has: a run whose map's folder cannot be reached fails
// (its input stays, nothing is written) rather than running anyway; and two
// watches of one map with plain work files, running at the same time, each
// get work files of their own rather than writing into each other's.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;
namespace q = qsl;

// A watch of `map` on in/<prefix>*.txt into out/, with absolute folders.
q::Watch WatchOf(const LauncherHome& home, const std::string& map, const std::string& prefix, int workFileMode) {
  q::Watch w;
  w.mapFile = "maps/" + map + ".qmc";
  w.mapName = prefix + map;
  w.eo.workFileMode = workFileMode;
  q::InputCard in;
  in.source = home / ("in/" + prefix + "*.txt");
  in.trigger = 1;
  in.deleteMode = 1;
  w.inputs.push_back(in);
  q::OutputCard out;
  out.target = home / ("out/" + prefix + "*.txt");
  w.outputs.push_back(out);
  return w;
}

const char kUpperMap[] =
    "QRXMAP 1\n"
    "input\n  name In\n  type file\n  resource in.txt\nend\n"
    "output\n  name Out\n  type file\n  resource out.txt\n  rule upper(in(1))\nend\n";

// The map was loaded at start-up; its folder is then moved away. The run
// of a new input fails with the map-folder code, named in the report log,
// and its input stays where it was with no output written.
TEST(EventRunLife, AMapFolderThatCannotBeReachedFailsTheRun) {
  LauncherHome home;
  home.WriteIni();
  MakeDirs(home / "in");
  MakeDirs(home / "out");
  WriteFile(home / "maps/upper.qmc", kUpperMap);
  home.WriteSystem("a.qsl", {WatchOf(home, "upper", "", 1)});  // work kept in memory
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  ASSERT_EQ(rename((home / "maps").c_str(), (home / "maps.away").c_str()), 0);
  WriteFile(home / "in/a.txt", "abc\n");
  // "107 (": the code as the report names it, never a port number's digits.
  EXPECT_TRUE(WaitFor([&] { return home.Report().find("107 (") != std::string::npos; }, 60s)) << home.Report();
  // The code is named with the runtime's own text for it.
  EXPECT_NE(home.Report().find("Invalid map directory"), std::string::npos) << home.Report();
  EXPECT_EQ(home.Report().find("Unknown return code"), std::string::npos) << home.Report();
  home.StopCleanly(*p);
  EXPECT_EQ(ReadFile(home / "in/a.txt"), "abc\n");
  EXPECT_FALSE(FileExists(home / "out/a.txt")) << ReadFile(home / "out/a.txt");
}

// Each run reads its input and then waits at a gate (the file `go` in the
// home) before it writes its output.
std::string GatedMap(const LauncherHome& home) {
  WriteFile(home / "gate.sh", "#!/bin/sh\nwhile [ ! -e " + (home / "go") + " ]; do sleep 0.05; done\n");
  chmod((home / "gate.sh").c_str(), 0755);
  return "QRXMAP 1\n"
         "input\n  name In\n  type file\n  resource in.txt\nend\n"
         "output\n  name Out\n  type file\n  resource out.txt\n"
         "  rule concat(exit(\"" + (home / "gate.sh") + "\", \"\", lit(\"x\")), upper(in(1)))\nend\n";
}

// The contents of the work files in the map's folder.
std::multiset<std::string> WorkFiles(const LauncherHome& home) {
  std::multiset<std::string> found;
  DIR* d = opendir((home / "maps").c_str());
  if (d == nullptr) return found;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".I01") == 0) found.insert(ReadFile(home / ("maps/" + name)));
  }
  closedir(d);
  return found;
}

// Two watches of one map with plain work files, both runs held at the gate
// after they wrote their work files: two work files, each with its own
// run's input. Both runs then write their own output.
TEST(EventRunLife, TwoWatchesOfOneMapWithPlainWorkFilesAreKeptApart) {
  LauncherHome home;
  home.WriteIni("MaxThreads=2\n");
  MakeDirs(home / "in");
  MakeDirs(home / "out");
  WriteFile(home / "maps/gated.qmc", GatedMap(home));
  home.WriteSystem("a.qsl", {WatchOf(home, "gated", "a", 0), WatchOf(home, "gated", "b", 0)});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  WriteFile(home / "in/a1.txt", "aaa");
  WriteFile(home / "in/b1.txt", "bbb");
  ASSERT_TRUE(WaitFor([&] { return home.RunsInFlight(p->pid()) == 2; }, 60s)) << home.Journal();
  const std::multiset<std::string> both{"aaa", "bbb"};
  EXPECT_TRUE(WaitFor([&] { return WorkFiles(home) == both; }, 30s)) << "the runs share their work files";
  WriteFile(home / "go", "");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/a1.txt") == "AAA" && ReadFile(home / "out/b1.txt") == "BBB"; },
                      60s))
      << home.Report();
  home.StopCleanly(*p);
}

}  // namespace
}  // namespace qrx::test
