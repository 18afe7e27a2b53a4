// One settlement per event run, through the real launcher: a RUN sub-map
// reads a file input of its own and appends to a log of its own, and none of
// that is settled when the sub-map ends. Its input is consumed and its append
// placed only with the outermost run's outputs, all or nothing: an outer run
// whose output cannot be placed, or that an orderly stop cuts short, keeps
// the sub-map's input and leaves its log untouched, and the run that then
// succeeds appends once.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;
namespace q = qsl;

void DropIn(const LauncherHome& home, const std::string& name, const std::string& data) {
  WriteFile(home / ("in/" + name + ".part"), data);
  ASSERT_EQ(rename((home / ("in/" + name + ".part")).c_str(), (home / ("in/" + name)).c_str()), 0);
}

// The outer map runs `sub` on its input (after `ticks` status calls 20 ms
// apart, so that a stop can land after the sub-map ended); the sub-map adds
// the text of its own file input, which its OnSuccess deletes, and appends a
// mark to a log of its own. Its trace (in subaudit/) tells that it has run.
void WriteSubMapMaps(const LauncherHome& home, int ticks) {
  WriteFile(home / "maps/outer.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
            "output\n  name Out\n  type file\n  resource ../out/data.txt\n"
            "  rule concat(\"outer:\", run(\"sub\", \"-OE1\", in(1)), slow(" + std::to_string(ticks) +
                ", 20, \"\"))\nend\n");
  WriteFile(home / "maps/sub.qmc",
            "QRXMAP 1\n"
            "option trace yes\n"
            "option trace_inputs yes\n"
            "option trace_location ../subaudit/sub.qtr\n"
            "input\n  type echo\nend\n"
            "input\n  name Side\n  type file\n  resource ../subin/side.txt\n  onsuccess delete\nend\n"
            "output\n  type echo\n  rule concat(in(1), in(2))\nend\n"
            "output\n  name Log\n  type file\n  resource ../sublog/log.txt\n  append yes\n  rule \"[abc]\"\nend\n");
  MakeDirs(home / "subin");
  MakeDirs(home / "sublog");
  MakeDirs(home / "subaudit");
  WriteFile(home / "subin/side.txt", "side");
}

q::Watch OuterWatch() {
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/outer.qmc";
  w.mapName = "outer";
  w.eo.workFileMode = 1;
  w.inputs[0].rollback = 1;
  w.outputs[0].rollback = 1;
  return w;
}

// After the run that succeeds: the outer output, the sub-map's input gone
// and its mark appended once.
void ExpectSettledOnce(const LauncherHome& home) {
  EXPECT_EQ(ReadFile(home / "out/a.txt"), "outer:a\nside");
  EXPECT_FALSE(FileExists(home / "in/a.txt"));
  EXPECT_FALSE(FileExists(home / "subin/side.txt"));
  EXPECT_EQ(ReadFile(home / "sublog/log.txt"), "[abc]") << home.Report();
}

// An outer output that cannot be placed (a folder stands at its name): the
// outer run fails with 76 and keeps its input, and so does the sub-map; its
// append is not made. Once the folder is gone the next start runs it once.
TEST(SubMapSettlement, NothingOfASubMapIsSettledWhenTheOuterOutputCannotBePlaced) {
  LauncherHome home;
  home.WriteIni();
  WriteSubMapMaps(home, 1);
  home.WriteSystem("a.qsl", {OuterWatch()});
  MakeDirs(home / "out/a.txt");
  auto p = home.StartRunning();
  DropIn(home, "a.txt", "a\n");
  ASSERT_TRUE(WaitFor([&] { return home.JournalCount("RMRemoveRunEntry") >= 1; }, 60s)) << home.Journal();
  home.StopCleanly(*p);
  EXPECT_NE(home.Report().find("Return code:         76"), std::string::npos) << home.Report();
  EXPECT_EQ(ReadFile(home / "in/a.txt"), "a\n");
  EXPECT_EQ(ReadFile(home / "subin/side.txt"), "side") << "the sub-map's input was consumed for a failed run";
  EXPECT_EQ(ReadFile(home / "sublog/log.txt"), "") << "the sub-map's append was placed for a failed run";

  ASSERT_EQ(rmdir((home / "out/a.txt").c_str()), 0);
  auto again = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/a.txt"); }, 60s)) << home.Report();
  home.StopCleanly(*again);
  ExpectSettledOnce(home);
}

// An orderly stop while the outer map runs on after its sub-map ended: the
// run is cut short, and the sub-map's input and log stay as they were.
TEST(SubMapSettlement, AStopAfterTheSubMapEndedSettlesNothingOfIt) {
  LauncherHome home;
  home.WriteIni();
  WriteSubMapMaps(home, 400);
  home.WriteSystem("a.qsl", {OuterWatch()});
  auto p = home.StartRunning();
  DropIn(home, "a.txt", "a\n");
  ASSERT_TRUE(WaitFor([&] { return FileExists(home / "subaudit/sub.qtr") && home.RunsInFlight(p->pid()) == 1; }, 60s))
      << home.Journal() << home.MessageLog() << ::testing::PrintToString(ListDir(home / "subaudit"))
      << ::testing::PrintToString(ListDir(home / "out")) << ReadFile(home / "out/a.txt");
  p->Signal(SIGUSR1);
  auto r = p->Wait(120s);
  EXPECT_EQ(r.exit_code, 0) << home.Report();
  EXPECT_NE(home.Report().find("Stopped before it finished, inputs kept and no output written"), std::string::npos)
      << home.Report();
  EXPECT_EQ(ReadFile(home / "in/a.txt"), "a\n");
  EXPECT_EQ(ReadFile(home / "subin/side.txt"), "side") << "the sub-map's input was consumed for a run cut short";
  EXPECT_EQ(ReadFile(home / "sublog/log.txt"), "") << "the sub-map's append was placed for a run cut short";

  WriteSubMapMaps(home, 1);
  auto again = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/a.txt"); }, 60s)) << home.Report();
  home.StopCleanly(*again);
  ExpectSettledOnce(home);
}

// A watch fed by its time trigger every second, whose run reads a fixed
// file for about three seconds and appends it to a log, with work files of
// each run's own (so that runs of the watch may overlap): the file is never
// handed to a second run while the first has it in flight, and the log gets
// it once.
TEST(TimedWatch, AFixedInputInFlightIsNotHandedToASecondRun) {
  LauncherHome home;
  home.WriteIni("MaxThreads=4\n");
  WriteFile(home / "maps/upper.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource ../in/fixed.txt\nend\n"
            "output\n  name Out\n  type file\n  resource ../out/tick.txt\n  rule upper(slow(150, 20, in(1)))\nend\n");
  q::Watch w;
  w.mapFile = "maps/upper.qmc";
  w.mapName = "upper";
  w.eo.workFileMode = 1;
  q::InputCard in;
  in.source = "../in/fixed.txt";
  in.deleteMode = 1;
  in.rollback = 1;
  w.inputs.push_back(in);
  q::OutputCard out;
  out.target = "../out/tick.txt";
  out.append = 1;
  out.rollback = 1;
  w.outputs.push_back(out);
  w.tt.on = 1;
  w.tt.interval = 1;
  w.tt.unit = 4;  // seconds
  home.WriteSystem("a.qsl", {w});
  MakeDirs(home / "in");
  MakeDirs(home / "out");
  auto p = home.StartRunning();
  WriteFile(home / "in/fixed.txt.part", "fixed\n");
  ASSERT_EQ(rename((home / "in/fixed.txt.part").c_str(), (home / "in/fixed.txt").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return !FileExists(home / "in/fixed.txt"); }, 60s)) << home.Report();
  // Every run that had started by then has ended.
  ASSERT_TRUE(WaitFor([&] { return home.RunsInFlight(p->pid()) == 0; }, 60s)) << home.Journal();
  home.StopCleanly(*p);
  EXPECT_EQ(ReadFile(home / "out/tick.txt"), "FIXED\n") << home.Report();
}

// The crash matrix of a watch whose map runs a sub-map with a file input of
// its own (kept) and an append of its own: the outer map writes each input
// upper-cased to out/, the sub-map appends the input to sublog/all.txt. Runs
// are killed with SIGKILL, and stopped with SIGUSR1, while runs are in
// flight; then a normal start and stop. Every input has its output, the log
// holds each input whole and once, and no shadow, kept copy or journal is
// left in any folder, the sub-map's included.
TEST(SubMapCrashMatrix, KillsAndStopsWithSubMapAppendsInFlightLoseAndDoubleNothing) {
  LauncherHome home;
  home.WriteIni("MaxThreads=4\n");
  WriteFile(home / "maps/outer.qmc",
            "QRXMAP 1\n"
            "option delete_work yes\n"
            "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
            "output\n  name Out\n  type file\n  resource ../out/data.txt\n"
            "  rule upper(slow(5, 10, run(\"sub\", \"-OE1\", in(1))))\nend\n");
  WriteFile(home / "maps/sub.qmc",
            "QRXMAP 1\n"
            "option work_mode memory\n"
            "input\n  type echo\nend\n"
            "input\n  name Side\n  type file\n  resource ../subin/side.txt\nend\n"
            "output\n  type echo\n  rule in(1)\nend\n"
            "output\n  name Log\n  type file\n  resource ../sublog/all.txt\n  append yes\n"
            "  rule slow(5, 10, in(1))\nend\n");
  MakeDirs(home / "subin");
  MakeDirs(home / "sublog");
  WriteFile(home / "subin/side.txt", "side");
  home.WriteSystem("a.qsl", {OuterWatch()});
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const int kRounds = 6, kFilesPerRound = 6;
  std::map<std::string, std::string> records;
  for (int k = 0; k < kRounds; ++k) {
    auto p = home.StartRunning();
    for (int i = 0; i < kFilesPerRound; ++i) {
      std::string name = "k" + std::to_string(k) + "f" + std::to_string(i) + ".txt";
      std::string data = "begin " + name + "\n";
      while (data.size() < (256u << 10)) data += "record of " + name + " ";
      data += "\nend " + name + "\n";
      DropIn(home, name, data);
      records[name] = data;
    }
    if (k % 2 == 0) {
      ASSERT_TRUE(home.KillWhileRunsInFlight(*p, random(), 1500, [&] { return ListDir(home / "in").size() <= 3; }))
          << "kill " << k;
    } else {
      ASSERT_TRUE(WaitFor([&] { return home.RunsInFlight(p->pid()) > 0; }, 60s)) << home.Journal();
      p->Signal(SIGUSR1);
      EXPECT_EQ(p->Wait(120s).exit_code, 0) << home.Report();
    }
  }
  auto last = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] { return ListDir(home / "in").empty(); }, 240s)) << home.Report();
  home.StopCleanly(*last);

  const std::string all = ReadFile(home / "sublog/all.txt");
  size_t total = 0;
  for (const auto& [name, data] : records) {
    EXPECT_EQ(ReadFile(home / ("out/" + name)), base::Upper(data)) << name;
    size_t n = 0;
    for (size_t at = all.find(data); at != std::string::npos; at = all.find(data, at + 1)) ++n;
    EXPECT_EQ(n, 1u) << name;
    total += data.size();
  }
  EXPECT_EQ(all.size(), total) << "partial or repeated bytes in the sub-map's log";
  EXPECT_EQ(ListDir(home / "sublog"), std::vector<std::string>{"all.txt"});
  EXPECT_EQ(ListDir(home / "subin"), std::vector<std::string>{"side.txt"});
  EXPECT_EQ(ListDir(home / "maps"), (std::vector<std::string>{"outer.qmc", "sub.qmc", "upper.qmc"}));
  EXPECT_EQ(ListDir(home / "out").size(), records.size());
}

}  // namespace
}  // namespace qrx::test
