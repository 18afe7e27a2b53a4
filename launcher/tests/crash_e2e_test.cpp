// The real launcher killed with SIGKILL in the middle of its runs: the next
// start of the same home removes the work files and shadows the killed runs
// left (and nothing that only looks like them), and after several kills in a
// burst of large files every input has its one correct output or still waits.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "launcher/tests/launcher_home.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::FileExists;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;
using qrx::test::WaitFor;
using qrx::test::WriteFile;

// Upper-cases its input slowly (about a second per run); its work files go
// at the end of a run.
const char kSlowWorkMap[] =
    "QRXMAP 1\n"
    "option delete_work yes\n"
    "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
    "output\n  name Out\n  type file\n  resource ../out/data.txt\n  rule slow(40, 25, upper(in(1)))\nend\n";

// The same for large files, with a shorter wait (half a second a run): long
// enough that a burst's runs are still under way once all its files are in.
const char kWorkMap[] =
    "QRXMAP 1\n"
    "option delete_work yes\n"
    "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
    "output\n  name Out\n  type file\n  resource ../out/data.txt\n  rule slow(20, 25, upper(in(1)))\nend\n";

// The test home's watch, with work files of each run's own (unique names).
qrx::qsl::Watch UniqueWorkWatch() {
  qrx::qsl::Watch w = LauncherHome::UpperWatch();
  w.eo.workFileMode = 1;
  return w;
}

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Files a run writes besides its output: work files and shadows.
std::vector<std::string> RunFiles(const LauncherHome& home) {
  std::vector<std::string> found;
  for (const char* dir : {"maps", "out", "in"})
    for (const std::string& n : List(home / dir))
      if (n.rfind("Tav_", 0) == 0 || n.rfind("Run_", 0) == 0) found.push_back(std::string(dir) + "/" + n);
  return found;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(LauncherCrash, NextStartRemovesWhatTheKilledRunsLeft) {
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/upper.qmc", kSlowWorkMap);
  home.WriteSystem("a.qsl", {UniqueWorkWatch()});
  // Files of the operator's that merely look like run files stay.
  const std::vector<std::string> lookalikes = {"out/Tav_mine.tmp", "maps/Tav_upper_12345_1.I01",
                                               "in/Run_notes.dat"};
  for (const std::string& f : lookalikes) WriteFile(home / f, "mine");

  auto first = home.StartRunning();
  WriteFile(home / "in/a.txt", "abc");
  std::vector<std::string> left;
  ASSERT_TRUE(WaitFor([&] {
    left = RunFiles(home);
    return left.size() > lookalikes.size();
  }, 30s)) << home.Report();
  first->Signal(SIGKILL);
  first->Wait(30s);
  left = RunFiles(home);
  for (const std::string& f : lookalikes) left.erase(std::remove(left.begin(), left.end(), f), left.end());
  ASSERT_FALSE(left.empty());

  auto second = home.StartRunning();
  std::string report = home.Report();
  for (const std::string& f : left) {
    EXPECT_FALSE(FileExists(home / f)) << f;
    EXPECT_NE(report.find("Removed a file left by an earlier run of this home: " + (home / f)), std::string::npos)
        << f << "\n" << report;
  }
  for (const std::string& f : lookalikes) EXPECT_EQ(ReadFile(home / f), "mine") << f;
  // The input the killed run had taken runs again.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/a.txt") == "ABC" && !FileExists(home / "in/a.txt"); }, 60s));
  home.StopCleanly(*second);
  std::vector<std::string> after = RunFiles(home);
  EXPECT_EQ(after, (std::vector<std::string>{"maps/Tav_upper_12345_1.I01", "out/Tav_mine.tmp", "in/Run_notes.dat"}));
}

// Five kills in a burst of large files, then a normal start and stop: every
// input has its correct output exactly once or still waits, and the home
// holds nothing but inputs, outputs, maps and the server's own files.
TEST(LauncherCrash, KilledFiveTimesInABurstLosesNothingAndLeavesNoLitter) {
  LauncherHome home;
  home.WriteIni("MaxThreads=4\n");
  WriteFile(home / "maps/upper.qmc", kWorkMap);
  home.WriteSystem("a.qsl", {UniqueWorkWatch()});
  const int kRounds = 5, kFilesPerRound = 10;
  int killedMidRun = 0;  // rounds whose kill cut a run
  const size_t kSize = 4 << 20;
  std::vector<std::string> inputs;  // names without the folder
  std::map<std::string, std::string> content;
  for (int round = 0; round < kRounds; ++round) {
    auto p = home.StartRunning();
    for (int i = 0; i < kFilesPerRound; ++i) {
      std::string name = "r" + std::to_string(round) + "f" + std::to_string(i) + ".txt";
      std::string line = "round " + std::to_string(round) + " file " + std::to_string(i) + " abcxyz\n";
      std::string data;
      data.reserve(kSize + line.size());
      while (data.size() < kSize) data += line;
      // Written under another name and renamed in, as a producer should.
      WriteFile(home / ("in/" + name + ".part"), data);
      ASSERT_EQ(rename((home / ("in/" + name + ".part")).c_str(), (home / ("in/" + name)).c_str()), 0);
      inputs.push_back(name);
      content[name] = data;
    }
    // Killed once the journal shows a run booked and not ended; the journal
    // is written as things happen, so read after the kill it shows whether
    // the kill cut a run.
    ASSERT_TRUE(WaitFor([&] { return home.RunsInFlight(p->pid()) > 0; }, 60s)) << home.Journal();
    p->Signal(SIGKILL);
    p->Wait(30s);
    if (home.RunsInFlight(p->pid()) > 0) ++killedMidRun;
  }
  EXPECT_GT(killedMidRun, 0) << "no kill hit a run";
  auto last = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] {
    for (const std::string& n : inputs)
      if (FileExists(home / ("in/" + n))) return false;
    return true;
  }, 180s)) << home.Report();
  home.StopCleanly(*last);

  for (const std::string& n : inputs) {
    bool waiting = FileExists(home / ("in/" + n));
    bool done = ReadFile(home / ("out/" + n)) == Upper(content[n]);
    EXPECT_TRUE(waiting || done) << n;
  }
  // Exactly once: out/ holds one output per input and nothing else.
  std::vector<std::string> outs = List(home / "out");
  for (const std::string& n : outs)
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), n), inputs.end()) << "unexpected out/" << n;
  for (const std::string& n : List(home / "in"))
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), n), inputs.end()) << "unexpected in/" << n;
  EXPECT_EQ(List(home / "maps"), std::vector<std::string>{"upper.qmc"});
  const std::vector<std::string> own = {".launcherExitStatus", ".launcherLock", "config", "in", "launcher.txt",
                                        "maps", "msg.log", "out", "rm.journal", "systems"};
  EXPECT_EQ(List(home.path()), own);
}

}  // namespace
