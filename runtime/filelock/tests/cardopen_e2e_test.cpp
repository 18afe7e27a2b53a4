// The event server with file locking on: it joins the registry at start-up
// and leaves it at exit, and its card opens wait on a file that another
// process holds for writing, then go on once it is released (or its holder
// was killed) or fail the run when it never is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "tests/support/launcher/launcher_home.h"
#include "runtime/filelock/tests/registry_peer.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

// The upper-casing watch whose input card retries each second.
qsl::Watch UpperWatchWithRetries(uint32_t count) {
  qsl::Watch w = LauncherHome::UpperWatch();
  w.inputs[0].retries = count;
  w.inputs[0].retrySecs = 1;
  return w;
}

long RecordedSegment(const std::string& tmp) {
  const std::string id = ReadFile(tmp + "/.tavrShm");
  return id.size() == 30 ? std::strtol(id.c_str() + 18, nullptr, 10) : -2;
}

bool Listed(const std::string& tmp, pid_t pid) {
  const std::string pids = ReadFile(tmp + "/.tavrPid");
  for (size_t at = 0; at + 24 <= pids.size(); at += 24)
    if (std::strtol(pids.c_str() + at + 12, nullptr, 10) == pid) return true;
  return false;
}

class LockedCardOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    // The harness peer and the launcher share one temporary directory.
    setenv("QRX_TMP_DIR", tmp_.path().c_str(), 1);
    setenv("QRX_HOME_DIR", tmp_.path().c_str(), 1);
    setenv("QRX_FILE_LOCKING", "TRUE", 1);
    unsetenv("QRX_DEBUG");
    home_.SetEnv("QRX_TMP_DIR", tmp_.path());
    home_.SetEnv("QRX_FILE_LOCKING", "TRUE");
    home_.WriteIni();
    MakeDirs(tmp_ / "staging");
  }

  void TearDown() override {
    if (peer_) {
      peer_->Ask("close 1");  // a no-op when the test has left already
      peer_->Stop();
    }
    EXPECT_EQ(RemoveLeftoverIpc(creators_, tmp_.path(), started_), "");
    unsetenv("QRX_FILE_LOCKING");
  }

  // Starts the launcher and a joined peer; the launcher is registered.
  std::unique_ptr<Process> StartBoth() {
    auto launcher = home_.Start();
    creators_.insert(launcher->pid());
    EXPECT_TRUE(home_.WaitRunning()) << home_.Report();
    EXPECT_TRUE(Listed(tmp_.path(), launcher->pid())) << "the launcher joined at start-up";
    peer_ = std::make_unique<RegistryPeer>();
    creators_.insert(peer_->pid());
    EXPECT_EQ(peer_->AskNumber("start"), 0);
    return launcher;
  }

  // Drops a file into in/ that the peer holds for writing (the lock is taken
  // on the staging name; the rename keeps the inode).
  void DropLocked(const std::string& name) {
    const std::string staged = tmp_ / ("staging/" + name);
    WriteFile(staged, "hello\n");
    EXPECT_EQ(Field(peer_->Ask("lock w " + staged), "result"), 4);
    staged_ = staged;
    ASSERT_EQ(rename(staged.c_str(), (home_ / ("in/" + name)).c_str()), 0);
  }

  void StopLauncher(Process& launcher) {
    launcher.Signal(SIGUSR1);
    const ProcessResult r = launcher.Wait(60s);
    EXPECT_EQ(r.exit_code, 0) << home_.MessageLog();
    EXPECT_EQ(home_.ExitStatus(), std::string("0\0", 2));
  }

  TempDir tmp_{"qrxlocktmp"};
  LauncherHome home_;
  std::unique_ptr<RegistryPeer> peer_;
  std::set<pid_t> creators_;
  const time_t started_ = time(nullptr);  // segments this test makes are no older
  std::string staged_;
};

TEST_F(LockedCardOpen, WaitsForTheWriterThenRuns) {
  home_.WriteSystem("upper.qsl", {UpperWatchWithRetries(20)});
  auto launcher = StartBoth();
  DropLocked("a.txt");
  // Found and started: the run's worker sleeps between its lock attempts.
  ASSERT_TRUE(WaitFor([&] {
    return SomeThreadBlocked(launcher->pid(), "tavrinex", [](const BlockedCall& c) {
      return c.nr == SYS_nanosleep || c.nr == SYS_clock_nanosleep;
    });
  }, 60s)) << home_.Report();
  EXPECT_FALSE(FileExists(home_ / "out/a.txt")) << "the run must wait for the writer";
  EXPECT_EQ(Field(peer_->Ask("release " + staged_), "result"), 5);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(home_ / "out/a.txt") == "HELLO\n"; }, 30s))
      << home_.Report() << home_.MessageLog();
  StopLauncher(*launcher);
  EXPECT_FALSE(Listed(tmp_.path(), launcher->pid())) << "the launcher left at exit";
  const long id = RecordedSegment(tmp_.path());
  EXPECT_EQ(peer_->AskNumber("close 1"), 0);
  EXPECT_EQ(RecordedSegment(tmp_.path()), -1) << "the last user removed " << id;
}

TEST_F(LockedCardOpen, FailsTheRunWhenTheWriterKeepsTheFile) {
  // The input rolls back on failure (a Commit input would be consumed by the
  // failed run, as its setting says).
  qsl::Watch w = UpperWatchWithRetries(2);
  w.inputs[0].rollback = 1;
  home_.WriteSystem("upper.qsl", {w});
  auto launcher = StartBoth();
  DropLocked("b.txt");
  // Input card status 12: the input could not be opened (its lock not had).
  ASSERT_TRUE(WaitFor([&] { return home_.Report().find("Return code:         12 (") != std::string::npos; },
                      40s))
      << home_.Report();
  EXPECT_FALSE(FileExists(home_ / "out/b.txt"));
  EXPECT_TRUE(FileExists(home_ / "in/b.txt")) << "a run that could not read its input keeps it";
  StopLauncher(*launcher);
  EXPECT_EQ(peer_->AskNumber("close 1"), 0);
  EXPECT_EQ(RecordedSegment(tmp_.path()), -1);
}

// Whether one of the process's descriptors names the file.
bool HasOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  const std::string real = std::filesystem::canonical(path, ec).string();
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    if (!real.empty() && std::filesystem::read_symlink(e.path(), linkError).string() == real) return true;
  }
  return false;
}

TEST_F(LockedCardOpen, AWriterKilledWhileHoldingTheFileNoLongerBlocksIt) {
  // Retries enough to outlast a slow machine between the run's first lock
  // attempt and the kill below: the run must notice the dead writer, not
  // run out of attempts first.
  home_.WriteSystem("upper.qsl", {UpperWatchWithRetries(300)});
  auto launcher = StartBoth();
  DropLocked("c.txt");
  // The run has its input open and is waiting for the writer's lock.
  ASSERT_TRUE(WaitFor([&] { return HasOpen(launcher->pid(), home_ / "in/c.txt"); }, 30s)) << home_.Report();
  EXPECT_FALSE(FileExists(home_ / "out/c.txt")) << "the run must wait for the writer";
  // Nobody joins the registry after this: only the waiting run can notice.
  peer_->Kill();
  peer_.reset();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(home_ / "out/c.txt") == "HELLO\n"; }, 60s))
      << home_.Report() << home_.MessageLog();
  EXPECT_EQ(home_.Report().find("Return code:         12 ("), std::string::npos) << home_.Report();
  StopLauncher(*launcher);
  EXPECT_EQ(RecordedSegment(tmp_.path()), -1) << "the launcher was the last user left";
}

}  // namespace
}  // namespace qrx::test
