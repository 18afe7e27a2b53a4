// A folder opened once: entries are never reached through a link, and the
// server's private folder is made when missing and refused unless it is a
// real folder of the server's user that no one else may write.
#include "sysio/folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/folder_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(FolderTest, EntriesAreNeverReachedThroughALink) {
  std::ofstream(Path("real.txt")) << "data";
  ASSERT_EQ(symlink(Path("real.txt").c_str(), Path("link.txt").c_str()), 0);
  const sysio::Folder f = sysio::Folder::Open(dir_);
  ASSERT_TRUE(f.ok()) << f.why();
  struct stat st {};
  ASSERT_EQ(f.Status("link.txt", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(f.OpenFile("link.txt", sysio::ForReading()).ok());
  EXPECT_EQ(f.Link("link.txt", f, "second"), 0);
  ASSERT_EQ(f.Status("second", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself got a second name";
  EXPECT_EQ(f.Remove("link.txt"), 0);
  EXPECT_EQ(access(Path("real.txt").c_str(), F_OK), 0);
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
  EXPECT_NE(f.Remove("sub"), 0) << "a folder is never removed";
  EXPECT_EQ(f.Rename("real.txt", f, "second", true), EEXIST);
}

TEST_F(FolderTest, APrivateFolderIsMadeAndRefusedWhenNotTheServersAlone) {
  const sysio::Folder made = sysio::Folder::OpenPrivate(Path("private"));
  ASSERT_TRUE(made.ok()) << made.why();
  struct stat st {};
  ASSERT_EQ(stat(Path("private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The server's own folder that others may write is made its own again.
  ASSERT_EQ(chmod(Path("private").c_str(), 0777), 0);
  EXPECT_TRUE(sysio::Folder::OpenPrivate(Path("private")).ok());
  ASSERT_EQ(stat(Path("private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("linked").c_str()), 0);
  EXPECT_FALSE(sysio::Folder::OpenPrivate(Path("linked")).ok()) << "a link";
  if (geteuid() == 0) {
    ASSERT_EQ(mkdir(Path("theirs").c_str(), 0700), 0);
    ASSERT_EQ(chown(Path("theirs").c_str(), 65534, 65534), 0);
    const sysio::Folder theirs = sysio::Folder::OpenPrivate(Path("theirs"));
    EXPECT_FALSE(theirs.ok());
    EXPECT_NE(theirs.why().find("uid 65534"), std::string::npos) << theirs.why();
    // Another user's folder open to everyone stays theirs, and is refused.
    ASSERT_EQ(chmod(Path("theirs").c_str(), 0777), 0);
    EXPECT_FALSE(sysio::Folder::OpenPrivate(Path("theirs")).ok());
    ASSERT_EQ(stat(Path("theirs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
  }
}

}  // namespace
