// Fatal signals in real processes: a fault on a worker thread leaves the
// abort report and the crash log with a trace naming the faulting function,
// runs the site hook and dies by the signal; a crash while the debug lock is
// held still ends the process, and so does a stack overflow; a signal sent
// from outside ends it too; a broken pipe does not.
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "runtime/foundation/crashfolders.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/fatalsignal.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

// In a sanitizer build the sanitizer may keep SIGSEGV for itself; then the
// process reports through the sanitizer instead and the test has nothing to
// check.
bool SanitizerTookTheSignal(const ProcessResult& r) {
  return r.err.find("AddressSanitizer") != std::string::npos ||
         r.err.find("runtime error:") != std::string::npos;
}

std::string SysName() {
  struct utsname u;
  return uname(&u) == 0 ? u.sysname : "Linux";
}

class FatalSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The site hook: records its arguments so the test sees it ran, with
    // its output appended to the crash log.
    WriteFile(hooks_ / (SysName() + "_abort.sh"),
              "#!/bin/sh\necho \"hook ran: $1 $2\"\necho marker > \"$QRX_TMP_DIR/hook_$1\"\n");
    chmod((hooks_ / (SysName() + "_abort.sh")).c_str(), 0755);
    opts_.env = {{"QRX_TMP_DIR", tmp_.path()}, {"QRX_HOME_DIR", home_.path()},
                 {"QRX_DEBUG", "T"},
                 {"PATH", hooks_.path() + ":/usr/bin:/bin"}};
    opts_.unset_env = {"QRX_FILE_LOCKING", "TAVR_FILE_LOCKING"};
  }

  std::string Report(pid_t pid, const std::string& dir) {
    return ReadFile(dir + "/ABORT-" + std::to_string(pid) + ".txt");
  }
  std::string CrashLog(pid_t pid) {
    return ReadFile(tmp_ / ("launcher_" + std::to_string(pid) + "/crash.log"));
  }
  static std::string ShortReport(const char* signal, int ref) {
    return std::string("\n -- ABORT report - \n -- Program Name: foundation_harness\n\n") +
           " -- Thread Reference: " + std::to_string(ref) + " - \n\nSignal Received: " + signal +
           "\n\n -- end of ABORT report\n";
  }

  TempDir tmp_{"qrxsigt"}, home_{"qrxsigh"}, hooks_{"qrxhook"};
  ProcessOptions opts_;
};

TEST_F(FatalSignalTest, WorkerFaultLeavesReportTraceAndHookAndDiesBySignal) {
  Process p({BinPath("foundation_harness"), "crash"}, opts_);
  const ProcessResult r = p.Wait(std::chrono::seconds(60));
  if (SanitizerTookTheSignal(r)) GTEST_SKIP() << "the sanitizer handled the fault itself";
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGSEGV) << r.err;
  // The main thread took reference 1, the worker 2.
  EXPECT_EQ(Report(p.pid(), home_.path()), ShortReport("SIGSEGV", 2));

  const std::string log = CrashLog(p.pid());
  const std::string sys = SysName();
  EXPECT_EQ(log.rfind(sys + " -> inside stack trace\nReceived signal: 11\n", 0), 0u) << log;
  EXPECT_NE(log.find("qrxHarnessFaultHere"), std::string::npos) << log;
  const size_t end = log.find(sys + " -> stack trace end\n");
  ASSERT_NE(end, std::string::npos) << log;
  EXPECT_NE(log.find("hook ran: " + std::to_string(p.pid()) + " launcher\n", end),
            std::string::npos)
      << "the hook's output follows the trace";
  EXPECT_TRUE(FileExists(tmp_ / ("hook_" + std::to_string(p.pid()))));

  const std::string debug = ReadFile(tmp_ / "ioDebug.log");
  EXPECT_NE(debug.find("info: [sigSegvHandler() - received SIGSEGV: 11.]"), std::string::npos)
      << debug;
  EXPECT_NE(debug.find("info: [In tavrStackTrace]"), std::string::npos);
}

TEST_F(FatalSignalTest, CrashWhileHoldingTheDebugLockStillEnds) {
  Process p({BinPath("foundation_harness"), "crash-hold"}, opts_);
  const ProcessResult r = p.Wait(std::chrono::seconds(60));
  if (SanitizerTookTheSignal(r)) GTEST_SKIP() << "the sanitizer handled the fault itself";
  ASSERT_FALSE(r.timed_out) << "the handler hung on the debug lock";
  EXPECT_EQ(r.signal, SIGSEGV);
  EXPECT_EQ(Report(p.pid(), home_.path()), ShortReport("SIGSEGV", 2));
  EXPECT_NE(CrashLog(p.pid()).find("qrxHarnessFaultHere"), std::string::npos);
}

// A fault while the faulting thread holds the allocator's lock: the handler
// allocates nothing and starts the hook without the allocator, so the report,
// the trace and the hook are all written and the process dies by the signal
// instead of waiting for that lock for good.
TEST_F(FatalSignalTest, CrashInsideTheAllocatorStillRunsTheHookAndEnds) {
  Process p({BinPath("foundation_harness"), "crash-malloc"}, opts_);
  const ProcessResult r = p.Wait(std::chrono::seconds(60));
  if (SanitizerTookTheSignal(r)) GTEST_SKIP() << "the sanitizer handled the fault itself";
  if (r.out.find("no fault") != std::string::npos)
    GTEST_SKIP() << "this build's allocator writes no statistics: " << r.out;
  ASSERT_FALSE(r.timed_out) << "the handler hung on the allocator's lock";
  EXPECT_EQ(r.signal, SIGSEGV) << r.err;
  EXPECT_EQ(Report(p.pid(), home_.path()), ShortReport("SIGSEGV", 2));
  const std::string log = CrashLog(p.pid());
  EXPECT_NE(log.find("qrxHarnessFaultHere"), std::string::npos) << log;
  EXPECT_NE(log.find("hook ran: " + std::to_string(p.pid()) + " launcher\n"), std::string::npos) << log;
  EXPECT_TRUE(FileExists(tmp_ / ("hook_" + std::to_string(p.pid()))));
}

// A thread whose stack overflowed has no stack left to run a handler on:
// the handler runs on the thread's own signal stack and writes the report
// and the trace as for any other fault.
TEST_F(FatalSignalTest, StackOverflowLeavesReportAndTrace) {
  Process p({BinPath("foundation_harness"), "crash-overflow"}, opts_);
  const ProcessResult r = p.Wait(std::chrono::seconds(60));
  if (r.err.find("stack-overflow") != std::string::npos) GTEST_SKIP() << "the sanitizer handled the overflow";
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGSEGV) << r.err;
  EXPECT_EQ(Report(p.pid(), home_.path()), ShortReport("SIGSEGV", 2));
  const std::string log = CrashLog(p.pid());
  EXPECT_NE(log.find("qrxHarnessOverflow"), std::string::npos) << log;
  EXPECT_NE(log.find("hook ran: " + std::to_string(p.pid()) + " launcher\n"), std::string::npos) << log;
}

TEST_F(FatalSignalTest, TwoFaultsAtOnceGiveOneReport) {
  Process p({BinPath("foundation_harness"), "crash-two"}, opts_);
  const ProcessResult r = p.Wait(std::chrono::seconds(60));
  if (SanitizerTookTheSignal(r)) GTEST_SKIP() << "the sanitizer handled the fault itself";
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGSEGV);
  const std::string report = Report(p.pid(), home_.path());
  EXPECT_EQ(report.find(" -- ABORT report - "), report.rfind(" -- ABORT report - ")) << report;
  EXPECT_NE(report.find(" -- end of ABORT report\n"), std::string::npos);
  const std::string log = CrashLog(p.pid());
  EXPECT_EQ(log.find("inside stack trace"), log.rfind("inside stack trace")) << log;
}

TEST_F(FatalSignalTest, SignalFromOutsideEndsTheProcessAfterTheReport) {
  const struct {
    int sig;
    const char* name;
  } cases[] = {{SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"}, {SIGILL, "SIGILL"},
               {SIGFPE, "SIGFPE"},   {SIGTRAP, "SIGTRAP"}, {SIGSYS, "SIGSYS"}, {SIGXCPU, "SIGXCPU"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p({BinPath("foundation_harness"), "wait"}, opts_);
    ASSERT_TRUE(WaitFor([&] { return FileExists(tmp_ / ("ready_" + std::to_string(p.pid()))); }))
        << "the harness never got ready";
    p.Signal(c.sig);
    const ProcessResult r = p.Wait(std::chrono::seconds(60));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, c.sig);
    EXPECT_EQ(Report(p.pid(), home_.path()), ShortReport(c.name, 1));
  }
}

// The temporary folder and the home are swapped for links to another
// folder after start-up: the handler writes the report and the crash log
// in the folders it started with, held open since, and nothing at all in
// the links' target (before, both went where the links pointed).
TEST_F(FatalSignalTest, FoldersSwappedForLinksAfterTheStartAreNotFollowed) {
  TempDir pub("qrxsigpub"), vault("qrxsigvault");
  MakeDirs(pub / "tmp");
  MakeDirs(pub / "home");
  opts_.env["QRX_TMP_DIR"] = pub / "tmp";
  opts_.env["QRX_HOME_DIR"] = pub / "home";
  opts_.env.erase("PATH");  // no hook: it would write by the path it is given
  Process p({BinPath("foundation_harness"), "wait"}, opts_);
  ASSERT_TRUE(WaitFor([&] { return FileExists(pub / ("tmp/ready_" + std::to_string(p.pid()))); }))
      << "the harness never got ready";
  for (const char* name : {"tmp", "home"}) {
    ASSERT_EQ(rename((pub / name).c_str(), (pub / (std::string(name) + ".was")).c_str()), 0);
    ASSERT_EQ(symlink(vault.path().c_str(), (pub / name).c_str()), 0);
  }
  p.Signal(SIGSEGV);
  const ProcessResult r = p.Wait(std::chrono::seconds(60));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGSEGV);
  EXPECT_EQ(ListDir(vault.path()), std::vector<std::string>{}) << "written through a link";
  EXPECT_EQ(Report(p.pid(), pub / "home.was"), ShortReport("SIGSEGV", 1));
  const std::string log = ReadFile(pub / ("tmp.was/launcher_" + std::to_string(p.pid()) + "/crash.log"));
  EXPECT_EQ(log.rfind(SysName() + " -> inside stack trace\nReceived signal: 11\n", 0), 0u) << log;
  // The killed harness's semaphore sets are named in its first temporary
  // folder, now under another name: the TempDirs would not find them.
  RemoveSemaphoreSetsKeyedOn(pub / "tmp.was");
}

// What a fatal signal leaves, one row per promise: a waiting harness (its
// handlers in place, no thread status record) gets the signal from outside,
// after the row has put files at the report's names where it says so. (The
// report of each signal alone: SignalFromOutsideEndsTheProcessAfterTheReport.)

// What stands at the report's names when the signal comes.
enum class Before {
  kNothing,
  kEarlier,  // an earlier report and crash folder of a process with the same id
  kForeign,  // an operator's file at the report's name, in the home and the current folder
};

struct FatalRow {
  const char* name;
  int sig;
  const char* signalName;
  const char* entryRecord;  // the debug record the handler writes first
  Before before;
};

const FatalRow kFatalRows[] = {
    {"a_segmentation_fault_is_noted_and_its_number_heads_the_trace", SIGSEGV, "SIGSEGV",
     "sigSegvHandler() - received SIGSEGV: 11.", Before::kNothing},
    {"an_abort_is_noted_and_its_number_heads_the_trace", SIGABRT, "SIGABRT",
     "sigAbortHandler() - received SIGABRT: 6.", Before::kNothing},
    {"a_bus_error_is_noted_and_its_number_heads_the_trace", SIGBUS, "SIGBUS",
     "sigBusHandler() - received SIGBUS: 7.", Before::kNothing},
    {"an_illegal_instruction_is_noted_and_its_number_heads_the_trace", SIGILL, "SIGILL",
     "sigIllHandler() - received SIGILL: 4.", Before::kNothing},
    // A process with the same id crashed before: its report is appended to
    // and its crash folder used again, the new trace after the old one.
    {"an_earlier_report_and_crash_folder_of_the_same_id_are_appended_to", SIGSEGV, "SIGSEGV",
     "sigSegvHandler() - received SIGSEGV: 11.", Before::kEarlier},
    // No report can be placed: the crash log is not written either, and the
    // operator's files keep their bytes.
    {"a_report_that_cannot_be_placed_skips_the_crash_log_too", SIGSEGV, "SIGSEGV",
     "sigSegvHandler() - received SIGSEGV: 11.", Before::kForeign},
};

TEST_F(FatalSignalTest, WhatEachFatalSignalLeaves) {
  for (const FatalRow& row : kFatalRows) {
    SCOPED_TRACE(row.name);
    TempDir tmp("qrxsigrow"), cwd("qrxsigcwd");
    ProcessOptions opts = opts_;
    opts.env["QRX_TMP_DIR"] = tmp.path();
    opts.cwd = cwd.path();
    Process p({BinPath("foundation_harness"), "wait"}, opts);
    ASSERT_TRUE(WaitFor([&] { return FileExists(tmp / ("ready_" + std::to_string(p.pid()))); }))
        << "the harness never got ready";
    const std::string name = "ABORT-" + std::to_string(p.pid()) + ".txt";
    const std::string report = home_ / name;
    const std::string folder = tmp / ("launcher_" + std::to_string(p.pid()));
    const std::string earlierTrace = SysName() + " -> inside stack trace\nReceived signal: 11\n" + SysName() +
                                     " -> stack trace end\n";
    std::string earlierReport;
    if (row.before == Before::kEarlier) {
      earlierReport = ShortReport("SIGBUS", 3);
      WriteFile(report, earlierReport);
      ASSERT_EQ(chmod(report.c_str(), 0600), 0);
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
      WriteFile(folder + "/crash.log", earlierTrace);
      ASSERT_EQ(chmod((folder + "/crash.log").c_str(), 0600), 0);
    }
    const std::string notes = "the operator's notes\n";
    if (row.before == Before::kForeign) {
      WriteFile(report, notes);
      WriteFile(cwd / name, notes);
    }
    p.Signal(row.sig);
    const ProcessResult r = p.Wait(std::chrono::seconds(60));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, row.sig);
    const std::string debug = ReadFile(tmp / "ioDebug.log");
    EXPECT_NE(debug.find(std::string("info: [") + row.entryRecord + "]"), std::string::npos) << debug;
    if (row.before == Before::kForeign) {
      EXPECT_EQ(ReadFile(report), notes);
      EXPECT_EQ(ReadFile(cwd / name), notes);
      EXPECT_FALSE(FileExists(folder + "/crash.log"));
      EXPECT_EQ(debug.find("In tavrStackTrace"), std::string::npos) << debug;
      continue;
    }
    EXPECT_EQ(ReadFile(report), earlierReport + ShortReport(row.signalName, 1));
    const std::string log = ReadFile(folder + "/crash.log");
    const std::string head = SysName() + " -> inside stack trace\nReceived signal: " + std::to_string(row.sig) + "\n";
    const size_t at = row.before == Before::kEarlier ? earlierTrace.size() : 0;
    EXPECT_EQ(log.substr(at, head.size()), head) << log;
    EXPECT_EQ(log.rfind(earlierTrace, 0) == 0, row.before == Before::kEarlier) << log;
    // Without a status record of the thread, the same text for every signal.
    EXPECT_NE(debug.find("info: [sigSegvHandler()- Unable To Get Thread Specific Data.]"), std::string::npos);
    // Made for the server's user alone: they hold code addresses.
    struct stat st {};
    ASSERT_EQ(stat(report.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((folder + "/crash.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(FatalSignalTest, ReportGoesToTheCurrentDirectoryWithoutHome) {
  TempDir cwd("qrxcwd");
  opts_.env.erase("QRX_HOME_DIR");
  opts_.unset_env.push_back("QRX_HOME_DIR");
  opts_.cwd = cwd.path();
  Process p({BinPath("foundation_harness"), "crash-nohome"}, opts_);
  const ProcessResult r = p.Wait(std::chrono::seconds(60));
  if (SanitizerTookTheSignal(r)) GTEST_SKIP() << "the sanitizer handled the fault itself";
  EXPECT_EQ(r.signal, SIGSEGV);
  EXPECT_EQ(Report(p.pid(), cwd.path()), ShortReport("SIGSEGV", 2));
}

TEST_F(FatalSignalTest, BrokenPipeDoesNotEndTheProcess) {
  const ProcessResult r = RunProcess({BinPath("foundation_harness"), "sigpipe"}, opts_);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("write=-1 errno=Broken pipe survived"), std::string::npos) << r.out;
}

TEST(SignalInstall, AlarmInterruptsOthersRestart) {
  ASSERT_EQ(tavrSignal(SIGALRM, sigPipeHandler), 0);
  ASSERT_EQ(tavrSignal2(SIGUSR2, sigSegvHandler), 0);
  struct sigaction alarm {}, other {};
  sigaction(SIGALRM, nullptr, &alarm);
  sigaction(SIGUSR2, nullptr, &other);
  EXPECT_EQ(alarm.sa_flags & SA_RESTART, 0);
  EXPECT_NE(other.sa_flags & SA_RESTART, 0);
  EXPECT_NE(other.sa_flags & SA_SIGINFO, 0);
  signal(SIGALRM, SIG_DFL);
  signal(SIGUSR2, SIG_DFL);
}

// Called outside a handler the trace is written (and appended to an existing
// crash directory's log) without ending anything.
TEST(StackTrace, CallOutsideAHandlerAppends) {
  TempDir tmp("qrxtrace");
  snprintf(gszTavrTmpDir, sizeof gszTavrTmpDir, "%s", tmp.path().c_str());
  tavrHoldCrashFolders();
  tavrStackTrace(0, nullptr, nullptr);
  tavrStackTrace(0, nullptr, nullptr);
  const std::string log = ReadFile(tmp / ("launcher_" + std::to_string(getpid()) + "/crash.log"));
  const std::string head = SysName() + " -> inside stack trace\nTavrStackTrace is called\n";
  EXPECT_EQ(log.rfind(head, 0), 0u) << log;
  EXPECT_NE(log.find(head, head.size()), std::string::npos) << "the second trace is appended";
  EXPECT_TRUE(log.ends_with(SysName() + " -> stack trace end\n"));
}

// The crash log is appended only to an earlier crash log (a process with
// the same id crashed before): an operator's file or a copy of /etc/passwd
// at its name keeps its bytes and mode, and the trace is not written.
TEST(StackTrace, NeverAppendsToAFileThatIsNoCrashLog) {
  for (const std::string& before : {std::string("the operator's notes\n"),
                                    std::string("root:x:0:0:root:/root:/bin/bash\n")}) {
    SCOPED_TRACE(before);
    TempDir tmp("qrxtrace");
    snprintf(gszTavrTmpDir, sizeof gszTavrTmpDir, "%s", tmp.path().c_str());
    const std::string folder = tmp / ("launcher_" + std::to_string(getpid()));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string log = folder + "/crash.log";
    WriteFile(log, before);
    ASSERT_EQ(chmod(log.c_str(), 0644), 0);
    tavrHoldCrashFolders();
    tavrStackTrace(0, nullptr, nullptr);
    EXPECT_EQ(ReadFile(log), before);
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST(ProgramName, LastComponent) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {{"/opt/qrx/bin/launcher", "launcher"},
               {"bin/launcher", "launcher"},
               {"launcher", "launcher"},
               {"/launcher", "/launcher"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_STREQ(tavrProgramName(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace qrx::test
