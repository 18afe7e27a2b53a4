// Placing outputs and consuming inputs where runs meet, through the real
// launcher: two spellings of one append target are one target (nothing
// lost or torn with many runs at once); an input rewritten in place during
// its run, with its size and modification time put back, stays; a kill
// inside the undo of a failed placement, or in the middle of its journal's
// commit, loses nothing and appends nothing twice; the undo of an append
// never touches a file that took the target's name; a target put back from
// a copy keeps its mode; a kill between an append that made its target and
// the consumption of the input appends nothing twice, at every RUN depth;
// an input whose move cannot be booked runs once, or the report says it
// runs again.
// Kill and hold points come from a preload library that acts on one
// file-system call (fault_call_shim.cpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "launcher/tests/fault_calls.h"
#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

const char kMapError[] = "MAP ERROR";

void NoFault(LauncherHome& home) { home.SetEnv("QRX_TEST_FAULT_ACTION", ""); }

// The gate a "wait" fault holds the server's thread at.
std::string Gate(LauncherHome& home) {
  const std::string gate = home / "gate";
  home.SetEnv("QRX_TEST_FAULT_GATE", gate);
  return gate;
}

qsl::Watch RollbackWatch() {
  qsl::Watch w = LauncherHome::UpperWatch();
  w.inputs[0].rollback = 1;
  w.outputs[0].rollback = 1;
  return w;
}

// Two outputs: the input upper-cased into out/ (appended or not), and as it
// is into out2/; every card rolled back when the run fails.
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

// Where each first line of a record ("BEGIN <name>\n") stands in the log,
// found in one pass. A whole copy of a record begins with its first line,
// so a record is compared only there: a search for the whole record would
// compare its full length at every place its first letter occurs, which a
// sanitizer's check of each compared range turns from seconds into hours on
// a log of many megabytes.
std::map<std::string, std::vector<size_t>> FirstLines(const std::string& log) {
  std::map<std::string, std::vector<size_t>> at;
  for (size_t pos = log.find("BEGIN "); pos != std::string::npos; pos = log.find("BEGIN ", pos + 1)) {
    const size_t end = log.find('\n', pos);
    if (end != std::string::npos) at[log.substr(pos, end + 1 - pos)].push_back(pos);
  }
  return at;
}

// How many times `record` stands whole in `log`.
size_t CountRecord(const std::string& log, const std::map<std::string, std::vector<size_t>>& firstLines,
                   const std::string& record) {
  const auto found = firstLines.find(record.substr(0, record.find('\n') + 1));
  if (found == firstLines.end()) return 0;
  return static_cast<size_t>(std::count_if(found->second.begin(), found->second.end(), [&](size_t at) {
    return log.compare(at, record.size(), record) == 0;
  }));
}

// Watches whose maps sit in maps/a/ and maps/b/ append to one log, each
// spelling it from its own folder; many runs at once. Every record is in
// the log once and whole.
TEST(PlacementFaults, TwoSpellingsOfOneAppendTargetLoseAndTearNothing) {
  LauncherHome home;
  home.WriteIni("MaxThreads=8\n");
  std::vector<qsl::Watch> watches;
  for (const std::string side : {"a", "b"}) {
    MakeDirs(home / ("maps/" + side));
    WriteFile(home / ("maps/" + side + "/upper.qmc"), ReadFile(home / "maps/upper.qmc"));
    qsl::Watch w = LauncherHome::UpperWatch();
    w.mapFile = "maps/" + side + "/upper.qmc";
    w.inputs[0].source = "../../in/" + side + "*.txt";
    w.outputs[0].target = "../../out/log.txt";
    w.outputs[0].append = 1;
    watches.push_back(w);
  }
  home.WriteSystem("a.qsl", watches);
  auto p = home.StartRunning();
  std::map<std::string, std::string> records;
  const int kPerSide = 60;
  for (int i = 0; i < kPerSide; ++i) {
    for (const std::string side : {"a", "b"}) {
      const std::string name = side + std::to_string(i) + ".txt";
      std::string data = "begin " + name + "\n";
      const size_t size = (60 + (i * 37) % 180) * 1024;
      while (data.size() < size) data += "record of " + name + " ";
      data += "\nend " + name + "\n";
      WriteFile(home / ("in/" + name + ".part"), data);
      ASSERT_EQ(rename((home / ("in/" + name + ".part")).c_str(), (home / ("in/" + name)).c_str()), 0);
      records[name] = base::Upper(data);
    }
  }
  EXPECT_TRUE(WaitFor([&] { return ListDir(home / "in").empty(); }, 300s)) << home.Report();
  home.StopCleanly(*p);
  const std::string log = ReadFile(home / "out/log.txt");
  const auto firstLines = FirstLines(log);
  size_t total = 0, lost = 0;
  for (const auto& [name, record] : records) {
    lost += CountRecord(log, firstLines, record) != 1;
    total += record.size();
  }
  EXPECT_EQ(lost, 0u) << "records lost, torn or doubled";
  EXPECT_EQ(log.size(), total) << "partial or repeated bytes in the log";
}

// The input is rewritten in place while its run places its output (the
// run's thread held at that moment), with its size and modification time put
// back as a copy that keeps times does: the run keeps it to run again,
// nothing else deletes it, and it runs again.
TEST(PlacementFaults, AnInputRewrittenInPlaceWithItsTimesPutBackStays) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  ArmFault(home, "rename,renameat,renameat2", ".O1.tmp", "wait");
  const std::string gate = Gate(home);
  auto p = home.StartRunning();
  const std::string input = home / "in/a.txt";
  WriteFile(input + ".part", "abcdef");
  ASSERT_EQ(rename((input + ".part").c_str(), input.c_str()), 0);
  struct stat before {};
  ASSERT_EQ(stat(input.c_str(), &before), 0);
  ASSERT_TRUE(WaitFor([&] { return FileExists(gate + ".reached"); }, 60s)) << home.Report();
  {
    const int fd = open(input.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << "the input is gone before its run placed its output\n" << home.Journal();
    ASSERT_EQ(write(fd, "ghijkl", 6), 6);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(fd, times), 0);
    ASSERT_EQ(close(fd), 0);
  }
  WriteFile(gate + ".open", "");
  ASSERT_TRUE(WaitFor([&] { return home.JournalCount("RMRemoveRunEntry ") > 0; }, 60s)) << home.Journal();
  EXPECT_NE(home.Report().find("left in place to run again"), std::string::npos) << home.Report();
  EXPECT_EQ(ReadFile(input), "ghijkl") << "the rewritten input was deleted";
  // It runs again as a new arrival, though the watch sees its size and
  // modification time as before.
  EXPECT_TRUE(WaitFor([&] { return !FileExists(input); }, 60s)) << home.Report();
  home.StopCleanly(*p);
  EXPECT_EQ(ReadFile(home / "out/a.txt"), "GHIJKL");
}

// Another consumer moves the input away after the run looked at it and
// before the run's own move aside: the move finds the input gone, so the run
// does not stand and its output is not placed (two consumers, one effect);
// the other consumer's file is left as it took it. To hold the run in that
// window, its first move of the input finds its aside name taken, so the
// run looks at the input afresh and moves it again; that move is held.
TEST(PlacementFaults, AnInputAnotherConsumerMovedFirstLeavesTheRunsOutputUnplaced) {
  LauncherHome home;
  TempDir other("lnchother");
  home.WriteIni();
  // The output's name is not the input's: only the input's moves meet the
  // faults.
  qsl::Watch w = RollbackWatch();
  w.outputs[0].target = "../out/result.txt";
  home.WriteSystem("a.qsl", {w});
  ArmFault(home, "rename,renameat,renameat2", "taken.txt", "errno:" + std::to_string(EEXIST));
  ArmFault(home, "rename,renameat,renameat2", "taken.txt", "wait", 1, "_2");
  const std::string gate = home / "gate";
  home.SetEnv("QRX_TEST_FAULT_GATE_2", gate);
  auto p = home.StartRunning();
  const std::string input = home / "in/taken.txt";
  WriteFile(input + ".part", "abcdef");
  ASSERT_EQ(rename((input + ".part").c_str(), input.c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return FileExists(gate + ".reached"); }, 60s)) << home.Report();
  ASSERT_EQ(rename(input.c_str(), (other / "taken.txt").c_str()), 0) << "the input was moved before the held call";
  WriteFile(gate + ".open", "");
  const std::string taken = "another consumer took the input of this run first";
  EXPECT_TRUE(WaitFor([&] { return home.Report().find(taken) != std::string::npos; }, 60s)) << home.Report();
  ASSERT_TRUE(WaitFor([&] { return home.JournalCount("RMRemoveRunEntry ") > 0; }, 60s)) << home.Journal();
  home.StopCleanly(*p);
  EXPECT_FALSE(FileExists(home / "out/result.txt")) << "the run's output stands beside the other consumer's effects";
  EXPECT_EQ(ReadFile(other / "taken.txt"), "abcdef");
  EXPECT_TRUE(ListDir(home / "in").empty()) << "left in the watched folder: " << ListDir(home / "in").front();
}

// The second output cannot be placed (a folder at its name), and the server
// is killed inside the undo of the first, a replaced target, just before
// its kept copy goes back: the next start puts the target back.
TEST(PlacementFaults, AKillInsideTheUndoOfAFailedPlacementLosesNoTarget) {
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/upper.qmc", kTwoOutputMap);
  home.WriteSystem("a.qsl", {TwoOutputWatch(false)});
  WriteFile(home / "out/a.txt", "old\n");
  MakeDirs(home / "out2/a.txt");
  ArmFault(home, "rename,renameat", ".keep", "kill");
  auto p = home.StartRunning();
  WriteFile(home / "in/a.txt", "abc");
  const ProcessResult killed = p->Wait(60s);
  ASSERT_EQ(killed.signal, SIGKILL) << "the kill point was not reached\n" << home.Report();
  NoFault(home);
  auto again = home.StartRunning();
  EXPECT_EQ(ReadFile(home / "out/a.txt"), "old\n") << home.Report();
  home.StopCleanly(*again);
  EXPECT_EQ(ReadFile(home / "out/a.txt"), "old\n");
  EXPECT_EQ(ReadFile(home / "in/a.txt"), "abc");
  EXPECT_EQ(ListDir(home / "out"), std::vector<std::string>{"a.txt"});
}

// The append target is rotated (renamed, a new file under its name) while
// the placement is under way, and a later output then fails: the new file
// is left as it is, and the rotated one holds what it held before.
TEST(PlacementFaults, TheUndoOfAnAppendLeavesAFileThatTookTheTargetsNameAlone) {
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/upper.qmc", kTwoOutputMap);
  home.WriteSystem("a.qsl", {TwoOutputWatch(true)});
  WriteFile(home / "out/a.txt", "old log\n");
  MakeDirs(home / "out2/a.txt");
  ArmFault(home, "rename,renameat,renameat2", ".O2.tmp", "wait");
  const std::string gate = Gate(home);
  auto p = home.StartRunning();
  WriteFile(home / "in/a.txt", "abc");
  ASSERT_TRUE(WaitFor([&] { return FileExists(gate + ".reached"); }, 60s)) << home.Report();
  EXPECT_EQ(ReadFile(home / "out/a.txt"), "old log\nABC");
  ASSERT_EQ(rename((home / "out/a.txt").c_str(), (home / "out/a.1").c_str()), 0);
  WriteFile(home / "out/a.txt", "new");
  WriteFile(gate + ".open", "");
  ASSERT_TRUE(WaitFor([&] { return home.Report().find(kMapError) != std::string::npos; }, 60s)) << home.Report();
  NoFault(home);
  home.StopCleanly(*p);
  EXPECT_EQ(ReadFile(home / "out/a.txt"), "new");
  EXPECT_EQ(ReadFile(home / "out/a.1"), "old log\n");
  EXPECT_EQ(ReadFile(home / "in/a.txt"), "abc");
}

// The folder cannot give a replaced target a second name (links fail), so
// its copy is kept; a later output fails and the target comes back from
// the copy with its own mode.
TEST(PlacementFaults, ATargetPutBackFromACopyKeepsItsMode) {
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/upper.qmc", kTwoOutputMap);
  home.WriteSystem("a.qsl", {TwoOutputWatch(false)});
  WriteFile(home / "out/a.txt", "old\n");
  ASSERT_EQ(chmod((home / "out/a.txt").c_str(), 0644), 0);
  MakeDirs(home / "out2/a.txt");
  ArmFault(home, "link,linkat", ".keep", "errno:" + std::to_string(EPERM), 0);
  auto p = home.StartRunning();
  WriteFile(home / "in/a.txt", "abc");
  ASSERT_TRUE(WaitFor([&] { return home.Report().find(kMapError) != std::string::npos; }, 60s)) << home.Report();
  home.StopCleanly(*p);
  EXPECT_EQ(ReadFile(home / "out/a.txt"), "old\n");
  struct stat st {};
  ASSERT_EQ(stat((home / "out/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Killed in the middle of writing the commit of an append's placement
// journal: the journal's whole records count, and the append ends up in the
// log once.
TEST(PlacementFaults, AKillInTheMiddleOfAJournalsCommitAppendsOnce) {
  LauncherHome home;
  home.WriteIni();
  qsl::Watch w = RollbackWatch();
  w.outputs[0].target = "../out/log.txt";
  w.outputs[0].append = 1;
  home.WriteSystem("a.qsl", {w});
  WriteFile(home / "out/log.txt", "HEADER\n");
  ArmFault(home, "write", ".place", "tear", 2);
  auto p = home.StartRunning();
  WriteFile(home / "in/a.txt", "abc");
  const ProcessResult killed = p->Wait(60s);
  ASSERT_EQ(killed.signal, SIGKILL) << "the kill point was not reached\n" << home.Report();
  NoFault(home);
  auto again = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/a.txt"); }, 60s)) << home.Report();
  home.StopCleanly(*again);
  EXPECT_EQ(ReadFile(home / "out/log.txt"), "HEADER\nABC");
}

// An append target that does not exist yet is made by the run's placement,
// and the server is killed before the run takes its input, or in the
// middle of the journal's commit with the input taken (the next start
// removes the target the run made and gives the input back, to run again),
// or after the run stands, just before its input is removed (the next start
// removes it by the run's journal). Either way the record is in the
// target once: run again onto the made target, the input would append it a
// second time. At every depth: an append card of the watch's map, of a RUN
// sub-map, and of a sub-map two RUN levels down (placed with the outermost
// map's outputs).
struct AppendDepth {
  const char* depth;
  std::string outerRule;  // the rule of the outer map's output (none: the watch's append card)
  std::map<std::string, std::string> subMaps;
};

struct KillPoint {
  const char* where;
  const char *calls, *name, *action;
  int nth;
  const char* recovered;  // what the next start says it did
  bool aside = false;     // the input stood under its removal name at the kill
};

void KillAfterAnAppendMadeItsTarget(const AppendDepth& c, const KillPoint& kill) {
  SCOPED_TRACE(std::string(c.depth) + ", killed " + kill.where);
  LauncherHome home;
  home.WriteIni();
  MakeDirs(home / "log");
  qsl::Watch w = RollbackWatch();
  std::string record = "ABC";
  if (c.outerRule.empty()) {
    w.outputs[0].target = "../log/all.txt";
    w.outputs[0].append = 1;
  } else {
    WriteFile(home / "maps/outer.qmc",
              "QRXMAP 1\n"
              "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
              "output\n  name Out\n  type file\n  resource ../out/data.txt\n  rule " + c.outerRule + "\nend\n");
    for (const auto& [name, text] : c.subMaps) WriteFile(home / ("maps/" + name + ".qmc"), text);
    w.mapFile = "maps/outer.qmc";
    w.mapName = "outer";
    record = "abc";
  }
  home.WriteSystem("a.qsl", {w});
  ArmFault(home, kill.calls, kill.name, kill.action, kill.nth);
  auto p = home.StartRunning();
  WriteFile(home / "in/a.txt.part", "abc");
  ASSERT_EQ(rename((home / "in/a.txt.part").c_str(), (home / "in/a.txt").c_str()), 0);
  const ProcessResult killed = p->Wait(60s);
  ASSERT_EQ(killed.signal, SIGKILL) << "the kill point was not reached\n" << home.Report();
  // The kill landed where claimed: the run's append stands, its input is
  // there (or, moved aside to be removed, under its removal name).
  ASSERT_EQ(ReadFile(home / "log/all.txt"), record) << home.Report();
  const std::vector<std::string> in = ListDir(home / "in");
  ASSERT_EQ(in.size(), 1u);
  ASSERT_EQ(in[0].rfind(".tavrConsume.", 0) == 0, kill.aside) << in[0];
  ASSERT_EQ(ReadFile(home / ("in/" + in[0])), "abc");
  NoFault(home);
  auto again = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/a.txt"); }, 60s)) << home.Report();
  home.StopCleanly(*again);
  EXPECT_EQ(ReadFile(home / "log/all.txt"), record) << "the record was appended twice\n" << home.Report();
  EXPECT_NE(home.Report().find(kill.recovered), std::string::npos) << home.Report();
  EXPECT_EQ(ListDir(home / "log"), std::vector<std::string>{"all.txt"});
  EXPECT_EQ(ListDir(home / "in"), std::vector<std::string>{}) << "an input or its removal name left";
  EXPECT_EQ(ListDir(home / ".launcherJournals"), std::vector<std::string>{}) << "placement journals left";
}

TEST(PlacementFaults, AKillBeforeTheInputGoesAfterAnAppendMadeItsTargetAppendsOnce) {
  const std::string echo = "QRXMAP 1\ninput\n  type echo\nend\noutput\n  type echo\n  rule in(1)\nend\n";
  const std::string subLog =
      "output\n  name Log\n  type file\n  resource ../log/all.txt\n  append yes\n  rule in(1)\nend\n";
  const AppendDepth kDepths[] = {
      {"the watch's map", "", {}},
      {"a RUN sub-map", "run(\"sub\", \"-OE1\", in(1))", {{"sub", echo + subLog}}},
      {"two RUN levels down",
       "run(\"mid\", \"-OE1\", in(1))",
       {{"mid", "QRXMAP 1\ninput\n  type echo\nend\noutput\n  type echo\n  rule run(\"sub\", \"-OE1\", in(1))\nend\n"},
        {"sub", echo + subLog}}},
  };
  // The run takes its input (moves it aside, the move named in its journal)
  // just before its commit, and removes it once the commit is on disk.
  const KillPoint kKills[] = {
      {"before the input is taken", "renameat2,renameat", ".tavrConsume.", "kill", 1,
       "Removed an output of a killed run that had not ended"},
      {"in the journal's commit, the input taken", "write", ".place", "tear", 2,
       "Put back under its name the input of a killed run whose outputs were undone", true},
      {"with the commit on disk, the input taken", "unlink,unlinkat", ".tavrConsume.", "kill", 1,
       "Removed the input of a killed run whose outputs were placed", true},
  };
  for (const KillPoint& kill : kKills)
    for (const AppendDepth& depth : kDepths) KillAfterAnAppendMadeItsTarget(depth, kill);
}

// The only entry in `dir`, which must stand under a consumer's aside name.
std::string OnlyAside(const std::string& dir) {
  const std::vector<std::string> names = ListDir(dir);
  if (names.size() != 1 || names[0].rfind(".tavrConsume.", 0) != 0) return "";
  return dir + "/" + names[0];
}

// A file renamed onto the input's name after the run checked the input and
// before it moved it aside is moved aside in its place; the server is
// killed before it puts the file back. That file is not the input the run
// consumed: the next start gives it its name back and it runs, or, when
// the name was taken meanwhile, leaves it aside and says so. Either way
// nothing is lost.
TEST(PlacementFaults, AFileMovedAsideInPlaceOfTheInputIsNeverRemovedAfterAKill) {
  struct Case {
    const char* what;
    bool nameTaken;  // another file stands under the name at the next start
  };
  const Case kCases[] = {{"the name free at the next start", false}, {"the name taken at the next start", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    LauncherHome home;
    home.WriteIni();
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    // Held before the move aside; killed at the put-back, the next rename
    // of an aside name.
    ArmFault(home, "renameat2,renameat", ".tavrConsume.", "wait", 1);
    ArmFault(home, "renameat2,renameat", ".tavrConsume.", "kill", 2, "_2");
    const std::string gate = Gate(home);
    auto p = home.StartRunning();
    const std::string input = home / "in/a.txt";
    WriteFile(input + ".part", "abc");
    ASSERT_EQ(rename((input + ".part").c_str(), input.c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return FileExists(gate + ".reached"); }, 60s)) << home.Report();
    WriteFile(home / "late.part", "late");
    ASSERT_EQ(rename((home / "late.part").c_str(), input.c_str()), 0);
    WriteFile(gate + ".open", "");
    const ProcessResult killed = p->Wait(60s);
    ASSERT_EQ(killed.signal, SIGKILL) << "the kill point was not reached\n" << home.Report();
    // The kill landed where claimed: the late file stands aside, the run of
    // the input placed its output.
    const std::string aside = OnlyAside(home / "in");
    ASSERT_NE(aside, "") << ::testing::PrintToString(ListDir(home / "in"));
    ASSERT_EQ(ReadFile(aside), "late");
    ASSERT_EQ(ReadFile(home / "out/a.txt"), "ABC");
    if (c.nameTaken) WriteFile(input, "other");
    NoFault(home);
    home.SetEnv("QRX_TEST_FAULT_ACTION_2", "");
    auto again = home.StartRunning();
    if (c.nameTaken) {
      EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/a.txt") == "OTHER"; }, 60s)) << home.Report();
      EXPECT_TRUE(WaitFor([&] { return !FileExists(input); }, 60s)) << home.Report();
      home.StopCleanly(*again);
      EXPECT_EQ(ReadFile(aside), "late") << "the file moved aside was lost";
      EXPECT_NE(home.Report().find("Left moved aside, its name being taken by another file: " + aside),
                std::string::npos)
          << home.Report();
    } else {
      EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/a.txt") == "LATE"; }, 60s))
          << "the late file did not run\n" << home.Report();
      EXPECT_TRUE(WaitFor([&] { return ListDir(home / "in").empty(); }, 60s)) << home.Report();
      home.StopCleanly(*again);
      EXPECT_NE(home.Report().find("Put back under its name a file moved aside with an input it was not: " + input),
                std::string::npos)
          << home.Report();
      EXPECT_EQ(ListDir(home / ".launcherJournals"), std::vector<std::string>{}) << "a booking left";
    }
  }
}

// The same race while the server runs on: a file renamed onto the input's
// name is moved aside in the input's place, and a third file takes the name
// before the server can put the second one back. The second file is not
// the run's input: it stays aside, named in the report, and goes back under
// its name at the next start once the name is free, and runs.
TEST(PlacementFaults, AFileMovedAsideInPlaceOfTheInputStaysWhenItsNameIsTakenMeanwhile) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  // Held before the move aside, and again before the put-back (the next
  // rename of an aside name), each at a gate of its own.
  ArmFault(home, "renameat2,renameat", ".tavrConsume.", "wait", 1);
  const std::string gate = Gate(home), gate2 = home / "gate2";
  ArmFault(home, "renameat2,renameat", ".tavrConsume.", "wait", 2, "_2");
  home.SetEnv("QRX_TEST_FAULT_GATE_2", gate2);
  auto p = home.StartRunning();
  const std::string input = home / "in/a.txt";
  WriteFile(input + ".part", "abc");
  ASSERT_EQ(rename((input + ".part").c_str(), input.c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return FileExists(gate + ".reached"); }, 60s)) << home.Report();
  WriteFile(home / "late.part", "late");
  ASSERT_EQ(rename((home / "late.part").c_str(), input.c_str()), 0);
  WriteFile(gate + ".open", "");
  ASSERT_TRUE(WaitFor([&] { return FileExists(gate2 + ".reached"); }, 60s)) << home.Report();
  // Held where claimed: the late file stands aside, the name is free.
  const std::string aside = OnlyAside(home / "in");
  ASSERT_NE(aside, "") << ::testing::PrintToString(ListDir(home / "in"));
  ASSERT_EQ(ReadFile(aside), "late");
  WriteFile(home / "third.part", "third");
  ASSERT_EQ(rename((home / "third.part").c_str(), input.c_str()), 0);
  WriteFile(gate2 + ".open", "");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/a.txt") == "THIRD"; }, 60s)) << home.Report();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(input); }, 60s)) << home.Report();
  home.StopCleanly(*p);
  ASSERT_EQ(ReadFile(aside), "late") << "a file that was not the run's input was removed\n" << home.Report();
  EXPECT_NE(home.Report().find("Left moved aside, its name being taken by another file: " + aside),
            std::string::npos)
      << home.Report();
  // The next start finds the name free and gives the file its name back.
  NoFault(home);
  home.SetEnv("QRX_TEST_FAULT_ACTION_2", "");
  auto again = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/a.txt") == "LATE"; }, 60s))
      << "the late file did not run\n" << home.Report();
  EXPECT_TRUE(WaitFor([&] { return ListDir(home / "in").empty(); }, 60s)) << home.Report();
  home.StopCleanly(*again);
  EXPECT_EQ(ListDir(home / ".launcherJournals"), std::vector<std::string>{}) << "a booking left";
}

// A RUN sub-map's own input lies in a folder no watch names; the server is
// killed with it moved aside to be removed. The next start finds it there
// all the same and removes it (its run had consumed it), and nothing runs
// twice.
TEST(PlacementFaults, AnInputOfARunSubMapMovedAsideIsRecoveredInItsOwnFolder) {
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/outer.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
            "output\n  name Out\n  type file\n  resource ../out/data.txt\n"
            "  rule concat(\"outer:\", run(\"sub\", \"-OE1\", in(1)))\nend\n");
  WriteFile(home / "maps/sub.qmc",
            "QRXMAP 1\n"
            "input\n  type echo\nend\n"
            "input\n  name Side\n  type file\n  resource ../subin/side.txt\n  onsuccess delete\nend\n"
            "output\n  type echo\n  rule concat(in(1), in(2))\nend\n");
  MakeDirs(home / "subin");
  WriteFile(home / "subin/side.txt", "side");
  qsl::Watch w = RollbackWatch();
  w.mapFile = "maps/outer.qmc";
  w.mapName = "outer";
  home.WriteSystem("a.qsl", {w});
  // The watch's own input is consumed first, the sub-map's second.
  ArmFault(home, "unlink,unlinkat", ".tavrConsume.", "kill", 2);
  auto p = home.StartRunning();
  WriteFile(home / "in/a.txt.part", "a\n");
  ASSERT_EQ(rename((home / "in/a.txt.part").c_str(), (home / "in/a.txt").c_str()), 0);
  const ProcessResult killed = p->Wait(60s);
  ASSERT_EQ(killed.signal, SIGKILL) << "the kill point was not reached\n" << home.Report();
  const std::string aside = OnlyAside(home / "subin");
  ASSERT_NE(aside, "") << "not killed with the sub-map's input aside: "
                       << ::testing::PrintToString(ListDir(home / "subin"));
  ASSERT_EQ(ReadFile(aside), "side");
  ASSERT_EQ(ReadFile(home / "out/a.txt"), "outer:a\nside");
  ASSERT_EQ(ListDir(home / "in"), std::vector<std::string>{});
  NoFault(home);
  auto again = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/a.txt"); }, 60s)) << home.Report();
  home.StopCleanly(*again);
  EXPECT_EQ(ListDir(home / "subin"), std::vector<std::string>{}) << "the sub-map's input left aside\n" << home.Report();
  EXPECT_NE(home.Report().find("Removed the input a killed run had consumed: " + (home / "subin/side.txt")),
            std::string::npos)
      << home.Report();
  EXPECT_EQ(ReadFile(home / "out/a.txt"), "outer:a\nside") << "the run ran twice";
  EXPECT_EQ(ListDir(home / ".launcherJournals"), std::vector<std::string>{}) << "a booking or journal left";
}


// Every write and sync of the bookings of inputs moved aside fails, in a
// run whose only output is a new file (so it needs no placement journal of
// its own). A run that stood is never run again while its input is
// unchanged: the run records its claim and its commit in a placement
// journal instead and removes the input itself; where the move aside fails
// too, that journal stays and the next start removes the input, as the
// report says. Where no journal can be written either, the report says the
// input runs again, and it does.
TEST(PlacementFaults, AnInputWhoseMoveCannotBeBookedRunsOnceOrTheReportSaysItRunsAgain) {
  struct Case {
    const char* what;
    const char* calls;  // a second fault, every such call failing
    const char* name;
    const char* error;
    const char* line;  // what the report says of the input ("" nothing)
    int runs;          // how often the input ran, the next start included
  };
  const std::string kUnremoved = "Input could not be removed after its run";
  const std::string kRemoves = "Input could not be removed after its run; its outputs stand, and the next start "
                               "removes it unless it changes: ";
  const std::string kRunsAgain = "Input could not be removed after its run, and no record of the run could be kept; "
                                 "its outputs stand, and the next start runs it again unless it is removed first: ";
  const Case kCases[] = {
      {"the bookings alone fail", "", "", "", "", 1},
      {"its move aside fails too", "renameat2,renameat", ".tavrConsume.", "errno:30", kRemoves.c_str(), 1},
      {"no placement journal can be written either", "write", ".place", "errno:28", kRunsAgain.c_str(), 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    LauncherHome home;
    home.WriteIni();
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    ArmFault(home, "write,fsync,fdatasync", ".qrxasides.", "errno:5", 0);
    if (*c.calls != '\0') ArmFault(home, c.calls, c.name, c.error, 0, "_2");
    auto p = home.StartRunning();
    const std::string input = home / "in/x.txt";
    WriteFile(input + ".part", "abcd");
    ASSERT_EQ(rename((input + ".part").c_str(), input.c_str()), 0);
    const std::string line = std::string(c.line) + input + ": ";
    if (*c.line == '\0') {
      EXPECT_TRUE(WaitFor([&] { return !FileExists(input) && ReadFile(home / "out/x.txt") == "ABCD"; }, 60s))
          << home.Report();
    } else {
      EXPECT_TRUE(WaitFor([&] { return home.Report().find(line) != std::string::npos; }, 60s)) << home.Report();
      EXPECT_EQ(ReadFile(input), "abcd");
    }
    home.StopCleanly(*p);
    EXPECT_EQ(ReadFile(home / "out/x.txt"), "ABCD");
    // One line of the input's fate, the expected one (checked above).
    const std::string report = home.Report();
    size_t lines = 0;
    for (size_t at = report.find(kUnremoved); at != std::string::npos; at = report.find(kUnremoved, at + 1)) ++lines;
    EXPECT_EQ(lines, *c.line == '\0' ? 0u : 1u) << report;
    NoFault(home);
    home.SetEnv("QRX_TEST_FAULT_ACTION_2", "");
    auto again = home.StartRunning();
    EXPECT_TRUE(WaitFor([&] { return !FileExists(input); }, 60s)) << home.Report();
    home.StopCleanly(*again);
    EXPECT_EQ(home.LaunchesByWildcard()["x"], c.runs) << home.Report();
    EXPECT_EQ(ReadFile(home / "out/x.txt"), "ABCD");
    EXPECT_EQ(ListDir(home / "in"), std::vector<std::string>{});
    EXPECT_EQ(ListDir(home / ".launcherJournals"), std::vector<std::string>{}) << "journals or bookings left";
  }
}

}  // namespace
}  // namespace qrx::test
