// The runtime start in real processes: once per process, the home-directory
// check, the debug file, the table handle and the exit handlers.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/subprocess.h"
#include "tests/support/semsets.h"
#include "tests/support/testenv.h"

using qrx::test::BinPath;
using qrx::test::FileExists;
using qrx::test::ProcessOptions;
using qrx::test::RunProcess;
using qrx::test::TempDir;

namespace {

// Gives each test its own home and temporary directory, so registry and log files of one test
// cannot affect another. Both are removed with the object, so it has to outlive the process and
// every check of its files.
struct Env {
  TempDir home{"qrxhome"};
  TempDir tmp{"qrxtmp"};
  ProcessOptions Options(bool debug, bool withHome = true, bool locking = false) {
    ProcessOptions o;
    o.env["QRX_TMP_DIR"] = tmp.path();
    o.env["QRX_DEBUG"] = debug ? "TRUE" : "FALSE";
    o.env["QRX_FILE_LOCKING"] = locking ? "TRUE" : "FALSE";
    // The variable is removed explicitly, because the child could otherwise inherit one from the
    // environment the tests run in.
    if (withHome) o.env["QRX_HOME_DIR"] = home.path();
    else o.unset_env.push_back("QRX_HOME_DIR");
    return o;
  }
};

TEST(RuntimeStart, StartsOnceAndReleasesExitLibrariesAtExit) {
  Env e;
  // Argument 1 asks for the handle table, which the probe reports as table=1. Its release line
  // comes from a callback that runs after main returns, so it also shows that the exit handlers
  // ran.
  auto r = RunProcess({BinPath("cardio_start_probe"), "1"}, e.Options(false));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("first=0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("again=0 table=1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("exit libraries released\n"), std::string::npos) << r.out;
  // Debug and locking off: neither the debug file nor registry files exist.
  EXPECT_FALSE(FileExists(e.tmp / "ioDebug.log"));
  EXPECT_FALSE(FileExists(e.tmp / ".tavrShm"));
}

TEST(RuntimeStart, UnsetHomeDirectoryGivesItsCodeAndCanBeRetried) {
  Env e;
  // The extra argument makes the probe set the home directory after the first failure and start
  // again in the same process. The table flag is 0, so no table exists even after success.
  auto r = RunProcess({BinPath("cardio_start_probe"), "0", e.home.path()}, e.Options(false, false));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("first=168\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("QRX_HOME_DIR"), std::string::npos) << "the ErrorHomeDir text is shown";
  EXPECT_NE(r.out.find("retry=0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("again=0 table=0\n"), std::string::npos) << r.out;
}

TEST(RuntimeStart, FailedStartLeavesTheHostsBundleOpen) {
  Env e;
  auto r = RunProcess({BinPath("cardio_start_probe"), "hostbundle"}, e.Options(false, false));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The three lines are matched as one text, which fixes their order: the host opens the bundle,
  // the start fails, and the bundle is still open.
  EXPECT_NE(r.out.find("host=1\nfirst=168\nbundle=open\n"), std::string::npos) << r.out;
}

TEST(RuntimeStart, DebugFileThatCannotBeOpenedGives159) {
  Env e;
  // A directory with the log's name makes the open fail for any user, root included, which file
  // permissions would not.
  ASSERT_EQ(mkdir((e.tmp / "ioDebug.log").c_str(), 0700), 0);  // in the way
  auto r = RunProcess({BinPath("cardio_start_probe"), "0"}, e.Options(true));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("first=159\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("again=159"), std::string::npos) << "a failed start is tried again";
}

TEST(RuntimeStart, DebugOnWritesTheVersionRecord) {
  Env e;
  auto r = RunProcess({BinPath("cardio_start_probe"), "0"}, e.Options(true));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("first=0\n"), std::string::npos) << r.out;
  std::string log = qrx::test::ReadFile(e.tmp / "ioDebug.log");
  EXPECT_NE(log.find("Brevane Product Version: "), std::string::npos) << log;
  struct stat sb;
  ASSERT_EQ(stat((e.tmp / "ioDebug.log").c_str(), &sb), 0);
  // The mask drops the file-type bits, leaving the permissions to compare.
  EXPECT_EQ(sb.st_mode & 0777, 0600u) << "the debug log is the server's user's alone";
}

TEST(RuntimeStart, LockingOnJoinsTheRegistryAtStartAndLeavesItAtExit) {
  Env e;
  auto r = RunProcess({BinPath("cardio_start_probe"), "0"}, e.Options(true, true, true));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("first=0\n"), std::string::npos) << r.out;
  // The process was the registry's only user: its exit removed the segment
  // and reset both files to their empty records.
  const std::string id = qrx::test::ReadFile(e.tmp / ".tavrShm");
  // The record has a fixed length, with fields padded by zero bytes. The segment id starts at
  // offset 18, and strtol stops at the padding after it; -1 means no segment.
  ASSERT_EQ(id.size(), 30u);
  EXPECT_EQ(id[0], 'N');
  EXPECT_EQ(std::strtol(id.c_str() + 18, nullptr, 10), -1);
  const std::string pids = qrx::test::ReadFile(e.tmp / ".tavrPid");
  ASSERT_EQ(pids.size(), 24u);
  // The process-id record keeps its number at offset 12, with -1 again standing for none.
  EXPECT_EQ(std::strtol(pids.c_str() + 12, nullptr, 10), -1);
  const std::string log = qrx::test::ReadFile(e.tmp / "ioDebug.log");
  EXPECT_NE(log.find("Initializing File"), std::string::npos) << "the join created the record";
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
  EXPECT_EQ(qrx::test::PublishedSemaphoreSet(e.tmp.path(), 711), -1) << "the registry semaphore went with the last user";
  EXPECT_EQ(qrx::test::ReadFile(e.tmp / ".tavrSem711"), "") << "and its id file names no set";
}

TEST(RuntimeStart, FailedRegistryJoinGives162AndLeavesNoSemaphore) {
  Env e;
  // An owner uid without a segment id: the join refuses the registry (182).
  std::string id("N\0|0\0|0\0\0\0\0\0\0\0\0\0\0|-1\0\0\0\0\0\0\0\0\0\n", 30);
  qrx::test::WriteFile(e.tmp / ".tavrShm", id);
  auto r = RunProcess({BinPath("cardio_start_probe"), "0"}, e.Options(true, true, true));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("first=162\n"), std::string::npos) << r.out;
  EXPECT_NE(qrx::test::ReadFile(e.tmp / "ioDebug.log").find("Missing Shm Id or Bad Uid"),
            std::string::npos);
  // The join fails partway through a start, so each of these semaphores must be gone again or
  // never have been made.
  for (int project : {711, 712, 715})
    EXPECT_EQ(qrx::test::PublishedSemaphoreSet(e.tmp.path(), project), -1) << project;
}

TEST(RuntimeStart, ThreadsStartingAtOnceRunTheStepsOnce) {
  Env e;
  auto r = RunProcess({BinPath("cardio_start_probe"), "threads"}, e.Options(false));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // All eight callers get 0, but the resource manager counts one handle, so the other seven shared
  // the first start's result.
  EXPECT_NE(r.out.find("threads ok=8 handles=1\n"), std::string::npos) << r.out;
}

}  // namespace
