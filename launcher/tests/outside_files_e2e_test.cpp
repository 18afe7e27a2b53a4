// The event server's own logs and settings files where others may have put
// something first: the message log (DebugLog) in a folder every local user
// may write, the INI file, and the mode the logs get from
// LogFilePermissions. Each case runs the real launcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Drops `count` inputs and waits until every one has been run.
bool RunInputs(const LauncherHome& home, int count) {
  for (int i = 0; i < count; ++i) WriteFile(home / ("in/f" + std::to_string(i) + ".txt"), "abc");
  return WaitFor(
      [&] {
        for (int i = 0; i < count; ++i)
          if (ReadFile(home / ("out/f" + std::to_string(i) + ".txt")) != "ABC") return false;
        return true;
      },
      120s);
}

// SIGUSR1 ends the server within a bound; returns its standard error.
std::string Stop(const LauncherHome& home, Process& p) {
  p.Signal(SIGUSR1);
  ProcessResult r = p.Wait(60s);
  EXPECT_FALSE(r.timed_out) << "the server did not stop on SIGUSR1\n" << home.Report();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.err;
}

// The message log named in a folder open to every local user (mode 1777),
// where another user planted something first: a named pipe (which would
// hold every thread that logs once its buffer filled) or a file of their
// own that they could read and forge lines in. Neither is written; the
// server runs its inputs, says why on standard error, and stops on SIGUSR1.
TEST(OutsideFiles, MessageLogPlantedByAnotherUserIsNotUsed) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    const char* reason;
  };
  const Case cases[] = {
      {"named pipe", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); },
       "it is a named pipe (FIFO), not a regular file"},
      {"file of another user",
       [](const std::string& p) {
         if (geteuid() != 0) GTEST_SKIP() << "planting a file of another user needs root";
         WriteFile(p, "planted\n");
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
         ASSERT_EQ(chmod(p.c_str(), 0666), 0);
       },
       "it belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherHome home;
    const std::string pub = home / "pub", log = home / "pub/msg.log";
    ASSERT_EQ(mkdir(pub.c_str(), 0777), 0);
    ASSERT_EQ(chmod(pub.c_str(), 01777), 0);
    c.plant(log);
    if (::testing::Test::IsSkipped()) return;
    WriteFile(home / "config/qrx.ini", "[Launcher]\nDebugLog=" + log +
                                           "\nLauncherLog=CSEWH\nLogTrace=1\nLogDebug=1\nLogInfo=1\n"
                                           "LogWarning=1\nLogError=1\nLogFatal=1\n");
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    auto p = home.StartRunning();
    // Enough runs to log far more than a pipe holds.
    EXPECT_TRUE(RunInputs(home, 120)) << home.Report();
    const std::string err = Stop(home, *p);
    EXPECT_NE(err.find("file '" + log + "' not opened: " + c.reason), std::string::npos) << err;
    struct stat st {};
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(ReadFile(log), "planted\n");
      EXPECT_EQ(st.st_uid, 65534u);
    } else {
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
  }
}

// An INI file that is a named pipe ends the start at once with the reason,
// instead of holding it until someone writes to the pipe.
TEST(OutsideFiles, IniFileThatIsAPipeEndsTheStartWithTheReason) {
  LauncherHome home;
  const std::string ini = home / "config/qrx.ini";
  unlink(ini.c_str());
  ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0);
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  ProcessResult r = RunProcess({BinPath("launcher"), home.PortsOption()}, home.Options(), 60s);
  if (r.timed_out) {
    const int writer = open(ini.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
  }
  EXPECT_FALSE(r.timed_out) << "start-up waits on the pipe";
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("file '" + ini + "' not opened: it is a named pipe"), std::string::npos) << r.err;
}

// A line of megabytes in the INI file is named in the warnings by its
// first few hundred bytes, not repeated whole on standard error and in the
// report log.
TEST(OutsideFiles, IniWarningsQuoteAtMostAFewHundredBytesOfALine) {
  LauncherHome home;
  const std::string huge(3 * 1024 * 1024, 'x');
  home.WriteIni("LogFilePermissions=" + huge + "\n" + huge + "\nUnknown" + huge + "=1\n[" + huge + "]\n");
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto p = home.StartRunning();
  const std::string err = Stop(home, *p);
  EXPECT_LT(err.size(), 64u * 1024u) << err.substr(0, 2000);
  EXPECT_LT(home.Report().size(), 256u * 1024u);
  for (const char* what : {"not an octal mode", "is not a key=value line", "unknown key", "unknown section"})
    EXPECT_NE(err.find(what), std::string::npos) << what << "\n" << err.substr(0, 4000);
  EXPECT_NE(err.find("xxx... (" + std::to_string(huge.size()) + " bytes)"), std::string::npos)
      << err.substr(0, 4000);
}

// LogFilePermissions sets the mode of the message log and the report log,
// a stricter one too, and the read bits of the exit-status file; only a
// mode that would lock the server out of its own logs (no owner read and
// write) falls back to the shared default 0666.
TEST(OutsideFiles, LogFilePermissionsAreKeptEvenWhenStricter) {
  const struct {
    const char* setting;
    mode_t mode;
  } cases[] = {{"600", 0600}, {"0640", 0640}, {"400", 0666}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    LauncherHome home;
    home.WriteIni(std::string("LogFilePermissions=") + c.setting + "\n");
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    auto p = home.StartRunning();
    EXPECT_TRUE(RunInputs(home, 1));
    home.StopCleanly(*p);
    for (const char* file : {"msg.log", "launcher.txt"}) EXPECT_EQ(ModeOf(home / file), c.mode) << file;
    // The status takes the logs' read bits only: no one else may write it.
    EXPECT_EQ(ModeOf(home / ".launcherExitStatus"), c.mode & 0644);
  }
}

}  // namespace
}  // namespace qrx::test
