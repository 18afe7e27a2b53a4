// Two consumers of one watched folder, through the real launcher: two
// servers (two homes), with and without file locking, and two watches of
// one server, all taking the files of one folder and appending a record of
// each to one file. Both may start a run on one file; only the run that
// takes the file first stands, the other's append is cut back, so the file
// holds every record exactly once and the report logs say what happened.
// The crash matrix of two servers on one folder, each killed in turn; an
// input kept for the other server's run in flight runs again once that
// server is gone.
#include <gtest/gtest.h>

#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "launcher/tests/earlier_records.h"
#include "launcher/tests/fault_calls.h"
#include "launcher/tests/readers_lock.h"
#include "tests/support/launcher/launcher_home.h"
#include "base/text.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

// One line in, the line upper-cased out: a record per input.
const char kRecordMap[] =
    "QRXMAP 1\n"
    "option delete_work yes\n"
    "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
    "output\n  name Out\n  type file\n  resource ../out/data.txt\n  rule upper(in(1))\nend\n";

const char kTaken[] = "another consumer took the input of this run first, so its outputs are put back: ";

// A watch of `folder`/*.txt (trigger, delete, OnFailure Rollback) appending
// to `log`.
qsl::Watch AppendingWatch(const std::string& folder, const std::string& log) {
  qsl::Watch w = LauncherHome::UpperWatch();
  w.eo.workFileMode = 1;  // work files of each run's own
  w.inputs[0].source = folder + "/*.txt";
  w.inputs[0].rollback = 1;
  w.outputs[0].target = log;
  w.outputs[0].append = 1;
  w.outputs[0].rollback = 1;
  return w;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Drops `n` inputs into `folder` (written aside, renamed in); their records.
std::vector<std::string> DropRecords(const std::string& folder, int n) {
  std::vector<std::string> records;
  for (int i = 0; i < n; ++i) {
    const std::string name = "r" + std::to_string(i) + ".txt";
    records.push_back("record " + std::to_string(i) + " of the shared folder\n");
    WriteFile(folder + "/" + name + ".part", records.back());
    EXPECT_EQ(rename((folder + "/" + name + ".part").c_str(), (folder + "/" + name).c_str()), 0);
  }
  return records;
}

// The log holds each record exactly once and nothing else.
void ExpectEachOnce(const std::string& log, const std::vector<std::string>& records, const std::string& reports) {
  size_t total = 0;
  int twice = 0, lost = 0;
  for (const std::string& r : records) {
    const size_t n = Count(log, base::Upper(r));
    twice += n > 1;
    lost += n == 0;
    total += base::Upper(r).size();
  }
  EXPECT_EQ(twice, 0) << "records appended twice";
  EXPECT_EQ(lost, 0) << "records lost";
  EXPECT_EQ(log.size(), total) << "bytes besides the records\n" << reports;
}

// The lines of `text` that name `what`.
std::string LinesWith(const std::string& text, const std::string& what) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find(what) != std::string::npos) out += line + "\n";
  return out;
}

// Every input taken, and nothing moved aside left.
bool Empty(const std::string& folder) { return ListDir(folder).empty(); }

struct TwoServers {
  const char* name;
  bool fileLocking;  // on, both servers sharing one QRX_TMP_DIR
  bool reader = false;  // another user, who may only read the log, holds a read lock on all of it
};

class TwoServersOnOneFolder : public ::testing::TestWithParam<TwoServers> {};

TEST_P(TwoServersOnOneFolder, EachRecordIsAppendedOnce) {
  LauncherHome a, b;
  TempDir shared;
  MakeDirs(shared / "in");
  MakeDirs(shared / "tmp");
  ASSERT_EQ(chmod((shared / "tmp").c_str(), 0700), 0);
  const std::string log = shared / "log.txt";
  WriteFile(log, "");
  std::unique_ptr<ReadersLock> reader;
  if (GetParam().reader) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(chmod(log.c_str(), 0644), 0);
    ASSERT_EQ(chmod(shared.path().c_str(), 0755), 0);  // the reader reaches the log
    reader = std::make_unique<ReadersLock>(shared.path(), "log.txt");
    ASSERT_TRUE(reader->held()) << reader->why();
    ASSERT_TRUE(ReadLockStands(log));
  }
  for (LauncherHome* h : {&a, &b}) {
    h->WriteIni("MaxThreads=4\n");
    WriteFile(*h / "maps/upper.qmc", kRecordMap);
    h->WriteSystem("a.qsl", {AppendingWatch(shared / "in", log)});
    if (GetParam().fileLocking) {
      h->SetEnv("QRX_FILE_LOCKING", "TRUE");
      h->SetEnv("QRX_TMP_DIR", shared / "tmp");
    }
  }
  auto pa = a.StartRunning();
  auto pb = b.StartRunning();
  const std::vector<std::string> records = DropRecords(shared / "in", 200);
  EXPECT_TRUE(WaitFor([&] { return Empty(shared / "in"); }, 180s)) << a.Report() << b.Report();
  if (reader) {
    EXPECT_TRUE(ReadLockStands(log)) << "the reader's lock went before the appends";
  }
  a.StopCleanly(*pa);
  b.StopCleanly(*pb);
  const std::string reports = a.Report() + b.Report();
  ExpectEachOnce(ReadFile(log), records, reports);
  EXPECT_TRUE(ListDir(shared / "in").empty()) << "left in the folder";
  // Runs that lost their input to the other server say so.
  std::cout << "[ consumers ] two servers (" << GetParam().name << "): " << Count(reports, kTaken)
            << " runs found their input taken by the other\n";
  for (LauncherHome* h : {&a, &b})
    EXPECT_EQ(ListDir(*h / ".launcherJournals"), std::vector<std::string>{}) << "journals or bookings left";
}

INSTANTIATE_TEST_SUITE_P(Consumers, TwoServersOnOneFolder,
                         ::testing::Values(TwoServers{"two homes", false},
                                           TwoServers{"file locking on, one QRX_TMP_DIR", true},
                                           TwoServers{"two homes, a reader's lock on the log", false, true}),
                         [](const auto& info) {
                           return info.param.reader ? "TwoHomesAndAReader"
                                                    : info.param.fileLocking ? "FileLocking" : "TwoHomes";
                         });

// Two watches of one server on one folder, appending to one file: each
// record once, and the start-up warning says what happens.
TEST(TwoWatchesOnOneFolder, EachRecordIsAppendedOnceAndTheWarningSaysHow) {
  LauncherHome home;
  home.WriteIni("MaxThreads=4\n");
  WriteFile(home / "maps/upper.qmc", kRecordMap);
  const std::string log = home / "out/log.txt";
  WriteFile(log, "");
  const qsl::Watch w = AppendingWatch(home / "in", log);
  home.WriteSystem("a.qsl", {w, w});
  auto p = home.StartRunning();
  const std::string warning = "warning: watches 1 and 2 both consume the files of " + (home / "in/*.txt") +
                              ": a file both run stands once: the run that takes it first keeps its outputs, "
                              "the other fails (MAP ERROR 75, its outputs put back, or 12 when the file was gone "
                              "before it opened it)";
  EXPECT_NE(home.Report().find(warning), std::string::npos) << home.Report();
  const std::vector<std::string> records = DropRecords(home / "in", 200);
  EXPECT_TRUE(WaitFor([&] { return Empty(home / "in"); }, 180s)) << home.Report();
  home.StopCleanly(*p);
  const std::string report = home.Report();
  ExpectEachOnce(ReadFile(log), records, report);
  // Both watches see every file: the runs that lost it say so, and end
  // with 75 (a run that found the file gone before it opened it ends with
  // 12); every other run stood.
  EXPECT_GT(Count(report, kTaken), 0u) << report;
  EXPECT_EQ(Count(report, "Return code:         75"), Count(report, kTaken)) << report;
  EXPECT_EQ(Count(report, "Return code:"),
            Count(report, "Return code:         75") + Count(report, "Return code:         12"))
      << report;
  std::cout << "[ consumers ] two watches: " << Count(report, kTaken) << " runs found their input taken by the other\n";
  EXPECT_EQ(ListDir(home / "out"), std::vector<std::string>{"log.txt"});
  EXPECT_EQ(ListDir(home / ".launcherJournals"), std::vector<std::string>{}) << "journals or bookings left";
}

// A server killed while its input waits aside: after the run took it and
// while its commit is synced (syncs of its journals take seconds). The
// input is seen nowhere under its name until the next start settles it by
// the run's journal: the commit was written, so the input goes and the
// record stands once (a kill before the commit's write gives the input
// back and cuts the append back: once too).
TEST(ClaimedInputs, AServerKilledWithItsInputAsideSettlesItAtItsStart) {
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/upper.qmc", kRecordMap);
  const std::string log = home / "out/log.txt";
  WriteFile(log, "first line\n");
  home.WriteSystem("a.qsl", {AppendingWatch(home / "in", log)});
  MakeDirs(home / ".launcherJournals");
  ASSERT_EQ(chmod((home / ".launcherJournals").c_str(), 0700), 0);
  char real[PATH_MAX];
  ASSERT_NE(realpath((home / ".launcherJournals").c_str(), real), nullptr);
  home.SetEnv("LD_PRELOAD", FSYNC_EIO_SHIM);
  home.SetEnv("QRX_TEST_FSYNC_SLOW_UNDER", real);
  home.SetEnv("QRX_TEST_FSYNC_SLOW_MS", "3000");
  home.SetEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
  auto p = home.StartRunning();
  const std::vector<std::string> records = DropRecords(home / "in", 1);
  auto aside = [&] {
    for (const std::string& n : ListDir(home / "in"))
      if (n.rfind(".tavrConsume.", 0) == 0) return n;
    return std::string();
  };
  ASSERT_TRUE(WaitFor([&] { return !aside().empty(); }, 60s)) << home.Report();
  p->Signal(SIGKILL);
  p->Wait(30s);
  // Taken, and not yet settled: the journal names the aside.
  EXPECT_EQ(ListDir(home / "in"), std::vector<std::string>{aside()});
  home.SetEnv("QRX_TEST_FSYNC_SLOW_MS", "0");
  auto again = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] { return ListDir(home / "in").empty(); }, 60s)) << home.Report();
  home.StopCleanly(*again);
  const std::string report = home.Report();
  const bool removed =
      report.find("Removed the input of a killed run whose outputs were placed: " + (home / "in/r0.txt")) !=
      std::string::npos;
  const bool back = report.find("Put back under its name the input of a killed run whose outputs were undone: " +
                                (home / "in/r0.txt")) != std::string::npos;
  EXPECT_TRUE(removed || back) << report;
  EXPECT_EQ(ReadFile(log), "first line\n" + base::Upper(records[0]));
  EXPECT_EQ(ListDir(home / ".launcherJournals"), std::vector<std::string>{}) << "journals or bookings left";
}

// Two servers with the watch `w` on `shared`/in, their syncs under their
// homes 150 ms slower (their journals', their bookings'), take 6 rounds of
// 12 inputs (`dataOf` gives each one's bytes) and are killed in turn while
// runs are in flight, each restarted at once; then both stop cleanly once
// every input is gone. `betweenKillAndStart` (when given) is called with the
// kill's number and the killed server's home before its restart. The
// inputs' names and bytes, in the order dropped.
using Inputs = std::vector<std::pair<std::string, std::string>>;
Inputs KilledInTurn(LauncherHome (&homes)[2], const TempDir& shared, const qsl::Watch& w,
                    const std::function<std::string(const std::string&)>& dataOf,
                    const std::function<void(int, LauncherHome&)>& betweenKillAndStart = nullptr) {
  Inputs inputs;
  for (LauncherHome& h : homes) {
    h.WriteIni("MaxThreads=2\n");
    WriteFile(h / "maps/upper.qmc", kRecordMap);
    h.WriteSystem("a.qsl", {w});
    char real[PATH_MAX];
    EXPECT_NE(realpath(h.path().c_str(), real), nullptr);
    h.SetEnv("LD_PRELOAD", FSYNC_EIO_SHIM);
    h.SetEnv("QRX_TEST_FSYNC_SLOW_UNDER", real);
    h.SetEnv("QRX_TEST_FSYNC_SLOW_MS", "150");
    h.SetEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
  }
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::unique_ptr<Process> running[2] = {homes[0].StartRunning(), homes[1].StartRunning()};
  const int kKills = 6, kFilesPerKill = 12;
  for (int k = 0; k < kKills; ++k) {
    for (int i = 0; i < kFilesPerKill; ++i) {
      const std::string name = "k" + std::to_string(k) + "f" + std::to_string(i) + ".txt";
      inputs.emplace_back(name, dataOf(name));
      WriteFile(shared / ("in/" + name + ".part"), inputs.back().second);
      EXPECT_EQ(rename((shared / ("in/" + name + ".part")).c_str(), (shared / ("in/" + name)).c_str()), 0);
    }
    LauncherHome& victim = homes[k % 2];
    EXPECT_TRUE(victim.KillWhileRunsInFlight(*running[k % 2], random(), 1500,
                                             [&] { return ListDir(shared / "in").size() <= 4; }))
        << "kill " << k;
    if (betweenKillAndStart) betweenKillAndStart(k, victim);
    running[k % 2] = victim.StartRunning();
  }
  EXPECT_TRUE(WaitFor([&] { return ListDir(shared / "in").empty(); }, 180s))
      << ListDir(shared / "in").size() << " left\n" << homes[0].Report() << homes[1].Report();
  homes[0].StopCleanly(*running[0]);
  homes[1].StopCleanly(*running[1]);
  EXPECT_TRUE(ListDir(shared / "in").empty()) << "left in the folder";
  for (LauncherHome& h : homes)
    EXPECT_EQ(ListDir(h / ".launcherJournals"), std::vector<std::string>{}) << "journals or bookings left";
  std::cout << "[ matrix ] " << inputs.size() << " inputs, " << kKills << " kills in turn, seed " << seed << "\n";
  return inputs;
}

// The crash matrix of two servers watching one folder and appending a
// record of each file to one log: each server killed in turn at a random
// moment while its runs are in flight, and started again while the other
// goes on. Syncs under each home (its placement journals) are slow, so that
// kills land while a run's input waits aside (taken, its commit being
// synced) as often as anywhere else; a kill between the move and the
// commit's write is placed exactly by the placement faults test. Two
// rounds start the killed server as after an upgrade: the undo of its
// append in flight is put in the form the previous version left it
// (earlier_records.h). Two rotate the log between the kill and the restart
// (renamed to log.txt.1, log.txt.2, a new log.txt made), so that the
// restart finds its torn bytes in a file under another name. Each record
// stands whole and once across the log and its rotated files, nothing torn
// in any of them; nothing is left aside.
TEST(LauncherCrashMatrix, TwoServersOnOneFolderKilledInTurnAppendEachRecordOnce) {
  LauncherHome homes[2];
  TempDir shared;
  MakeDirs(shared / "in");
  const std::string log = shared / "log.txt";
  WriteFile(log, "");
  int upgraded = 0, rotations = 0;
  auto betweenKillAndStart = [&](int k, LauncherHome& victim) {
    if (k == 2 || k == 5)
      upgraded += UndoInEarlierForm(log, victim / ".launcherJournals", victim.Options().env["QRX_TMP_DIR"]);
    if (k == 3 || k == 5) {
      const std::string rotated = log + "." + std::to_string(++rotations);
      ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
      WriteFile(log, "");
    }
  };
  const auto inputs = KilledInTurn(
      homes, shared, AppendingWatch(shared / "in", log),
      [](const std::string& name) {
        std::string data = "begin " + name + " ";
        while (data.size() < (16u << 10)) data += "record of " + name + " ";
        return data + "end\n";
      },
      betweenKillAndStart);
  std::vector<std::string> records;
  for (const auto& [name, data] : inputs) records.push_back(data);
  const std::string reports = homes[0].Report() + homes[1].Report();
  // Each file the log's folder holds is whole records only: one torn in a
  // rotated file would show as bytes besides the records.
  std::string all;
  for (int r = 1; r <= rotations; ++r) all += ReadFile(log + "." + std::to_string(r));
  ExpectEachOnce(all + ReadFile(log), records, reports);
  std::vector<std::string> names = {"in", "log.txt"};
  for (int r = 1; r <= rotations; ++r) names.push_back("log.txt." + std::to_string(r));
  EXPECT_EQ(ListDir(shared.path()), names) << "undo records or shadows left beside the log";
  for (const std::string& n : names) {
    char attr[256];
    EXPECT_LT(getxattr((shared / n).c_str(), "user.qrxundo", attr, sizeof attr), 0) << "an undo record left on " << n;
  }
  std::cout << "[ matrix ] " << upgraded << " appends in flight put in the previous version's form, " << rotations
            << " rotations, " << Count(reports, "found under another name") << " torn appends found rotated\n";
  std::cout << "[ matrix ] two servers on one folder: " << Count(reports, kTaken) << " runs found their input taken, "
            << Count(reports, "whose outputs were undone: ") << " claimed inputs put back at a start, "
            << Count(reports, "Removed the input of a killed run whose outputs were placed: ")
            << " removed at a start\n";
}

// The same where a mere reader of the log (another user, who may only read
// it) holds a read lock on all of it throughout: the servers' appends go on
// under their lock file beside the log, a server killed holding it leaves
// it to the next holder, and still each record stands once and whole, and
// no lock file is left beside the log at the end.
TEST(LauncherCrashMatrix, TwoServersOnOneFolderKilledInTurnPastAReadersLockAppendEachRecordOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  LauncherHome homes[2];
  TempDir shared;
  MakeDirs(shared / "in");
  const std::string log = shared / "log.txt";
  WriteFile(log, "");
  ASSERT_EQ(chmod(log.c_str(), 0644), 0);
  ASSERT_EQ(chmod(shared.path().c_str(), 0755), 0);  // the reader reaches the log
  ReadersLock reader(shared.path(), "log.txt");
  ASSERT_TRUE(reader.held()) << reader.why();
  ASSERT_TRUE(ReadLockStands(log));
  const auto inputs = KilledInTurn(homes, shared, AppendingWatch(shared / "in", log), [](const std::string& name) {
    std::string data = "begin " + name + " ";
    while (data.size() < (16u << 10)) data += "record of " + name + " ";
    return data + "end\n";
  });
  EXPECT_TRUE(ReadLockStands(log)) << "the reader's lock went before the appends";
  std::vector<std::string> records;
  for (const auto& [name, data] : inputs) records.push_back(data);
  const std::string reports = homes[0].Report() + homes[1].Report();
  ExpectEachOnce(ReadFile(log), records, reports);
  EXPECT_EQ(ListDir(shared.path()), (std::vector<std::string>{"in", "log.txt"})) << "lock files or shadows left";
  EXPECT_GE(Count(reports, "A reader holds a lock on " + log), 1u) << reports;
}

// The same with an output file per input in one shared folder: no journal
// is kept then, and each run books its input's move ahead of its commit,
// so kills land between a booking and its move as well. Every input gets
// its output (never removed by the other server's undo) and goes.
TEST(LauncherCrashMatrix, TwoServersOnOneFolderKilledInTurnPlaceEveryOutputAndLeaveNothingAside) {
  LauncherHome homes[2];
  TempDir shared;
  MakeDirs(shared / "in");
  MakeDirs(shared / "out");
  qsl::Watch w = AppendingWatch(shared / "in", shared / "out/*.txt");
  w.outputs[0].append = 0;
  const auto inputs =
      KilledInTurn(homes, shared, w, [](const std::string& name) { return "record of " + name + "\n"; });
  std::vector<std::string> names;
  for (const auto& [name, data] : inputs) {
    names.push_back(name);
    EXPECT_EQ(ReadFile(shared / ("out/" + name)), base::Upper(data))
        << name << "\n" << LinesWith(homes[0].Report(), name) << "--- second server\n"
        << LinesWith(homes[1].Report(), name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(ListDir(shared / "out"), names) << "outputs missing, or other files in out/";
  const std::string reports = homes[0].Report() + homes[1].Report();
  std::cout << "[ matrix ] two servers on one folder, an output file each: " << Count(reports, kTaken)
            << " runs found their input taken, " << Count(reports, "another file took its name meanwhile")
            << " found another's output under its name\n";
}


// Two servers on one folder without file locking, an output file per input.
// B looks at the output's name (free) and is held before its rename; A runs
// the same input, places its output under that name and is held before its
// commit (before it takes the input). B's rename meets A's file: B leaves it
// as it is, fails (76) and keeps the input. A is killed: B runs the input
// again (it learns that A's run is gone when the write lock A's run held on
// the file it made is dropped with A), with no restart. The output is the
// input's, and the input goes.
TEST(TwoServersOnOneFolder, AnInputKeptForTheOtherServersRunRunsAgainOnceThatServerIsGone) {
  LauncherHome a, b;
  TempDir shared;
  MakeDirs(shared / "in");
  MakeDirs(shared / "out");
  qsl::Watch w = AppendingWatch(shared / "in", shared / "out/*.txt");
  w.outputs[0].append = 0;
  for (LauncherHome* h : {&a, &b}) {
    h->WriteIni("\n[ResourceManager]\nRescanMs=200\n");
    WriteFile(*h / "maps/upper.qmc", kRecordMap);
    h->WriteSystem("a.qsl", {w});
    h->SetEnv("QRX_TEST_FAULT_GATE", *h / "gate");
  }
  const std::string gateA = a / "gate", gateB = b / "gate";
  ArmFault(b, "renameat2,renameat", "x.txt", "wait", 1);  // its output's rename
  ArmFault(a, "renameat2,renameat", ".tavrConsume.", "wait", 1);  // its input's move, before the commit
  auto pb = b.StartRunning();
  const std::string input = shared / "in/x.txt", output = shared / "out/x.txt";
  WriteFile(input + ".part", "x\n");
  ASSERT_EQ(rename((input + ".part").c_str(), input.c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return FileExists(gateB + ".reached"); }, 60s)) << b.Report();
  ASSERT_FALSE(FileExists(output)) << "B was held after placing its output";
  auto pa = a.StartRunning();
  ASSERT_TRUE(WaitFor([&] { return FileExists(gateA + ".reached"); }, 60s)) << a.Report();
  ASSERT_EQ(ReadFile(output), "X\n") << "A was held before placing its output";
  WriteFile(gateB + ".open", "");
  const std::string kept = "Inputs kept: another server's run made a file under the name of an output of this run";
  // The note on the kept inputs is written before the failed run's own
  // report, which names the reason: both are waited for.
  const std::string reason = "another file took its name meanwhile";
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string report = b.Report();
        return report.find(kept) != std::string::npos && report.find(reason) != std::string::npos;
      },
      60s))
      << b.Report();
  EXPECT_TRUE(FileExists(input));
  pa->Signal(SIGKILL);
  EXPECT_EQ(pa->Wait(60s).signal, SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return !FileExists(input); }, 60s))
      << "the kept input did not run again once the other server was gone\n"
      << b.Report();
  b.StopCleanly(*pb);
  EXPECT_EQ(ReadFile(output), "X\n");
  EXPECT_EQ(ListDir(shared / "in"), std::vector<std::string>{}) << "left in the folder";
  EXPECT_EQ(ListDir(shared / "out"), std::vector<std::string>{"x.txt"});
  EXPECT_EQ(b.LaunchesByWildcard()["x"], 2) << b.Report();
}

}  // namespace
}  // namespace qrx::test
