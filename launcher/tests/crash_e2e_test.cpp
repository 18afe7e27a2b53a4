// The real launcher killed with SIGKILL in the middle of its runs: the next
// start of the same home removes the work files and shadows the killed runs
// left (and nothing that only looks like them), and after several kills in a
// burst of large files every input has its one correct output or still waits.
// The crash matrix of a watch with two outputs, one of them appending, and
// a rule GET of mail two RUN levels down (Dovecot, in this program's own
// network namespace, which the launcher inherits), the append made through
// a second (hard) link of the log, one round with the journal folder full,
// and a second server (another home) appending its own records to the same
// log all along: nothing lost, nothing appended twice, no partial bytes in
// a target, none of the second server's records cut by the killed one. One
// restart finds the undo of an append in flight in the form the previous
// version left it (earlier_records.h), and before the last one the log is
// rotated: nothing torn in the rotated file either.
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/tests/earlier_records.h"
#include "tests/support/email/network_env.h"
#include "tests/support/email/pop3_peers.h"
#include "tests/support/launcher/launcher_home.h"
#include "tests/support/mounts.h"
#include "base/text.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::FileExists;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;
using qrx::test::WaitFor;
using qrx::test::WriteFile;

// Mounts first, while the process has one thread.
[[maybe_unused]] const bool gPrivateMounts = [] {
  std::string why;
  return qrx::test::EnterPrivateMounts(&why);
}();
const bool gNetwork = (qrx::test::UsePrivateNetwork(), true);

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

using base::Upper;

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

  // An entry under a consumer's aside name that no booking of this home
  // names (which input it was is not known) stays, named in the report log
  // when its consumer no longer runs; one of a consumer still running (this
  // test here) stays too, unnamed.
  const std::string abandoned = "in/.tavrConsume.2147483646.1", live = "in/.tavrConsume." + std::to_string(getpid()) + ".1";
  WriteFile(home / abandoned, "consumed");
  WriteFile(home / live, "being consumed");

  auto second = home.StartRunning();
  std::string report = home.Report();
  EXPECT_EQ(ReadFile(home / live), "being consumed");
  EXPECT_EQ(ReadFile(home / abandoned), "consumed");
  EXPECT_NE(report.find("with no record of which input it was: " + (home / abandoned)), std::string::npos) << report;
  EXPECT_EQ(report.find(home / live), std::string::npos) << report;
  std::remove((home / live).c_str());
  std::remove((home / abandoned).c_str());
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
  const std::vector<std::string> own = {".launcherExitStatus", ".launcherJournals", ".launcherLock", "config", "in", "launcher.txt",
                                        "maps", "msg.log", "out", "rm.journal", "systems"};
  EXPECT_EQ(List(home.path()), own);
  EXPECT_EQ(List(home / ".launcherJournals"), std::vector<std::string>{}) << "placement journals left";
}

// A map whose first output takes the mail waiting at its run through a GET
// two RUN levels down (outer runs mid, mid runs leaf, leaf takes the mail),
// and whose second output appends a record of the input to one log: a large
// one, so that kills land in the middle of appends too.
void WriteMatrixMaps(const LauncherHome& home) {
  WriteFile(home / "maps/outer.qmc",
            "QRXMAP 1\n"
            "option delete_work yes\n"
            "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
            "output\n  name Out\n  type file\n  resource ../out/data.txt\n"
            "  rule concat(run(\"mid\", \"-OE1\", in(1)), in(1))\nend\n"
            "output\n  name Log\n  type file\n  resource ../log/all.txt\n  rule upper(slow(10, 10, in(1)))\nend\n");
  WriteFile(home / "maps/mid.qmc",
            "QRXMAP 1\ninput\n  type echo\nend\noutput\n  type echo\n"
            "  rule concat(\"<\", run(\"leaf\", \"-OE1\", in(1)), \">\")\nend\n");
  WriteFile(home / "maps/leaf.qmc",
            "QRXMAP 1\ninput\n  type echo\nend\noutput\n  type echo\n"
            "  rule concat(get(\"EMAIL\", \"-server 127.0.0.1 -user tester -pass secret\"), in(1))\nend\n");
}

std::string MailText(const std::string& body) {
  return "From: Alice <alice@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: m\r\n"
         "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n" + body + "\r\n";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(LauncherCrashMatrix, AppendAndSecondOutputWithAGetTwoLevelsDownLoseNothing) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  qrx::test::Dovecot dovecot("tester", "secret");
  LauncherHome home;
  // One run at a time: two runs taking mail from one maildrop at once would
  // each see the other's mail.
  home.WriteIni("MaxThreads=1\n");
  WriteMatrixMaps(home);
  qrx::test::MakeDirs(home / "log");
  // Syncs in log/ take 300 ms more, as on a slow disk: a good part of each
  // run is then spent placing the append, where kills land as often.
  char real[PATH_MAX];
  ASSERT_NE(realpath((home / "log").c_str(), real), nullptr);
  home.SetEnv("LD_PRELOAD", FSYNC_EIO_SHIM);
  home.SetEnv("QRX_TEST_FSYNC_SLOW_UNDER", real);
  home.SetEnv("QRX_TEST_FSYNC_SLOW_MS", "300");
  home.SetEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
  qrx::qsl::Watch w = UniqueWorkWatch();
  w.mapFile = "maps/outer.qmc";
  w.mapName = "outer";
  w.inputs[0].rollback = 1;
  w.outputs[0].rollback = 1;
  // The killed server's temporary folder is emptied before some of its
  // restarts, as a reboot or a cleaner empties it: the undo of an append in
  // flight must outlive that.
  qrx::test::TempDir killedTmp("lnchmatrixtmp");
  home.SetEnv("QRX_TMP_DIR", killedTmp.path());
  auto emptyTmp = [&] {
    ASSERT_EQ(system(("rm -rf '" + killedTmp.path() + "'/* '" + killedTmp.path() + "'/.[!.]*").c_str()), 0);
  };
  // The log is appended to through a second name of its file.
  WriteFile(home / "log/all.txt", "");
  ASSERT_EQ(link((home / "log/all.txt").c_str(), (home / "log/link.txt").c_str()), 0);
  qrx::qsl::OutputCard log;
  log.target = "../log/link.txt";
  log.append = 1;
  log.rollback = 1;
  w.outputs.push_back(log);
  home.WriteSystem("a.qsl", {w});
  // The second server: its inputs upper-cased and appended to the same log,
  // by the log's own name; it is never killed.
  LauncherHome other;
  other.WriteIni();
  qrx::qsl::Watch ow = LauncherHome::UpperWatch();
  ow.inputs[0].rollback = 1;
  ow.outputs[0].rollback = 1;
  ow.outputs[0].target = home / "log/all.txt";
  ow.outputs[0].append = 1;
  other.WriteSystem("a.qsl", {ow});
  auto second = other.StartRunning();
  std::map<std::string, std::string> otherRecords;
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const int kKills = 4, kFilesPerKill = 4, kMailsPerKill = 2;
  std::map<std::string, std::string> records;  // input name -> its record in the log
  std::vector<std::string> mails;
  bool upgraded = false;
  for (int k = 0; k < kKills; ++k) {
    for (int i = 0; i < kMailsPerKill; ++i) {
      mails.push_back("body " + std::to_string(k) + "-" + std::to_string(i));
      dovecot.Deliver(MailText(mails.back()));
    }
    // In the second round the journal folder is full (a tmpfs of 8 KiB,
    // filled): the runs fail and keep their inputs until there is room.
    std::unique_ptr<qrx::test::ScopedMount> full;
    if (k == 1) {
      std::string why;
      qrx::test::MakeDirs(home / ".launcherJournals");
      full = qrx::test::ScopedMount::Tmpfs(home / ".launcherJournals", 8 << 10, &why);
      if (full) {
        WriteFile(home / ".launcherJournals/filler", std::string(4 << 10, 'x'));
        WriteFile(home / ".launcherJournals/filler2", std::string(4 << 10, 'x'));
      } else {
        std::cout << "[ matrix ] no full journal folder: " << why << "\n";
      }
    }
    if (k % 2 == 1) emptyTmp();
    auto p = home.StartRunning();
    for (int i = 0; i < kFilesPerKill; ++i) {
      std::string name = "k" + std::to_string(k) + "f" + std::to_string(i) + ".txt";
      std::string line = "record of " + name + " ";
      std::string data = "begin " + name + "\n";
      while (data.size() < (1u << 20)) data += line;
      data += "\nend " + name + "\n";
      WriteFile(home / ("in/" + name + ".part"), data);
      ASSERT_EQ(rename((home / ("in/" + name + ".part")).c_str(), (home / ("in/" + name)).c_str()), 0);
      records[name] = Upper(data);
    }
    // The second server's records: some while the first server runs, the
    // rest once it is killed and before it starts again, so that they land
    // behind whatever the kill left in the log.
    auto feedOther = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        std::string name = "s" + std::to_string(k) + "f" + std::to_string(i) + ".txt";
        std::string data = "begin " + name + "\n";
        while (data.size() < (64u << 10)) data += "record of " + name + " ";
        data += "\nend " + name + "\n";
        WriteFile(other / ("in/" + name + ".part"), data);
        ASSERT_EQ(rename((other / ("in/" + name + ".part")).c_str(), (other / ("in/" + name)).c_str()), 0);
        otherRecords[name] = Upper(data);
      }
    };
    feedOther(0, kFilesPerKill / 2);
    if (full) {
      // With no room for journals every run fails at once and keeps its
      // input, and a kept input is not run again until it changes: the
      // kill comes once each input has had its failed run, or on a run
      // still in flight.
      const std::string mark = " pid=" + std::to_string(p->pid()) + " ";
      auto lines = [&](const std::string& head, const std::string& with) {
        size_t n = 0;
        std::istringstream journal(home.Journal());
        for (std::string line; std::getline(journal, line);)
          if (line.rfind(head, 0) == 0 && line.find(mark) != std::string::npos && line.find(with) != std::string::npos) ++n;
        return n;
      };
      EXPECT_TRUE(WaitFor([&] {
        const size_t pending = lines("RMAddPendingEntry ", "");
        return pending > 0 && lines("RMRemoveRunEntry ", "") >= pending;
      }, qrx::test::ScaledForSanitizers(60s)))
          << home.Journal();
      EXPECT_EQ(lines("RMRemoveRunEntry ", " consumed=1 "), 0u) << "a run found room for its journal\n" << home.Journal();
      p->Signal(SIGKILL);
      ASSERT_EQ(p->Wait(30s).signal, SIGKILL);
    } else {
      ASSERT_TRUE(home.KillWhileRunsInFlight(*p, random(), 3000, [&] { return List(home / "in").size() <= 2; }))
          << "kill " << k;
    }
    // Right after a kill, before the second server appends again (as the
    // next holder of the log's lock it would settle the killed append):
    // once the undo of the append in flight is put in the previous
    // version's form, as after an upgrade; once, before the last start,
    // the log is rotated, its file keeping only the name all.txt.1 and a new
    // file taking both its names, each in one step (the second server
    // always finds one), so that only the restart can find the torn bytes.
    if (k == 2) {
      upgraded = qrx::test::UndoInEarlierForm(home / "log/all.txt", home / ".launcherJournals", killedTmp.path());
    }
    if (k == kKills - 1) {
      const std::string logDir = home / "log";
      ASSERT_EQ(link((logDir + "/all.txt").c_str(), (logDir + "/all.txt.1").c_str()), 0);
      WriteFile(logDir + "/new.tmp", "");
      ASSERT_EQ(link((logDir + "/new.tmp").c_str(), (logDir + "/new2.tmp").c_str()), 0);
      ASSERT_EQ(rename((logDir + "/new.tmp").c_str(), (logDir + "/all.txt").c_str()), 0);
      ASSERT_EQ(rename((logDir + "/new2.tmp").c_str(), (logDir + "/link.txt").c_str()), 0);
    }
    feedOther(kFilesPerKill / 2, kFilesPerKill);
    EXPECT_TRUE(WaitFor([&] { return List(other / "in").empty(); }, qrx::test::ScaledForSanitizers(60s)))
        << other.Report();
    if (full) {
      ASSERT_EQ(unlink((home / ".launcherJournals/filler").c_str()), 0);
      ASSERT_EQ(unlink((home / ".launcherJournals/filler2").c_str()), 0);
      ASSERT_TRUE(full->Resize(4 << 20));
    }
  }
  emptyTmp();
  auto last = home.StartRunning();
  // Sixteen runs of a megabyte each through three map levels, with slow
  // syncs: minutes under a sanitizer on a busy machine.
  EXPECT_TRUE(WaitFor([&] { return List(home / "in").empty() && dovecot.MessageCount() == 0; },
                      qrx::test::ScaledForSanitizers(180s)))
      << home.Report();
  home.StopCleanly(*last);
  EXPECT_TRUE(WaitFor([&] { return List(other / "in").empty(); }, qrx::test::ScaledForSanitizers(120s)))
      << other.Report();
  other.StopCleanly(*second);

  // The log is the inputs' records, each whole and once, in some order:
  // the killed server's and the second server's alike.
  std::string all = ReadFile(home / "log/all.txt.1") + ReadFile(home / "log/all.txt");
  size_t total = 0;
  for (const auto& [name, record] : records) {
    EXPECT_EQ(Count(all, record), 1u) << name;
    total += record.size();
  }
  for (const auto& [name, record] : otherRecords) {
    EXPECT_EQ(Count(all, record), 1u) << "the second server's " << name;
    total += record.size();
  }
  // What the starts recovered and which runs ran: a loss or a repeat is
  // explained by the report log and the run journal, so they are shown.
  EXPECT_EQ(all.size(), total) << "partial or repeated bytes in the log\n"
                               << home.Report() << "\n--- run journal\n" << home.Journal();
  std::string outs;
  for (const auto& [name, record] : records) {
    std::string out = ReadFile(home / ("out/" + name));
    EXPECT_EQ(out.substr(0, 1), "<") << name;
    EXPECT_NE(out.find(">begin " + name + "\n"), std::string::npos) << name;
    outs += out;
  }
  int twice = 0;
  for (const std::string& m : mails) {
    EXPECT_NE(outs.find(m + "\r\n"), std::string::npos) << m << " lost";
    twice += Count(outs, m + "\r\n") > 1;
  }
  std::cout << "[ matrix ] append, second output, GET two levels down: " << records.size() << " inputs, "
            << mails.size() << " mails, " << kKills << " kills, " << twice << " mails in two outputs, "
            << otherRecords.size() << " records of a second server, "
            << (upgraded ? "an append in flight" : "no append in flight") << " in the previous version's form, "
            << Count(home.Report(), "found under another name") << " torn appends found in the rotated log\n";
  std::vector<std::string> names;
  for (const auto& [name, record] : records) names.push_back(name);
  EXPECT_EQ(List(home / "out"), names);
  EXPECT_EQ(List(home / "log"), (std::vector<std::string>{"all.txt", "all.txt.1", "link.txt"}));
  for (const char* name : {"all.txt", "all.txt.1"}) {
    char attr[256];
    EXPECT_LT(getxattr((home / ("log/" + std::string(name))).c_str(), "user.qrxundo", attr, sizeof attr), 0)
        << "an undo record left on " << name;
  }
  EXPECT_EQ(RunFiles(home), std::vector<std::string>{}) << "shadows, copies or journals left";
}

}  // namespace
