// A host process that keeps calling RunMap with file locking on, next to
// registry peers that are real processes: each call checks in with the
// registry before it runs and checks out after it, so the host drops peers
// that died (with their locks), follows a segment another process grew, and
// refuses to run when the registry cannot be opened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cardio/runtime_start.h"
#include "runtime/filelock/registry_internal.h"
#include "runtime/filelock/shmregistry.h"
#include "runtime/filelock/tests/registry_peer.h"
#include "tests/support/launcher/launcher_home.h"
#include "tests/support/runmap/runmap_fixture.h"
#include "tests/support/subprocess.h"

namespace qrx::test {
namespace {

constexpr const char* kOpenFailed = "Error - RunMap(); Unable To Open Shared Memory, Exiting.";
constexpr const char* kCompleted = "Info - RunMap(): Map Completed Successfully.";
constexpr const char* kApiClosing = "API Closing Connection.";

long RecordedSegment(const std::string& tmp) {
  const std::string id = ReadFile(tmp + "/.tavrShm");
  return id.size() == 30 ? std::strtol(id.c_str() + 18, nullptr, 10) : -2;
}

// How many processes are attached to a segment; -1 once it is gone.
long Attached(long shmId) {
  struct shmid_ds ds;
  if (shmctl(static_cast<int>(shmId), IPC_STAT, &ds) != 0) return -1;
  // A segment marked for removal goes with its last attachment.
  return static_cast<long>(ds.shm_nattch);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class RunMapCheckIn : public RunMapFixture {
 protected:
  void SetUp() override {
    RunMapFixture::SetUp();
    setenv("QRX_FILE_LOCKING", "TRUE", 1);
    setenv("QRX_DEBUG", "TRUE", 1);
    creators_.insert(getpid());
    echo_ = Map("echo", "input\n  type echo\nend\noutput\n  type echo\n  rule upper(in(1))\nend\n");
    copy_ = Map("copy", "input\n  type file\n  resource " + (dir_ / "in.txt") +
                            "\nend\noutput\n  type file\n  resource " + (dir_ / "out.txt") +
                            "\n  rule upper(in(1))\nend\n");
    WriteFile(dir_ / "in.txt", "abc");
    WriteFile(dir_ / "other.txt", "x");
  }

  void TearDown() override {
    peers_.clear();  // live peers leave and end
    // The host leaves for good and closes its semaphores, as at its exit;
    // the exit handler then finds nothing left to do.
    tavrNewExitAPI();
    EXPECT_EQ(RemoveLeftoverIpc(creators_, tmp_.path(), started_), "");
    unsetenv("QRX_FILE_LOCKING");
    unsetenv("QRX_DEBUG");
  }

  // A joined peer, kept until the case ends.
  RegistryPeer& Peer() {
    peers_.push_back(std::make_unique<RegistryPeer>());
    creators_.insert(peers_.back()->pid());
    EXPECT_EQ(peers_.back()->AskNumber("start"), 0);
    return *peers_.back();
  }

  // True where the case was run in a process of its own, from here: the
  // runtime a case stops at its end does not start again in the process, so
  // a program run whole gives each case a fresh one. The child's own run of
  // the case is the one that counts.
  bool RanInItsOwnProcess() {
    if (getenv("QRX_TEST_OWN_PROCESS") != nullptr) return false;
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    ProcessOptions own;
    own.env["QRX_TEST_OWN_PROCESS"] = "1";
    const ProcessResult r = RunProcess(
        {"/proc/self/exe", std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()}, own,
        std::chrono::minutes(10));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return true;
  }

  Result Echo() { return Run(echo_ + " -IE1 hi -OE1"); }
  std::string DebugLog() { return ReadFile(tmp_ / "ioDebug.log"); }

  std::string echo_, copy_;
  std::vector<std::unique_ptr<RegistryPeer>> peers_;
  std::set<pid_t> creators_;
  time_t started_ = time(nullptr);
};

// One row per sentence: what the host sees between two of its calls.
struct Row {
  const char* sentence;
  std::function<void()> body;
};

TEST_F(RunMapCheckIn, EachRunChecksInWithTheRegistry) {
  if (RanInItsOwnProcess()) return;
  ASSERT_EQ(Echo().code, 0) << "the host's first call joins the registry";
  const Row rows[] = {
      {"a peer killed while it held the input's write lock: the host's next run reads the input",
       [this] {
         RegistryPeer& dead = Peer();
         EXPECT_EQ(Field(dead.Ask("lock w " + (dir_ / "in.txt")), "result"), 4);
         dead.Kill();
         const Result r = Run(copy_);
         EXPECT_EQ(r.code, 0) << r.message;
         EXPECT_EQ(ReadFile(dir_ / "out.txt"), "ABC");
       }},
      {"a peer killed while it held a lock no run of the host touches: the host's next run drops "
       "the dead process and its lock from the registry",
       [this] {
         RegistryPeer& witness = Peer();
         RegistryPeer& dead = Peer();
         EXPECT_EQ(Field(dead.Ask("lock w " + (dir_ / "other.txt")), "result"), 4);
         EXPECT_EQ(Field(witness.Ask("state"), "pids"), 3) << "host, witness and the peer";
         dead.Kill();
         EXPECT_EQ(Echo().code, 0);
         const std::string state = witness.Ask("state");
         EXPECT_EQ(Field(state, "pids"), 2) << state;
         EXPECT_EQ(Field(state, "locks"), 0) << state;
       }},
      {"a peer killed while the host's run was under way: the run's check-out drops the dead process "
       "and its lock, before any later run",
       [this] {
         RegistryPeer& witness = Peer();
         RegistryPeer& dead = Peer();
         EXPECT_EQ(Field(dead.Ask("lock w " + (dir_ / "other.txt")), "result"), 4);
         // Long enough for the kill to land while it runs, on a busy machine too.
         const long ticks = ScaledForSanitizers(std::chrono::seconds(5)).count() / 20;
         const std::string slow = Map("slow", "input\n  type echo\nend\noutput\n  type echo\n  rule slow(" +
                                                  std::to_string(ticks) + ", 20, in(1))\nend\n");
         const size_t running = Count(DebugLog(), "API RUNNING");
         Result r;
         std::thread host([&] { r = Run(slow + " -IE1 hi -OE1"); });
         // The run has checked in once it says it is running.
         EXPECT_TRUE(WaitFor([&] { return Count(DebugLog(), "API RUNNING") > running; }, std::chrono::seconds(60)));
         dead.Kill();
         host.join();
         EXPECT_EQ(r.code, 0) << r.message;
         const std::string state = witness.Ask("state");
         EXPECT_EQ(Field(state, "pids"), 2) << state;
         EXPECT_EQ(Field(state, "locks"), 0) << state;
       }},
      {"a peer grew the registry: the host's next run follows it and lets go of the old segment, "
       "which is freed",
       [this] {
         RegistryPeer& grower = Peer();
         const long before = RecordedSegment(tmp_.path());
         MakeDirs(dir_ / "many");
         // More locks than the segment the host made holds.
         EXPECT_EQ(Field(grower.Ask("many 600 " + (dir_ / "many")), "granted"), 600);
         const long after = RecordedSegment(tmp_.path());
         ASSERT_NE(after, before) << "the peer grew the segment";
         EXPECT_EQ(Echo().code, 0);
         EXPECT_EQ(Attached(before), -1) << "the host still holds the segment it joined";
         EXPECT_EQ(Attached(after), 2) << "host and peer on the grown segment";
         grower.Ask("close 1");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sentence);
    row.body();
    peers_.clear();
  }
}

// Threads of one host check in at once while a peer grows the registry
// under them: every run reads and writes its own files whole.
TEST_F(RunMapCheckIn, ThreadsOfOneHostCheckInAtOnce) {
  if (RanInItsOwnProcess()) return;
  ASSERT_EQ(Echo().code, 0) << "the host's first call joins the registry";
  RegistryPeer& grower = Peer();
  MakeDirs(dir_ / "many");
  constexpr int kThreads = 4, kRuns = 10;
  std::vector<std::string> maps;
  for (int t = 0; t < kThreads; ++t) {
    const std::string name = "t" + std::to_string(t);
    WriteFile(dir_ / (name + ".in"), name);
    maps.push_back(Map(name, "input\n  type file\n  resource " + (dir_ / (name + ".in")) +
                                 "\nend\noutput\n  type file\n  resource " + (dir_ / (name + ".out")) +
                                 "\n  rule upper(in(1))\nend\n"));
  }
  const long before = RecordedSegment(tmp_.path());
  ASSERT_TRUE(grower.Send("many 600 " + (dir_ / "many")));
  std::vector<int> failed(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) failed[t] += Run(maps[t]).code != 0 ? 1 : 0;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(Field(grower.Answer(), "granted"), 600);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failed[t], 0) << "thread " << t;
    EXPECT_EQ(ReadFile(dir_ / ("t" + std::to_string(t) + ".out")), "T" + std::to_string(t));
  }
  EXPECT_EQ(Echo().code, 0);
  EXPECT_NE(RecordedSegment(tmp_.path()), before) << "the peer grew the segment";
  EXPECT_EQ(Attached(before), -1) << "no thread of the host holds the old segment";
}

// A run of its own writes its start and, for a success, its completion, and
// then the close of its connection, once per call.
TEST_F(RunMapCheckIn, EachRunSaysItsCheckOutInTheDebugLog) {
  if (RanInItsOwnProcess()) return;
  const struct {
    const char* sentence;
    std::string command;
    int code;
    size_t completed;
  } rows[] = {
      {"a run that succeeds says it completed and closes", echo_ + " -IE1 hi -OE1", 0, 1},
      {"a run that fails closes without saying it completed", dir_ / "nosuch -IE1 x", 3, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sentence);
    const size_t completed = Count(DebugLog(), kCompleted), closing = Count(DebugLog(), kApiClosing);
    EXPECT_EQ(Run(row.command).code, row.code);
    const std::string log = DebugLog();
    EXPECT_EQ(Count(log, kCompleted), completed + row.completed) << log;
    EXPECT_EQ(Count(log, kApiClosing), closing + 1) << log;
    EXPECT_LT(log.rfind("API RUNNING"), log.rfind(kApiClosing)) << log;
  }
}

// A registry that cannot be opened fails the call with the registry's code:
// nothing runs, the input stays and no output is written.
TEST_F(RunMapCheckIn, ARegistryThatCannotBeOpenedRunsNothing) {
  if (RanInItsOwnProcess()) return;
  ASSERT_EQ(Echo().code, 0) << "the host's first call joins the registry";
  const long segment = RecordedSegment(tmp_.path());
  // An owner but no segment: a record no join accepts.
  char record[TAVR_SHM_ID_RECORD];
  filelock::BuildIdRecord(record, 'N', ShmIdInfo{0, static_cast<int32_t>(geteuid()), -1});
  WriteFile(tmp_ / ".tavrShm", std::string(record, sizeof record));
  const Result r = Run(copy_);
  EXPECT_EQ(r.code, 182) << r.message;
  EXPECT_FALSE(r.message.empty());
  EXPECT_FALSE(FileExists(dir_ / "out.txt")) << "nothing ran";
  EXPECT_EQ(ReadFile(dir_ / "in.txt"), "abc");
  EXPECT_NE(DebugLog().find(kOpenFailed), std::string::npos);
  // The operator's repair: the record names the segment again, and runs go on.
  filelock::BuildIdRecord(record, 'N', ShmIdInfo{0, static_cast<int32_t>(geteuid()),
                                                 static_cast<int32_t>(segment)});
  WriteFile(tmp_ / ".tavrShm", std::string(record, sizeof record));
  EXPECT_EQ(Run(copy_).code, 0);
  EXPECT_EQ(ReadFile(dir_ / "out.txt"), "ABC");
}

// A RUN sub-map under the event server says in the server's debug log that
// its call ended, and that it completed when it returned 0.
TEST(EventServerSubRun, EachSubRunSaysItsCloseInTheDebugLog) {
  using namespace std::chrono_literals;
  const struct {
    const char* sentence;
    const char* rule;
    size_t completed;
  } rows[] = {
      {"a sub-map that returns 0 completes and closes", "upper(in(1))", 1},
      {"a sub-map that fails closes without completing", "fail(12)", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sentence);
    TempDir tmp("subclose");
    LauncherHome home;
    home.SetEnv("QRX_DEBUG", "TRUE");
    home.SetEnv("QRX_TMP_DIR", tmp.path());
    WriteFile(home / "maps/sub.qmc",
              std::string("QRXMAP 1\ninput\n  type echo\nend\noutput\n  type echo\n  rule ") + row.rule +
                  "\nend\n");
    WriteFile(home / "maps/parent.qmc",
              std::string("QRXMAP 1\ninput\n  name In\n  type file\n  resource in/data.txt\nend\n"
                          "output\n  name Out\n  type file\n  resource out/data.txt\n"
                          "  rule run(\"sub\", \"-OE1\", in(1))\nend\n"));
    qsl::Watch w = LauncherHome::UpperWatch();
    w.mapFile = "maps/parent.qmc";
    w.mapName = "parent";
    home.WriteSystem("a.qsl", {w});
    home.WriteIni();
    auto p = home.Start();
    ASSERT_TRUE(home.WaitRunning()) << home.Report();
    WriteFile(home / "in/a.txt", "abc\n");
    EXPECT_TRUE(home.WaitRunsOver(1, p.get(), ScaledForSanitizers(60s))) << home.Report();
    home.StopCleanly(*p);
    const std::string log = ReadFile(tmp / ("ioDebug_" + std::to_string(p->pid()) + ".log"));
    EXPECT_EQ(Count(log, "LAUNCHER Closing Connection."), 1u) << log;
    EXPECT_EQ(Count(log, kCompleted), row.completed) << log;
    EXPECT_EQ(Count(log, kApiClosing), 0u) << "a sub-run is no call of its own";
  }
}

}  // namespace
}  // namespace qrx::test
