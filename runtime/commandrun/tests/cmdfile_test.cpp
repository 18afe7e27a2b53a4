// Command files: the rest of the request read from "@file" through the I/O
// table, continuing the maps of the string; a nested command file and a
// missing file are refused.
#include <string>

#include <gtest/gtest.h>

#include "runtime/commandrun/tests/parser_fixture.h"
#include "tests/support/testenv.h"

using qrx::test::TempDir;
using qrx::test::WriteFile;

namespace {

class CmdFile : public ::testing::Test {
 protected:
  // Parses text, then the command file it names.
  int ParseWithFile(const std::string& text) {
    ParseArgs(text.c_str(), &req_, 0);
    if (req_.bError || req_.szCmdFile[0] == '\0') return -1;
    return GetArgsFromFile(&req_);
  }
  void TearDown() override { FreeRunRequest(&req_); }

  TempDir dir_{"runmap_cmdfile"};
  RunRequest req_{};
};

TEST_F(CmdFile, FileArgumentsContinueTheRequest) {
  std::string file = dir_ / "args.txt";
  WriteFile(file, "-R5 -IE1 'from file'\n; a comment line /d/not\n/d/two -OE1S -IE1S3 xyz\n");
  ASSERT_EQ(ParseWithFile("/d/one -P7:3 @" + file), 0);
  ASSERT_EQ(req_.wError, 0);
  ASSERT_EQ(req_.wMapCount, 2);
  MAPSTORUN& one = req_.lpMaps[0];
  ASSERT_EQ(one.nEcho, 1);
  EXPECT_EQ(std::string(one.lpEcho[0].lpData, one.lpEcho[0].dwSize), "from file");
  EXPECT_EQ(std::string(one.lpszArgs), "/d/one.qmc -P6:3 -R5 -IE1 " ECHO_PLACEHOLDER);
  MAPSTORUN& two = req_.lpMaps[1];
  ASSERT_EQ(two.nEcho, 2);
  EXPECT_EQ(two.lpEcho[0].bSizePrefix, 1);
  // Sized data is taken in place from the file text the request keeps.
  const EchoEntry& sized = two.lpEcho[1];
  EXPECT_EQ(std::string(sized.lpData, sized.dwSize), "xyz");
  EXPECT_GE(sized.lpData, req_.lpCmdFileText);
}

TEST_F(CmdFile, NestedCommandFileIsRefused) {
  std::string file = dir_ / "nested.txt";
  WriteFile(file, "/d/two @" + dir_.path() + "/other.txt\n");
  EXPECT_EQ(ParseWithFile("/d/one @" + file), 0);
  EXPECT_EQ(req_.wError, 55);
  EXPECT_EQ(req_.bError, 1);
}

TEST_F(CmdFile, MissingFileGives103) {
  EXPECT_EQ(ParseWithFile("/d/one @" + dir_.path() + "/none.txt"), 103);
  EXPECT_EQ(req_.bError, 1);
}

}  // namespace
