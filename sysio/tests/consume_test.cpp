// The one rule that consumes an input: removed only while it is the file
// read (device, inode, size and change time); a file rewritten in place
// with its size and modification time put back, a newer file under the
// name, or a link's target are never removed.
#include "sysio/consume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
// removed: the new file is never the one removed, however the two interleave
// (the check and the removal of a name are not one step, so the input is
// moved aside and checked again before it goes).
TEST_F(ConsumeTest, AFileMovedOntoTheNameDuringTheRemovalStays) {
  const std::string in = Path("in.txt"), next = Path("next");
  int removed = 0, kept = 0;
  for (int round = 0; round < 4000; ++round) {
    Write(in, "read");
    const sysio::FileVersion read = Version(in);
    Write(next, "arrived " + std::to_string(round));
    const sysio::FileVersion arrived = Version(next);
    std::atomic<bool> go{false};
    std::thread writer([&] {
      while (!go.load()) {
      }
      // Spread the move over the removal's whole course.
      for (volatile int spin = round % 64 * 40; spin > 0; --spin) {
      }
      ASSERT_EQ(rename(next.c_str(), in.c_str()), 0);
    });
    go = true;
    const sysio::Consumed what = sysio::ConsumeInput(in, read).what;
    writer.join();
    ASSERT_TRUE(Exists(in)) << "round " << round << ": the file moved onto the name was removed";
    ASSERT_EQ(Version(in).ino, arrived.ino) << "round " << round;
    (what == sysio::Consumed::kRemoved ? removed : kept) += 1;
  }
  // Both orders came about: the input removed before the move, and the move
  // first (the input replaced by it, which stays).
  EXPECT_GT(removed, 0);
  EXPECT_GT(kept, 0);
  // Nothing is left under a removal name.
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
