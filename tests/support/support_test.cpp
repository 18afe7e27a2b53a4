// The process runner itself: exit codes, signals, time limits, input and output.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/subprocess.h"
#include "tests/support/semsets.h"
#include "tests/support/testenv.h"

using namespace qrx::test;
using namespace std::chrono_literals;

TEST(Subprocess, CapturesOutputExitCodeAndInput) {
  ProcessOptions o;
  o.stdin_text = "hello";
  auto r = RunProcess({"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, o);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Subprocess, ReportsSignalAndTimeout) {
  auto r = RunProcess({"/bin/sh", "-c", "kill -SEGV $$"});
  EXPECT_EQ(r.signal, SIGSEGV);
  auto t = RunProcess({"/bin/sleep", "30"}, {}, 200ms);
  EXPECT_TRUE(t.timed_out);
}

namespace {

// A process's start time (field 22 of its stat line), "" when it is gone: a
// process id alone may be reused by another process while a test waits.
std::string StartTime(int pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z') return "";
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

// Gone: no such process, a zombie nobody has reaped yet (it runs nothing),
// or another process that got its id.
bool Gone(int pid, const std::string& started) {
  const std::string now = StartTime(pid);
  return now.empty() || now != started;
}

int PidIn(const std::string& path) {
  const std::string text = ReadFile(path);
  return text.find('\n') == std::string::npos ? 0 : std::atoi(text.c_str());
}

// A script that starts a process in its own group and a server in a session
// of its own (as the launcher makes one), writes the three ids to
// $OUT.script, $OUT.group and $OUT.session, and waits, or ends when $LEAVE.
// With clean: the server also starts with an empty environment (env -i), as
// a daemon that clears its environment does, so that no variable marks it.
Process StartFamily(const std::string& out, bool leave, bool clean = false) {
  ProcessOptions o;
  o.env["OUT"] = out;
  o.capture = false;
  const std::string server = std::string(clean ? "env -i OUT=\"$OUT\" " : "") +
                             "setsid /bin/sh -c 'echo $$ > \"$OUT.session\"; exec sleep 300' & ";
  return Process({"/bin/sh", "-c",
                  "sleep 300 & echo $! > \"$OUT.group\"; " + server +
                  "echo $$ > \"$OUT.script\"; " + std::string(leave ? "exit 0" : "wait")},
                 o);
}

std::vector<int> FamilyPids(const std::string& out) {
  std::vector<int> pids;
  for (const char* part : {".script", ".group", ".session"}) pids.push_back(PidIn(out + part));
  return pids;
}

bool AllStarted(const std::string& out) {
  for (int pid : FamilyPids(out))
    if (pid <= 0) return false;
  return true;
}

std::vector<std::string> StartTimes(const std::vector<int>& pids) {
  std::vector<std::string> times;
  for (int pid : pids) times.push_back(StartTime(pid));
  return times;
}

// The ones still there, with their command lines, for a failure message.
std::string Remaining(const std::vector<int>& pids, const std::vector<std::string>& started) {
  std::string text;
  for (size_t i = 0; i < pids.size(); ++i)
    if (pids[i] > 0 && !Gone(pids[i], started[i]))
      text += " " + std::to_string(pids[i]) + " (" + ReadFile("/proc/" + std::to_string(pids[i]) + "/cmdline") + ")";
  return text;
}

bool AllGone(const std::vector<int>& pids, const std::vector<std::string>& started) {
  for (size_t i = 0; i < pids.size(); ++i)
    if (pids[i] > 0 && !Gone(pids[i], started[i])) return false;
  return true;
}

}  // namespace

// Whatever a child started ends when the child's fixture does: its group,
// and a server that left the group for a session of its own, whether the
// child still runs or has already exited (as a script that started a server
// and failed would).
TEST(Subprocess, EverythingAChildStartedEndsWithIt) {
  TempDir dir("qrxfamily");
  for (int round = 0; round < 4; ++round) {
    const bool leave = round % 2 == 1, clean = round >= 2;
    SCOPED_TRACE(std::string(leave ? "the script exited first" : "the script still runs") +
                 (clean ? ", the server cleared its environment" : ""));
    const std::string out = dir / ((leave ? "left" : "stays") + std::string(clean ? "clean" : ""));
    std::vector<int> pids;
    std::vector<std::string> started;
    {
      Process script = StartFamily(out, leave, clean);
      ASSERT_TRUE(WaitFor([&] { return AllStarted(out); }, 60s));
      pids = FamilyPids(out);
      started = StartTimes(pids);
      if (leave) {
        EXPECT_EQ(script.Wait().exit_code, 0);
      }
      for (size_t i = leave ? 1 : 0; i < pids.size(); ++i)
        EXPECT_FALSE(Gone(pids[i], started[i])) << pids[i] << " ended before the fixture did";
    }
    EXPECT_TRUE(WaitFor([&] { return AllGone(pids, started); }, 30s)) << "still running after the fixture ended:" << Remaining(pids, started);
  }
}

// A test program killed outright (as at a time-out) runs no destructor: its
// children die by their parent-death signal, and what they started by the
// reaper that watches the program.
TEST(Subprocess, WhatAKilledTestProgramStartedEndsToo) {
  TempDir dir("qrxkilled");
  for (const bool clean : {false, true}) {
    SCOPED_TRACE(clean ? "the server cleared its environment" : "the server kept its environment");
    const std::string out = dir / (clean ? "clean" : "family");
    ProcessOptions o;
    o.env["QRX_SUPPORT_FAMILY"] = out;
    if (clean) o.env["QRX_SUPPORT_CLEAN"] = "1";
    Process program({"/proc/self/exe", "--gtest_filter=SubprocessChild.DISABLED_StartsAFamilyAndWaits",
                     "--gtest_also_run_disabled_tests"},
                    o);
    ASSERT_TRUE(WaitFor([&] { return AllStarted(out) || !program.running(); }, 60s));
    ASSERT_TRUE(program.running()) << program.Wait().out;
    const std::vector<int> pids = FamilyPids(out);
    const std::vector<std::string> started = StartTimes(pids);
    program.Signal(SIGKILL);  // the program alone: nothing of its own runs
    EXPECT_EQ(program.Wait().signal, SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return AllGone(pids, started); }, 30s)) << "still running after the program was killed:" << Remaining(pids, started);
  }
}

// Run by WhatAKilledTestProgramStartedEndsToo in a program of its own.
TEST(SubprocessChild, DISABLED_StartsAFamilyAndWaits) {
  const char* out = std::getenv("QRX_SUPPORT_FAMILY");
  ASSERT_NE(out, nullptr);
  Process script = StartFamily(out, false, std::getenv("QRX_SUPPORT_CLEAN") != nullptr);
  WaitFor([] { return false; }, 600s);  // until killed
}

TEST(Subprocess, EnvironmentOverridesAndUnsets) {
  ProcessOptions o;
  o.env["QRX_X"] = "1";
  o.unset_env = {"HOME"};
  auto r = RunProcess({"/bin/sh", "-c", "echo ${QRX_X}-${HOME:-none}"}, o);
  EXPECT_EQ(r.out, "1-none\n");
}

// Every test binary gets the build's locations from CTest; a lost variable
// would make tests silently fall back to guesses.
TEST(TestEnvironment, CTestPassesEveryLocation) {
  for (const char* name : {"QRX_BIN_DIR", "QRX_LIB_DIR", "QRX_SOURCE_DIR", "QRX_BUILD_DIR"}) {
    const char* v = std::getenv(name);
    ASSERT_NE(v, nullptr) << name;
    EXPECT_TRUE(FileExists(v)) << name << "=" << v;
  }
}

// A temporary directory takes with it the process semaphore sets its id
// files name that nobody has open (left by a killed child), never one still
// open.
TEST(TestEnvironment, TempDirRemovesTheSemaphoreSetsLeftOnIt) {
  int left = -1, openSet = -1;
  {
    TempDir dir("qrxsemt");
    left = semget(IPC_PRIVATE, 3, 0600 | IPC_CREAT);
    openSet = semget(IPC_PRIVATE, 3, 0600 | IPC_CREAT);
    ASSERT_NE(left, -1);
    ASSERT_NE(openSet, -1);
    WriteFile(dir / ".tavrSem712", std::to_string(left) + " 1\n");
    WriteFile(dir / ".tavrSem715", std::to_string(openSet) + " 1\n");
    ASSERT_EQ(semctl(left, 1, SETVAL, 10000), 0);    // every opener gone
    ASSERT_EQ(semctl(openSet, 1, SETVAL, 9999), 0);  // one opener still there
    EXPECT_EQ(PublishedSemaphoreSet(dir.path(), 712), left);
  }
  struct semid_ds ds;
  EXPECT_EQ(semctl(left, 0, IPC_STAT, &ds), -1);
  EXPECT_EQ(semctl(openSet, 0, IPC_STAT, &ds), 0);
  semctl(openSet, 0, IPC_RMID);
}

// What the next test starts: a fault its build's sanitizer reports (a race
// under ThreadSanitizer, else a leak found at exit).
volatile char* gDropped = nullptr;
TEST(SanitizerChild, DISABLED_MakesAReport) {
#if defined(__SANITIZE_THREAD__)
  int shared = 0;
  std::thread other([&shared] { shared = 1; });
  shared = 2;
  other.join();
  EXPECT_NE(shared, 0);
#else
  gDropped = static_cast<char*>(std::malloc(64));
  gDropped = nullptr;
#endif
}

// In a sanitizer build a program a test starts reports into the test's
// folder, where the test support finds it and fails the test.
TEST(TestEnvironment, SanitizerReportsOfChildrenAreCollected) {
  if (!CollectingChildReports()) GTEST_SKIP() << "not a sanitizer build: nothing to collect";
  auto r = RunProcess({BinPath("support_test"), "--gtest_also_run_disabled_tests",
                       "--gtest_filter=SanitizerChild.DISABLED_MakesAReport"});
  const std::vector<std::string> reports = TakeChildReports();
  ASSERT_EQ(reports.size(), 1u) << r.err;
  EXPECT_NE(reports[0].find("Sanitizer"), std::string::npos) << reports[0];
  EXPECT_TRUE(TakeChildReports().empty()) << "a report is taken once";
}
