// The one rule that consumes an input: removed only while it is the file
// read (device, inode, size and change time); a file rewritten in place
// with its size and modification time put back, a newer file under the
// name, or a link's target are never removed.
#include "sysio/consume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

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

}  // namespace
