// The one rule that consumes an input: removed only while it is the file
// read (device, inode, size and change time); a file rewritten in place
// with its size and modification time put back, a newer file under the
// name, or a link's target are never removed.
#include "sysio/consume.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

class ConsumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/consume_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  static void Write(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static sysio::FileVersion Version(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return sysio::VersionOf(st);
  }
  static bool Exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
  std::string dir_;
};

TEST_F(ConsumeTest, RemovesTheFileReadAndNothingElse) {
  const std::string in = Path("in.txt");
  Write(in, "abcdef");
  const sysio::FileVersion read = Version(in);
  EXPECT_EQ(sysio::ConsumeInput(in, read).what, sysio::Consumed::kRemoved);
  EXPECT_FALSE(Exists(in));
  EXPECT_EQ(sysio::ConsumeInput(in, read).what, sysio::Consumed::kGone);
  EXPECT_EQ(sysio::ConsumeInput(Path("nofolder/in.txt"), read).what, sysio::Consumed::kGone);
}

TEST_F(ConsumeTest, AFileRewrittenInPlaceWithItsTimesPutBackStays) {
  const std::string in = Path("in.txt");
  Write(in, "abcdef");
  struct stat before {};
  ASSERT_EQ(stat(in.c_str(), &before), 0);
  const sysio::FileVersion read = sysio::VersionOf(before);
  const int fd = open(in.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "ghijkl", 6), 6);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(futimens(fd, times), 0);
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(sysio::ConsumeInput(in, read).what, sysio::Consumed::kChanged);
  EXPECT_TRUE(Exists(in));
}

TEST_F(ConsumeTest, ANewerFileUnderTheNameStays) {
  const std::string in = Path("in.txt");
  Write(in, "abcdef");
  const sysio::FileVersion read = Version(in);
  Write(Path("newer"), "abcdef");
  ASSERT_EQ(rename(Path("newer").c_str(), in.c_str()), 0);
  EXPECT_EQ(sysio::ConsumeInput(in, read).what, sysio::Consumed::kOther);
  EXPECT_TRUE(Exists(in));
}

// A link handed over as an input (FollowLinks) is compared by the file it
// leads to; the link goes, the file it points to stays.
TEST_F(ConsumeTest, ALinkIsRemovedItselfNeverItsTarget) {
  const std::string target = Path("target.txt"), in = Path("in.txt");
  Write(target, "abcdef");
  ASSERT_EQ(symlink(target.c_str(), in.c_str()), 0);
  EXPECT_EQ(sysio::ConsumeInput(in, Version(target)).what, sysio::Consumed::kRemoved);
  EXPECT_FALSE(Exists(in));
  EXPECT_TRUE(Exists(target));
}

// A writer moving a new file onto the name while the input is being
// removed, over many rounds spread across the removal's whole course: ""
// when the new file stayed every time, both orders came about (the input
// removed before the move, and the move first: the input replaced by it,
// which stays), and nothing is left under a removal name; else what failed.
std::string MoveOntoTheNameDuringTheRemoval(const std::string& dir) {
  const std::string in = dir + "/in.txt", next = dir + "/next";
  int removed = 0, kept = 0;
  for (int round = 0; round < 4000; ++round) {
    std::ofstream(in, std::ios::binary) << "read";
    struct stat st {};
    if (stat(in.c_str(), &st) != 0) return "no input";
    const sysio::FileVersion read = sysio::VersionOf(st);
    std::ofstream(next, std::ios::binary) << "arrived " << round;
    if (stat(next.c_str(), &st) != 0) return "no new file";
    const ino_t arrived = st.st_ino;
    std::atomic<bool> go{false}, moved{false};
    std::thread writer([&] {
      while (!go.load()) {
      }
      for (int spin = round % 64 * 40; spin > 0; --spin) asm volatile("");  // a pause the compiler keeps
      moved = rename(next.c_str(), in.c_str()) == 0;
    });
    go = true;
    const sysio::Consumed what = sysio::ConsumeInput(in, read).what;
    writer.join();
    if (!moved) return "round " + std::to_string(round) + ": the writer's rename failed";
    if (stat(in.c_str(), &st) != 0) return "round " + std::to_string(round) + ": the file moved onto the name was removed";
    if (st.st_ino != arrived) return "round " + std::to_string(round) + ": another file stands under the name";
    (what == sysio::Consumed::kRemoved ? removed : kept) += 1;
  }
  if (removed == 0 || kept == 0)
    return "one order only: removed " + std::to_string(removed) + ", kept " + std::to_string(kept);
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (sysio::IsConsumeAsideName(e.path().filename().string())) return "left aside: " + e.path().string();
  return "";
}

TEST_F(ConsumeTest, AFileMovedOntoTheNameDuringTheRemovalStays) {
  EXPECT_EQ(MoveOntoTheNameDuringTheRemoval(dir_), "");
}

// Whatever stands at the name a consumer of this process and thread would
// have used before (it is easy to guess: the server's pid and thread ids are
// public) is another's entry: it neither stops the input from going nor is
// removed itself. A folder there cannot be removed at all; a file there may
// be another user's, planted in a shared folder.
TEST_F(ConsumeTest, AnEntryPlantedAtAGuessableRemovalNameIsLeftAndNotInTheWay) {
  const std::string guessed = Path((".tavrConsume." + std::to_string(getpid()) + "." + std::to_string(gettid())).c_str());
  struct Plant {
    const char* what;
    bool folder;
  };
  for (const Plant& p : {Plant{"a folder", true}, Plant{"another user's file", false}}) {
    SCOPED_TRACE(p.what);
    if (p.folder) {
      ASSERT_EQ(mkdir(guessed.c_str(), 0755), 0);
    } else {
      Write(guessed, "theirs");
      ASSERT_EQ(chown(guessed.c_str(), 65534, 65534), 0);
    }
    const std::string in = Path("in.txt");
    Write(in, "abcdef");
    EXPECT_EQ(sysio::ConsumeInput(in, Version(in)).what, sysio::Consumed::kRemoved);
    EXPECT_FALSE(Exists(in));
    struct stat st {};
    ASSERT_EQ(lstat(guessed.c_str(), &st), 0) << "the planted entry was removed";
    EXPECT_EQ(S_ISDIR(st.st_mode), p.folder);
    ASSERT_EQ(p.folder ? rmdir(guessed.c_str()) : unlink(guessed.c_str()), 0);
  }
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    EXPECT_FALSE(sysio::IsConsumeAsideName(e.path().filename().string())) << e.path();
}

// Some filesystems (NFS, some FUSE ones) refuse a rename that must not
// replace with EINVAL. The input still goes there, and the check made aside
// still keeps a file that is not the one read. Shown in a child whose
// renames with flags fail so (a seccomp filter), as on such a filesystem.
#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kAuditArch = 0;  // no filter: the test is skipped
#endif

int RenameFlagsRefused() {
  if (kAuditArch == 0) return -1;
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog));
}

TEST_F(ConsumeTest, AFilesystemWithoutNoReplaceRenamesStillConsumes) {
  const std::string in = Path("in.txt"), other = Path("other.txt");
  Write(in, "abcdef");
  Write(other, "abcdef");
  const sysio::FileVersion read = Version(in);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (RenameFlagsRefused() != 0) _exit(10);
    if (renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, other.c_str(), RENAME_NOREPLACE) == 0 || errno != EINVAL)
      _exit(11);  // the filter is not in force
    const sysio::ConsumeResult r = sysio::ConsumeInput(in, read);
    if (r.what != sysio::Consumed::kRemoved) _exit(20 + static_cast<int>(r.what));
    // A file found aside goes back under its name there too.
    const std::string race = MoveOntoTheNameDuringTheRemoval(dir_);
    if (!race.empty()) fprintf(stderr, "%s\n", race.c_str());
    _exit(race.empty() ? 0 : 30);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "no seccomp filter can be set here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "20 + the result, 30: the race (said above), 11: the filter is not in force";
  EXPECT_TRUE(Exists(other));
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    EXPECT_FALSE(sysio::IsConsumeAsideName(e.path().filename().string())) << e.path();
}

TEST(ConsumeAside, NamesOfInputsBeingRemoved) {
  EXPECT_EQ(sysio::ConsumerOfAside(".tavrConsume.1234.5678"), 1234);
  for (const char* other : {".tavrConsume.", ".tavrConsume.12", ".tavrConsume.12.", ".tavrConsume..5",
                            ".tavrConsume.1a.2", ".tavrConsume.1.2.3", ".tavrConsume.99999999999.1",
                            "x.tavrConsume.1.2", "in.txt"})
    EXPECT_FALSE(sysio::IsConsumeAsideName(other)) << other;
}

}  // namespace
