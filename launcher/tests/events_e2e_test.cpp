// Events become runs: the real launcher on a temporary home with the
// resource manager's real file triggers. Files dropped where a watch listens
// are transformed into its output folder once each, inputs are deleted or
// kept as the watch says, and failed bookings are runs that fail without
// losing an input.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher/launcher_home.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;
using qrx::test::WriteFile;
using qrx::test::FileExists;
namespace q = qrx::qsl;
namespace fs = std::filesystem;

size_t CountFiles(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string() != "README") ++n;
  return n;
}

// Waits until count() reaches target, as long as it keeps growing: gives up
// only when `stall` passes with no growth, so a loaded machine or a
// sanitizer build, slower but still running, is waited for.
bool WaitWhileGrowing(const std::function<size_t()>& count, size_t target, std::chrono::milliseconds stall) {
  size_t last = count();
  auto since = std::chrono::steady_clock::now();
  while (last < target) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t now = count();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since > stall) {
      return false;
    }
  }
  return true;
}

// Stops the server and checks it ended cleanly.
void StopCleanly(LauncherHome& home, qrx::test::Process& p) {
  p.Signal(SIGUSR1);
  auto r = p.Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << home.MessageLog();
  EXPECT_EQ(home.ExitStatus(), std::string("0\0", 2));
}

TEST(EventRuns, ExampleHomeTransformsADroppedFile) {
  LauncherHome home;
  std::string copy = "cp -r " + std::string(LAUNCHER_TEST_SOURCE_DIR) + "/examples/home/. " + home.path() +
                     "/ && cp -r " + LAUNCHER_TEST_BUILD_DIR + "/examples/home/. " + home.path() + "/";
  ASSERT_EQ(system(copy.c_str()), 0);
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  WriteFile(home / "out/hello.txt", "an older output that the run replaces, longer than the new one\n");
  WriteFile(home / "in/hello.txt", "hello world\n");
  ASSERT_TRUE(qrx::test::WaitFor([&] { return !FileExists(home / "in/hello.txt"); }, 20s)) << home.Report();
  EXPECT_TRUE(qrx::test::WaitFor([&] { return ReadFile(home / "out/hello.txt") == "HELLO WORLD\n"; }, 5s))
      << ReadFile(home / "out/hello.txt");
  StopCleanly(home, *p);
  // The run leaves nothing of its own beside the map.
  std::vector<std::string> maps;
  for (const auto& e : fs::directory_iterator(home / "maps")) maps.push_back(e.path().filename().string());
  EXPECT_EQ(maps, std::vector<std::string>{"upper.qmc"});
}

// A new user's first map that fails, in the example home as shipped: the
// failed run keeps its input where it was dropped, writes no output, and the
// report log names the map, the failure and the input; once the map is
// mended, the next start takes the kept input.
TEST(EventRuns, ExampleHomeKeepsTheInputOfAFailedRunAndWritesNoOutput) {
  LauncherHome home;
  std::string copy = "cp -r " + std::string(LAUNCHER_TEST_SOURCE_DIR) + "/examples/home/. " + home.path() +
                     "/ && cp -r " + LAUNCHER_TEST_BUILD_DIR + "/examples/home/. " + home.path() + "/";
  ASSERT_EQ(system(copy.c_str()), 0);
  const std::string map = ReadFile(home / "maps/upper.qmc");
  const std::string rule = "  rule upper(in(1))\n";
  ASSERT_NE(map.find(rule), std::string::npos) << map;
  std::string wrong = map;
  wrong.replace(wrong.find(rule), rule.size(), "  rule concat(upper(in(1)), fail(8, \"not my data\"))\n");
  WriteFile(home / "maps/upper.qmc", wrong);
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  WriteFile(home / "in/hello.txt", "hello world\n");
  ASSERT_TRUE(qrx::test::WaitFor([&] { return home.Report().find("Return code:         8 (") != std::string::npos; }, 30s))
      << home.Report();
  EXPECT_EQ(ReadFile(home / "in/hello.txt"), "hello world\n") << "the failed run's input stays";
  EXPECT_EQ(CountFiles(home / "out"), 0u) << "no output, not even an empty one";
  EXPECT_NE(home.Report().find(home / "maps/upper.qmc"), std::string::npos) << home.Report();
  StopCleanly(home, *p);
  EXPECT_EQ(ReadFile(home / "in/hello.txt"), "hello world\n");
  EXPECT_EQ(CountFiles(home / "out"), 0u);
  // The map mended, the next start takes the kept input.
  WriteFile(home / "maps/upper.qmc", map);
  auto again = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  EXPECT_TRUE(qrx::test::WaitFor([&] { return ReadFile(home / "out/hello.txt") == "HELLO WORLD\n"; }, 30s))
      << home.Report();
  EXPECT_TRUE(qrx::test::WaitFor([&] { return !FileExists(home / "in/hello.txt"); }, 10s));
  StopCleanly(home, *again);
}

// The lines of a text, without their newlines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The value of "key=value" in a journal line; "" when the key is missing.
std::string Field(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

// One expected journal line: its kind and one key's value.
struct JournalLine {
  std::string what, key, value;
};

// The journal of one run: start with its entries, then each output's status
// just before (5) and after (6) its shadow becomes the target, then the end.
std::vector<JournalLine> ExpectedRun(size_t outputs) {
  std::vector<JournalLine> lines = {{"JournalFileTrigger", "op", "1"}, {"JournalInput", "index", "0"}};
  for (size_t o = 0; o < outputs; ++o) lines.push_back({"JournalOutput", "status", "0"});
  for (size_t o = 0; o < outputs; ++o)
    for (const char* status : {"5", "6"}) {
      lines.push_back({"JournalFileTrigger", "index", std::to_string(o)});
      lines.push_back({"JournalOutput", "status", status});
    }
  lines.push_back({"JournalFileTrigger", "op", "3"});
  return lines;
}

// With the file adapter's journal on, a run tells it the input it consumes,
// the outputs it writes through shadows (the card's, then the audit log's),
// their renames and its end, in that order and for one instance.
TEST(EventRuns, JournaledRunReportsStartRenamesAndEnd) {
  for (bool audit : {false, true}) {
    SCOPED_TRACE(audit ? "with audit log" : "without audit log");
    LauncherHome home;
    qrx::test::MakeDirs(home / "journal");
    home.WriteIni("\n[T4File]\nJournaling=" + (home / "journal") + "\n");
    q::Watch w = LauncherHome::UpperWatch();
    if (audit) {  // the audit log with its execution summary
      w.eo.raw.push_back({20, {1, 0, 0, 0}});
      w.eo.raw.push_back({36, {1, 0, 0, 0}});
    }
    home.WriteSystem("a.qsl", {w});
    std::string journalFile = home / "t4.journal";
    home.SetEnv("QRX_T4FILE_JOURNAL", journalFile);
    auto p = home.Start();
    ASSERT_TRUE(home.WaitRunning()) << home.Report();
    WriteFile(home / "in/hello.txt", "hello\n");
    ASSERT_TRUE(qrx::test::WaitFor([&] { return ReadFile(journalFile).find(" op=3 ") != std::string::npos; }, 20s))
        << ReadFile(journalFile) << home.Report();
    StopCleanly(home, *p);
    EXPECT_EQ(ReadFile(home / "out/hello.txt"), "HELLO\n");

    std::vector<std::string> run;
    for (const std::string& l : Lines(ReadFile(journalFile)))
      if (l.rfind("Journal", 0) == 0) run.push_back(l);
    const std::vector<JournalLine> expected = ExpectedRun(audit ? 2 : 1);
    ASSERT_EQ(run.size(), expected.size()) << ReadFile(journalFile);
    const std::string instance = Field(run[0], "instance");
    for (size_t i = 0; i < run.size(); ++i) {
      SCOPED_TRACE(run[i]);
      EXPECT_EQ(run[i].substr(0, run[i].find(' ')), expected[i].what);
      EXPECT_EQ(Field(run[i], expected[i].key), expected[i].value);
      EXPECT_EQ(Field(run[i], "instance"), instance);
    }
    EXPECT_EQ(Field(run[0], "inputs"), "1");
    EXPECT_EQ(Field(run[0], "outputs"), audit ? "2" : "1");
    // The input as the run found it; each output under its shadow name, and
    // the same shadow named when it replaces the target.
    EXPECT_NE(Field(run[1], "name").find("hello.txt"), std::string::npos);
    EXPECT_EQ(Field(run[1], "size"), "6");
    EXPECT_NE(Field(run[2], "name").find("out/hello.txt"), std::string::npos);
    const std::string shadow = Field(run[2], "actual");
    EXPECT_NE(shadow, "-");
    EXPECT_EQ(shadow.find("hello.txt"), std::string::npos) << shadow;
    EXPECT_EQ(Field(run[audit ? 7 : 6], "actual"), shadow);
    if (audit) {
      const std::string log = Field(run[3], "name");
      EXPECT_NE(log.find("upper.log"), std::string::npos) << log;
      EXPECT_EQ(Field(run[11], "actual"), Field(run[3], "actual"));
      EXPECT_NE(ReadFile(log).find("</MapAudit>"), std::string::npos) << log;
    }
  }
}

// Names of the files created in a folder while `body` runs.
template <typename Body>
std::vector<std::string> CreatedDuring(const std::string& dir, Body body) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(inotify_add_watch(fd, dir.c_str(), IN_CREATE), 0);
  body();
  std::vector<std::string> names;
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    for (char* q = buf; q < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(q);
      q += sizeof(inotify_event) + ev->len;
      if (ev->len != 0) names.emplace_back(ev->name);
    }
  close(fd);
  return names;
}

// Work files with unique names go when the run ends: without an audit log
// to report them the engine keeps that work in memory and none is written;
// with one, the input's work file is written, reported and removed.
TEST(EventRuns, UniqueWorkFilesAreWrittenOnlyForAnAuditLog) {
  for (bool audit : {false, true}) {
    SCOPED_TRACE(audit ? "with audit log" : "without audit log");
    LauncherHome home;
    home.WriteIni();
    q::Watch w = LauncherHome::UpperWatch();
    w.eo.raw.push_back({16, {1, 0, 0, 0}});  // work files with unique names
    if (audit) {
      w.eo.raw.push_back({20, {1, 0, 0, 0}});
      w.eo.raw.push_back({36, {1, 0, 0, 0}});
    }
    home.WriteSystem("a.qsl", {w});
    auto p = home.Start();
    ASSERT_TRUE(home.WaitRunning()) << home.Report();
    std::vector<std::string> created = CreatedDuring(home / "maps", [&] {
      WriteFile(home / "in/hello.txt", "hello\n");
      EXPECT_TRUE(qrx::test::WaitFor([&] { return FileExists(home / "out/hello.txt"); }, 20s)) << home.Report();
      EXPECT_TRUE(qrx::test::WaitFor([&] { return !FileExists(home / "in/hello.txt"); }, 20s));
    });
    StopCleanly(home, *p);
    EXPECT_EQ(ReadFile(home / "out/hello.txt"), "HELLO\n");
    size_t workFiles = 0;
    for (const std::string& name : created)
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".I01") == 0) ++workFiles;
    EXPECT_EQ(workFiles, audit ? 1u : 0u) << ::testing::PrintToString(created);
    for (const auto& e : fs::directory_iterator(home / "maps"))
      EXPECT_EQ(e.path().filename().string().find(".I01"), std::string::npos) << "left behind";
  }
}

// Many files at once on a single-input watch: every file gives exactly one
// output, and the input is deleted or kept as the watch says.
TEST(EventRuns, ThousandFilesRunOnceEach) {
  for (uint16_t deleteMode : {1, 0}) {
    SCOPED_TRACE(deleteMode);
    LauncherHome home;
    home.WriteIni("MaxThreads=8\n");
    q::Watch w = LauncherHome::UpperWatch();
    w.inputs[0].deleteMode = deleteMode;
    home.WriteSystem("a.qsl", {w});
    auto p = home.Start();
    ASSERT_TRUE(home.WaitRunning()) << home.Report();
    const int kFiles = 1000;
    // Each file comes whole, by a rename: one written in place may be seen
    // empty and run, then run again once written, when the writer is held
    // up past the stable time on a loaded machine.
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = home / ("in/f" + std::to_string(i) + ".txt");
      WriteFile(name + ".part", "x" + std::to_string(i));
      ASSERT_EQ(rename((name + ".part").c_str(), name.c_str()), 0);
    }
    bool all = WaitWhileGrowing([&] { return CountFiles(home / "out"); }, kFiles, qrx::test::ScaledForSanitizers(60s));
    ASSERT_TRUE(all) << CountFiles(home / "out") << " outputs";
    for (int i = 0; i < kFiles; i += 97)
      EXPECT_EQ(ReadFile(home / ("out/f" + std::to_string(i) + ".txt")), "X" + std::to_string(i));
    if (deleteMode == 1) {
      EXPECT_TRUE(qrx::test::WaitFor([&] { return CountFiles(home / "in") == 0; }, 20s)) << CountFiles(home / "in");
    } else {
      EXPECT_EQ(CountFiles(home / "in"), size_t(kFiles));
    }
    StopCleanly(home, *p);
    // Each input was booked once and run once.
    std::string journal = home.Journal();
    size_t runs = 0;
    for (size_t at = journal.find("RMAddRunEntry "); at != std::string::npos; at = journal.find("RMAddRunEntry ", at + 1))
      ++runs;
    EXPECT_EQ(runs, size_t(kFiles));
  }
}

// The worker threads of a process, known by the name each gives itself.
size_t WorkerThreads(pid_t pid) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    if (ReadFile(e.path() / "comm") == "tavrinex\n") ++n;
  return n;
}

// A burst moved in at once keeps the pool at MaxThreads workers: a worker
// that finishes frees its slot before its run stops counting, so no hand-out
// finds the count below the limit with every slot still busy.
TEST(EventRuns, BurstNeverGrowsThePoolPastMaxThreads) {
  LauncherHome home;
  home.WriteIni("MaxThreads=4\n");
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  const int kFiles = 2000;
  fs::create_directories(home / "stage");
  for (int i = 0; i < kFiles; ++i) WriteFile(home / ("stage/f" + std::to_string(i) + ".txt"), "x");
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    fs::rename(home / ("stage/" + name), home / ("in/" + name));
  }
  ASSERT_TRUE(WaitWhileGrowing([&] { return CountFiles(home / "out"); }, kFiles,
                               qrx::test::ScaledForSanitizers(60s)))
      << CountFiles(home / "out") << " outputs";
  EXPECT_LE(WorkerThreads(p->pid()), 4u);
  StopCleanly(home, *p);
}

// An idle server stops promptly: the stop waits for threads that have
// ended, not for fixed times. Each bounded wait of the stop that runs out
// leaves a line in the debug log, so the test reads the stop's own account
// rather than a wall-clock time, which a loaded machine stretches.
TEST(EventRuns, IdleStopSitsOutNoBoundedWait) {
  qrx::test::TempDir tmp("stopdebug");
  LauncherHome home;
  home.SetEnv("QRX_DEBUG", "TRUE");
  home.SetEnv("QRX_TMP_DIR", tmp.path());
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  const std::string debugFile = tmp / ("ioDebug_" + std::to_string(p->pid()) + ".log");
  StopCleanly(home, *p);
  const std::string log = ReadFile(debugFile);
  // The stop went all the way through while the debug log was written ...
  EXPECT_NE(log.find("END: All Threads Have Completed."), std::string::npos) << log;
  EXPECT_NE(log.find("Launcher Exiting Now."), std::string::npos) << log;
  // ... and no bounded wait ran out on the way.
  EXPECT_EQ(log.find("did not see the stop in time"), std::string::npos) << log;
  EXPECT_EQ(log.find("did not end in time"), std::string::npos) << log;
}

}  // namespace
