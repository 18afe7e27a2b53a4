// Folders that other local users can write (mode 1777), used by the event
// server for what a watch, a map or the environment names there: input
// backups, audit logs, map traces, plain work files, a second input card,
// a file a map rule reads, and the crash folder in a shared temporary
// folder. Another user (uid 65534) plants a symbolic link to a root-only
// file or a named pipe at the name first; the server neither follows the
// link nor waits on the pipe, and still stops on SIGUSR1. Each case runs
// the real launcher as root (files of another user need it).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;
namespace q = qrx::qsl;

constexpr uid_t kOther = 65534;
const char kSecret[] = "root only\n";

// A folder every local user may write, as /tmp is.
std::string PublicFolder(const LauncherHome& home, const std::string& name) {
  const std::string dir = home / name;
  MakeDirs(dir);
  EXPECT_EQ(chmod(dir.c_str(), 01777), 0);
  return dir;
}

// A file only root may read or write, which a planted link aims at.
std::string Secret(const LauncherHome& home) {
  const std::string path = home / "secret";
  WriteFile(path, kSecret);
  EXPECT_EQ(chmod(path.c_str(), 0600), 0);
  return path;
}

void PlantLink(const std::string& at, const std::string& target) {
  ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
  ASSERT_EQ(lchown(at.c_str(), kOther, kOther), 0);
}

void PlantFifo(const std::string& at) {
  ASSERT_EQ(mkfifo(at.c_str(), 0666), 0) << at;
  ASSERT_EQ(chown(at.c_str(), kOther, kOther), 0);
}

bool IsLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool IsFifo(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// SIGUSR1 ends the server within a bound (a thread stuck on a pipe would
// hold the stop); the process is killed after the bound either way.
void StopWithin(const LauncherHome& home, Process& p) {
  p.Signal(SIGUSR1);
  const ProcessResult r = p.Wait(60s);
  EXPECT_FALSE(r.timed_out) << "the server did not stop on SIGUSR1\n" << home.Report();
}

// Waits until `count` runs ended and their report blocks are written.
bool RunsEnded(const LauncherHome& home, size_t count) {
  return home.WaitRunsOver(count);
}

class HostileFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "planting files of another user needs root";
  }
};

// Input backups, appended audit logs, map traces and plain work files in a
// folder others can write, where a link to a root-only file stands at the
// name first: the root file keeps its content (before, it became the
// input's data or the audit's and trace's lines), the link stays a link.
TEST_F(HostileFolders, BackupAuditTraceAndWorkFilesFollowNoPlantedLink) {
  struct Case {
    const char* name;
    const char* planted;  // the name in pub/ the server writes
    std::function<void(const LauncherHome&, const std::string&, q::Watch&)> setUp;
  };
  const Case cases[] = {
      {"input backup", "w1.bak",
       [](const LauncherHome&, const std::string& pub, q::Watch& w) {
         w.inputs[0].backup = pub + "/*.bak";
         w.inputs[0].overrideFlags = 0x4 | 0x1 | 0x10;  // backup, always, into its location
       }},
      {"appended audit log", "audit.log",
       [](const LauncherHome&, const std::string& pub, q::Watch& w) {
         w.eo.auditLocation = pub + "/audit.log";
         // audit on, appended, execution level 1
         w.eo.raw = {{20, {1, 0, 0, 0}}, {32, {1, 0, 0, 0}}, {36, {1, 0, 0, 0}}};
       }},
      {"map trace", "upper.qtr",
       [](const LauncherHome& home, const std::string& pub, q::Watch& w) {
         WriteFile(home / "maps/traced.qmc",
                   "QRXMAP 1\noption trace 1\noption trace_inputs 1\noption trace_summary 1\n"
                   "option trace_location \"" + pub + "/upper.qtr\"\n"
                   "input\n  name In\n  type file\n  resource in/x.txt\nend\n"
                   "output\n  name Out\n  type file\n  resource out/x.txt\n  rule upper(in(1))\nend\n");
         w.mapFile = "maps/traced.qmc";
         w.eo.traceLocation = pub + "/upper.qtr";
         w.eo.raw = {{56, {1, 0, 0, 0}}, {72, {1, 0, 0, 0}}, {80, {1, 0, 0, 0}}};
       }},
      {"plain work file", "upper.I01",
       [](const LauncherHome& home, const std::string& pub, q::Watch& w) {
         WriteFile(home / "maps/upper.qmc",
                   "QRXMAP 1\noption work_mode plain\noption no_work_dir 0\n"
                   "option work_dir \"" + pub + "\"\n"
                   "input\n  name In\n  type file\n  resource in/x.txt\nend\n"
                   "output\n  name Out\n  type file\n  resource out/x.txt\n  rule upper(in(1))\nend\n");
         w.eo.workDir = pub;
         w.eo.raw = {{104, {0, 0, 0, 0}}};  // a work folder of its own
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherHome home;
    home.WriteIni();
    const std::string pub = PublicFolder(home, "pub"), secret = Secret(home);
    q::Watch w = LauncherHome::UpperWatch();
    c.setUp(home, pub, w);
    home.WriteSystem("a.qsl", {w});
    const std::string planted = pub + "/" + c.planted;
    PlantLink(planted, secret);
    auto p = home.StartRunning();
    WriteFile(home / "in/w1.txt", "attacker data\n");
    EXPECT_TRUE(RunsEnded(home, 1)) << home.Report() << home.MessageLog();
    StopWithin(home, *p);
    EXPECT_EQ(ReadFile(secret), kSecret) << "the planted link was followed\n" << home.MessageLog();
    EXPECT_TRUE(IsLink(planted));
    // Said in the message log (a refused trace or backup does not fail the
    // run), or, for an audit log, whose refusal keeps the run from
    // starting, in the run's report.
    EXPECT_NE((home.MessageLog() + home.Report()).find("file '" + planted + "' not opened: it is a symbolic link"),
              std::string::npos)
        << home.MessageLog() << home.Report();
  }
}

// A second input card that no event triggers (trigger 0), named through the
// first card's wildcard in a watched folder others can write: a link there
// to a root-only file is not read into the output (before, the output held
// the root file), and a pipe there neither holds the run nor the stop
// (before, both hung). The run fails; the first input stays.
TEST_F(HostileFolders, SecondInputCardReadsNoPlantedLinkOrPipe) {
  const char kJoinMap[] =
      "QRXMAP 1\n"
      "input\n  name A\n  type file\n  resource in/a.dat\nend\n"
      "input\n  name B\n  type file\n  resource in/b.dat\nend\n"
      "output\n  name Out\n  type file\n  resource out/ab.txt\n  rule concat(in(1), \"+\", in(2))\nend\n";
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "link");
    LauncherHome home;
    home.WriteIni();
    const std::string in = PublicFolder(home, "in"), secret = Secret(home);
    WriteFile(home / "maps/join.qmc", kJoinMap);
    q::Watch w;
    w.mapFile = "maps/join.qmc";
    w.mapName = "join";
    q::InputCard a, b;
    a.source = "../in/a*.dat";
    a.trigger = 1;
    a.deleteMode = 1;
    b.source = "../in/b*.dat";
    b.trigger = 0;
    w.inputs = {a, b};
    q::OutputCard out;
    out.target = "../out/*.txt";
    w.outputs = {out};
    home.WriteSystem("a.qsl", {w});
    if (pipe) PlantFifo(in + "/b1.dat");
    else PlantLink(in + "/b1.dat", secret);
    auto p = home.StartRunning();
    WriteFile(in + "/a1.dat", "first");
    EXPECT_TRUE(RunsEnded(home, 1)) << "the run hangs\n" << home.Report() << home.MessageLog();
    StopWithin(home, *p);
    EXPECT_EQ(ReadFile(home / "out/1.txt").find("root only"), std::string::npos);
    EXPECT_EQ(ReadFile(secret), kSecret);
    EXPECT_TRUE(pipe ? IsFifo(in + "/b1.dat") : IsLink(in + "/b1.dat"));
    // The run's line in the report log says why.
    EXPECT_NE(home.Report().find(pipe ? "it is a named pipe (FIFO)" : "it is a symbolic link"), std::string::npos)
        << home.Report();
  }
}

// A map rule's get("FILE", ...) of a name in a folder others can write: a
// link to a root-only file is not read into the output, and a pipe holds
// neither the run nor the stop.
TEST_F(HostileFolders, RuleFileGetReadsNoPlantedLinkOrPipe) {
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "link");
    LauncherHome home;
    home.WriteIni();
    const std::string pub = PublicFolder(home, "pub"), secret = Secret(home);
    WriteFile(home / "maps/upper.qmc",
              "QRXMAP 1\n"
              "input\n  name In\n  type file\n  resource in/x.txt\nend\n"
              "output\n  name Out\n  type file\n  resource out/x.txt\n"
              "  rule concat(in(1), get(\"FILE\", \"" + pub + "/extra.txt\"))\nend\n");
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    if (pipe) PlantFifo(pub + "/extra.txt");
    else PlantLink(pub + "/extra.txt", secret);
    auto p = home.StartRunning();
    WriteFile(home / "in/w1.txt", "data");
    EXPECT_TRUE(RunsEnded(home, 1)) << "the run hangs\n" << home.Report() << home.MessageLog();
    StopWithin(home, *p);
    EXPECT_EQ(ReadFile(home / "out/w1.txt").find("root only"), std::string::npos);
    EXPECT_EQ(ReadFile(secret), kSecret);
    EXPECT_NE(home.Report().find(pipe ? "it is a named pipe (FIFO)" : "it is a symbolic link"), std::string::npos)
        << home.Report();
  }
}

// A rule's get("FILE", ...) reads at most QRX_RULE_FILE_MAX_BYTES (256 MiB
// by default); a larger file fails the run with the reason, never a part.
TEST_F(HostileFolders, RuleFileGetIsCapped) {
  LauncherHome home;
  home.WriteIni();
  const std::string extra = home / "extra.txt";
  WriteFile(extra, "0123456789abcdefghij");
  WriteFile(home / "maps/upper.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource in/x.txt\nend\n"
            "output\n  name Out\n  type file\n  resource out/x.txt\n"
            "  rule concat(in(1), get(\"FILE\", \"" + extra + "\"))\nend\n");
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  home.SetEnv("QRX_RULE_FILE_MAX_BYTES", "8");
  auto p = home.StartRunning();
  WriteFile(home / "in/w1.txt", "data");
  EXPECT_TRUE(RunsEnded(home, 1)) << home.Report();
  StopWithin(home, *p);
  EXPECT_EQ(ReadFile(home / "out/w1.txt").find("01234567"), std::string::npos);
  EXPECT_NE(home.Report().find("it holds more than 8 bytes (QRX_RULE_FILE_MAX_BYTES)"), std::string::npos)
      << home.Report();
}

// The crash folder in a shared temporary folder (QRX_TMP_DIR of mode 1777),
// where another user made a folder of that name with a pipe as its crash
// log, or put a link to a folder of root's there: the crashing server
// neither waits on the pipe (before, it lived on, deaf to SIGUSR1) nor
// writes through the link; it writes its trace into a folder of its own
// that only its user may read, and dies by the signal.
TEST_F(HostileFolders, CrashLogInASharedTemporaryFolderTakesNothingPlanted) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "link to a folder" : "folder with a pipe");
    LauncherHome home;
    home.WriteIni();
    const std::string tmp = PublicFolder(home, "tmp"), rootDir = home / "rootonly";
    MakeDirs(rootDir);
    home.SetEnv("QRX_TMP_DIR", tmp);
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    auto p = home.StartRunning();
    const std::string crashDir = tmp + "/launcher_" + std::to_string(p->pid());
    if (link) {
      PlantLink(crashDir, rootDir);
    } else {
      ASSERT_EQ(mkdir(crashDir.c_str(), 0777), 0);
      ASSERT_EQ(chmod(crashDir.c_str(), 0777), 0);
      ASSERT_EQ(chown(crashDir.c_str(), kOther, kOther), 0);
      PlantFifo(crashDir + "/crash.log");
    }
    p->Signal(SIGSEGV);
    ProcessResult r = p->Wait(60s);
    if (r.timed_out) {
      p->Signal(SIGKILL);
      r = p->Wait(10s);
    }
    EXPECT_FALSE(r.timed_out);
    // A sanitizer build may keep SIGSEGV for itself and report through the
    // sanitizer instead: then there is no crash folder to check.
    if (r.err.find("AddressSanitizer") != std::string::npos) GTEST_SKIP() << "the sanitizer took the signal";
    EXPECT_EQ(r.signal, SIGSEGV) << "the crashed server did not end by its signal";
    EXPECT_TRUE(ListDir(rootDir).empty()) << "written through the planted link";
    if (!link) {
      EXPECT_TRUE(IsFifo(crashDir + "/crash.log"));
    }
    // The trace went to a folder of the server's own, closed to others.
    const std::string own = crashDir + "_1";
    struct stat st {};
    ASSERT_EQ(lstat(own.c_str(), &st), 0) << "no crash folder of its own";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_NE(ReadFile(own + "/crash.log").find("stack trace end"), std::string::npos);
  }
}

}  // namespace
}  // namespace qrx::test
