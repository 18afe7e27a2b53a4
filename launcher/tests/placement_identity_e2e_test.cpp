// What an append output holds to, through the real launcher: a commit that
// did not reach the journal is no commit (the run fails, its input stays,
// also when the server is killed after); two appends of one run to one file
// are cut back together; two names of one file, and two servers on two
// homes, append to it one whole record after another; the journal folder
// is the server's own; a target the server made under the operator's umask
// 002 is appended to on every later run, one that others may write is not.
// Faults come from the preload library of fault_call_shim.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

void NoFaults(LauncherHome& home) {
  home.SetEnv("QRX_TEST_FAULT_ACTION", "");
  home.SetEnv("QRX_TEST_FAULT_ACTION_2", "");
}

// The input upper-cased and appended to out/log.txt; every card rolled back
// when the run fails.
qsl::Watch AppendWatch(const std::string& target = "../out/log.txt") {
  qsl::Watch w = LauncherHome::UpperWatch();
  w.inputs[0].rollback = 1;
  w.outputs[0].rollback = 1;
  w.outputs[0].target = target;
  w.outputs[0].append = 1;
  return w;
}

void Drop(const LauncherHome& home, const std::string& name, const std::string& text) {
  WriteFile(home / ("in/" + name + ".part"), text);
  ASSERT_EQ(rename((home / ("in/" + name + ".part")).c_str(), (home / ("in/" + name)).c_str()), 0);
}

// The commit record of an append's journal cannot be written (a full disk,
// a failed device): the run fails with the reason, its append is cut back,
// its input stays; run again without the fault, it appends once.
TEST(CommitOnDisk, ACommitRecordNotWrittenIsNoCommit) {
  for (const int error : {ENOSPC, EIO}) {
    SCOPED_TRACE(error);
    LauncherHome home;
    home.WriteIni();
    home.WriteSystem("a.qsl", {AppendWatch()});
    WriteFile(home / "out/log.txt", "HEADER\n");
    ArmFault(home, "write", ".place", "errno:" + std::to_string(error), 2);
    auto p = home.StartRunning();
    Drop(home, "a.txt", "abc");
    EXPECT_TRUE(WaitFor([&] { return home.Report().find(kMapError) != std::string::npos; }, 60s)) << home.Report();
    home.StopCleanly(*p);
    EXPECT_NE(home.Report().find("placement journal"), std::string::npos) << home.Report();
    EXPECT_EQ(ReadFile(home / "out/log.txt"), "HEADER\n") << home.Report();
    EXPECT_EQ(ReadFile(home / "in/a.txt"), "abc") << "the input of a run whose commit is not on disk is gone";
    NoFaults(home);
    auto again = home.StartRunning();
    EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/a.txt"); }, 60s)) << home.Report();
    home.StopCleanly(*again);
    EXPECT_EQ(ReadFile(home / "out/log.txt"), "HEADER\nABC");
  }
}

// The change time of the file at `path`, or -1.
int64_t ChangeTimeNs(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
}

// The same failed commit, with the file watcher held from before the input
// is moved aside until its run has ended: the watcher learns of the move
// aside and back only once the input is kept. It keeps it all the same: the
// input is handed over once, and stays. Moved out of in/ and back by hand
// while the watcher is still held, it is a new arrival and runs again.
TEST(CommitOnDisk, AKeptInputIsNotRunAgainWhenItsMovesAreNoticedLate) {
  for (const bool byHand : {false, true}) {
    SCOPED_TRACE(byHand ? "moved out and back by hand" : "left alone");
    LauncherHome home;
    TempDir gates("lnchgate");
    const std::string aside = gates / "aside", watcher = gates / "watcher";
    home.WriteIni("[ResourceManager]\nStableMs=200\n");
    home.WriteSystem("a.qsl", {AppendWatch()});
    WriteFile(home / "out/log.txt", "HEADER\n");
    ArmFault(home, "write", ".place", "errno:" + std::to_string(EIO), 2);
    // The run waits before it moves its input aside.
    ArmFault(home, "renameat2,renameat", "a.txt", "wait", 1, "_2");
    home.SetEnv("QRX_TEST_FAULT_GATE_2", aside);
    // The watcher waits as it notes that in/b.txt is still being written.
    ArmFault(home, "write", "rm.journal", "wait", 1, "_3");
    home.SetEnv("QRX_TEST_FAULT_TEXT_3", "FileHeld ");
    home.SetEnv("QRX_TEST_FAULT_GATE_3", watcher);
    auto p = home.StartRunning();
    const std::string a = home / "in/a.txt", b = home / "in/b.txt";
    Drop(home, "a.txt", "abc");
    ASSERT_TRUE(WaitFor([&] { return FileExists(aside + ".reached"); }, 60s)) << home.Report();
    ASSERT_TRUE(FileExists(a)) << "the run moved its input before it waited";
    const int fd = open(b.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "def", 3), 3);
    ASSERT_TRUE(WaitFor([&] { return FileExists(watcher + ".reached"); }, 60s)) << home.Journal();
    WriteFile(aside + ".open", "");
    EXPECT_TRUE(WaitFor(
        [&] { return home.JournalCount("RMRemoveRunEntry ") == 1 && home.Report().find(kMapError) != std::string::npos; },
        60s))
        << home.Report() << home.Journal();
    if (byHand) {
      // Until the moves show in the change time (they may fall in the clock
      // tick of the run's own last move).
      const int64_t kept = ChangeTimeNs(a);
      const std::string away = gates / "a.txt";
      EXPECT_TRUE(WaitFor([&] { return rename(a.c_str(), away.c_str()) == 0 && rename(away.c_str(), a.c_str()) == 0 &&
                                       ChangeTimeNs(a) != kept; },
                          60s));
    }
    WriteFile(watcher + ".open", "");
    close(fd);
    // The watcher reads the notices in the order they came: in/b.txt, closed
    // after in/a.txt came back, is handed over after anything of in/a.txt.
    const std::string launched = "LaunchAdapter watch=0 card=0 source=" + (home / "maps/../in/");
    EXPECT_TRUE(WaitFor([&] { return !FileExists(b) && (!byHand || !FileExists(a)); }, 60s)) << home.Journal();
    home.StopCleanly(*p);
    EXPECT_EQ(home.JournalCount(launched + "b.txt "), 1u) << home.Journal();
    if (byHand) {
      EXPECT_EQ(home.JournalCount(launched + "a.txt "), 2u) << home.Journal();
      const std::string log = ReadFile(home / "out/log.txt");
      EXPECT_TRUE(log == "HEADER\nABCDEF" || log == "HEADER\nDEFABC") << log;
      continue;
    }
    EXPECT_EQ(home.JournalCount(launched + "a.txt "), 1u) << "the kept input was handed over again\n" << home.Journal();
    EXPECT_EQ(ReadFile(a), "abc");
    EXPECT_EQ(ReadFile(home / "out/log.txt"), "HEADER\nDEF") << home.Report();
  }
}

// The commit record fails, and the server is killed where its journal is
// removed: the next start loses neither the record nor the input.
TEST(CommitOnDisk, AKillAfterACommitThatFailedLosesNothing) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {AppendWatch()});
  WriteFile(home / "out/log.txt", "HEADER\n");
  ArmFault(home, "write", ".place", "errno:" + std::to_string(ENOSPC), 2);
  ArmFault(home, "unlink,unlinkat", ".place", "kill", 1, "_2");
  auto p = home.StartRunning();
  Drop(home, "a.txt", "abc");
  const ProcessResult killed = p->Wait(60s);
  ASSERT_EQ(killed.signal, SIGKILL) << "the kill point was not reached\n" << home.Report();
  NoFaults(home);
  auto again = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/a.txt"); }, 60s)) << home.Report();
  home.StopCleanly(*again);
  EXPECT_EQ(ReadFile(home / "out/log.txt"), "HEADER\nABC") << home.Report();
}

// Two append cards of one map write to one file, and a third output cannot
// be placed (a folder stands at its name): the file is cut back to what it
// held before the run, and the input stays.
TEST(OneTargetOneEntry, TwoAppendsOfOneRunAreCutBackTogether) {
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/upper.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
            "output\n  name One\n  type file\n  resource out/one.txt\n  rule upper(in(1))\nend\n"
            "output\n  name Two\n  type file\n  resource out/two.txt\n  rule in(1)\nend\n"
            "output\n  name Copy\n  type file\n  resource out2/data.txt\n  rule in(1)\nend\n");
  qsl::Watch w = AppendWatch();
  qsl::OutputCard second = w.outputs[0];
  second.target = "../out/./log.txt";  // another spelling of the same file
  qsl::OutputCard third;
  third.target = "../out2/*.txt";
  third.rollback = 1;
  w.outputs.push_back(second);
  w.outputs.push_back(third);
  home.WriteSystem("a.qsl", {w});
  WriteFile(home / "out/log.txt", "HEADER\n");
  MakeDirs(home / "out2/a.txt");
  auto p = home.StartRunning();
  Drop(home, "a.txt", "abc");
  EXPECT_TRUE(WaitFor([&] { return home.Report().find(kMapError) != std::string::npos; }, 60s)) << home.Report();
  home.StopCleanly(*p);
  EXPECT_EQ(ReadFile(home / "out/log.txt"), "HEADER\n") << home.Report();
  EXPECT_EQ(ReadFile(home / "in/a.txt"), "abc");
  EXPECT_EQ(home.Report().find("changed since"), std::string::npos) << home.Report();
}

// One card of a map replaces (or makes) out/log.txt and the next appends to
// the same file: the file ends as the replacement followed by the appended
// records, nothing of either lost. When a third output cannot be placed, the
// file is what it was before the run (or absent) and the input stays.
TEST(OneTargetOneEntry, AReplaceAndAnAppendToOneFileInOneRun) {
  for (int c = 0; c < 4; ++c) {
    const bool fails = c & 1, existing = c & 2;
    SCOPED_TRACE(std::string(fails ? "a third output fails" : "all placed") +
                 (existing ? ", the file exists" : ", the run makes the file"));
    LauncherHome home;
    home.WriteIni();
    WriteFile(home / "maps/upper.qmc",
              "QRXMAP 1\n"
              "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
              "output\n  name One\n  type file\n  resource out/one.txt\n  rule upper(in(1))\nend\n"
              "output\n  name Two\n  type file\n  resource out/two.txt\n  rule in(1)\nend\n"
              "output\n  name Copy\n  type file\n  resource out2/data.txt\n  rule in(1)\nend\n");
    qsl::Watch w = AppendWatch();
    w.outputs[0].append = 0;  // the first replaces the file
    qsl::OutputCard second = w.outputs[0];
    second.target = "../out/./log.txt";
    second.append = 1;
    qsl::OutputCard third;
    third.target = "../out2/*.txt";
    third.rollback = 1;
    w.outputs.push_back(second);
    w.outputs.push_back(third);
    home.WriteSystem("a.qsl", {w});
    if (existing) WriteFile(home / "out/log.txt", "HEADER\n");
    else MakeDirs(home / "out");
    if (fails) MakeDirs(home / "out2/a.txt");
    else MakeDirs(home / "out2");
    auto p = home.StartRunning();
    Drop(home, "a.txt", "abc");
    if (fails) {
      EXPECT_TRUE(WaitFor([&] { return home.Report().find(kMapError) != std::string::npos; }, 60s)) << home.Report();
    } else {
      EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/a.txt"); }, 60s)) << home.Report();
    }
    home.StopCleanly(*p);
    if (fails && !existing) EXPECT_FALSE(FileExists(home / "out/log.txt"));
    else EXPECT_EQ(ReadFile(home / "out/log.txt"), fails ? "HEADER\n" : "ABCabc") << home.Report();
    EXPECT_EQ(ReadFile(home / "in/a.txt"), fails ? "abc" : "");
  }
}

// The same run killed at each step of placing the replacement and the
// append that follows it: before the replacement's rename, before the
// append's write or halfway through it, and once committed where the
// journal goes. Killed before its commit, the next start puts the file back
// as it was, and the input, run again with its third output blocked, fails
// and leaves it so; run once more without the block (or committed before
// the kill), the file is the replacement and the appended records, once.
TEST(OneTargetOneEntry, AKillAtEachStepOfAReplaceAndItsAppendLosesNothing) {
  struct Case {
    const char* calls;
    const char* name;
    const char* action;
    bool committed;
  };
  const Case cases[] = {{"rename,renameat,renameat2", "log.txt", "kill", false},
                        {"write", "log.txt", "kill", false},
                        {"write", "log.txt", "tear", false},
                        {"unlink,unlinkat", ".place", "kill", true}};
  const std::string final = "ABCDEFGHabcdefgh";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " at " + c.calls + " of " + c.name);
    LauncherHome home;
    home.WriteIni();
    WriteFile(home / "maps/upper.qmc",
              "QRXMAP 1\n"
              "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
              "output\n  name One\n  type file\n  resource out/one.txt\n  rule upper(in(1))\nend\n"
              "output\n  name Two\n  type file\n  resource out/two.txt\n  rule in(1)\nend\n"
              "output\n  name Copy\n  type file\n  resource out2/data.txt\n  rule in(1)\nend\n");
    qsl::Watch w = AppendWatch();
    w.outputs[0].append = 0;
    qsl::OutputCard second = w.outputs[0];
    second.target = "../out/./log.txt";
    second.append = 1;
    qsl::OutputCard third;
    third.target = "../out2/*.txt";
    third.rollback = 1;
    w.outputs.push_back(second);
    w.outputs.push_back(third);
    home.WriteSystem("a.qsl", {w});
    WriteFile(home / "out/log.txt", "HEADER\n");
    MakeDirs(home / "out2");
    ArmFault(home, c.calls, c.name, c.action, 1);
    auto p = home.StartRunning();
    Drop(home, "a.txt", "abcdefgh");
    const ProcessResult killed = p->Wait(60s);
    ASSERT_EQ(killed.signal, SIGKILL) << "the kill point was not reached\n" << home.Report();
    NoFaults(home);
    if (!c.committed) {
      ASSERT_EQ(ReadFile(home / "in/a.txt"), "abcdefgh");
      MakeDirs(home / "out2/a.txt");
      auto again = home.StartRunning();
      EXPECT_TRUE(WaitFor([&] { return home.Report().find(kMapError) != std::string::npos; }, 60s))
          << home.Report();
      home.StopCleanly(*again);
      EXPECT_EQ(ReadFile(home / "out/log.txt"), "HEADER\n") << home.Report();
      ASSERT_EQ(rmdir((home / "out2/a.txt").c_str()), 0);
    }
    auto last = home.StartRunning();
    EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/a.txt"); }, 60s)) << home.Report();
    home.StopCleanly(*last);
    EXPECT_EQ(ReadFile(home / "out/log.txt"), final) << home.Report();
    EXPECT_EQ(ReadFile(home / "out2/a.txt"), "abcdefgh");
  }
}

// A map appends to out/log.txt, and its RUN sub-map appends to the same
// file; a later output of the sub-map (placed with the map's, after both
// appends) cannot be placed. The file is cut back to what it held before
// the run, and the input stays.
TEST(OneTargetOneEntry, AMapAndItsRunSubMapAppendingToOneFileAreCutBackTogether) {
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/outer.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
            "output\n  name Log\n  type file\n  resource ../out/log.txt\n"
            "  rule concat(run(\"sub\", \"-OE1\", in(1)), upper(in(1)))\nend\n");
  WriteFile(home / "maps/sub.qmc",
            "QRXMAP 1\ninput\n  type echo\nend\noutput\n  type echo\n  rule in(1)\nend\n"
            "output\n  name Log\n  type file\n  resource ../out/log.txt\n  append yes\n  rule in(1)\nend\n"
            "output\n  name Copy\n  type file\n  resource ../out2/data.txt\n  rule in(1)\nend\n");
  qsl::Watch w = AppendWatch();
  w.mapFile = "maps/outer.qmc";
  w.mapName = "outer";
  home.WriteSystem("a.qsl", {w});
  WriteFile(home / "out/log.txt", "HEADER\n");
  MakeDirs(home / "out2/data.txt");
  WriteFile(home / "out2/data.txt/x", "keeps the folder");
  auto p = home.StartRunning();
  Drop(home, "a.txt", "abc");
  EXPECT_TRUE(WaitFor([&] { return home.Report().find(kMapError) != std::string::npos; }, 60s)) << home.Report();
  home.StopCleanly(*p);
  EXPECT_EQ(ReadFile(home / "out/log.txt"), "HEADER\n") << home.Report();
  EXPECT_EQ(ReadFile(home / "in/a.txt"), "abc");
}

// Records over 1 MiB, each "BEGIN <name>\n...END <name>\n", upper-cased by
// the map.
std::string Record(const std::string& name, size_t size) {
  std::string data = "begin " + name + "\n";
  while (data.size() < size) data += "record of " + name + " ";
  return data + "\nend " + name + "\n";
}

// Reads the log from its start, one record after another: true when every
// record stands in it once and whole, and nothing else does.
::testing::AssertionResult WholeRecords(const std::string& log, const std::map<std::string, std::string>& records) {
  std::map<std::string, std::string> byShownName;  // the name as the record's upper-cased first line has it
  for (const auto& [name, text] : records) byShownName[base::Upper(name)] = name;
  std::map<std::string, int> seen;
  for (size_t at = 0; at < log.size();) {
    const size_t nl = log.find('\n', at);
    if (nl == std::string::npos || log.compare(at, 6, "BEGIN ") != 0)
      return ::testing::AssertionFailure() << "no record starts at byte " << at;
    const auto shown = byShownName.find(log.substr(at + 6, nl - at - 6));
    if (shown == byShownName.end()) return ::testing::AssertionFailure() << "unknown record at byte " << at;
    const std::string& name = shown->second;
    const auto r = records.find(name);
    const std::string want = base::Upper(r->second);
    if (log.compare(at, want.size(), want) != 0)
      return ::testing::AssertionFailure() << "record " << name << " torn at byte " << at;
    ++seen[name];
    at += want.size();
  }
  for (const auto& [name, text] : records)
    if (seen[name] != 1) return ::testing::AssertionFailure() << name << " stands " << seen[name] << " times";
  return ::testing::AssertionSuccess();
}

// A record of over 1 MiB is appended to one file under two of its names:
// by two watches of one server through two hard links, or by two servers on
// two homes through one absolute name. The first append is held between its
// first and second megabyte (the shim's gate) while the second record comes
// in; the second waits for the first (the target's lock) instead of landing
// in its middle. Its run is given a bounded time to finish while the first
// is held, which only a writer that does not wait uses.
TEST(TargetIsItsFile, WritersThroughTwoNamesOrTwoServersAppendWholeRecords) {
  for (const bool twoServers : {false, true}) {
    SCOPED_TRACE(twoServers ? "two servers" : "two hard-linked names");
    LauncherHome a, b;
    const std::string log = a / "out/log.txt";
    WriteFile(log, "");
    const std::map<std::string, std::string> records = {{"a0.txt", Record("a0.txt", 1536 * 1024)},
                                                       {"b0.txt", Record("b0.txt", 1536 * 1024)}};
    // The first server's second write to log.txt waits at the gate.
    ArmFault(a, "write", "log.txt", "wait", 2);
    const std::string gate = a / "gate";
    a.SetEnv("QRX_TEST_FAULT_GATE", gate);
    std::vector<std::unique_ptr<Process>> servers;
    if (twoServers) {
      for (LauncherHome* h : {&a, &b}) {
        h->WriteIni();
        h->WriteSystem("a.qsl", {AppendWatch(log)});
        servers.push_back(h->StartRunning());
      }
    } else {
      ASSERT_EQ(link(log.c_str(), (a / "out/link.txt").c_str()), 0);
      a.WriteIni();
      qsl::Watch viaLog = AppendWatch("../out/log.txt"), viaLink = AppendWatch("../out/link.txt");
      viaLog.inputs[0].source = "../in/a*.txt";
      viaLink.inputs[0].source = "../in/b*.txt";
      a.WriteSystem("a.qsl", {viaLog, viaLink});
      servers.push_back(a.StartRunning());
    }
    LauncherHome& second = twoServers ? b : a;
    Drop(a, "a0.txt", records.at("a0.txt"));
    ASSERT_TRUE(WaitFor([&] { return FileExists(gate + ".reached"); }, 60s)) << a.Report();
    Drop(second, "b0.txt", records.at("b0.txt"));
    (void)WaitFor([&] { return !FileExists(second / "in/b0.txt"); }, 10s);
    WriteFile(gate + ".open", "");
    EXPECT_TRUE(WaitFor([&] { return ListDir(a / "in").empty() && ListDir(b / "in").empty(); }, 120s))
        << a.Report() << b.Report();
    a.StopCleanly(*servers[0]);
    if (twoServers) b.StopCleanly(*servers[1]);
    EXPECT_TRUE(WholeRecords(ReadFile(log), records));
  }
}

// The journal folder open to everyone: the server makes it its own again
// when it is the server's user's, and refuses to start, saying why, when it
// is another user's.
TEST(JournalFolder, OpenToEveryoneIsMadeRightOrRefused) {
  {
    LauncherHome home;
    home.WriteIni();
    home.WriteSystem("a.qsl", {AppendWatch()});
    MakeDirs(home / ".launcherJournals");
    ASSERT_EQ(chmod((home / ".launcherJournals").c_str(), 0777), 0);
    auto p = home.StartRunning();
    struct stat st {};
    ASSERT_EQ(stat((home / ".launcherJournals").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    Drop(home, "a.txt", "abc");
    EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/a.txt"); }, 60s)) << home.Report();
    home.StopCleanly(*p);
    EXPECT_EQ(ReadFile(home / "out/log.txt"), "ABC");
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the folder to another user";
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {AppendWatch()});
  MakeDirs(home / ".launcherJournals");
  ASSERT_EQ(chmod((home / ".launcherJournals").c_str(), 0777), 0);
  ASSERT_EQ(chown((home / ".launcherJournals").c_str(), 65534, 65534), 0);
  auto p = home.Start();
  const ProcessResult r = p->Wait(60s);
  EXPECT_NE(r.exit_code, 0) << home.Report();
  EXPECT_NE(r.err.find(".launcherJournals"), std::string::npos) << r.err;
  EXPECT_NE(home.Report().find(".launcherJournals"), std::string::npos) << home.Report();
}

// Under umask 000 the server makes the append target without write for
// others (0664), so that it appends to its own file on every later run
// rather than refusing it as one that others may write.
TEST(UmaskOfTheOperator, UnderUmask000TheServersOwnTargetIsAppendedTo) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {AppendWatch()});
  const mode_t old = umask(000);
  auto p = home.StartRunning();
  umask(old);
  for (const std::string name : {"a", "b"}) {
    Drop(home, name + ".txt", name);
    EXPECT_TRUE(WaitFor([&] { return !FileExists(home / ("in/" + name + ".txt")); }, 60s)) << home.Report();
  }
  home.StopCleanly(*p);
  EXPECT_EQ(ReadFile(home / "out/log.txt"), "AB");
  struct stat st {};
  ASSERT_EQ(stat((home / "out/log.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
}

// Under the operator's umask 002 the server makes the append target with
// mode 0664 and appends to it on every later run. A target that others
// may write (mode 0666), or that a group other than the server's may write,
// is refused with the reason, its input kept.
TEST(UmaskOfTheOperator, TheServersOwnGroupWritableTargetIsAppendedTo) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {AppendWatch()});
  const mode_t old = umask(002);
  auto p = home.StartRunning();
  umask(old);
  for (const std::string name : {"a", "b", "c"}) {
    Drop(home, name + ".txt", name);
    EXPECT_TRUE(WaitFor([&] { return !FileExists(home / ("in/" + name + ".txt")); }, 60s)) << home.Report();
  }
  EXPECT_EQ(ReadFile(home / "out/log.txt"), "ABC");
  struct stat st {};
  ASSERT_EQ(stat((home / "out/log.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  ASSERT_EQ(chmod((home / "out/log.txt").c_str(), 0666), 0);
  Drop(home, "d.txt", "d");
  EXPECT_TRUE(WaitFor([&] { return home.Report().find("(mode 0666)") != std::string::npos; }, 60s))
      << home.Report();
  if (geteuid() == 0) {
    ASSERT_EQ(chmod((home / "out/log.txt").c_str(), 0664), 0);
    ASSERT_EQ(chown((home / "out/log.txt").c_str(), 0, 65534), 0);
    Drop(home, "e.txt", "e");
    EXPECT_TRUE(WaitFor([&] { return home.Report().find("(mode 0664)") != std::string::npos; }, 60s))
        << home.Report();
  }
  home.StopCleanly(*p);
  EXPECT_EQ(ReadFile(home / "out/log.txt"), "ABC");
  EXPECT_EQ(ReadFile(home / "in/d.txt"), "d");
}

}  // namespace
}  // namespace qrx::test
