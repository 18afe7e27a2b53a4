// The lock file an append holds beside its target, against what the
// parties that can reach its name leave there. Each take runs in a child
// process with a bound, so that a take that never returns fails the test
// instead of hanging it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/commandrun/appendlock.h"
#include "sysio/folder.h"
#include "tests/support/testenv.h"

namespace {

using qrx::test::FileExists;
using qrx::test::ReadFile;
using qrx::test::TempDir;
using qrx::test::WriteFile;

std::string LockNameOf(const std::string& target) {
  struct stat st {};
  EXPECT_EQ(stat(target.c_str(), &st), 0);
  return ".qrxlock-" + std::to_string(static_cast<uint64_t>(st.st_dev)) + "-" +
         std::to_string(static_cast<uint64_t>(st.st_ino));
}

// The outcome of one take of the target's lock in a child: its exit code
// (0 locked, 1 refused, 2 the target would not open), or -1 when it had not
// returned within the bound (the child is then killed).
int TakeInChild(const std::string& dir, const std::string& name, std::chrono::seconds bound) {
  const pid_t pid = fork();
  if (pid == 0) {
    const sysio::Folder folder = sysio::Folder::Open(dir);
    const int fd = open((dir + "/" + name).c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (!folder.ok() || fd < 0) _exit(2);
    commandrun::AppendLock lock;
    std::string why;
    _exit(lock.Take(folder, name, fd, &why) == 0 ? 0 : 1);
  }
  const auto until = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      (void)kill(pid, SIGKILL);
      (void)waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What anyone who may make entries beside the target can leave at the lock
// file's name (the target's device and inode are no secret): the append
// goes on under the target's own lock at once, as where no lock file can be
// kept, and nothing at the name, nor anything a link there leads to, is
// written, removed or made. A lock file with a second name (a backup that
// copied the folder as hard links; anyone, where hard links to others'
// files are allowed) is no file of the lock's alone: a release could not
// take it away.
TEST(AppendLock, WhateverStandsAtTheLockFilesNameTheAppendGoesOnAndLeavesItAsItWas) {
  struct Case {
    const char* what;
    void (*plant)(const TempDir& dir, const std::string& at);
    bool (*asBefore)(const TempDir& dir, const std::string& at);
    bool asRoot = false;  // gives a file to another user
  };
  const Case cases[] = {
      {"a second name for the lock file",
       [](const TempDir& dir, const std::string& at) {
         WriteFile(dir / at, "");
         ASSERT_EQ(chmod((dir / at).c_str(), 0600), 0);
         ASSERT_EQ(link((dir / at).c_str(), (dir / "copy-of-lock").c_str()), 0);
       },
       [](const TempDir& dir, const std::string& at) {
         struct stat a {}, b {};
         return stat((dir / at).c_str(), &a) == 0 && stat((dir / "copy-of-lock").c_str(), &b) == 0 &&
                a.st_ino == b.st_ino && a.st_nlink == 2;
       }},
      {"another user's file",
       [](const TempDir& dir, const std::string& at) {
         WriteFile(dir / at, "theirs");
         ASSERT_EQ(chmod((dir / at).c_str(), 0600), 0);
         ASSERT_EQ(chown((dir / at).c_str(), 65534, 65534), 0);
       },
       [](const TempDir& dir, const std::string& at) { return ReadFile(dir / at) == "theirs"; }, true},
      {"a link to a file of the server's user",
       [](const TempDir& dir, const std::string& at) {
         WriteFile(dir / "victim", "V");
         ASSERT_EQ(symlink("victim", (dir / at).c_str()), 0);
       },
       [](const TempDir& dir, const std::string& at) {
         struct stat sb {};
         return lstat((dir / at).c_str(), &sb) == 0 && S_ISLNK(sb.st_mode) && ReadFile(dir / "victim") == "V";
       }},
      {"a link to nothing yet",
       [](const TempDir& dir, const std::string& at) { ASSERT_EQ(symlink("made", (dir / at).c_str()), 0); },
       [](const TempDir& dir, const std::string&) { return !FileExists(dir / "made"); }},
      {"a named pipe",
       [](const TempDir& dir, const std::string& at) { ASSERT_EQ(mkfifo((dir / at).c_str(), 0666), 0); },
       [](const TempDir& dir, const std::string& at) {
         struct stat sb {};
         return lstat((dir / at).c_str(), &sb) == 0 && S_ISFIFO(sb.st_mode);
       }},
      {"a folder",
       [](const TempDir& dir, const std::string& at) { ASSERT_EQ(mkdir((dir / at).c_str(), 0777), 0); },
       [](const TempDir& dir, const std::string& at) {
         struct stat sb {};
         return lstat((dir / at).c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
       }},
  };
  for (const Case& c : cases) {
    if (c.asRoot && geteuid() != 0) continue;
    SCOPED_TRACE(c.what);
    TempDir dir{"appendlock"};
    WriteFile(dir / "log.txt", "HEADER\n");
    const std::string at = LockNameOf(dir / "log.txt");
    c.plant(dir, at);
    EXPECT_EQ(TakeInChild(dir.path(), "log.txt", std::chrono::seconds(30)), 0);
    EXPECT_TRUE(c.asBefore(dir, at));
    EXPECT_EQ(ReadFile(dir / "log.txt"), "HEADER\n");
  }
}

}  // namespace
