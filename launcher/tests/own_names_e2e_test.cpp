// What the event server names and keeps for itself, seen from outside.
// Names a run gives its own files for a while in folders others may write
// (output shadows, long and short, and audit-log shadows) cannot be taken first:
// another user (uid 65534) plants files under every name the runs would get
// if the names were made of the server's process id, start time and run
// number alone, and the runs still go through, leaving those files alone.
// The server's own files in the home and its temporary folder are written
// by the server's user only, whatever the logs' mode and the umask.
// A start removes the leftovers of earlier runs only when they are the
// server's own, whatever their names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;
namespace q = qrx::qsl;

constexpr uid_t kOther = 65534;
constexpr int kRuns = 3;
constexpr int kPlanted = 12;  // run numbers covered, well past the runs made
const char kTheirs[] = "theirs\n";

// The run marker this server recorded in the home's lock file (the line
// after its process id): "_<pid><start time>_".
std::string RunMarker(const LauncherHome& home) {
  std::istringstream lines(ReadFile(home / ".launcherLock"));
  std::string line;
  while (std::getline(lines, line))
    if (line.size() > 2 && line.front() == '_' && line.back() == '_') return line;
  return "";
}

// The names the runs numbered 1..kPlanted would have had in a scheme made of
// public facts only.
using OldNames = std::function<std::vector<std::string>(const std::string& marker, int run)>;

std::string Hex(const char* format, int a, int b) {
  char buf[32];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

struct Case {
  const char* name;
  std::function<void(LauncherHome&, const std::string& pub, q::Watch&)> setUp;
  OldNames oldNames;
};

class OwnNames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "planting files of another user needs root";
  }
};

TEST_F(OwnNames, FilesPlantedUnderTheNextRunsNamesFailNoRun) {
  const Case cases[] = {
      {"output shadows", [](LauncherHome&, const std::string&, q::Watch&) {},
       [](const std::string& marker, int n) {
         return std::vector<std::string>{"Tav_upper" + marker + std::to_string(n) + ".O1.tmp"};
       }},
      {"output shadows, short names",
       [](LauncherHome& home, const std::string&, q::Watch&) { home.SetEnv("QRX_USE83SHADOWFILES", "TRUE"); },
       [](const std::string&, int n) { return std::vector<std::string>{Hex("O%02x%05x.tmp", 1, n)}; }},
      {"audit-log shadows",
       [](LauncherHome&, const std::string& pub, q::Watch& w) {
         w.eo.auditLocation = pub + "/audit.log";
         w.eo.raw = {{20, {1, 0, 0, 0}}, {32, {0, 0, 0, 0}}, {36, {1, 0, 0, 0}}};  // on, not appended, level 1
       },
       [](const std::string& marker, int n) {
         return std::vector<std::string>{"Tav_upper" + marker + std::to_string(n) + ".log.tmp",
                                         Hex("A%07x.tmp", n, 0)};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherHome home;
    home.WriteIni();
    // Every folder a run writes its own names into may be written by all.
    const std::string pub = home / "pub";
    MakeDirs(pub);
    for (const std::string& dir : {pub, home / "out"}) ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    q::Watch w = LauncherHome::UpperWatch();
    c.setUp(home, pub, w);
    home.WriteSystem("a.qsl", {w});
    auto p = home.StartRunning();
    const std::string marker = RunMarker(home);
    ASSERT_FALSE(marker.empty()) << ReadFile(home / ".launcherLock");
    std::vector<std::string> planted;
    for (int n = 1; n <= kPlanted; ++n)
      for (const std::string& name : c.oldNames(marker, n))
        for (const std::string& dir : {pub, home / "out"}) {
          const std::string path = dir + "/" + name;
          WriteFile(path, kTheirs);
          ASSERT_EQ(chown(path.c_str(), kOther, kOther), 0) << path;
          planted.push_back(path);
        }
    for (int i = 1; i <= kRuns; ++i) {
      const std::string name = "r" + std::to_string(i);
      WriteFile(home / ("in/" + name + ".txt"), "run " + name + "\n");
      const std::string upper = "RUN R" + std::to_string(i) + "\n";
      const bool placed = WaitFor([&] { return ReadFile(home / ("out/" + name + ".txt")) == upper; }, 60s);
      EXPECT_TRUE(placed) << name << "\n" << home.Report() << home.MessageLog();
      if (!placed) break;  // the runs after it would fail alike
      EXPECT_TRUE(WaitFor([&] { return !FileExists(home / ("in/" + name + ".txt")); }, 60s)) << name;
    }
    home.StopCleanly(*p);
    for (const std::string& path : planted) {
      struct stat st {};
      EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_uid, kOther) << path;
      EXPECT_EQ(ReadFile(path), kTheirs) << path;
    }
  }
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every entry the server made for itself in the home and its temporary
// folder (all but what the test wrote and the two logs, whose mode is the
// LogFilePermissions setting): none may be written by group or others.
void ExpectOwnFilesPrivate(const LauncherHome& home, const std::string& tmp, const char* when) {
  const std::vector<std::string> notOwn = {"config", "systems", "maps", "in", "out", "launcher.txt", "msg.log"};
  size_t seen = 0;
  for (const std::string& dir : {home.path(), tmp}) {
    for (const std::string& name : ListDir(dir)) {
      if (dir == home.path() && std::find(notOwn.begin(), notOwn.end(), name) != notOwn.end()) continue;
      const std::string path = dir + "/" + name;
      ++seen;
      EXPECT_EQ(ModeOf(path) & (S_IWGRP | S_IWOTH), 0u) << when << ": " << path << " mode " << std::oct
                                                         << ModeOf(path);
    }
  }
  EXPECT_GE(seen, 4u) << when << ": the server's files were not there to judge";
}

// With file locking on, the logs at their default mode (0666) and the
// operator's umask 000, a start makes events.txt 0600 and the exit-status
// file 0644 (before, 0666 both: another user could write 0 into the status
// of a failed start); after an orderly stop and after a failed start the
// status keeps that mode.
TEST(OwnFiles, TheServersOwnFilesAreWrittenByItsUserOnly) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  home.SetEnv("QRX_FILE_LOCKING", "TRUE");
  const std::string tmp = home.Options().env.at("QRX_TMP_DIR");
  const mode_t old = umask(000);
  auto p = home.StartRunning();
  umask(old);
  ASSERT_TRUE(FileExists(home / "events.txt"));
  EXPECT_EQ(ModeOf(home / "events.txt"), 0600u);
  EXPECT_EQ(ModeOf(home / ".launcherExitStatus"), 0644u);
  EXPECT_TRUE(FileExists(tmp + "/.tavrShm"));
  ExpectOwnFilesPrivate(home, tmp, "running");
  home.StopCleanly(*p);
  EXPECT_EQ(ModeOf(home / ".launcherExitStatus"), 0644u);

  // A start that fails (no INI file): the status says -1 and only the
  // server's user may change it.
  ASSERT_EQ(std::remove((home / "config/qrx.ini").c_str()), 0);
  umask(000);
  auto failed = home.Start();
  umask(old);
  const ProcessResult r = failed->Wait(60s);
  EXPECT_EQ(r.exit_code, 255) << r.err;
  EXPECT_EQ(home.ExitStatus(), std::string("-1\0", 3));
  EXPECT_EQ(ModeOf(home / ".launcherExitStatus"), 0644u);
  ExpectOwnFilesPrivate(home, tmp, "after a failed start");
}

// The logs a start opens or begins anew at names of its own: the abort log
// (in the temporary folder), events.txt (in the home, with file locking on)
// and the map debug file debug.log (in the temporary folder, removed at a
// start and opened only with a debug switch). A start takes an earlier log
// of the kind (also one an earlier version wrote): the abort log keeps its
// lines, the others are begun anew. An operator's file or a root copy of
// /etc/passwd at the name keeps its bytes and mode: where the start opens
// that log it ends with its status and the reason on standard error; the
// map debug file, not opened, is only left alone.
TEST(OwnFiles, ALogNameHoldingAnotherFileIsLeftAsItWas) {
  struct Log {
    const char* kind;
    const char* name;
    bool inHome;
    int status;  // the start's exit status when refused; 0: the start goes on
    const char* earlier;
    bool keptWhenEarlier;
  };
  const Log logs[] = {
      {"abort log", "qrxAbort.log", false, 190, "Thu Dec 17 13:31:24 2026\nsignal 11\n\n", true},
      {"abort log", "qrxAbort.log", false, 190, "qrx abort log started Thu Dec 17 13:31:24 2026\n", true},
      {"events log", "events.txt", true, 189, "qrx events log started Thu Dec 17 13:31:24 2026\n", false},
      {"map debug file", "debug.log", false, 0, "PROCESS_ID: 7, API_REF: 0\n", false},
  };
  for (const Log& l : logs) {
    for (const char* before : {l.earlier, "the operator's notes\n", "root:x:0:0:root:/root:/bin/bash\n"}) {
      const bool taken = before == l.earlier;
      SCOPED_TRACE(std::string(l.name) + ": " + before);
      LauncherHome home;
      home.WriteIni();
      home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
      home.SetEnv("QRX_FILE_LOCKING", "TRUE");
      const std::string log = l.inHome ? home / l.name : home.Options().env.at("QRX_TMP_DIR") + "/" + l.name;
      WriteFile(log, before);
      ASSERT_EQ(chmod(log.c_str(), 0644), 0);
      if (taken || l.status == 0) {
        auto p = home.StartRunning();
        home.StopCleanly(*p);
        const std::string now = FileExists(log) ? ReadFile(log) : "";
        if (!taken) {
          EXPECT_EQ(now, before);
          EXPECT_EQ(ModeOf(log), 0644u);
        } else if (l.keptWhenEarlier) {
          EXPECT_EQ(now.rfind(before, 0), 0u) << now;
        } else {
          EXPECT_EQ(now.find(before), std::string::npos) << "an earlier log is begun anew\n" << now;
        }
        continue;
      }
      auto p = home.Start();
      const ProcessResult r = p->Wait(60s);
      ASSERT_FALSE(r.timed_out) << "the server started on " << before;
      EXPECT_EQ(r.exit_code, l.status) << r.err;
      EXPECT_NE(r.err.find(std::string(l.kind) + " file '" + log + "' not opened: it holds something other than"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(ReadFile(log), before);
      EXPECT_EQ(ModeOf(log), 0644u);
    }
  }
}

// A start removes the files runs of the home's earlier servers left in its
// watches' folders, known by their names ("Tav_"/"Run_" and a recorded run
// marker). Anyone who may write such a folder can give a file such a name;
// the server removes its own files under those names, never another
// user's, and says why it keeps one.
TEST_F(OwnNames, AStartRemovesOnlyItsOwnLeftovers) {
  LauncherHome home;
  home.WriteIni();
  ASSERT_EQ(chmod((home / "out").c_str(), 01777), 0);
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto first = home.StartRunning();
  const std::string marker = RunMarker(home);
  ASSERT_FALSE(marker.empty()) << ReadFile(home / ".launcherLock");
  home.StopCleanly(*first);
  struct Planted {
    std::string name;
    uid_t owner;
  } planted[] = {
      {"Tav_upper" + marker + "3.O1.tmp", 0},         // a shadow of ours: removed
      {"Tav_upper" + marker + "4.O1.tmp", kOther},    // theirs under a shadow's name
      {"Run_x" + marker + "theirs.txt", kOther},      // theirs under a sub-map's name
  };
  for (const Planted& f : planted) {
    const std::string path = home / ("out/" + f.name);
    WriteFile(path, kTheirs);
    ASSERT_EQ(chown(path.c_str(), f.owner, f.owner), 0) << path;
  }
  auto second = home.StartRunning();
  home.StopCleanly(*second);
  const std::string said = home.Report() + home.MessageLog();
  for (const Planted& f : planted) {
    SCOPED_TRACE(f.name);
    const std::string path = home / ("out/" + f.name);
    if (f.owner == 0) {
      EXPECT_FALSE(FileExists(path)) << "the removal of leftovers did not run";
      continue;
    }
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << said;
    EXPECT_EQ(st.st_uid, kOther);
    EXPECT_EQ(ReadFile(path), kTheirs);
    EXPECT_NE(said.find(f.name + ": it belongs to another user"), std::string::npos) << said;
  }
}


// A watch that asks for unique audit logs and writes them beside its
// outputs: each run's log carries the run's name, as the scratch of runs
// does, and a later start keeps it (before, it went as a leftover).
TEST(OwnFiles, UniqueAuditLogsOutliveTheNextStart) {
  LauncherHome home;
  home.WriteIni();
  q::Watch w = LauncherHome::UpperWatch();
  w.eo.auditLocation = home / "out";
  w.eo.raw = {{20, {1, 0, 0, 0}}, {24, {1, 0, 0, 0}}, {32, {0, 0, 0, 0}}, {36, {1, 0, 0, 0}}};  // unique
  home.WriteSystem("a.qsl", {w});
  auto first = home.StartRunning();
  const std::string marker = RunMarker(home);
  WriteFile(home / "in/r1.txt", "run r1\n");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(home / "out/r1.txt") == "RUN R1\n"; }, 60s)) << home.Report();
  ASSERT_TRUE(WaitFor([&] { return !FileExists(home / "in/r1.txt"); }, 60s));
  home.StopCleanly(*first);
  const std::string audit = home / ("out/Tav_upper" + marker + "1.log");
  const std::string log = ReadFile(audit);
  ASSERT_NE(log.find("</MapAudit>"), std::string::npos) << audit << ": " << log;
  auto second = home.StartRunning();
  home.StopCleanly(*second);
  EXPECT_EQ(ReadFile(audit), log) << home.Report();
}

// An audit log's name can be known beforehand (a unique one's carries the
// run's marker, which is in the home's lock file and in every name the
// runs show). Another user who takes it in a folder all may write keeps
// their file; the run's log takes the name with a fresh part before its
// ending, and a later start keeps it (before, it stayed under its shadow's
// name, which the next start removed as scratch).
TEST_F(OwnNames, AnAuditLogWhoseNameIsTakenIsKeptUnderAFreshOne) {
  struct Case {
    const char* what;
    bool unique;
  } cases[] = {{"a unique name", true}, {"a name the watch gives", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LauncherHome home;
    home.WriteIni();
    const std::string pub = home / "out";
    ASSERT_EQ(chmod(pub.c_str(), 01777), 0);
    q::Watch w = LauncherHome::UpperWatch();
    w.eo.auditLocation = c.unique ? pub : pub + "/audit.log";
    const uint8_t unique = c.unique ? 1 : 0;
    w.eo.raw = {{20, {1, 0, 0, 0}}, {24, {unique, 0, 0, 0}}, {32, {0, 0, 0, 0}}, {36, {1, 0, 0, 0}}};
    home.WriteSystem("a.qsl", {w});
    auto first = home.StartRunning();
    const std::string marker = RunMarker(home);
    ASSERT_FALSE(marker.empty());
    const std::string stem = c.unique ? "Tav_upper" + marker + "1" : std::string("audit");
    const std::string taken = pub + "/" + stem + ".log";
    WriteFile(taken, kTheirs);
    ASSERT_EQ(chown(taken.c_str(), kOther, kOther), 0);
    WriteFile(home / "in/r1.txt", "run r1\n");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(home / "out/r1.txt") == "RUN R1\n"; }, 60s)) << home.Report();
    ASSERT_TRUE(WaitFor([&] { return !FileExists(home / "in/r1.txt"); }, 60s));
    home.StopCleanly(*first);
    auto second = home.StartRunning();
    home.StopCleanly(*second);
    EXPECT_EQ(ReadFile(taken), kTheirs);
    const std::regex fresh(stem + R"(_[0-9]{1,20}\.log)");
    std::vector<std::string> logs;
    for (const std::string& name : ListDir(pub))
      if (std::regex_match(name, fresh)) logs.push_back(name);
    ASSERT_EQ(logs.size(), 1u) << ::testing::PrintToString(ListDir(pub));
    EXPECT_NE(ReadFile(pub + "/" + logs[0]).find("</MapAudit>"), std::string::npos);
  }
}

}  // namespace
}  // namespace qrx::test
