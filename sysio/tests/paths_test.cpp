// Operations by name in a folder others can write (sysio/paths.h) and the
// signal-safe creation of the crash folder and its files
// (sysio/signal_safe.h): what another user planted first is neither
// followed, waited on, nor changed.
#include "sysio/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "sysio/atomic_write.h"
#include "sysio/folder.h"
#include "sysio/signal_safe.h"
#include "tests/support/testenv.h"

namespace {

using qrx::test::ReadFile;
using qrx::test::WriteFile;

constexpr uid_t kOther = 65534;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);
    WriteFile(secret_, "secret\n");
    ASSERT_EQ(chmod(secret_.c_str(), 0600), 0);
  }
  std::string P(const char* name) const { return dir_ / name; }
  mode_t Mode(const std::string& p) const {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  }
  // A file of another user; false (and the test skipped) without root.
  bool PlantOthers(const std::string& p) {
    if (geteuid() != 0) return false;
    WriteFile(p, "theirs\n");
    return chown(p.c_str(), kOther, kOther) == 0;
  }
  qrx::test::TempDir dir_{"sysiopaths"};
  std::string secret_ = dir_ / "secret";
};

// A link at the name is acted on as a name, or refused; what it leads to
// keeps its content and mode.
TEST_F(PathsTest, LinksAreNeverFollowed) {
  const std::string link = P("link");
  ASSERT_EQ(symlink(secret_.c_str(), link.c_str()), 0);
  EXPECT_FALSE(sysio::TruncateFile(link, 0).ok);
  EXPECT_FALSE(sysio::ChangeMode(link, 0666).ok);
  EXPECT_FALSE(sysio::MakeFolder(link, 0700).ok);
  EXPECT_FALSE(sysio::MakeFifo(link, 0600).ok);
  EXPECT_FALSE(sysio::RenameFile(link, P("moved")).ok);
  EXPECT_FALSE(sysio::LinkFile(link, P("hard")).ok);
  EXPECT_EQ(ReadFile(secret_), "secret\n");
  EXPECT_EQ(Mode(secret_) & 07777, 0600u);
  EXPECT_TRUE(sysio::RemoveFile(link).ok);
  EXPECT_EQ(ReadFile(secret_), "secret\n");
  EXPECT_FALSE(sysio::RemoveFile(link).ok);
  EXPECT_TRUE(sysio::RemoveFile(link).missing());
}

TEST_F(PathsTest, FilesOfAnotherUserAreNotTouched) {
  const std::string theirs = P("theirs");
  if (!PlantOthers(theirs)) GTEST_SKIP() << "a file of another user needs root";
  WriteFile(P("mine"), "mine\n");
  const sysio::PathResult renamed = sysio::RenameFile(P("mine"), theirs);
  EXPECT_FALSE(renamed.ok);
  EXPECT_NE(renamed.error.find("another user"), std::string::npos) << renamed.error;
  EXPECT_FALSE(sysio::RemoveFile(theirs).ok);
  EXPECT_FALSE(sysio::TruncateFile(theirs, 0).ok);
  EXPECT_FALSE(sysio::ChangeMode(theirs, 0600).ok);
  EXPECT_FALSE(sysio::WriteAtomically(theirs, "mine\n").ok);
  EXPECT_EQ(ReadFile(theirs), "theirs\n");
  // An input a run consumes may be anyone's.
  EXPECT_TRUE(sysio::RemoveFile(theirs, true).ok);
}

// A link or a pipe of another user is an entry of theirs too: neither a
// removal nor a rename onto its name takes it away, whichever way the
// server removes a name; the server's own entries of each kind go.
TEST_F(PathsTest, EntriesOfAnotherUserOfEveryKindStay) {
  if (geteuid() != 0) GTEST_SKIP() << "entries of another user need root";
  const sysio::Folder folder = sysio::Folder::Open(dir_.path());
  ASSERT_TRUE(folder.ok());
  struct Kind {
    const char* name;
    std::function<int(const std::string&)> make;
  } kinds[] = {
      {"file", [](const std::string& p) { WriteFile(p, "x\n"); return 0; }},
      {"link", [this](const std::string& p) { return symlink(secret_.c_str(), p.c_str()); }},
      {"pipe", [](const std::string& p) { return mkfifo(p.c_str(), 0600); }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string theirs = P("theirs"), mine = P("mine");
    ASSERT_EQ(k.make(theirs), 0);
    ASSERT_EQ(lchown(theirs.c_str(), kOther, kOther), 0);
    WriteFile(P("moving"), "moving\n");
    EXPECT_FALSE(sysio::RemoveFile(theirs).ok);
    EXPECT_FALSE(sysio::RenameFile(P("moving"), theirs).ok);
    EXPECT_EQ(folder.RemoveOwn("theirs"), EPERM);
    struct stat st {};
    ASSERT_EQ(lstat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther);
    ASSERT_EQ(k.make(mine), 0);
    EXPECT_EQ(folder.RemoveOwn("mine"), 0);
    EXPECT_NE(lstat(mine.c_str(), &st), 0);
    EXPECT_EQ(ReadFile(secret_), "secret\n");
    ASSERT_EQ(unlink(theirs.c_str()), 0);
    ASSERT_EQ(unlink(P("moving").c_str()), 0);
  }
}

TEST_F(PathsTest, NewFilesFoldersAndPipesGetTheirModeWhateverTheMask) {
  const mode_t old = umask(077);
  std::string name;
  sysio::PathResult why;
  const int fd = sysio::CreateTemporary(dir_.path(), "t", ".tmp", 0640, &name, &why);
  ASSERT_GE(fd, 0) << why.error;
  close(fd);
  EXPECT_EQ(Mode(name) & 07777, 0640u);
  EXPECT_TRUE(sysio::MakeFolder(P("f"), 0755).ok);
  EXPECT_EQ(Mode(P("f")) & 07777, 0755u);
  EXPECT_TRUE(sysio::MakeFifo(P("p"), 0620).ok);
  EXPECT_TRUE(S_ISFIFO(Mode(P("p"))));
  EXPECT_EQ(Mode(P("p")) & 07777, 0620u);
  umask(old);
  // A folder others may write is not taken for the server's own.
  ASSERT_EQ(mkdir(P("open").c_str(), 0700), 0);
  ASSERT_EQ(chmod(P("open").c_str(), 0777), 0);
  EXPECT_FALSE(sysio::MakeFolder(P("open"), 0700).ok);
  // A pipe's writer never waits for a reader.
  sysio::PathResult r;
  EXPECT_EQ(sysio::OpenFifo(P("p"), O_WRONLY, &r), -1);
  EXPECT_EQ(r.error_number, ENXIO);
}

// The crash folder and log: a folder of another user, or a pipe at the
// log's name, is refused at once, never waited on.
TEST_F(PathsTest, SignalSafeCallsTakeNothingPlanted) {
  const int own = sysio::SignalSafeOwnFolder(P("crash").c_str(), 0700);
  ASSERT_GE(own, 0);
  ASSERT_EQ(mkfifo(P("crash/pipe").c_str(), 0666), 0);
  EXPECT_EQ(sysio::SignalSafeAppendTo(own, "pipe", 0600, nullptr), -1);
  const int log = sysio::SignalSafeAppendTo(own, "crash.log", 0600, nullptr);
  ASSERT_GE(log, 0);
  EXPECT_EQ(fcntl(log, F_GETFL) & O_NONBLOCK, 0);
  close(log);
  EXPECT_EQ(Mode(P("crash/crash.log")) & 07777, 0600u);
  close(own);
  ASSERT_EQ(symlink(dir_.path().c_str(), P("crashlink").c_str()), 0);
  EXPECT_EQ(sysio::SignalSafeOwnFolder(P("crashlink").c_str(), 0700), -1);
  if (geteuid() != 0) return;
  ASSERT_EQ(mkdir(P("theirs").c_str(), 0777), 0);
  ASSERT_EQ(chown(P("theirs").c_str(), kOther, kOther), 0);
  EXPECT_EQ(sysio::SignalSafeOwnFolder(P("theirs").c_str(), 0700), -1);
}

// A handler appends only to a new file (0600), an empty one, or one its
// recognizer takes for an earlier file of its kind; an operator's file or
// a copy of /etc/passwd is refused with EEXIST and keeps its bytes and
// mode.
TEST_F(PathsTest, SignalSafeAppendsOnlyToItsOwnEarlierFiles) {
  const int own = sysio::SignalSafeOwnFolder(P("crash").c_str(), 0700);
  ASSERT_GE(own, 0);
  const sysio::SignalSafeRecognizer report = [](const char* head, size_t n) {
    return n >= 8 && memcmp(head, "REPORT\n\n", 8) == 0;
  };
  const struct {
    const char* what;
    const char* before;  // nullptr: no file
    bool taken;
  } cases[] = {{"no file", nullptr, true},
               {"an empty file", "", true},
               {"an earlier report", "REPORT\n\nearlier\n", true},
               {"an operator's file", "the operator's notes\n", false},
               {"a copy of /etc/passwd", "root:x:0:0:root:/root:/bin/bash\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = P("crash/report.txt");
    (void)unlink(path.c_str());
    if (c.before != nullptr) {
      WriteFile(path, c.before);
      ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    }
    errno = 0;
    const int fd = sysio::SignalSafeAppendTo(own, "report.txt", 0600, report);
    const int why = errno;
    if (!c.taken) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(why, EEXIST);
      EXPECT_EQ(ReadFile(path), c.before);
      EXPECT_EQ(Mode(path) & 07777, 0600u);
      continue;
    }
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "new\n", 4), 4);
    close(fd);
    EXPECT_EQ(ReadFile(path), std::string(c.before != nullptr ? c.before : "") + "new\n");
    EXPECT_EQ(Mode(path) & 07777, 0600u);
  }
  close(own);
}

}  // namespace
