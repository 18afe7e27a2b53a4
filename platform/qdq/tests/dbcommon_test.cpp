// File, line and text helpers: the line reader's limits and line ends, the
// bounded formatting and environment copies, and the EUC character search.
#include "platform/dbcommon.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/testenv.h"

namespace {

class QtsLineReaderTest : public ::testing::Test {
 protected:
  void Open(const std::string& text) {
    qrx::test::WriteFile(tmp_ / "in.txt", text);
    ASSERT_EQ(DBOpenFile((tmp_ / "in.txt").c_str(), 1, &fd_), 0);
    DBInitLineRead(&fd_, &reader_);
  }
  void TearDown() override { DBCloseFile(&fd_); }
  qrx::test::TempDir tmp_{"qtscommon"};
  int fd_ = 0;
  DBLineReader reader_;
};

TEST_F(QtsLineReaderTest, LimitsAndLineEnds) {
  Open("abcd\nabcde\nnext\nabc\r\nlast");
  char line[5];
  EXPECT_EQ(DBReadLine(&reader_, line, 5), 0);
  EXPECT_STREQ(line, "abcd");
  EXPECT_EQ(DBReadLine(&reader_, line, 5), DB_LINE_TOO_LONG);
  EXPECT_EQ(DBReadLine(&reader_, line, 5), 0);
  EXPECT_STREQ(line, "next");
  EXPECT_EQ(DBReadLine(&reader_, line, 5), 0);
  EXPECT_STREQ(line, "abc");
  EXPECT_EQ(DBReadLine(&reader_, line, 5), DB_END_OF_INPUT);
  EXPECT_STREQ(line, "last");
  EXPECT_EQ(DBReadLine(&reader_, line, 5), DB_END_OF_INPUT);
  EXPECT_STREQ(line, "");
}

TEST_F(QtsLineReaderTest, LinesAcrossBufferRefills) {
  std::string big(DB_LINE_BUFFER_SIZE - 2, 'x');
  Open(big + "\nyz\n");
  std::string line(DB_LINE_BUFFER_SIZE + 10, '\0');
  EXPECT_EQ(DBReadLine(&reader_, line.data(), static_cast<int>(line.size())), 0);
  EXPECT_EQ(std::string(line.c_str()), big);
  EXPECT_EQ(DBReadLine(&reader_, line.data(), static_cast<int>(line.size())), 0);
  EXPECT_STREQ(line.c_str(), "yz");
}

TEST(QtsFileHelpers, OpenCreateSeek) {
  qrx::test::TempDir tmp("qtsfiles");
  int fd = 0;
  EXPECT_EQ(DBOpenFile((tmp / "none").c_str(), 1, &fd), DB_FILE_OPEN_FAILED);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(DBCreateFile((tmp / "missing/x").c_str(), 0, &fd), DB_FILE_CREATE_FAILED);
  ASSERT_EQ(DBCreateFile((tmp / "f").c_str(), 0, &fd), 0);
  EXPECT_EQ(DBWriteFile(&fd, "hello", 5), 5);
  EXPECT_EQ(DBFileSeek(&fd, 0, 2), 0);
  EXPECT_EQ(DBFileSeek(&fd, 0, 0), 1);
  char buf[8] = {};
  EXPECT_EQ(DBReadFile(&fd, buf, 8), 5);
  DBCloseFile(&fd);
  EXPECT_EQ(fd, 0);
  EXPECT_EQ(WriteToLog((tmp / "log").c_str(), "one"), 0);
  EXPECT_EQ(WriteToLog((tmp / "log").c_str(), "two"), 0);
  // The log starts with its heading; it is appended to, never an
  // operator's file or a copy of a system file, which keep their bytes.
  const std::string log = qrx::test::ReadFile(tmp / "log");
  EXPECT_EQ(log.rfind("qrx database utility log started ", 0), 0u) << log;
  EXPECT_EQ(log.substr(log.find('\n') + 1), "one\ntwo\n");
  for (const char* text : {"operator's notes\n", "root:x:0:0:root:/root:/bin/bash\n"}) {
    qrx::test::WriteFile(tmp / "other", text);
    EXPECT_EQ(WriteToLog((tmp / "other").c_str(), "x"), DB_FILE_CREATE_FAILED);
    EXPECT_EQ(qrx::test::ReadFile(tmp / "other"), text);
  }
  EXPECT_EQ(WriteToLog((tmp / "missing/log").c_str(), "x"), DB_FILE_CREATE_FAILED);
}

TEST(QtsTextHelpers, BoundedCopies) {
  char out[4];
  EXPECT_EQ(MYSPRINTF(out, 4, "%s", "0123456789"), 0);
  EXPECT_STREQ(out, "012");
  EXPECT_NE(MYSPRINTF(out, 4, "%d", 12), 0);
  EXPECT_STREQ(out, "12");

  int len = -1;
  setenv("QTS_TEST_VAR", "123456789", 1);
  GetEnvironmentVar("QTS_TEST_VAR", out, 4, &len);
  EXPECT_STREQ(out, "123");
  EXPECT_EQ(len, 9);
  GetEnvironmentVar("QTS_TEST_UNSET_VAR", out, 4, &len);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(len, 0);

  char klip[] = "   x";
  EXPECT_EQ(StringKlipLeft(klip, " \t"), 3);
  EXPECT_STREQ(klip, "x");
  EXPECT_EQ(StringKlipLeft(nullptr, " "), 0);

  char up[16];
  EXPECT_STREQ(MakeUpper(up, "ab\xa4q1"), "AB\xa4q1");  // the byte after a high byte stays
  char mixed[] = "aBc";
  EXPECT_EQ(StringToUppercase(mixed), 3);
  EXPECT_STREQ(mixed, "ABC");
  EXPECT_EQ(StringToLowercase(mixed), 3);
  EXPECT_STREQ(mixed, "abc");
  EXPECT_EQ(MYATOI(" 42x"), 42);
  EXPECT_EQ(MYATOL("-7"), -7L);
}

TEST(QtsTextHelpers, FindMultiByteCharacter) {
  // The two-byte character "\xa4" "A" has the letter A as its second byte; a
  // lone A before it is not a match.
  const char text[] = "xA" "\xa4" "A" "\x8e" "\xa4" "B";
  EXPECT_EQ(FindMBChar(text, "\xa4" "A"), text + 2);
  EXPECT_EQ(FindMBChar(text, "A"), text + 1);
  EXPECT_EQ(FindMBChar(text, "\x8e"), text + 4);
  EXPECT_EQ(FindMBChar(text, "\xa4" "B"), text + 5);
  EXPECT_EQ(FindMBChar(text, "\xa4" "C"), nullptr);
  EXPECT_EQ(FindMBChar("ab\xa4", "\xa4" "b"), nullptr);  // lead byte at the end
}

}  // namespace
