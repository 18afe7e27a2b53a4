// What the event server promises about the files it watches, through the
// real launcher: an orderly stop while runs are under way keeps the inputs of
// the runs it cuts short and places none of their outputs, whatever the
// cards' OnFailure; an input is removed only while its name still stands for
// the file its run read; and a file watch killed again and again while runs
// are in flight loses no input and leaves nothing behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher/launcher_home.h"
#include "tests/support/mounts.h"
#include "base/text.h"

namespace qrx::test {
namespace {

// Entered while the process has one thread, before any test starts more;
// the tests that mount ask again and get the same answer.
[[maybe_unused]] const bool gPrivateMounts = [] {
  std::string why;
  return EnterPrivateMounts(&why);
}();

using namespace std::chrono_literals;

// The example's upper-casing map, slowed down: about two seconds a run.
const char kSlowMap[] =
    "QRXMAP 1\n"
    "option delete_work yes\n"
    "input\n  name Text\n  type file\n  resource ../in/data.txt\nend\n"
    "output\n  name Upper\n  type file\n  resource ../out/data.txt\n  rule upper(slow(100, 20, in(1)))\nend\n";

using base::Upper;

// Writes a file under another name and renames it in, as a producer should.
void DropIn(const LauncherHome& home, const std::string& name, const std::string& data) {
  WriteFile(home / ("in/" + name + ".part"), data);
  ASSERT_EQ(rename((home / ("in/" + name + ".part")).c_str(), (home / ("in/" + name)).c_str()), 0);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const char kCutShort[] = "Stopped before it finished, inputs kept and no output written: ";

// How the watch's cards are set up for a stop.
enum class Cards { kExample, kCommit, kRollback };

struct StopCase {
  const char* name;
  Cards cards;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class LauncherStop : public ::testing::TestWithParam<StopCase> {};

// Ten slow runs and SIGUSR1 while they run: the server ends cleanly, every
// input is either still waiting, unchanged, or has its complete output; out/
// holds no empty or partial file; each cut-short run is in the report log;
// and the next start runs what was kept.
TEST_P(LauncherStop, RunsCutShortKeepTheirInputsAndPlaceNoOutput) {
  LauncherHome home;
  std::vector<std::string> own;  // files of the home's that stay in in/ and out/
  if (GetParam().cards == Cards::kExample) {
    std::string copy = "cp -r " + std::string(LAUNCHER_TEST_SOURCE_DIR) + "/examples/home/. " + home.path() +
                       "/ && cp -r " + LAUNCHER_TEST_BUILD_DIR + "/examples/home/. " + home.path() + "/";
    ASSERT_EQ(system(copy.c_str()), 0);
    own = {"README"};
  } else {
    home.WriteIni();
    qsl::Watch w = LauncherHome::UpperWatch();
    w.eo.workFileMode = 1;
    int rollback = GetParam().cards == Cards::kRollback ? 1 : 0;
    w.inputs[0].rollback = rollback;
    w.outputs[0].rollback = rollback;
    home.WriteSystem("a.qsl", {w});
  }
  WriteFile(home / "maps/upper.qmc", kSlowMap);
  auto p = home.StartRunning();
  std::map<std::string, std::string> content;
  for (int i = 0; i < 10; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    content[name] = "file " + std::to_string(i) + " abc\n";
    DropIn(home, name, content[name]);
  }
  ASSERT_TRUE(WaitFor([&] { return home.RunsInFlight(p->pid()) > 0; }, 60s)) << home.Journal();
  p->Signal(SIGUSR1);
  auto r = p->Wait(120s);
  EXPECT_EQ(r.exit_code, 0) << home.Report();
  EXPECT_EQ(home.ExitStatus(), std::string("0\0", 2));

  size_t kept = 0;
  for (const auto& [name, data] : content) {
    if (FileExists(home / ("in/" + name))) {
      ++kept;
      EXPECT_EQ(ReadFile(home / ("in/" + name)), data) << name;
      EXPECT_FALSE(FileExists(home / ("out/" + name))) << name;
    } else {
      EXPECT_EQ(ReadFile(home / ("out/" + name)), Upper(data)) << name << " lost\n" << home.Report();
    }
  }
  const std::string report = home.Report();
  size_t cut = Count(report, kCutShort);
  EXPECT_GT(cut, 0u) << "the stop cut no run short\n" << report;
  EXPECT_GE(kept, cut);
  for (const std::string& n : ListDir(home / "out"))
    EXPECT_TRUE(content.count(n) || std::count(own.begin(), own.end(), n)) << "out/" << n;

  // What the stop kept runs at the next start.
  auto again = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& [name, data] : content)
      if (FileExists(home / ("in/" + name)) || ReadFile(home / ("out/" + name)) != Upper(data)) return false;
    return true;
  }, 120s)) << home.Report();
  home.StopCleanly(*again);
  EXPECT_EQ(ListDir(home / "in"), own);
}

INSTANTIATE_TEST_SUITE_P(Cards, LauncherStop,
                         ::testing::Values(StopCase{"ExampleHome", Cards::kExample},
                                           StopCase{"OnFailureCommit", Cards::kCommit},
                                           StopCase{"OnFailureRollback", Cards::kRollback}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file renamed over an input while its run reads the first: the first run
// does not remove it, and it runs next as an arrival of its own.
TEST(LauncherInputs, AFileRenamedOverARunningInputRunsAfterIt) {
  LauncherHome home;
  home.WriteIni("\n[ResourceManager]\nRescanMs=200\n");
  WriteFile(home / "maps/upper.qmc", kSlowMap);
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto p = home.StartRunning();
  DropIn(home, "x.txt", "first");
  // The run must hold the first file before the second replaces it, or it
  // would simply read the second.
  ASSERT_TRUE(WaitFor([&] { return home.RunsInFlight(p->pid()) == 1 && ProcessHasOpen(p->pid(), home / "in/x.txt"); },
                      60s))
      << home.Journal();
  DropIn(home, "x.txt", "second");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/x.txt") == "SECOND" && !FileExists(home / "in/x.txt"); },
                      60s))
      << "out/x.txt: " << ReadFile(home / "out/x.txt") << ", in/x.txt: " << ReadFile(home / "in/x.txt") << "\n"
      << home.Journal();
  EXPECT_EQ(home.LaunchesByWildcard()["x"], 2) << home.Journal();
  home.StopCleanly(*p);
}

// An input written to in place while its run reads it (appended to, or cut
// and rewritten): the run does not consume it, the report log says so, and
// it runs again as a new arrival, so that nothing written to it is lost.
TEST(LauncherInputs, AnInputChangedInPlaceDuringItsRunRunsAgain) {
  for (bool rewrite : {false, true}) {
    SCOPED_TRACE(rewrite ? "cut and rewritten" : "appended to");
    LauncherHome home;
    home.WriteIni("\n[ResourceManager]\nRescanMs=200\n");
    WriteFile(home / "maps/upper.qmc", kSlowMap);
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    auto p = home.StartRunning();
    DropIn(home, "x.txt", "part one");
    ASSERT_TRUE(WaitFor([&] { return home.RunsInFlight(p->pid()) == 1 && ProcessHasOpen(p->pid(), home / "in/x.txt"); },
                        60s))
        << home.Journal();
    {
      FILE* f = fopen((home / "in/x.txt").c_str(), rewrite ? "w" : "a");
      ASSERT_NE(f, nullptr);
      fputs(rewrite ? "part two" : ", part two", f);
      fclose(f);
    }
    const std::string expected = rewrite ? "PART TWO" : "PART ONE, PART TWO";
    EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/x.txt") == expected && !FileExists(home / "in/x.txt"); },
                        60s))
        << "out/x.txt: " << ReadFile(home / "out/x.txt") << ", in/x.txt: " << ReadFile(home / "in/x.txt") << "\n"
        << home.Report();
    home.StopCleanly(*p);
    EXPECT_EQ(Count(home.Report(), "Input changed while its run was in flight, left in place to run again: " +
                                       (home / "in/x.txt")),
              1u)
        << home.Report();
  }
}

// An input folder the server can read but not remove from (bound onto itself
// read only): the output is placed, the input stays, and the report log
// names it with the system's reason. The run's journal stays, so that the
// next start removes the input rather than run it (and append it) again.
TEST(LauncherInputs, AnInputThatCannotBeRemovedIsNamedInTheReport) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  WriteFile(home / "in/r.txt", "abc");
  std::string why;
  if (!EnterPrivateMounts(&why)) GTEST_SKIP() << why;
  auto readOnly = ScopedMount::ReadOnly(home / "in", &why);
  if (!readOnly) GTEST_SKIP() << why;
  qsl::Watch w = LauncherHome::UpperWatch();
  w.outputs[0].append = 1;
  home.WriteSystem("a.qsl", {w});
  auto p = home.StartRunning();
  const std::string line = "Input could not be removed after its run; its outputs stand, and the next start removes "
                           "it unless it changes: " +
                           (home / "in/r.txt") + ": Read-only file system";
  EXPECT_TRUE(WaitFor([&] { return home.Report().find(line) != std::string::npos; }, 60s)) << home.Report();
  home.StopCleanly(*p);
  EXPECT_EQ(ReadFile(home / "out/r.txt"), "ABC");
  EXPECT_EQ(ReadFile(home / "in/r.txt"), "abc");
  // Writable again: the next start removes it, and its append stands once.
  readOnly.reset();
  auto q = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/r.txt"); }, 60s)) << home.Report();
  home.StopCleanly(*q);
  EXPECT_EQ(ReadFile(home / "out/r.txt"), "ABC") << home.Report();
}

// The crash matrix of a file watch: a burst of slow runs, killed with SIGKILL
// at a random moment while runs are in flight, several times; then a normal
// start and stop. Every input has its correct output, none is lost, and the
// folders hold nothing but inputs, outputs and the server's own files.
TEST(LauncherCrashMatrix, FileWatchKilledWhileRunsAreInFlightLosesNothing) {
  LauncherHome home;
  home.WriteIni("MaxThreads=4\n");
  // A third of a second a run, more or less, so that kills land at every
  // stage of a run: reading, waiting, placing the output, removing the input.
  // A second output appends a mark to runs/ once the first is in place: it
  // tells how often an input's output was placed.
  WriteFile(home / "maps/upper.qmc",
            "QRXMAP 1\n"
            "option delete_work yes\n"
            "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
            "output\n  name Out\n  type file\n  resource ../out/data.txt\n  rule upper(slow(30, 10, in(1)))\nend\n"
            "output\n  name Tally\n  type file\n  resource ../runs/data.txt\n  rule \"+\"\nend\n");
  MakeDirs(home / "runs");
  qsl::Watch w = LauncherHome::UpperWatch();
  w.eo.workFileMode = 1;
  qsl::OutputCard tally;
  tally.target = "../runs/*.txt";
  tally.append = 1;
  w.outputs.push_back(tally);
  home.WriteSystem("a.qsl", {w});
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const int kKills = 4, kFilesPerKill = 8;
  std::map<std::string, std::string> content;
  for (int k = 0; k < kKills; ++k) {
    auto p = home.StartRunning();
    for (int i = 0; i < kFilesPerKill; ++i) {
      std::string name = "k" + std::to_string(k) + "f" + std::to_string(i) + ".txt";
      content[name] = "kill " + std::to_string(k) + " file " + std::to_string(i) + " abcxyz\n";
      DropIn(home, name, content[name]);
    }
    // While a few inputs of this round still wait, so that the kill finds
    // runs to cut however fast the machine is.
    ASSERT_TRUE(home.KillWhileRunsInFlight(*p, random(), 600, [&] { return ListDir(home / "in").size() <= 4; }))
        << "kill " << k;
  }
  auto last = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& [name, data] : content)
      if (FileExists(home / ("in/" + name)) || ReadFile(home / ("out/" + name)) != Upper(data)) return false;
    return true;
  }, 180s)) << home.Report();
  home.StopCleanly(*last);

  int twice = 0;
  for (const auto& [name, data] : content) {
    EXPECT_FALSE(FileExists(home / ("in/" + name))) << name;
    EXPECT_EQ(ReadFile(home / ("out/" + name)), Upper(data)) << name;
    std::string marks = ReadFile(home / ("runs/" + name));
    EXPECT_EQ(marks.find_first_not_of('+'), std::string::npos) << name << ": " << marks;
    twice += marks.size() > 1;
  }
  std::cout << "[ matrix ] file watch: " << content.size() << " inputs, " << kKills << " kills, " << twice
            << " placed their output twice or more\n";
  EXPECT_TRUE(ListDir(home / "in").empty());
  std::vector<std::string> outs;
  for (const auto& [name, data] : content) outs.push_back(name);
  EXPECT_EQ(ListDir(home / "out"), outs);
  EXPECT_EQ(ListDir(home / "runs"), outs);
  EXPECT_EQ(ListDir(home / "maps"), std::vector<std::string>{"upper.qmc"});
  const std::vector<std::string> own = {".launcherExitStatus", ".launcherJournals", ".launcherLock", "config", "in", "launcher.txt",
                                        "maps", "msg.log", "out", "rm.journal", "runs", "systems"};
  EXPECT_EQ(ListDir(home.path()), own);
  EXPECT_EQ(ListDir(home / ".launcherJournals"), std::vector<std::string>{}) << "placement journals left";
}

}  // namespace
}  // namespace qrx::test
