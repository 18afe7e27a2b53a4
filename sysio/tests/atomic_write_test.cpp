// Whole-file replacement: the content lands whole under the target's name
// with the asked mode, and every failure leaves the target as it was and no
// temporary behind.
#include "sysio/opener.h"
#include "sysio/atomic_write.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

namespace {

using qrx::test::ListDir;
using qrx::test::ReadFile;
using qrx::test::WriteFile;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A limit on the size of the files this process writes, for a write that
// must fail part-way (EFBIG, the signal ignored); lifted when it goes.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_signal_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lower), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  sighandler_t old_signal_ = SIG_DFL;
};

TEST(AtomicWrite, CreatesAndReplacesWholeWithTheAskedMode) {
  qrx::test::TempDir dir("atomicw");
  const std::string target = dir / "state";
  const mode_t old_umask = umask(022);
  sysio::RereadUmask();  // the opener reads the mask once
  sysio::AtomicWriteSpec how;
  how.mode = 0664;
  auto first = sysio::WriteAtomically(target, "first\n", how);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(ReadFile(target), "first\n");
  EXPECT_EQ(ModeOf(target), 0644u) << "the umask applies, as to any new file";
  auto second = sysio::WriteAtomically(target, std::string(100000, 'x'), how);
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(ReadFile(target), std::string(100000, 'x'));
  auto empty = sysio::WriteAtomically(target, "", how);
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(ReadFile(target), "");
  umask(old_umask);
  sysio::RereadUmask();
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"state"});
}

TEST(AtomicWrite, ATemporaryNameTakenIsPassedOverAndLeftAlone) {
  qrx::test::TempDir dir("atomicw");
  // Every name a counter would hand out next is taken, more than a writer
  // would try in a row: the name carries a fresh number no one can guess,
  // so the taken names are never met, let alone written through.
  constexpr int kTaken = 150;
  sysio::AtomicWriteSpec how;
  how.temporaryPrefix = "Tav_put_1_";
  for (int n = 1; n <= kTaken; ++n) WriteFile(dir / ("Tav_put_1_" + std::to_string(n) + ".tmp"), "theirs");
  auto r = sysio::WriteAtomically(dir / "out", "mine", how);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(ReadFile(dir / "out"), "mine");
  for (int n = 1; n <= kTaken; ++n) EXPECT_EQ(ReadFile(dir / ("Tav_put_1_" + std::to_string(n) + ".tmp")), "theirs");
  EXPECT_EQ(ListDir(dir.path()).size(), kTaken + 1u);
}

TEST(AtomicWrite, ALinkAtTheTargetIsReplacedNotFollowed) {
  qrx::test::TempDir dir("atomicw");
  WriteFile(dir / "elsewhere", "kept");
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "target").c_str()), 0);
  auto r = sysio::WriteAtomically(dir / "target", "new");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(ReadFile(dir / "elsewhere"), "kept");
  struct stat st {};
  ASSERT_EQ(lstat((dir / "target").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(dir / "target"), "new");
}

// What a link finally leads to decides: a link to a pipe (or device) is
// never replaced; a writer in place writes through it where it stands, any
// other writer is refused and the link stays. A file others may write is
// refused, and keeps its bytes and mode.
TEST(AtomicWrite, ALinkToAPipeIsWrittenThroughOrRefusedNeverReplaced) {
  qrx::test::TempDir dir("atomicw");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(symlink((dir / "fifo").c_str(), (dir / "out").c_str()), 0);
  sysio::AtomicWriteSpec replacing;
  auto refused = sysio::WriteAtomically(dir / "out", "data\n", replacing);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("it is a symbolic link to a named pipe (FIFO)"), std::string::npos) << refused.error;
  sysio::AtomicWriteSpec inPlace;
  inPlace.placing.intoDevice = true;
  auto through = sysio::WriteAtomically(dir / "out", "data\n", inPlace);
  EXPECT_TRUE(through.ok) << through.error;
  char got[16] = {};
  EXPECT_EQ(read(reader, got, sizeof got), 5);
  EXPECT_EQ(std::string(got), "data\n");
  (void)close(reader);
  struct stat st {};
  ASSERT_EQ(lstat((dir / "out").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ListDir(dir.path()).size(), 2u);

  WriteFile(dir / "open", "shared\n");
  ASSERT_EQ(chmod((dir / "open").c_str(), 0666), 0);
  auto open = sysio::WriteAtomically(dir / "open", "mine\n");
  EXPECT_FALSE(open.ok);
  EXPECT_NE(open.error.find("other users may write it (mode 0666)"), std::string::npos) << open.error;
  EXPECT_EQ(ReadFile(dir / "open"), "shared\n");
  EXPECT_EQ(ModeOf(dir / "open"), 0666u);
}

// Each failure: the target keeps what it had, the error names the step and
// the file, and the folder holds nothing it did not hold before.
TEST(AtomicWrite, FailuresLeaveTheTargetAndNoTemporary) {
  qrx::test::TempDir dir("atomicw");
  WriteFile(dir / "state", "old");
  qrx::test::MakeDirs(dir / "busy/inner");  // a folder no file can be renamed over
  const std::vector<std::string> before = ListDir(dir.path());
  struct Case {
    const char* name;
    std::string target;
    std::string data;
    rlim_t size_limit;  // 0: none
    const char* step;
  } cases[] = {
      {"the write", dir / "state", std::string(64 * 1024, 'n'), 4096, "cannot write its temporary file"},
      {"the rename", dir / "busy", "data", 0, "cannot rename its temporary file over it"},
      {"the create", dir / "missing/state", "data", 0, "cannot create a temporary file beside it"},
  };
  for (const Case& c : cases) {
    sysio::AtomicWriteResult r;
    if (c.size_limit != 0) {
      FileSizeLimit limit(c.size_limit);
      r = sysio::WriteAtomically(c.target, c.data);
    } else {
      r = sysio::WriteAtomically(c.target, c.data);
    }
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.error_number, 0) << c.name;
    EXPECT_NE(r.error.find(c.step), std::string::npos) << c.name << ": " << r.error;
    EXPECT_NE(r.error.find(c.target), std::string::npos) << c.name << ": " << r.error;
    EXPECT_EQ(ListDir(dir.path()), before) << c.name;
    EXPECT_EQ(ListDir(dir / "busy"), std::vector<std::string>{"inner"}) << c.name;
    EXPECT_EQ(ReadFile(dir / "state"), "old") << c.name;
  }
}

}  // namespace
