// Opening along a path: a link on the way is followed only when it and the
// folder holding it belong to root or the server's user and no one else
// may write that folder; any other link refuses the path with the reason.
#include "sysio/trusted_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr uid_t kOther = 65534;

class TrustedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trusted_path_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A folder only its owner may write, holding the target folder and file.
    ASSERT_EQ(mkdir(Path("own").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("own/real").c_str(), 0755), 0);
    const int fd = open(Path("own/real/f").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
    ASSERT_EQ(mkdir(Path("pub").c_str(), 0755), 0);
    ASSERT_EQ(chmod(Path("pub").c_str(), 01777), 0);
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  sysio::PathOpen Open(const std::string& path, sysio::LastName last = sysio::LastName::kNoLink,
                       int flags = O_RDONLY) {
    sysio::PathOpen o = sysio::OpenAlongPath(AT_FDCWD, path, flags, 0, last);
    if (o.ok()) close(o.fd);
    return o;
  }
  std::string dir_;
};

TEST_F(TrustedPathTest, LinksOfTheServerInItsOwnFoldersAreFollowed) {
  ASSERT_EQ(symlink("real", Path("own/rel").c_str()), 0);                // relative
  ASSERT_EQ(symlink(Path("own/real").c_str(), Path("own/abs").c_str()), 0);  // absolute
  ASSERT_EQ(symlink("rel", Path("own/chain").c_str()), 0);               // a link to a link
  ASSERT_EQ(symlink("../own/real", Path("own/up").c_str()), 0);          // climbing with ..
  for (const char* way : {"own/rel/f", "own/abs/f", "own/chain/f", "own/up/f", "own/real/../real/f"}) {
    const sysio::PathOpen o = Open(Path(way));
    EXPECT_TRUE(o.ok()) << way << ": " << o.refusal << " " << strerror(o.error_number);
  }
  // The folder's own name may be such a link too.
  EXPECT_TRUE(Open(Path("own/rel"), sysio::LastName::kTrustedLink, O_RDONLY | O_DIRECTORY).ok());
  // A file's own name never is, unless any link is allowed there.
  ASSERT_EQ(symlink("real/f", Path("own/flink").c_str()), 0);
  const sysio::PathOpen last = Open(Path("own/flink"));
  EXPECT_FALSE(last.ok());
  EXPECT_EQ(last.error_number, ELOOP);
  EXPECT_TRUE(last.refusal.empty());
  EXPECT_TRUE(Open(Path("own/flink"), sysio::LastName::kAnyLink).ok());
}

TEST_F(TrustedPathTest, OtherLinksOnTheWayRefuseThePath) {
  if (geteuid() != 0) GTEST_SKIP() << "links of another user need root";
  struct Case {
    const char* label;
    const char* link;  // made to own/real
    uid_t linkOwner;
    const char* reason;
  } cases[] = {
      {"another user's link", "pub/a", kOther, "the link belongs to uid 65534"},
      {"root's link in a folder others may write", "pub/b", 0, "may be written by others (mode 1777)"},
      {"a link in another user's folder", "his/c", 0, "belongs to uid 65534"},
  };
  ASSERT_EQ(mkdir(Path("his").c_str(), 0755), 0);
  ASSERT_EQ(chown(Path("his").c_str(), kOther, kOther), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(symlink(Path("own/real").c_str(), Path(c.link).c_str()), 0);
    ASSERT_EQ(lchown(Path(c.link).c_str(), c.linkOwner, c.linkOwner), 0);
    for (sysio::LastName last : {sysio::LastName::kNoLink, sysio::LastName::kAnyLink}) {
      const sysio::PathOpen o = Open(Path(c.link) + "/f", last);
      EXPECT_FALSE(o.ok());
      EXPECT_EQ(o.error_number, ELOOP);
      EXPECT_NE(o.refusal.find("'" + Path(c.link) + "' on the way is a symbolic link"), std::string::npos)
          << o.refusal;
      EXPECT_NE(o.refusal.find(c.reason), std::string::npos) << o.refusal;
    }
    // As the folder itself, and a creation below it, alike.
    EXPECT_FALSE(Open(Path(c.link), sysio::LastName::kTrustedLink, O_RDONLY | O_DIRECTORY).refusal.empty());
    EXPECT_FALSE(Open(Path(c.link) + "/new", sysio::LastName::kNoLink, O_WRONLY | O_CREAT | O_EXCL).ok());
    EXPECT_NE(access(Path("own/real/new").c_str(), F_OK), 0) << "created through the link";
    // Reached through a trusted link first, the untrusted one still refuses.
    ASSERT_EQ(symlink(Path(c.link).c_str(), Path("own/via").c_str()), 0);
    EXPECT_FALSE(Open(Path("own/via/f")).refusal.empty());
    ASSERT_EQ(unlink(Path("own/via").c_str()), 0);
  }
}

TEST_F(TrustedPathTest, ALoopOfLinksEnds) {
  ASSERT_EQ(symlink("b", Path("own/a").c_str()), 0);
  ASSERT_EQ(symlink("a", Path("own/b").c_str()), 0);
  const sysio::PathOpen o = Open(Path("own/a/f"));
  EXPECT_FALSE(o.ok());
  EXPECT_EQ(o.error_number, ELOOP);
  EXPECT_NE(o.refusal.find("more than 40 symbolic links"), std::string::npos) << o.refusal;
}

TEST_F(TrustedPathTest, HardLinksCountOnlyInFoldersOthersMayWrite) {
  ASSERT_EQ(link(Path("own/real/f").c_str(), Path("pub/f").c_str()), 0);
  struct stat pub {}, own {}, file {};
  ASSERT_EQ(stat(Path("pub").c_str(), &pub), 0);
  ASSERT_EQ(stat(Path("own/real").c_str(), &own), 0);
  ASSERT_EQ(stat(Path("pub/f").c_str(), &file), 0);
  EXPECT_NE(sysio::HardLinkProblem(pub, file).find("it has 2 names"), std::string::npos);
  EXPECT_EQ(sysio::HardLinkProblem(own, file), "");
  ASSERT_EQ(unlink(Path("own/real/f").c_str()), 0);
  ASSERT_EQ(stat(Path("pub/f").c_str(), &file), 0);
  EXPECT_EQ(sysio::HardLinkProblem(pub, file), "");
}

}  // namespace
