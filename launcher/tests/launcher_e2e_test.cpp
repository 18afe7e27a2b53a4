// The real launcher process on a temporary home directory: start-up
// failures and their exit codes, the running server stopped by SIGUSR1,
// pause and resume as the resource manager sees them, and faulty launcher
// system files or maps that stop the start-up.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/launcher/launcher_home.h"
#include "tests/support/mounts.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;
namespace q = qrx::qsl;

const std::string kStatusZero("0\0", 2);
const std::string kStatusMinusOne("-1\0", 3);

// Position of the first journal line that starts with `call` after `from`.
size_t JournalAt(const std::string& journal, const std::string& call, size_t from = 0) {
  size_t at = journal.find("\n" + call + " ", from == 0 ? 0 : from);
  if (at == std::string::npos && from == 0 && journal.rfind(call + " ", 0) == 0) return 0;
  return at;
}

TEST(LauncherStart, BundleThatCannotLoadEndsAtOnce) {
  LauncherHome home;
  home.WriteIni();
  auto opts = home.Options();
  opts.env["QRX_RES_DIR"] = home / "no-bundle-here";
  auto r = qrx::test::RunProcess({qrx::test::BinPath("launcher")}, opts, 30s);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.out.find("\nUnable to load string resource library\n"), std::string::npos) << r.out;
  EXPECT_FALSE(home.PidFileExists());
}

TEST(LauncherStart, UnsetHomeEndsWithTheEnvironmentCode) {
  LauncherHome home;
  auto opts = home.Options();
  opts.env.erase("QRX_HOME_DIR");
  opts.unset_env.push_back("QRX_HOME_DIR");
  auto r = qrx::test::RunProcess({qrx::test::BinPath("launcher")}, opts, 30s);
  EXPECT_EQ(r.exit_code, 168);
  EXPECT_NE(r.out.find("Fatal error: QRX_HOME_DIR not set\n"), std::string::npos) << r.out;
}

TEST(LauncherStart, MissingIniLeavesMinusOneAndNoPidFile) {
  LauncherHome home;
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto p = home.Start("launcher", {"-LS", "-G"});
  auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(home.ExitStatus(), kStatusMinusOne);
  EXPECT_FALSE(home.PidFileExists());
  std::string report = home.Report();
  EXPECT_NE(report.find("Start-up: failed"), std::string::npos) << report;
  EXPECT_NE(report.find("Configuration file not found: " + (home / "config/qrx.ini")), std::string::npos) << report;
  // The resource manager was bound before the missing file stopped start-up.
  std::string journal = home.Journal();
  size_t init = JournalAt(journal, "RMInit");
  ASSERT_NE(init, std::string::npos) << journal;
  EXPECT_NE(journal.substr(init, journal.find('\n', init + 1) - init).find(" global=1"), std::string::npos)
      << journal;  // -G opens the resource manager in its global mode
  EXPECT_NE(JournalAt(home.Journal(), "RMDestroy"), std::string::npos);
}

// A map under a folder with a long name: its start-up causes run past 261
// characters.
std::string LongMapFile() { return "maps/" + std::string(180, 'd') + "/upper.qmc"; }

// Every start-up failure names its cause: on standard error while the report
// log is not open yet (its path comes from the INI file), in the report log
// once it is.
TEST(LauncherStart, FailuresNameTheirCause) {
  struct Case {
    const char* name;
    std::function<void(LauncherHome&, qrx::test::ProcessOptions&)> prepare;
    bool inReport;  // else on standard error
    std::string expected;
  };
  const Case cases[] = {
      {"missing INI file",
       [](LauncherHome& h, qrx::test::ProcessOptions&) { h.WriteSystem("a.qsl", {LauncherHome::UpperWatch()}); },
       false, "Configuration file not found: "},
      {"empty launcher system file",
       [](LauncherHome& h, qrx::test::ProcessOptions&) {
         h.WriteIni();
         qrx::test::WriteFile(h / "systems/empty.qsl", "");
       },
       true, "cause: no watches to run"},
      {"temporary directory that does not exist",
       [](LauncherHome& h, qrx::test::ProcessOptions& o) {
         h.WriteIni();
         h.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
         o.env["QRX_TMP_DIR"] = h / "no-such-dir";
       },
       false, "cause: QRX_TMP_DIR is not set or is not a directory"},
      {"PID file that cannot be made",
       [](LauncherHome& h, qrx::test::ProcessOptions&) {
         h.WriteIni();
         h.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
         qrx::test::MakeDirs(h.PidFile());  // a folder in its place
       },
       true, "cause: the PID file "},
      {"map that does not parse",
       [](LauncherHome& h, qrx::test::ProcessOptions&) {
         h.WriteIni();
         h.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
         qrx::test::WriteFile(h / "maps/upper.qmc", "QRXMAP 1\ninput\n  name In\n  colour blue\nend\n");
       },
       true, "cause: "},
      {"map that is a named pipe",
       [](LauncherHome& h, qrx::test::ProcessOptions&) {
         h.WriteIni();
         h.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
         unlink((h / "maps/upper.qmc").c_str());
         ASSERT_EQ(mkfifo((h / "maps/upper.qmc").c_str(), 0600), 0);
       },
       true, "cause: "},
      // Its cause runs past 261 characters: it is shown whole, never cut.
      {"map that is a named pipe, at a long path",
       [](LauncherHome& h, qrx::test::ProcessOptions&) {
         h.WriteIni();
         q::Watch w = LauncherHome::UpperWatch();
         w.mapFile = LongMapFile();
         h.WriteSystem("a.qsl", {w});
         qrx::test::MakeDirs(h / ("maps/" + std::string(180, 'd')));
         ASSERT_EQ(mkfifo((h / LongMapFile()).c_str(), 0600), 0);
       },
       true, "cause: "},
  };
  for (const Case& c : cases) {
    LauncherHome home;
    auto opts = home.Options();
    c.prepare(home, opts);
    auto r = qrx::test::RunProcess({qrx::test::BinPath("launcher"), home.PortsOption()}, opts, 60s);
    EXPECT_NE(r.exit_code, 0) << c.name;
    if (c.inReport) {
      std::string report = home.Report();
      size_t failed = report.find("Start-up: failed\n");
      ASSERT_NE(failed, std::string::npos) << c.name << "\n" << report;
      EXPECT_NE(report.find("\n" + c.expected, failed), std::string::npos) << c.name << "\n" << report;
      if (std::string(c.name).starts_with("map that is a named pipe")) {
        const bool longPath = std::string(c.name).ends_with("at a long path");
        const std::string map = home / (longPath ? LongMapFile() : std::string("maps/upper.qmc"));
        EXPECT_NE(report.find("\ncause: " + map +
                              ": the map file is a named pipe (FIFO), not a regular file: it is not read\n"),
                  std::string::npos)
            << report;
      }
      if (std::string(c.name) == "map that does not parse") {
        // The engine's reason with its line, and the map's failure told once.
        const std::string map = home / "maps/upper.qmc";
        auto times = [&](const std::string& what) {
          size_t n = 0;
          for (size_t at = report.find(what, failed); at != std::string::npos; at = report.find(what, at + 1)) ++n;
          return n;
        };
        EXPECT_EQ(times("\t\t" + map + "\n"), 1u) << report;
        EXPECT_EQ(times("\ncause: " + map + ": line 4: unknown card setting 'colour'\n"), 1u) << report;
      }
    } else {
      EXPECT_NE(r.err.find("Start-up failed\n  " + c.expected), std::string::npos) << c.name << "\n" << r.err;
    }
  }
}

// A port that no TCP port can be is refused before anything starts, with
// the reason; it is never replaced by the default port.
TEST(LauncherStart, PortThatIsNoTcpPortIsRefused) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto r = home.Start("launcher", {"-S99999,0,0"})->Wait(60s);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("Start-up failed\n  cause: -S: the status port 99999 is not a TCP port"), std::string::npos)
      << r.err;
  EXPECT_FALSE(home.PidFileExists()) << "the server did not start";
}

TEST(LauncherRun, RunsUntilSigusr1AndLeavesZero) {
  LauncherHome home;
  home.WriteIni();
  q::Watch timed = LauncherHome::UpperWatch();
  timed.tt.on = 1;
  timed.tt.interval = 1;
  timed.tt.unit = 2;
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()}, 22);
  home.WriteSystem("b.qsl", {timed, LauncherHome::UpperWatch()}, 25);
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  EXPECT_EQ(ReadFile(home.PidFile()), std::to_string(p->pid()) + std::string(1, '\0'));
  p->Signal(SIGINT);  // not a stop request: ignored
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(p->running());
  p->Signal(SIGUSR1);
  auto r = p->Wait(60s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(home.ExitStatus(), kStatusZero);
  EXPECT_FALSE(home.PidFileExists());
  std::string report = home.Report();
  EXPECT_NE(report.find("Watch:               3\nSystem file:         b.qsl\nSystem:              TEST"), std::string::npos) << report;
  EXPECT_NE(report.find("Map:                 " + (home / "maps/upper.qmc")), std::string::npos) << report;
  EXPECT_NE(report.find("EXIT STATISTICS"), std::string::npos) << report;
  std::string journal = home.Journal();
  size_t init = JournalAt(journal, "RMInit");
  size_t destroy = JournalAt(journal, "RMDestroy");
  ASSERT_NE(init, std::string::npos) << journal;
  ASSERT_NE(destroy, std::string::npos) << journal;
  EXPECT_LT(init, destroy);
  EXPECT_NE(JournalAt(journal, "DestroyTable"), std::string::npos);
  std::string ports = "status " + std::to_string(home.statusPort()) + ", monitor " +
                      std::to_string(home.monitorPort()) + ", control " + std::to_string(home.controlPort());
  EXPECT_NE(home.MessageLog().find(ports), std::string::npos);
  EXPECT_NE(report.find("\tports: " + ports + "\n"), std::string::npos) << report;
}

// -S with two numbers has the system choose the control port: the report
// log's start-up block, where the operator looks, names the one it chose
// (and says the system chose it), never 2224, the message log's line of the
// ports names the same, and the control server listens there.
TEST(LauncherStart, TwoPortNumbersLeaveTheControlPortToTheSystem) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()}, 25);
  const std::string two = "-S" + std::to_string(home.statusPort()) + "," + std::to_string(home.monitorPort());
  auto p = home.Start("launcher", {two});
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  const std::string prefix =
      "status " + std::to_string(home.statusPort()) + ", monitor " + std::to_string(home.monitorPort()) + ", control ";
  const std::string report = home.Report();
  const size_t at = report.find("\tports: " + prefix);
  ASSERT_NE(at, std::string::npos) << report;
  const size_t number = at + 8 + prefix.size();
  const int control = atoi(report.c_str() + number);
  EXPECT_GT(control, 0) << report;
  EXPECT_NE(control, 2224) << report;
  const std::string chosen = std::to_string(control) + " (the control port chosen by the system: -S named none)\n";
  EXPECT_EQ(report.compare(number, chosen.size(), chosen), 0) << report;
  EXPECT_NE(home.MessageLog().find(prefix + std::to_string(control)), std::string::npos) << home.MessageLog();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(control));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  close(fd);
  home.StopCleanly(*p);
}

// Entered while the process has one thread, before any test starts more.
[[maybe_unused]] const bool gPrivateMounts = [] {
  std::string why;
  return qrx::test::EnterPrivateMounts(&why);
}();

// A home that fills up while the server runs still gets the status of its
// orderly stop: the file's room was taken when the server started.
TEST(LauncherRun, FullHomeStillGetsTheExitStatus) {
  std::string why;
  if (!qrx::test::EnterPrivateMounts(&why)) GTEST_SKIP() << why;
  LauncherHome home;
  const std::string map = ReadFile(home / "maps/upper.qmc");
  auto small = qrx::test::ScopedMount::Tmpfs(home.path(), 1 << 20, &why);
  if (!small) GTEST_SKIP() << why;
  for (const char* dir : {"config", "systems", "maps", "in", "out"}) qrx::test::MakeDirs(home / dir);
  qrx::test::WriteFile(home / "maps/upper.qmc", map);
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();

  const int fd = open((home / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  const int error = errno;
  close(fd);
  ASSERT_EQ(error, ENOSPC);

  p->Signal(SIGUSR1);
  const auto r = p->Wait(60s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(home.ExitStatus(), kStatusZero) << r.err;
}

// The PID file names the process a stop signal goes to: it is a file of the
// server's own that no one else may write, also where a link was planted.
TEST(LauncherRun, PidFileIsWrittenByTheServerAlone) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  qrx::test::WriteFile(home / "decoy", "1");
  ASSERT_EQ(symlink((home / "decoy").c_str(), home.PidFile().c_str()), 0);
  auto p = home.StartRunning();
  ASSERT_TRUE(p);
  struct stat st {};
  ASSERT_EQ(lstat(home.PidFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(ReadFile(home.PidFile()), std::to_string(p->pid()) + std::string(1, '\0'));
  EXPECT_EQ(ReadFile(home / "decoy"), "1");
  home.StopCleanly(*p);
}

// A second server on a home with a live one ends at once, naming the one
// that runs, and touches nothing of it; the lock dies with its holder, so a
// killed server does not block the next start.
TEST(LauncherRun, SecondServerOnTheSameHomeEndsAtOnce) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto first = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  const std::string pidFile = ReadFile(home.PidFile());
  const std::string report = home.Report();
  const std::string log = home.MessageLog();
  const std::string status = home.ExitStatus();  // the first one's, empty while it runs
  auto second = qrx::test::RunProcess({qrx::test::BinPath("launcher"), home.PortsOption()}, home.Options(), 30s);
  EXPECT_EQ(second.exit_code, 255);
  EXPECT_NE(second.err.find("another event server (process ID " + std::to_string(first->pid()) +
                            ") is running on the home directory " + home.path()),
            std::string::npos)
      << second.err;
  EXPECT_EQ(ReadFile(home.PidFile()), pidFile);
  EXPECT_EQ(home.Report(), report);
  EXPECT_EQ(home.MessageLog(), log);
  EXPECT_TRUE(qrx::test::FileExists(home / ".launcherExitStatus"));
  EXPECT_EQ(home.ExitStatus(), status);
  // The first one still works: it takes a file and stops cleanly.
  qrx::test::WriteFile(home / "in/a.txt", "abc");
  EXPECT_TRUE(qrx::test::WaitFor([&] { return ReadFile(home / "out/a.txt") == "ABC"; }, 30s));
  first->Signal(SIGKILL);
  first->Wait(30s);
  auto next = home.StartRunning();
  home.StopCleanly(*next);
}

// A symbolic link put where the exit-status file goes is replaced, never
// written through.
TEST(LauncherRun, ExitStatusIsNotWrittenThroughALink) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  qrx::test::WriteFile(home / "victim", "keep");
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  // The server made the file, empty, at start-up; the link takes its place.
  ASSERT_EQ(unlink((home / ".launcherExitStatus").c_str()), 0);
  ASSERT_EQ(symlink((home / "victim").c_str(), (home / ".launcherExitStatus").c_str()), 0);
  p->Signal(SIGUSR1);
  EXPECT_EQ(p->Wait(60s).exit_code, 0);
  EXPECT_EQ(ReadFile(home / "victim"), "keep");
  struct stat st {};
  ASSERT_EQ(lstat((home / ".launcherExitStatus").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(home.ExitStatus(), kStatusZero);
}

TEST(LauncherRun, PauseAndResumeReachTheResourceManagerInOrder) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto p = home.Start("launcher_pause_driver", {"pause-resume"});
  auto r = p->Wait(90s);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "paused\nresumed\n");
  EXPECT_EQ(home.ExitStatus(), kStatusZero);
  std::string journal = home.Journal();
  size_t pause = JournalAt(journal, "RMPauseTriggers");
  size_t cont = JournalAt(journal, "RMContinueTriggers");
  size_t destroy = JournalAt(journal, "RMDestroy");
  ASSERT_NE(pause, std::string::npos) << journal;
  ASSERT_NE(cont, std::string::npos) << journal;
  EXPECT_LT(pause, cont);
  EXPECT_LT(cont, destroy);
  EXPECT_EQ(JournalAt(journal, "RMPauseTriggers", pause + 1), std::string::npos);  // once only
  // The pause steps in the message log, in order, then the resume.
  std::string log = home.MessageLog();
  size_t ready = log.find("getting ready to pause");
  size_t suspended = log.find("threads suspended");
  size_t completed = log.find("completed");
  size_t resumed = log.find("QRXLN2127I");
  ASSERT_NE(ready, std::string::npos) << log;
  EXPECT_LT(ready, suspended);
  EXPECT_LT(suspended, completed);
  EXPECT_LT(completed, resumed);
  EXPECT_NE(resumed, std::string::npos);
}

TEST(LauncherRun, StopWhilePausedResumesThenStops) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto p = home.Start("launcher_pause_driver", {"pause-stop"});
  auto r = p->Wait(90s);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "paused\n");
  EXPECT_EQ(home.ExitStatus(), kStatusZero);
  std::string journal = home.Journal();
  size_t cont = JournalAt(journal, "RMContinueTriggers");
  ASSERT_NE(cont, std::string::npos) << journal;
  EXPECT_LT(JournalAt(journal, "RMPauseTriggers"), cont);
  EXPECT_LT(cont, JournalAt(journal, "RMDestroy"));
  // Resumed (message 2127) before the stop was taken (message 2128).
  std::string log = home.MessageLog();
  size_t resumed = log.find("QRXLN2127I");
  ASSERT_NE(resumed, std::string::npos) << log;
  EXPECT_LT(resumed, log.find("QRXLN2128I"));
}

// Start-up stops with -1 and names what was wrong.
TEST(LauncherStart, FaultySystemFileStopsStartup) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  home.WriteSystem("b.qsl", {LauncherHome::UpperWatch()}, 26);
  auto r = home.Start()->Wait(60s);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(home.ExitStatus(), kStatusMinusOne);
  EXPECT_FALSE(home.PidFileExists());
  EXPECT_NE(home.Report().find("Launcher system file version not supported:\n\t\tb.qsl"), std::string::npos) << home.Report();
  EXPECT_NE(home.MessageLog().find("Launcher system file version not supported"), std::string::npos)
      << home.MessageLog();
}

TEST(LauncherStart, CardCountOfTheMapIsChecked) {
  LauncherHome home;
  home.WriteIni();
  q::Watch w = LauncherHome::UpperWatch();
  w.outputs.push_back(w.outputs[0]);  // the map has one output card
  home.WriteSystem("a.qsl", {w});
  auto r = home.Start()->Wait(60s);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(home.ExitStatus(), kStatusMinusOne);
  EXPECT_NE(home.Report().find("The card count of the map differs from its watch: " + (home / "maps/upper.qmc")), std::string::npos)
      << home.Report();
}

TEST(LauncherStart, FileNamedOnTheCommandLineMustOpen) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto r = home.Start("launcher", {"Q"})->Wait(60s);  // no such file
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(home.Report().find("Launcher system file cannot be opened:\n\t\tQ"), std::string::npos) << home.Report();
}

// Where this test was built from and into (fixed at build time).
std::string BuildDir() { return LAUNCHER_TEST_BUILD_DIR; }
std::string SourceDir() { return LAUNCHER_TEST_SOURCE_DIR; }

// The example home directory of the source tree, with the launcher system
// file the build writes for it, starts, runs and stops cleanly.
TEST(LauncherRun, ExampleHomeStartsAndStops) {
  LauncherHome home;
  std::string copy = "cp -r " + SourceDir() + "/examples/home/. " + home.path() + "/ && cp -r " +
                     BuildDir() + "/examples/home/. " + home.path() + "/";
  ASSERT_EQ(system(copy.c_str()), 0);
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  EXPECT_NE(home.Report().find("Watch:               1\nSystem file:         example.qsl\nSystem:              EXAMPLE"), std::string::npos) << home.Report();
  p->Signal(SIGUSR1);
  auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(home.ExitStatus(), kStatusZero);
  EXPECT_FALSE(qrx::test::FileExists(home / ".launcherPID"));
}

// The "(source:line)" that ends the first message-log line with `text`, as
// {source, line}; {"", 0} when no such line is there.
std::pair<std::string, int> LoggedAt(const std::string& log, const std::string& text) {
  size_t at = log.find(" - " + text + " : ");
  if (at == std::string::npos) return {"", 0};
  size_t end = log.find('\n', at);
  size_t open = log.rfind('(', end);
  size_t colon = log.rfind(':', end);
  if (end == std::string::npos || open == std::string::npos || colon < open) return {"", 0};
  return {log.substr(open + 1, colon - open - 1), std::atoi(log.c_str() + colon + 1)};
}

// The message id that line `n` (from 1) of a source file logs with
// ZN_LOG_MSG: its first argument, a number or a named constant; "" when the
// line makes no such call.
std::string LoggedIdAt(const std::string& file, int n) {
  std::istringstream in(ReadFile(file));
  std::string line;
  for (int i = 0; i < n && std::getline(in, line); ++i) {}
  size_t at = line.find("ZN_LOG_MSG(");
  if (at == std::string::npos) return "";
  at += 11;
  return line.substr(at, line.find(',', at) - at);
}

// The message log names the line that logged each message: "Map run
// started" and "Map run ended" come from two lines of the worker (the
// source the log calls "tavrinex"), each the line that names its message.
TEST(LauncherRun, MessageLogNamesTheLineThatLogged) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto p = home.StartRunning();
  qrx::test::WriteFile(home / "in/a.txt", "abc");
  ASSERT_TRUE(qrx::test::WaitFor([&] { return LoggedAt(home.MessageLog(), "Map run ended").second != 0; }, 60s))
      << home.MessageLog();
  home.StopCleanly(*p);
  const std::string log = home.MessageLog();
  const auto started = LoggedAt(log, "Map run started");
  const auto ended = LoggedAt(log, "Map run ended");
  EXPECT_EQ(started.first, "tavrinex") << log;
  EXPECT_EQ(ended.first, "tavrinex") << log;
  EXPECT_NE(started.second, ended.second) << log;
  // Each line logs its own message: the id itself, or a constant named for
  // it, never a helper's parameter.
  const std::string worker = SourceDir() + "/launcher/dispatch/worker.cpp";
  const std::string startedId = LoggedIdAt(worker, started.second);
  const std::string endedId = LoggedIdAt(worker, ended.second);
  EXPECT_TRUE(startedId == "2121" || startedId.rfind("kMsg", 0) == 0) << started.second << ": " << startedId;
  EXPECT_TRUE(endedId == "2122" || endedId.rfind("kMsg", 0) == 0) << ended.second << ": " << endedId;
}

// Entries a host or a loaded library binds by name in the launcher: each is
// a function the program defines and exports in its dynamic symbol table.
TEST(LauncherExports, HostEntriesAreInTheDynamicTable) {
  auto r = qrx::test::RunProcess({"/usr/bin/readelf", "--dyn-syms", "-W", qrx::test::BinPath("launcher")}, {}, 30s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::set<std::string> defined;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (words >> num >> value >> size >> type >> bind >> vis >> ndx >> name && type == "FUNC" &&
        bind == "GLOBAL" && ndx != "UND")
      defined.insert(name.substr(0, name.find('@')));
  }
  for (const char* entry : {"GetProfileFlags", "GetINIFile", "ReturnToHomeDirectory", "PAPIStatusProc"})
    EXPECT_EQ(defined.count(entry), 1u) << entry;
}

}  // namespace
