// The report log and the home through the real launcher: a report-log name
// never empties a file the server reads (known by device and inode, not by
// name), nor the live report log of another running server; the server's
// own report log takes a stricter LogFilePermissions; a failed run's reason
// is shown whole; and a server whose home is removed or replaced says so,
// stops, and writes nothing into a home made anew at the same path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/tests/readers_lock.h"
#include "tests/support/launcher/launcher_home.h"
#include "tests/support/netclients/statusclient.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void WriteIni(const LauncherHome& home, const std::string& reportLog, const std::string& extra = "") {
  WriteFile(home / "config/qrx.ini",
            "[Launcher]\nDebugLog=" + (home / "msg.log") + "\nLauncherLog=" + reportLog + "\n" + extra);
}

// A file the server reads, named as the report log (through another
// spelling of its path, so that only its identity gives it away).
struct ReadFileCase {
  const char* what;
  std::string (*path)(const LauncherHome& home);  // the file, as the INI names it elsewhere
  std::string extraIni;
  bool appendedByServer;  // the message log: the server adds to it, never empties it
};

const ReadFileCase kReadFiles[] = {
    {"the watch's map", [](const LauncherHome& h) { return h / "maps/upper.qmc"; }, "", false},
    {"the system file", [](const LauncherHome& h) { return h / "systems/a.qsl"; }, "", false},
    {"the alias file", [](const LauncherHome& h) { return h / "config/aliases.txt"; }, "alias", false},
    {"the message log", [](const LauncherHome& h) { return h / "msg.log"; }, "", true},
};

// Each file the server reads keeps its bytes when the report log is given
// its name (by another spelling), the refusal is said on standard error in
// the words used for the lock and the INI, and the watch still runs.
TEST(ReportLogHome, ReportLogNeverEmptiesAFileTheServerReads) {
  for (const ReadFileCase& c : kReadFiles) {
    SCOPED_TRACE(c.what);
    LauncherHome home;
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    WriteFile(home / "config/aliases.txt", "NOTUSED = nothing\n");
    WriteFile(home / "msg.log", "a line of an earlier run\n");
    const std::string file = c.path(home);
    // "<home>/maps/../maps/upper.qmc": the same file under another name.
    const std::string folder = file.substr(0, file.rfind('/'));
    const std::string spelled = folder + "/../" + folder.substr(folder.rfind('/') + 1) + file.substr(file.rfind('/'));
    const std::string extra = c.extraIni == "alias" ? "ResourceCfgFile=" + (home / "config/aliases.txt") + "\n" : "";
    WriteIni(home, "CSEWH=" + spelled, extra);
    const std::string before = ReadFile(file);
    ASSERT_FALSE(before.empty());
    auto p = home.Start();
    WriteFile(home / "in/a.txt", "abc\n");
    EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/a.txt") == "ABC\n"; }, ScaledForSanitizers(60s)));
    p->Signal(SIGUSR1);
    const auto r = p->Wait(120s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Known by its identity, or (a map, a system file: read after the
    // report log is opened) by its first bytes, which no report log has.
    EXPECT_TRUE(Has(r.err, "report log file '" + spelled + "' not opened: it is the server's own ") ||
                Has(r.err, "report log file '" + spelled + "' not opened: it holds something other than a report log"))
        << r.err;
    const std::string after = ReadFile(file);
    if (c.appendedByServer)
      EXPECT_EQ(after.rfind(before, 0), 0u) << after.substr(0, 400);
    else
      EXPECT_EQ(after, before);
    EXPECT_FALSE(Has(after, "Event Server")) << after.substr(0, 400);
  }
}

// Two homes given one report log: the second server neither empties the
// first one's live log nor writes into it, and says why on standard error.
// The same where a mere reader of the log (another user, who may only read
// it) holds a read lock over all of it, or over its marks' bytes, from
// before the first start: that lock never keeps the first server from
// holding the log as its own.
TEST(ReportLogHome, SecondServerNeverTakesALiveReportLog) {
  struct Case {
    const char* what;
    bool reader;
    off_t start, len;  // the reader's lock
  };
  const Case cases[] = {
      {"no reader", false, 0, 0},
      {"a reader holds a read lock over the whole log", true, 0, 0},
      {"a reader holds a read lock over the marks' bytes", true, 0x7fffffff00000000LL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.reader && geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    LauncherHome first, second;
    TempDir logs("sharedlog");
    const std::string shared = logs.path() + "/launcher.txt";
    for (LauncherHome* h : {&first, &second}) {
      WriteIni(*h, "CSEWH=" + shared, "LogFilePermissions=644\n");
      h->WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    }
    std::unique_ptr<ReadersLock> reader;
    if (c.reader) {
      WriteFile(shared, "");
      ASSERT_EQ(chmod(shared.c_str(), 0644), 0);
      ASSERT_EQ(chmod(logs.path().c_str(), 0755), 0);  // the reader reaches the log
      reader = std::make_unique<ReadersLock>(logs.path(), "launcher.txt", c.start, c.len);
      ASSERT_TRUE(reader->held()) << reader->why();
      ASSERT_TRUE(ReadLockStands(shared, c.start, c.len));
    }
    auto a = first.Start();
    ASSERT_TRUE(WaitFor([&] { return Has(ReadFile(shared), "Start-up: success"); }, ScaledForSanitizers(60s)))
        << ReadFile(shared);
    const std::string live = ReadFile(shared);
    auto b = second.Start();
    WriteFile(second / "in/b.txt", "xyz\n");
    EXPECT_TRUE(WaitFor([&] { return ReadFile(second / "out/b.txt") == "XYZ\n"; }, ScaledForSanitizers(60s)));
    b->Signal(SIGUSR1);
    const auto rb = b->Wait(120s);
    EXPECT_EQ(rb.exit_code, 0) << rb.err;
    EXPECT_TRUE(Has(rb.err, "report log file '" + shared +
                                "' not opened: it is the report log of another event server that is running"))
        << rb.err;
    // The first server's log is whole: its own start, nothing of the second.
    EXPECT_EQ(ReadFile(shared), live);
    EXPECT_EQ(Count(ReadFile(shared), "*\t\tEvent Server"), 1u);
    EXPECT_TRUE(a->running());
    a->Signal(SIGUSR1);
    const auto ra = a->Wait(120s);
    EXPECT_EQ(ra.exit_code, 0) << ra.err;
    EXPECT_EQ(ReadFile(shared).rfind(live, 0), 0u);
    EXPECT_FALSE(Has(ReadFile(shared), "is not emptied")) << ReadFile(shared);
    if (reader) {
      EXPECT_TRUE(ReadLockStands(shared, c.start, c.len)) << "the reader's lock went before the servers";
    }
  }
}

// A report log of an earlier start is emptied at the next start though a
// mere reader holds a read lock over all of it: the server holds it alone.
TEST(ReportLogHome, AReadersLockNeverKeepsTheReportLogFromBeingStartedAnew) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  LauncherHome home;
  WriteIni(home, "CSEWH=" + (home / "launcher.txt"), "LogFilePermissions=644\n");
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  {
    auto p = home.StartRunning();
    home.StopCleanly(*p);
  }
  ASSERT_EQ(Count(ReadFile(home / "launcher.txt"), "*\t\tEvent Server"), 1u);
  ASSERT_EQ(chmod((home / "launcher.txt").c_str(), 0644), 0);
  ASSERT_EQ(chmod(home.path().c_str(), 0755), 0);  // the reader reaches the log
  ReadersLock reader(home.path(), "launcher.txt");
  ASSERT_TRUE(reader.held()) << reader.why();
  ASSERT_TRUE(ReadLockStands(home / "launcher.txt"));
  auto p = home.StartRunning();
  home.StopCleanly(*p);
  const std::string log = ReadFile(home / "launcher.txt");
  EXPECT_EQ(Count(log, "*\t\tEvent Server"), 1u) << log;
  EXPECT_FALSE(Has(log, "is not emptied")) << log;
  EXPECT_TRUE(ReadLockStands(home / "launcher.txt"));
}

// A home removed or replaced under a running server, or its lock file
// removed: the server says so on standard error, in its report log and
// message log, and stops with 255; nothing of it lands in a home made
// anew at the same path (exit status, report log, PID file).
TEST(ReportLogHome, ServerThatLosesItsHomeSaysSoAndStops) {
  struct Case {
    const char* what;
    bool replaceHome;  // else only the lock file is removed
    const char* said;
  };
  const Case cases[] = {
      {"home removed and made anew", true, "was replaced by another folder"},
      {"lock file removed", false, "lock file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LauncherHome home;
    TempDir logs("homelostlog");
    const std::string outside = logs.path() + "/launcher.txt";  // outlives the home
    WriteIni(home, "CSEWH=" + outside);
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    auto p = home.Start();
    ASSERT_TRUE(WaitFor([&] { return Has(ReadFile(outside), "Start-up: success"); }, ScaledForSanitizers(60s)));
    net::StatusClient status;
    ASSERT_TRUE(status.Connect(home.statusPort()));
    ASSERT_TRUE(status.Statistics());  // the slot exists before the pushes
    const std::string pidFile = home / ".launcherPID";
    if (c.replaceHome) {
      std::filesystem::remove_all(home.path());
      for (const char* dir : {"config", "systems", "maps", "in", "out"}) MakeDirs(home / dir);
      // What a failed start of another server left in the new home.
      WriteFile(home / ".launcherExitStatus", std::string("-1\0", 3));
      WriteFile(home / "launcher.txt", "the new home's report\n");
      WriteFile(pidFile, "12345");
    } else {
      ASSERT_EQ(unlink((home / ".launcherLock").c_str()), 0);
    }
    // Bounded: on a server that never notices, the test stops it itself and
    // the checks below show what it did to the new home.
    const bool ended = WaitFor([&] { return !p->running(); }, ScaledForSanitizers(60s));
    if (!ended) p->Signal(SIGUSR1);
    const auto r = p->Wait(120s);
    EXPECT_TRUE(ended) << "the server did not notice";
    // The status port said it first: state 7, error code 5, then the stop.
    std::vector<int32_t> states;
    while (auto push = status.ReadPush(111, 5s)) states.push_back(push->word(2));
    ASSERT_FALSE(states.empty());
    // State 7 stays to the end: the stop that follows never shows as an
    // ordinary stopping or stopped server.
    for (int32_t state : states) EXPECT_EQ(state, 7);
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_TRUE(Has(r.err, "event server stopping: ")) << r.err;
    EXPECT_TRUE(Has(r.err, c.said)) << r.err;
    EXPECT_TRUE(Has(ReadFile(outside), "event server stopping: ")) << ReadFile(outside);
    if (c.replaceHome) {
      EXPECT_EQ(home.ExitStatus(), std::string("-1\0", 3));
      EXPECT_EQ(home.Report(), "the new home's report\n");
      EXPECT_EQ(ReadFile(pidFile), "12345");
    }
  }
}

// A stricter LogFilePermissions after a start at the default: the server's
// own report log is given the new mode and started anew, never refused
// and left to pass for the current one.
TEST(ReportLogHome, StricterLogModeIsGivenToTheServersOwnLog) {
  LauncherHome home;
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  WriteIni(home, "CSEWH");
  {
    auto p = home.StartRunning();
    ASSERT_TRUE(p);
    home.StopCleanly(*p);
  }
  ASSERT_EQ(ModeOf(home / "launcher.txt"), 0666u);
  {
    // A mark of the last run, to tell the logs apart (the file keeps its mode).
    FILE* f = fopen((home / "launcher.txt").c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs("the last run\n", f);
    fclose(f);
  }
  WriteIni(home, "CSEWH", "LogFilePermissions=600\n");
  auto p = home.Start();
  const bool started = WaitFor(
      [&] { return Has(home.Report(), "Start-up: success") && !Has(home.Report(), "the last run"); },
      ScaledForSanitizers(60s));
  p->Signal(SIGUSR1);
  const auto r = p->Wait(120s);
  EXPECT_TRUE(started) << home.Report();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(Has(r.err, "report log file")) << r.err;
  EXPECT_EQ(ModeOf(home / "launcher.txt"), 0600u);
  EXPECT_FALSE(Has(home.Report(), "the last run"));
}

// A failed run's reason is shown whole in its MAP ERROR block, however long.
TEST(ReportLogHome, RunReasonIsNeverCut) {
  LauncherHome home;
  qsl::Watch appending = LauncherHome::UpperWatch();
  appending.outputs[0].append = 1;
  home.WriteSystem("a.qsl", {appending});
  WriteIni(home, "CSEWH");
  // A target to append to that others may write is refused, with a reason
  // longer than the card's short message field.
  WriteFile(home / "out/a.txt", "theirs\n");
  ASSERT_EQ(chmod((home / "out/a.txt").c_str(), 0666), 0);
  auto p = home.StartRunning();
  ASSERT_TRUE(p);
  WriteFile(home / "in/a.txt", "abc\n");
  EXPECT_TRUE(WaitFor([&] { return Has(home.Report(), "MAP ERROR"); }, ScaledForSanitizers(60s))) << home.Report();
  home.StopCleanly(*p);
  const std::string report = home.Report();
  const size_t at = report.find("Reason:");
  ASSERT_NE(at, std::string::npos) << report;
  const std::string line = report.substr(at, report.find('\n', at) - at);
  EXPECT_TRUE(Has(line, "take their write permission away")) << line;
}

}  // namespace
}  // namespace qrx::test
