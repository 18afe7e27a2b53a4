// The opener's refusals and what it does to the files it accepts.
#include "sysio/opener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sysio_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  static void Write(const std::string& p, const std::string& text, mode_t mode) {
    std::ofstream(p, std::ios::binary) << text;
    chmod(p.c_str(), mode);
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::string dir_;
};

sysio::OpenSpec Truncating(mode_t mode) {
  sysio::OpenSpec s = sysio::ForAppending(mode);
  s.truncate = true;
  return s;
}

TEST_F(OpenerTest, LinkIsNeverFollowedAndItsTargetIsUntouched) {
  const std::string target = Path("secret"), link = Path("trace.log");
  Write(target, "root only\n", 0600);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  for (const sysio::OpenSpec& how : {sysio::ForReading(), Truncating(0600)}) {
    sysio::Opened o = sysio::OpenFile(link, how);
    EXPECT_FALSE(o.ok());
    EXPECT_NE(o.error.find(link), std::string::npos) << o.error;
    EXPECT_NE(o.error.find("symbolic link"), std::string::npos) << o.error;
  }
  EXPECT_EQ(Read(target), "root only\n");
}

TEST_F(OpenerTest, PipeIsRefusedWithoutWaitingForReading) {
  // Both directions: a reader would wait for a writer, a writer for a reader.
  const std::string fifo = Path("pw");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  for (const sysio::OpenSpec& how : {sysio::ForReading(), sysio::ForAppending(0600)}) {
    sysio::Opened o = sysio::OpenFile(fifo, how);
    EXPECT_FALSE(o.ok());
    EXPECT_NE(o.error.find("named pipe"), std::string::npos) << o.error;
  }
  sysio::FileText t = sysio::ReadWholeFile(fifo, 100);
  EXPECT_FALSE(t.ok);
  EXPECT_NE(t.error.find(fifo), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(OpenerTest, PipeWithAReaderIsRefusedToo) {
  // With a reader present the non-blocking open succeeds; fstat refuses it.
  const std::string fifo = Path("log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  sysio::Opened o = sysio::OpenFile(fifo, sysio::ForAppending(0600));
  EXPECT_FALSE(o.ok());
  EXPECT_NE(o.reason.find("named pipe"), std::string::npos) << o.reason;
  close(reader);
}

TEST_F(OpenerTest, DirectoryAndDeviceAreRefused) {
  EXPECT_NE(sysio::OpenFile(dir_, sysio::ForReading()).reason.find("directory"), std::string::npos);
  EXPECT_NE(sysio::OpenFile("/dev/null", sysio::ForReading()).reason.find("device"),
            std::string::npos);
  EXPECT_NE(sysio::OpenFile("/dev/null", sysio::ForAppending(0600)).reason.find("device"),
            std::string::npos);
}

// Which existing files are reused, by owner and mode, for reading and for
// a writer that sets mode 0600 or 0666 itself.
TEST_F(OpenerTest, ExistingFileIsReusedOnlyWhenItIsOursAndClosed) {
  struct Case {
    uid_t owner;
    mode_t mode;
    bool read, write600, write666;
  };
  const uid_t me = geteuid(), other = 65534;
  const Case cases[] = {
      {me, 0600, true, true, true},     {me, 0644, true, true, true},
      {me, 0620, false, false, true},   {me, 0602, false, false, true},
      {me, 0666, false, false, true},   {other, 0600, false, false, false},
      {other, 0666, false, false, false},
  };
  if (me != 0) GTEST_SKIP() << "planting a file of another user needs root";
  for (const Case& c : cases) {
    const std::string p = Path("existing");
    Write(p, "old\n", c.mode);
    ASSERT_EQ(chown(p.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(p.c_str(), c.mode), 0);
    const std::string label = std::to_string(c.owner) + " " + std::to_string(c.mode);
    sysio::Opened r = sysio::OpenFile(p, sysio::ForReading());
    EXPECT_EQ(r.ok(), c.read) << label << " " << r.error;
    if (r.ok()) close(r.fd);
    sysio::Opened w6 = sysio::OpenFile(p, sysio::ForAppending(0600));
    EXPECT_EQ(w6.ok(), c.write600) << label << " " << w6.error;
    if (w6.ok()) close(w6.fd);
    sysio::Opened w66 = sysio::OpenFile(p, sysio::ForAppending(0666));
    EXPECT_EQ(w66.ok(), c.write666) << label << " " << w66.error;
    if (w66.ok()) close(w66.fd);
    if (!c.write666) {
      EXPECT_NE(w66.error.find("another user"), std::string::npos) << w66.error;
      EXPECT_EQ(Read(p), "old\n");
    }
    unlink(p.c_str());
  }
}

TEST_F(OpenerTest, ModeIsSetWhateverTheMaskAndNeverLoosenedBeyondTheCallers) {
  const mode_t old = umask(0);
  sysio::Opened o = sysio::OpenFile(Path("new"), sysio::ForAppending(0640));
  umask(old);
  ASSERT_TRUE(o.ok()) << o.error;
  EXPECT_TRUE(o.created);
  close(o.fd);
  EXPECT_EQ(Mode(Path("new")), 0640u);
  // An existing file gets the caller's stricter mode.
  Write(Path("old"), "x", 0644);
  o = sysio::OpenFile(Path("old"), sysio::ForAppending(0600));
  ASSERT_TRUE(o.ok()) << o.error;
  EXPECT_FALSE(o.created);
  close(o.fd);
  EXPECT_EQ(Mode(Path("old")), 0600u);
}

TEST_F(OpenerTest, TruncateEmptiesOnlyAnAcceptedFileAndWritesWaitAgain) {
  const std::string p = Path("trace");
  Write(p, "previous run\n", 0600);
  sysio::Opened o = sysio::OpenFile(p, Truncating(0600));
  ASSERT_TRUE(o.ok()) << o.error;
  // Only a regular file gets through, where the non-blocking flag of the
  // open changes nothing: a write of it waits for the disk as any other.
  struct stat st {};
  ASSERT_EQ(fstat(o.fd, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(fcntl(o.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(write(o.fd, "new\n", 4), 4);
  close(o.fd);
  EXPECT_EQ(Read(p), "new\n");
}

TEST_F(OpenerTest, ReadWholeFileCutsAtTheCap) {
  const std::string p = Path("opts");
  Write(p, std::string(100000, 'a'), 0600);
  sysio::FileText t = sysio::ReadWholeFile(p, 70000);
  EXPECT_TRUE(t.ok);
  EXPECT_TRUE(t.truncated);
  EXPECT_EQ(t.text.size(), 70000u);
  t = sysio::ReadWholeFile(p, 100000);
  EXPECT_TRUE(t.ok);
  EXPECT_FALSE(t.truncated);
  EXPECT_EQ(t.text.size(), 100000u);
  t = sysio::ReadWholeFile(Path("absent"), 10);
  EXPECT_FALSE(t.ok);
  EXPECT_TRUE(t.missing);
  EXPECT_NE(t.error.find(Path("absent")), std::string::npos);
}

}  // namespace
