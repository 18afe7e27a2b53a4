// The directory-monitor client driven directly against a small stand-in
// monitor (a Python script in <home>/bin/ldirmon that records what it is sent
// and answers from a script), and the change scanner on a real folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher/config/settings.h"
#include "launcher/core/globals.h"
#include "launcher/core/pausegate.h"
#include "launcher/dirscan/dirmonclient.h"
#include "launcher/dirscan/scandir.h"
#include "runtime/foundation/debuglog.h"
#include "sysio/logopen.h"
#include "sysio/own_files.h"
#include "tests/support/hostile_links.h"
#include "tests/support/testenv.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::ReadFile;
using qrx::test::WaitFor;
using qrx::test::WriteFile;

// Records every message as "command value text" lines in sent.txt and
// answers each request for a change with the next line of answers.txt
// ("<command> <text>"); with none left it answers nothing.
const char kMonitor[] = R"(#!/usr/bin/env python3
import os, struct, sys
here = os.path.dirname(os.path.abspath(__file__))
answers = open(os.path.join(here, 'answers.txt')).read().split('\n')
log = open(os.path.join(here, 'sent.txt'), 'a', buffering=1)
while True:
    m = sys.stdin.buffer.read(1008)
    if len(m) < 1008:
        break
    cmd, value = struct.unpack('=ii', m[:8])
    text = m[8:].split(b'\0', 1)[0].decode()
    log.write('%d %d %s\n' % (cmd, value, text))
    if cmd == 2:
        break
    line = answers.pop(0) if cmd == 4 and answers else ''
    if line:
        c, t = line.split(' ', 1)
        sys.stdout.buffer.write(struct.pack('=ii', int(c), len(t)) + t.encode().ljust(1000, b'\0'))
        sys.stdout.buffer.flush()
)";

class DirMon : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gszTavrHomeDir;
    snprintf(gszTavrHomeDir, sizeof gszTavrHomeDir, "%s", home_.path().c_str());
    gnDirmonScanDelay = 250;
    gnStopLauncher = 0;
    gnPauseLauncher = 0;
  }
  void TearDown() override {
    getChangedDir(2, 0, nullptr);
    if (gpidChildNo > 0) waitpid(gpidChildNo, nullptr, 0);
    gpidChildNo = -1;
    gnStopLauncher = 0;
    snprintf(gszTavrHomeDir, sizeof gszTavrHomeDir, "%s", saved_.c_str());
  }
  void InstallMonitor(const std::string& answers) {
    qrx::test::MakeDirs(home_ / "bin");
    WriteFile(home_ / "bin/ldirmon", kMonitor);
    ASSERT_EQ(chmod((home_ / "bin/ldirmon").c_str(), 0755), 0);
    WriteFile(home_ / "bin/answers.txt", answers);
  }
  std::string Sent() const { return ReadFile(home_ / "bin/sent.txt"); }

  qrx::test::TempDir home_{"dirmon"};
  std::string saved_;
};

TEST_F(DirMon, HandsOverTheDirectoriesAndAnswersTheChangedOnesIndex) {
  InstallMonitor("0 1\n0 0\n2 bye\n");
  const char* dirs[] = {"/data/a", "/data/b"};
  EXPECT_EQ(getChangedDir(0, 2, dirs), 1);
  EXPECT_GT(gpidChildNo.load(), 0);
  EXPECT_EQ(getChangedDir(1, 2, dirs), 0);
  EXPECT_EQ(Sent(), "5 250 \n5 7 /data/a\n1 7 /data/b\n4 0 \n4 0 \n");
  // The monitor says it is shutting down: the server is to stop.
  EXPECT_EQ(getChangedDir(1, 2, dirs), -1);
  EXPECT_EQ(gnStopLauncher.load(), 1);
  EXPECT_EQ(getChangedDir(7, 0, nullptr), -1) << "unknown command";
}

TEST_F(DirMon, ShutDownEndsTheMonitorAndAPauseStopsTheWait) {
  InstallMonitor("0 0\n");
  const char* dirs[] = {"/d"};
  ASSERT_EQ(getChangedDir(0, 1, dirs), 0);
  // No answer is left: the wait gives up once the server pauses.
  auto wait = std::async(std::launch::async, [&] { return getChangedDir(1, 1, dirs); });
  ASSERT_TRUE(WaitFor([&] { return Sent().find("4 0 \n4 0 \n") != std::string::npos; }, 20s)) << Sent();
  gnPauseLauncher = 1;
  EXPECT_EQ(wait.get(), -1);
  gnPauseLauncher = 0;
  EXPECT_EQ(getChangedDir(2, 0, nullptr), 0);
  int status = 0;
  ASSERT_EQ(waitpid(gpidChildNo, &status, 0), gpidChildNo.load());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  gpidChildNo = -1;
  EXPECT_NE(Sent().find("2 0 \n"), std::string::npos);
}

TEST_F(DirMon, MissingProgramFailsWithoutAChild) {
  const char* dirs[] = {"/d"};
  EXPECT_EQ(getChangedDir(0, 1, dirs), -1);
  EXPECT_EQ(gpidChildNo.load(), -1);
}

// The scanner: a first pass records without reporting; then one change per
// call, new, changed (a later modification time) and deleted; .tmp names and
// folders are never reported; a stop ends a waiting scan.
TEST(Scanner, ReportsOneChangePerCallAfterTheFirstPass) {
  qrx::test::TempDir dir("scan");
  gnDirmonScanDelay = 20;
  WriteFile(dir / "a.txt", "a");
  WriteFile(dir / "b.txt", "b");
  dirscan::ScanState state;
  auto first = std::async(std::launch::async, [&] { return dirscan::scanDir(&state, dir.path().c_str()); });
  ASSERT_TRUE(WaitFor([&] { return state.firstPassDone.load(); }, 20s));
  WriteFile(dir / "skip.tmp", "x");
  qrx::test::MakeDirs(dir / "sub");
  WriteFile(dir / "c.txt", "c");
  ASSERT_EQ(first.get(), 1);
  EXPECT_EQ(state.report.name, "c.txt");
  EXPECT_EQ(state.report.kind, dirscan::kNew);
  EXPECT_EQ(state.report.directory, dir.path());

  struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 60, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "b.txt").c_str(), later, 0), 0);
  ASSERT_EQ(dirscan::scanDir(&state, dir.path().c_str()), 1);
  EXPECT_EQ(state.report.name, "b.txt");
  EXPECT_EQ(state.report.kind, dirscan::kChanged);

  ASSERT_EQ(unlink((dir / "a.txt").c_str()), 0);
  ASSERT_EQ(unlink((dir / "c.txt").c_str()), 0);
  ASSERT_EQ(dirscan::scanDir(&state, dir.path().c_str()), 1);
  EXPECT_EQ(state.report.name, "a.txt");
  EXPECT_EQ(state.report.kind, dirscan::kDeleted);
  ASSERT_EQ(dirscan::scanDir(&state, dir.path().c_str()), 1);
  EXPECT_EQ(state.report.name, "c.txt");
  EXPECT_EQ(state.report.kind, dirscan::kDeleted);
  EXPECT_EQ(state.files.size(), 1u);

  // Nothing changes: the scan waits until it is told to stop.
  auto idle = std::async(std::launch::async, [&] { return dirscan::scanDir(&state, dir.path().c_str()); });
  EXPECT_EQ(idle.wait_for(200ms), std::future_status::timeout);
  state.stop = true;
  EXPECT_EQ(idle.get(), 0);
  EXPECT_TRUE(state.files.empty());
  EXPECT_FALSE(state.stop.load());
  dirscan::scanDir(&state, nullptr);
}

// Whether thread `tid` of this process is blocked in a wait (a futex, or a
// sleep), as the kernel shows its current system call.
bool BlockedInAWait(pid_t tid) {
  const std::string call = ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  const long number = call.empty() ? -1 : std::strtol(call.c_str(), nullptr, 10);
  return number == SYS_futex || number == SYS_nanosleep || number == SYS_clock_nanosleep;
}

// A stop ends the delay a listing of the scanned folder ends with at once,
// however long DirmonScanDelay is (here ten minutes): the stop comes once
// the scanning thread waits in that delay, and the scan returns within the
// bound.
TEST(Scanner, AStopEndsTheDelayAfterAListingAtOnce) {
  qrx::test::TempDir dir("scanstop");
  gnDirmonScanDelay = 600000;
  auto state = std::make_shared<dirscan::ScanState>();
  auto ended = std::make_shared<std::promise<int>>();
  auto tid = std::make_shared<std::atomic<pid_t>>(0);
  std::future<int> result = ended->get_future();
  const std::string path = dir.path();
  // Detached: a scan that sat the delay out would outlive the test.
  std::thread([state, ended, tid, path] {
    tid->store(static_cast<pid_t>(syscall(SYS_gettid)));
    ended->set_value(dirscan::scanDir(state.get(), path.c_str()));
  }).detach();
  // An empty folder is listed at once: the next wait is the delay.
  ASSERT_TRUE(WaitFor([&] { return tid->load() != 0 && BlockedInAWait(tid->load()); }, 30s));
  gnStopLauncher = 1;
  WakePauseWaiters();
  const bool returned = result.wait_for(60s) == std::future_status::ready;
  gnStopLauncher = 0;
  gnDirmonScanDelay = 300;
  ASSERT_TRUE(returned) << "the scan waited out its delay after the stop";
  EXPECT_EQ(result.get(), 0);
}

// A file the server reads or keeps is no file of a scan, whatever the
// pattern covers: the scanner never hands it out (the event server watches
// its folders through the resource manager's file watcher, which skips
// such files the same way; the scanner is reached through its own calls).
TEST(Scanner, TheServersOwnFileIsNeverFound) {
  qrx::test::TempDir dir("scan");
  gnDirmonScanDelay = 0;
  WriteFile(dir / "a.txt", "a");
  WriteFile(dir / "own.txt", "kept");
  sysio::NoteServerFile(dir / "own.txt", "INI file");
  sysio::GatherOwnFileIdentities();
  dirscan::ScanState state;
  std::vector<std::string> found;
  while (dirscan::findFile(&state, dir.path().c_str(), "*.txt") == 0 && !state.endOfDir) found.push_back(state.name);
  dirscan::findFile(&state, nullptr, nullptr);
  EXPECT_EQ(found, std::vector<std::string>{"a.txt"});
}

// The scanned folder reached through another user's link is refused; and a
// folder swapped for such a link while it is scanned is still scanned
// where it was, each entry looked at in it (before, the entries were
// looked at through the link, so the other folder's newer file of the
// same name was reported as a change).
TEST(Scanner, AFolderSwappedForAnotherUsersLinkIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user needs root";
  qrx::test::TempDir top("scanswap");
  gnDirmonScanDelay = 5;
  const std::string pub = top / "pub", vault = top / "vault";
  ASSERT_TRUE(qrx::test::MakePublicFolder(pub));
  ASSERT_TRUE(qrx::test::MakeVault(vault, "f.txt"));
  struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 60, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (vault + "/f.txt").c_str(), later, 0), 0);

  ASSERT_TRUE(qrx::test::PlantOthersLink(pub + "/link", vault));
  dirscan::ScanState refused;
  EXPECT_EQ(dirscan::fileInfo(&refused, (pub + "/link").c_str(), false), -1) << "listed: " << refused.name;
  EXPECT_EQ(refused.error, EPERM);
  dirscan::scanDir(&refused, nullptr);

  qrx::test::MakeDirs(pub + "/in");
  WriteFile(pub + "/in/f.txt", "mine");
  dirscan::ScanState state;
  auto first = std::async(std::launch::async, [&] { return dirscan::scanDir(&state, (pub + "/in").c_str()); });
  ASSERT_TRUE(WaitFor([&] { return state.firstPassDone.load(); }, 20s));
  ASSERT_TRUE(qrx::test::SwapForOthersLink(pub + "/in", vault));
  WriteFile(pub + "/in.was/g.txt", "new");
  if (first.wait_for(20s) != std::future_status::ready) state.stop = true;  // no change seen at all
  ASSERT_EQ(first.get(), 1);
  EXPECT_EQ(state.report.name, "g.txt") << "reported through the link: " << state.report.kind;
  EXPECT_EQ(state.report.kind, dirscan::kNew);
  dirscan::scanDir(&state, nullptr);
}

TEST(Scanner, FindFilesSplitsThePathAndChecksPaths) {
  qrx::test::TempDir dir("find");
  gnDirmonScanDelay = 1;
  WriteFile(dir / "x.qsl", "");
  WriteFile(dir / "y.txt", "");
  dirscan::ScanState state;
  ASSERT_EQ(dirscan::tavrFindFiles(&state, (dir.path() + "/*.qsl").c_str(), nullptr), 0);
  EXPECT_EQ(state.name, "x.qsl");
  EXPECT_FALSE(state.endOfDir);
  ASSERT_EQ(dirscan::tavrFindFiles(&state, (dir.path() + "/*.qsl").c_str(), nullptr), 0);
  EXPECT_TRUE(state.endOfDir) << "read through";
  dirscan::tavrFindFiles(&state, nullptr, nullptr);
  EXPECT_EQ(dirscan::tavrFindFiles(&state, "noslash", nullptr), -1);
  EXPECT_EQ(dirscan::tavrFindFiles(&state, (dir.path() + "/").c_str(), nullptr), -1);
  EXPECT_EQ(dirscan::fileInfo(&state, (dir.path() + "/none").c_str(), false), -1);
  char* copy = dirscan::dirMonitorCheck(dir.path().c_str());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy), dir.path());
  free(copy);
  EXPECT_EQ(dirscan::dirMonitorCheck((dir.path() + "/none").c_str()), nullptr);
}

}  // namespace
