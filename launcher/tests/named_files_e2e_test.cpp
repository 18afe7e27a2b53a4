// The one placement through the real launcher: a RUN sub-map's audit log,
// at RUN depth one and two, never replaces what its location names (the
// watch's map, the INI, the system and alias files, the sub-map itself, an
// operator's file, this server's and another server's live report log, the
// home's lock, the null device) and the refusal is said; the report log
// never empties a sub-map, an output or an operator's file; a reader's lock
// (another user's, who may only read) on the audit, report or message log is
// never taken for another server; and a sub-map's audit log masks the
// password of its card overrides.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/launcher/launcher_home.h"
#include "tests/support/mounts.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;
namespace q = qrx::qsl;

// Entered while the process has one thread: the null-device case mounts
// its own /dev, seen by this process and the servers it starts only.
[[maybe_unused]] const bool gPrivateMounts = [] {
  std::string why;
  return EnterPrivateMounts(&why);
}();

constexpr uid_t kNobody = 65534;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A sub-map that upper-cases its input, with its own audit log at `audit`.
std::string AuditedSubMap(const std::string& audit) {
  return "QRXMAP 1\noption audit 1\noption audit_execution 1\noption audit_location \"" + audit +
         "\"\ninput\n  type echo\nend\noutput\n  type echo\n  rule upper(in(1))\nend\n";
}

// A map whose one output RUNs `sub` on its input.
std::string RunningMap(const std::string& sub, bool fileCards) {
  const std::string in = fileCards ? "  name In\n  type file\n  resource in/data.txt\n" : "  type echo\n";
  const std::string out = fileCards ? "  name Out\n  type file\n  resource out/data.txt\n" : "  type echo\n";
  return "QRXMAP 1\ninput\n" + in + "end\noutput\n" + out + "  rule run(\"" + sub + "\", \"-OE1\", in(1))\nend\n";
}

// A home whose watch runs maps/parent.qmc, which RUNs the audited sub-map
// at `depth` (1: parent -> sub; 2: parent -> mid -> sub).
void WriteRunMaps(LauncherHome& home, int depth, const std::string& audit) {
  WriteFile(home / "maps/sub.qmc", AuditedSubMap(audit));
  if (depth == 2) WriteFile(home / "maps/mid.qmc", RunningMap("sub", false));
  WriteFile(home / "maps/parent.qmc", RunningMap(depth == 2 ? "mid" : "sub", true));
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/parent.qmc";
  w.mapName = "parent";
  home.WriteSystem("a.qsl", {w});
  WriteFile(home / "config/aliases.txt", "NOTUSED = nothing\n");
  home.WriteIni("LogFilePermissions=644\nResourceCfgFile=" + (home / "config/aliases.txt") + "\n");
}

// What a case's location names, made ready; a second server when needed.
struct Scene {
  std::unique_ptr<LauncherHome> other;
  std::unique_ptr<Process> otherServer;
  std::unique_ptr<TempDir> outside;
};

struct Target {
  const char* what;
  std::function<std::string(LauncherHome&, Scene&)> prepare;
  const char* reason;  // the beginning of the refusal's reason
  bool serversOwn = false;  // the server writes it itself: only the audit log must not be in it
};

const Target kTargets[] = {
    {"the watch's map", [](LauncherHome& h, Scene&) { return h / "maps/parent.qmc"; }, "it is the server's own map"},
    {"the INI file", [](LauncherHome& h, Scene&) { return h / "config/qrx.ini"; }, "it is the server's own INI file"},
    {"the system file", [](LauncherHome& h, Scene&) { return h / "systems/a.qsl"; }, "it is the server's own"},
    {"the alias file", [](LauncherHome& h, Scene&) { return h / "config/aliases.txt"; }, "it is the server's own alias"},
    {"the sub-map itself", [](LauncherHome& h, Scene&) { return h / "maps/sub.qmc"; }, "it is the server's own"},
    {"an operator's file",
     [](LauncherHome&, Scene& s) {
       s.outside = std::make_unique<TempDir>("operator");
       WriteFile(*s.outside / "notes.txt", "the operator's notes\n");
       return *s.outside / "notes.txt";
     },
     "it holds something other than a map audit log"},
    {"this server's live report log", [](LauncherHome& h, Scene&) { return h / "launcher.txt"; },
     "it is the server's own report log", true},
    {"another server's live report log",
     [](LauncherHome&, Scene& s) {
       s.other = std::make_unique<LauncherHome>();
       s.other->WriteIni("LogFilePermissions=644\n");
       s.other->WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
       s.otherServer = s.other->StartRunning();
       return *s.other / "launcher.txt";
     },
     "it holds something other than a map audit log", true},
    {"a new file in the journal folder", [](LauncherHome& h, Scene&) { return h / ".launcherJournals/audit.log"; },
     "it lies in the server's own journal folder"},
    {"the home's lock", [](LauncherHome& h, Scene&) { return h / ".launcherLock"; },
     "it is the server's own home lock file", true},
    {"another home's lock",
     [](LauncherHome&, Scene& s) {
       s.outside = std::make_unique<TempDir>("otherhome");
       WriteFile(*s.outside / ".launcherLock", "1\n");
       return *s.outside / ".launcherLock";
     },
     "the name .launcherLock is kept for the server's own bookkeeping"},
};

// Runs one input through the watch and stops the server; its result.
ProcessResult RunOnce(LauncherHome& home) {
  auto p = home.Start();
  if (!home.WaitRunning()) {
    p->Signal(SIGUSR1);
    return p->Wait(120s);
  }
  WriteFile(home / "in/a.txt", "abc\n");
  // The run ends either way: the input goes once it is settled, or the
  // failed run is named in the report log.
  (void)WaitFor([&] { return !FileExists(home / "in/a.txt") || Has(home.Report(), "map audit log"); },
                ScaledForSanitizers(60s));
  p->Signal(SIGUSR1);
  return p->Wait(120s);
}

TEST(Placement, ASubMapsAuditLogNeverReplacesWhatItNames) {
  for (int depth : {1, 2}) {
    for (const Target& t : kTargets) {
      SCOPED_TRACE(std::string(t.what) + " at RUN depth " + std::to_string(depth));
      LauncherHome home;
      Scene scene;
      WriteRunMaps(home, depth, "/placeholder");
      const std::string file = t.prepare(home, scene);
      WriteRunMaps(home, depth, file);
      const std::string before = ReadFile(file);
      const ProcessResult r = RunOnce(home);
      EXPECT_EQ(r.exit_code, 0) << r.err << home.Report();
      const std::string said = r.err + home.Report() + home.MessageLog();
      EXPECT_TRUE(Has(said, "file '" + file + "' not opened: " + t.reason)) << said;
      EXPECT_FALSE(Has(ReadFile(file), "<MapAudit")) << ReadFile(file).substr(0, 400);
      if (!t.serversOwn) {
        EXPECT_EQ(ReadFile(file), before);
      }
      if (scene.otherServer) {
        EXPECT_TRUE(scene.otherServer->running());
        scene.other->StopCleanly(*scene.otherServer);
      }
    }
  }
}

// /dev/null, in a /dev of this test's own (a tmpfs with its own device
// nodes, in the private mount namespace): the sub-map's audit log leaves
// it a character device, and says why.
TEST(Placement, ASubMapsAuditLogNeverReplacesTheNullDevice) {
  std::string why;
  if (!EnterPrivateMounts(&why)) GTEST_SKIP() << why;
  ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755"), 0) << strerror(errno);
  struct Node {
    const char* name;
    unsigned major, minor;
  };
  for (const Node& n : {Node{"null", 1, 3}, Node{"zero", 1, 5}, Node{"full", 1, 7}, Node{"random", 1, 8},
                        Node{"urandom", 1, 9}, Node{"tty", 5, 0}})
    ASSERT_EQ(mknod((std::string("/dev/") + n.name).c_str(), S_IFCHR | 0666, makedev(n.major, n.minor)), 0);
  ASSERT_EQ(symlink("/proc/self/fd", "/dev/fd"), 0);
  for (int depth : {1, 2}) {
    SCOPED_TRACE("RUN depth " + std::to_string(depth));
    LauncherHome home;
    WriteRunMaps(home, depth, "/dev/null");
    const ProcessResult r = RunOnce(home);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(lstat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << std::oct << st.st_mode;
    const std::string said = r.err + home.Report() + home.MessageLog();
    EXPECT_TRUE(Has(said, "file '/dev/null' not opened: it is a device")) << said;
    if (!S_ISCHR(st.st_mode)) {
      (void)unlink("/dev/null");
      ASSERT_EQ(mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)), 0);
    }
  }
  // An output card into the null device discards its data: the run ends
  // well, and the device stays one.
  {
    SCOPED_TRACE("an output card into /dev/null");
    LauncherHome home;
    home.WriteIni();
    q::Watch w = LauncherHome::UpperWatch();
    w.outputs[0].target = "/dev/null";
    home.WriteSystem("a.qsl", {w});
    auto p = home.StartRunning();
    WriteFile(home / "in/a.txt", "abc\n");
    EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/a.txt"); }, ScaledForSanitizers(60s))) << home.Report();
    home.StopCleanly(*p);
    struct stat st {};
    ASSERT_EQ(lstat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << std::oct << st.st_mode;
  }
  EXPECT_EQ(umount2("/dev", MNT_DETACH), 0);
}

// The report log (LauncherLog= in the INI) never empties a file that is no
// earlier report log (a RUN sub-map, an output, an operator's file), nor
// takes a name kept for bookkeeping (the exit-status file).
TEST(Placement, TheReportLogNeverEmptiesAFileThatIsNoReportLog) {
  struct Case {
    const char* what;
    const char* file;
    const char* text;
    const char* reason;
  };
  const char* const kNoReportLog = "it holds something other than a report log";
  const Case cases[] = {
      {"a RUN sub-map", "maps/sub.qmc", nullptr, kNoReportLog},
      {"an output", "out/done.txt", "DONE\n", kNoReportLog},
      {"an operator's file", "notes.txt", "the operator's notes\n", kNoReportLog},
      {"the exit-status file", ".launcherExitStatus", nullptr,
       "the name .launcherExitStatus is kept for the server's own bookkeeping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LauncherHome home;
    WriteRunMaps(home, 1, home / "sub.log");
    const std::string file = home / c.file;
    if (c.text != nullptr) WriteFile(file, c.text);
    const std::string before = ReadFile(file);
    WriteFile(home / "config/qrx.ini", "[Launcher]\nDebugLog=" + (home / "msg.log") + "\nLauncherLog=CSEWH=" + file +
                                           "\nLogInfo=1\nLogWarning=1\nLogError=1\nLogFatal=1\n");
    auto p = home.Start();
    WriteFile(home / "in/a.txt", "abc\n");
    EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/a.txt") == "ABC\n"; }, ScaledForSanitizers(60s)))
        << home.MessageLog();
    p->Signal(SIGUSR1);
    const ProcessResult r = p->Wait(120s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The exit-status file is the server's own to write at its stop.
    if (std::string(c.file) != ".launcherExitStatus") {
      EXPECT_EQ(ReadFile(file), before);
    }
    EXPECT_TRUE(Has(r.err, "file '" + file + "' not opened: " + c.reason)) << r.err;
  }
}

// A RUN sub-map's trace (appended to, as its options ask) never goes into
// the sub-map itself or into the append target of the run that RUNs it.
TEST(Placement, ASubMapsTraceNeverAppendsIntoWhatTheRunReadsOrWrites) {
  struct Case {
    const char* what;
    const char* file;
  };
  for (const Case& c : {Case{"the sub-map itself", "maps/sub.qmc"}, Case{"the run's append target", "out/log.txt"}}) {
    SCOPED_TRACE(c.what);
    LauncherHome home;
    const std::string file = home / c.file;
    WriteFile(home / "maps/sub.qmc", "QRXMAP 1\noption trace 1\noption trace_inputs 1\noption trace_summary 1\n"
                                     "option trace_location \"" + file + "\"\ninput\n  type echo\nend\n"
                                     "output\n  type echo\n  rule upper(in(1))\nend\n");
    WriteFile(home / "maps/parent.qmc", RunningMap("sub", true));
    WriteFile(home / "out/log.txt", "HISTORY\n");
    q::Watch w = LauncherHome::UpperWatch();
    w.mapFile = "maps/parent.qmc";
    w.mapName = "parent";
    w.outputs[0].target = "../out/log.txt";
    w.outputs[0].append = 1;
    home.WriteSystem("a.qsl", {w});
    home.WriteIni();
    const std::string before = ReadFile(file);
    auto p = home.StartRunning();
    WriteFile(home / "in/a.txt", "abc\n");
    EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/a.txt"); }, ScaledForSanitizers(60s))) << home.Report();
    home.StopCleanly(*p);
    const std::string after = ReadFile(file);
    // The append target takes the run's own output, and nothing else.
    EXPECT_TRUE(after == before || after == before + "ABC\n") << after.substr(0, 600);
  }
}

// A process of another user who may only read a log holds a lock on it
// (flock needs no more than a descriptor open for reading) for as long as
// the test runs.
std::unique_ptr<Process> ReaderLock(const std::string& file, bool exclusive) {
  ProcessOptions o;
  o.uid = kNobody;
  o.gid = kNobody;
  o.capture = true;
  auto p = std::make_unique<Process>(
      std::vector<std::string>{"flock", exclusive ? "-x" : "-s", "-o", file, "sleep", "600"}, o);
  // Held once this process's own attempt of the other kind is refused.
  EXPECT_TRUE(WaitFor(
      [&] {
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const bool held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0) (void)close(fd);
        return held;
      },
      30s))
      << "the reader's lock on " << file << " was never taken";
  return p;
}

// The home, which the test made, is open to others (a reader may reach the
// logs, as the INI's mode 644 lets them). The folders above it are not the
// test's to change: others may pass through them on a standard machine
// (/tmp is 1777), and where they may not the test says so.
void OpenToReaders(const std::string& home) {
  ASSERT_EQ(chmod(home.c_str(), 0755), 0);
  for (std::string p = home.substr(0, home.rfind('/')); !p.empty(); p = p.substr(0, p.rfind('/'))) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    ASSERT_NE(st.st_mode & S_IXOTH, 0u) << p << " lets no other user through: the reader cannot reach the home";
  }
}

TEST(Placement, AReadersLockIsNeverTakenForAnotherServer) {
  // The watch's appended audit log, shared-locked by the reader: every run
  // still runs and writes it.
  {
    SCOPED_TRACE("a shared lock on the watch's audit log");
    LauncherHome home;
    OpenToReaders(home.path());
    home.WriteIni("LogFilePermissions=644\n");
    q::Watch w = LauncherHome::UpperWatch();
    w.eo.auditLocation = home / "audit.log";
    w.eo.raw = {{20, {1, 0, 0, 0}}, {32, {1, 0, 0, 0}}, {36, {1, 0, 0, 0}}};  // audit on, appended, level 1
    home.WriteSystem("a.qsl", {w});
    WriteFile(home / "audit.log", "");
    ASSERT_EQ(chmod((home / "audit.log").c_str(), 0644), 0);
    auto reader = ReaderLock(home / "audit.log", false);
    auto p = home.StartRunning();
    for (const char* name : {"a", "b"}) {
      WriteFile(home / ("in/" + std::string(name) + ".txt"), "abc\n");
      EXPECT_TRUE(WaitFor([&] { return ReadFile(home / ("out/" + std::string(name) + ".txt")) == "ABC\n"; },
                          ScaledForSanitizers(60s)))
          << home.Report();
    }
    home.StopCleanly(*p);
    EXPECT_TRUE(Has(ReadFile(home / "audit.log"), "</MapAudit>"));
  }
  // The report log, shared-locked before the next start: that start still
  // writes it.
  {
    SCOPED_TRACE("a shared lock on the report log");
    LauncherHome home;
    OpenToReaders(home.path());
    home.WriteIni("LogFilePermissions=644\n");
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    auto first = home.StartRunning();
    home.StopCleanly(*first);
    auto reader = ReaderLock(home / "launcher.txt", false);
    auto p = home.StartRunning();
    home.StopCleanly(*p);
    EXPECT_TRUE(Has(home.Report(), "Start-up: success")) << home.Report();
  }
  // The message log, exclusively locked, with a debug switch: the start
  // goes on (it ended with 186).
  {
    SCOPED_TRACE("an exclusive lock on the message log with -D1");
    LauncherHome home;
    OpenToReaders(home.path());
    home.WriteIni("LogFilePermissions=644\n");
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    WriteFile(home / "msg.log", "");
    ASSERT_EQ(chmod((home / "msg.log").c_str(), 0644), 0);
    auto reader = ReaderLock(home / "msg.log", true);
    auto p = home.Start("launcher", {"-D1"});
    ASSERT_TRUE(home.WaitRunning()) << home.Report();
    p->Signal(SIGUSR1);
    const ProcessResult r = p->Wait(120s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

// A sub-map RUN with a card override that carries a password: its audit
// log's command line shows the password masked, like every other line.
TEST(Placement, ASubMapsAuditLogMasksTheOverridesPassword) {
  LauncherHome home;
  WriteFile(home / "maps/sub.qmc", AuditedSubMap(home / "sub.log"));
  WriteFile(home / "maps/parent.qmc",
            "QRXMAP 1\ninput\n  name In\n  type file\n  resource in/data.txt\nend\noutput\n  name Out\n"
            "  type file\n  resource out/data.txt\n"
            "  rule run(\"sub\", \"-OE1 -ID1 '-PASSWORD Sesame42'\", in(1))\nend\n");
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/parent.qmc";
  w.mapName = "parent";
  home.WriteSystem("a.qsl", {w});
  home.WriteIni();
  auto p = home.StartRunning();
  WriteFile(home / "in/a.txt", "abc\n");
  EXPECT_TRUE(WaitFor([&] { return Has(ReadFile(home / "sub.log"), "</MapAudit>"); }, ScaledForSanitizers(60s)))
      << home.Report();
  home.StopCleanly(*p);
  const std::string log = ReadFile(home / "sub.log");
  EXPECT_TRUE(Has(log, "<CommandLine>")) << log;
  EXPECT_FALSE(Has(log, "Sesame42")) << log;
  struct stat st {};
  ASSERT_EQ(stat((home / "sub.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
// An input's backup, made anew or appended to at each run, never writes
// into what its name reaches where that is a file the server reads or
// keeps: an input named "upper.txt" backed up as maps/*.qmc would empty the
// watch's own map, or add the input to it. The run goes on without the
// backup, says why, and every later run reads the map as it was.
TEST(Placement, AnInputsBackupNeverWritesIntoTheWatchsMap) {
  for (const bool appended : {false, true}) {
    SCOPED_TRACE(appended ? "appended" : "made anew");
    LauncherHome home;
    home.WriteIni();
    const std::string map = home / "maps/upper.qmc";
    const std::string before = ReadFile(map);
    q::Watch w = LauncherHome::UpperWatch();
    w.inputs[0].backup = home / "maps/*.qmc";
    // backup, always, into its location; appended to or made anew
    w.inputs[0].overrideFlags = static_cast<uint16_t>(0x4 | 0x1 | 0x10 | (appended ? 0x2 : 0));
    home.WriteSystem("a.qsl", {w});
    auto p = home.StartRunning();
    for (const char* name : {"upper", "later"}) {
      WriteFile(home / ("in/" + std::string(name) + ".txt"), "abc\n");
      EXPECT_TRUE(WaitFor([&] { return ReadFile(home / ("out/" + std::string(name) + ".txt")) == "ABC\n"; },
                          ScaledForSanitizers(60s)))
          << name << "\n" << home.Report() << home.MessageLog();
    }
    home.StopCleanly(*p);
    EXPECT_EQ(ReadFile(map), before);
    EXPECT_TRUE(Has(home.MessageLog(), "file '" + map + "' not opened: it is the server's own map"))
        << home.MessageLog();
  }
}

// An appended backup is judged and still taken: each run adds its input
// to the earlier runs' backup.
TEST(Placement, AnAppendedBackupTakesEachRunsInput) {
  LauncherHome home;
  home.WriteIni();
  MakeDirs(home / "bak");
  q::Watch w = LauncherHome::UpperWatch();
  w.inputs[0].backup = home / "bak/all.bak";
  w.inputs[0].overrideFlags = 0x4 | 0x1 | 0x2 | 0x10;  // backup, always, appended, into its location
  home.WriteSystem("a.qsl", {w});
  auto p = home.StartRunning();
  for (const char* name : {"a", "b"}) {
    WriteFile(home / ("in/" + std::string(name) + ".txt"), std::string(name) + "\n");
    EXPECT_TRUE(WaitFor([&] { return !FileExists(home / ("in/" + std::string(name) + ".txt")); },
                        ScaledForSanitizers(60s)))
        << home.Report();
  }
  home.StopCleanly(*p);
  EXPECT_EQ(ReadFile(home / "bak/all.bak"), "a\nb\n") << home.MessageLog();
}

}  // namespace qrx::test
