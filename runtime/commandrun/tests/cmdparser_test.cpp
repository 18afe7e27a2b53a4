// The command parser: map names, every option's effect on the map record,
// the normalised option text, the error codes and their texts, comments and
// command files.
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/cardio/statuscodes.h"
#include "runtime/commandrun/tests/parser_fixture.h"
#include "tests/support/testenv.h"

using commandrun::test::Parsed;

namespace {


// An empty string stands for a failed getcwd, such as a path that does not fit in 4096 bytes with
// its terminator. The relative-name cases would then expect paths like "/abc.qmc" and fail on the
// comparison instead of crashing on a null pointer.
std::string Cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? buf : "";
}

// Expected outcome of one failing command string. The key must be what MapCodeKey returns for the
// code, so the two change together, and the detail is compared whole with szErrDetail.
struct BadCase {
  const char* text;
  int code;
  const char* key;
  const char* detail;   // nullptr: not checked
};

// One row per cause the parser reports; the key is the text's resource key.
const BadCase kBad[] = {
    {"/d/m -B", 56, "MapBadCmdLine", "B"},
    {"-IF1 x /d/m", 56, "MapBadCmdLine", "I"},
    {"/d/m -", 56, "MapBadCmdLine", nullptr},
    {"/d/m -U5x", 56, "MapBadCmdLine", nullptr},
    {"/d/m -EX1", 56, "MapBadCmdLine", nullptr},
    {"/d/m ''", 56, "MapBadCmdLine", nullptr},
    {"/d/m -Wq", 57, "MapBadCmdLineW", nullptr},
    {"/d/m -WD=", 57, "MapBadCmdLineW", nullptr},
    {"/d/m -R1x", 59, "MapBadCmdLineR", nullptr},
    {"/d/m -AS", 60, "MapBadCmdLineA", nullptr},
    {"/d/m -AMUR", 60, "MapBadCmdLineA", nullptr},
    {"/d/m -AE1", 60, "MapBadCmdLineA", nullptr},
    {"/d/m -ADRW", 60, "MapBadCmdLineA", nullptr},
    {"/d/m -AE+x", 60, "MapBadCmdLineA", nullptr},
    {"/d/m -AQ", 60, "MapBadCmdLineA", nullptr},
    {"/d/m -P", 61, "MapBadCmdLineP", nullptr},
    {"/d/m -P64", 61, "MapBadCmdLineP", nullptr},
    {"/d/m -P64:0", 61, "MapBadCmdLineP", nullptr},
    {"/d/m -P64:", 61, "MapBadCmdLineP", nullptr},
    {"/d/m -P64:8x", 61, "MapBadCmdLineP", nullptr},
    {"/d/m -P64:99999", 61, "MapBadCmdLineP", nullptr},
    {"/d/m -Y3", 62, "MapBadCmdLineY", nullptr},
    {"/d/m -Y3:", 62, "MapBadCmdLineY", nullptr},
    {"/d/m -Y3:5x", 62, "MapBadCmdLineY", nullptr},
    {"/d/m -Y1234567:5", 62, "MapBadCmdLineY", nullptr},
    {"/d/m -TX", 63, "MapBadCmdLineT", nullptr},
    {"/d/m -TIC", 63, "MapBadCmdLineT", nullptr},
    {"/d/m -GQ", 64, "MapBadCmdLineG", nullptr},
    {"/d/m -IQ1 x", 65, "MapBadCmdLineI", nullptr},
    {"/d/m -IF0 x", 65, "MapBadCmdLineI", "0"},
    {"/d/m -IF x", 65, "MapBadCmdLineI", nullptr},
    {"/d/m -IF12+ x", 65, "MapBadCmdLineI", "12"},
    {"/d/m -IF1S3 x", 65, "MapBadCmdLineI", nullptr},
    {"/d/m -IF1!E x", 65, "MapBadCmdLineI", nullptr},
    {"/d/m -IF1EQ x", 65, "MapBadCmdLineI", nullptr},
    {"/d/m -IF1PQ x", 65, "MapBadCmdLineI", nullptr},
    {"/d/m -IA1X x", 65, "MapBadCmdLineI", nullptr},
    {"/d/m -IE1R3 x", 65, "MapBadCmdLineI", nullptr},
    {"/d/m -IE1B x", 65, "MapBadCmdLineI", nullptr},
    {"/d/m -IF1 'abc", 65, "MapBadCmdLineI", nullptr},
    {"/d/m -IE361 abc", 65, "MapBadCmdLineI", "361"},
    {"/d/m -IP1S3 123456", 65, "MapBadCmdLineI", nullptr},   // raw addresses refused
    {"/d/m -IANOSUCH1 x", 65, "MapBadCmdLineI", nullptr},    // unknown adapter name
    {"/d/m -IM1 x", 65, "MapBadCmdLineI", nullptr},          // M needs a name
    {"/d/m -IE1S", 66, "MapEchoSizeInvalid", nullptr},
    {"/d/m -IE1S10 abc", 66, "MapEchoSizeInvalid", nullptr},
    {"/d/m -IE1S3", 66, "MapEchoSizeInvalid", nullptr},
    {"/d/m -OF1W x", 68, "MapBadCmdLineO", nullptr},
    {"/d/m -OF1F5 x", 68, "MapBadCmdLineO", nullptr},
    {"/d/m -OQ1", 68, "MapBadCmdLineO", nullptr},
    {"/d/m -OP1", 68, "MapBadCmdLineO", nullptr},
    {"/d/m -D123", 71, "MapBadCmdLineD", nullptr},
    {"/d/m -D10000", 71, "MapBadCmdLineD", nullptr},
    {"/d/m -Dx", 71, "MapBadCmdLineD", nullptr},
    {"/d/m -F15", 72, "MapBadCmdLineF", nullptr},
    {"/d/m -F0014", 72, "MapBadCmdLineF", nullptr},
    {"/d/m -F14x", 72, "MapBadCmdLineF", nullptr},
    {"/d/m -F14:14:14:14:14:14:14:14:14:14:14:14:14:14:14:14:14:14", 72, "MapBadCmdLineF",
     nullptr},
    {"/d/m -Z15", 74, "MapBadCmdLineZ", nullptr},
    {"/d/m -Z!18y", 74, "MapBadCmdLineZ", nullptr},
    {"/d/abcdefghijklmnopqrstuvwxyz0123456", 77, "MapInvalidMapName", "abcdef..."},
};

// Walks kBad with a fresh request per row, so no error state carries over from one string to the
// next. The trace names the string, since a failing check would otherwise not say which row it
// came from.
TEST(CmdParserErrors, EachBadStringGivesItsCodeKeyAndText) {
  commandrun::test::EnsureBundle();
  for (const BadCase& c : kBad) {
    SCOPED_TRACE(c.text);
    Parsed p(c.text);
    EXPECT_EQ(p.error(), c.code);
    EXPECT_EQ(p.req().bError, 1);
    EXPECT_STREQ(MapCodeKey(c.code), c.key);
    // Rows without a detail skip this check; EXPECT_STREQ would treat a null expectation as a
    // demand for a null pointer, which an array member can never be.
    if (c.detail) {
      EXPECT_STREQ(p.req().szErrDetail, c.detail);
    }
    // The buffer starts empty for each row, so a lookup that writes nothing has length 0 and fails
    // the length check below instead of passing on the previous row's text.
    char text[100] = "";
    GetStatusString(c.code, text, sizeof text);
    EXPECT_GT(std::strlen(text), 5u) << "no text for " << c.key;
    // A failed parse leaves no parser allocation behind on any map.
    for (int i = 0; i < p.maps(); ++i) {
      // The count stays readable after a failure, while the pointers of the maps it covers must be
      // null. A row that ends with no map counted passes this loop without a check.
      EXPECT_EQ(p.map(i).lpszArgs, nullptr);
      EXPECT_EQ(p.map(i).lpOverrides, nullptr);
      EXPECT_EQ(p.map(i).lpEcho, nullptr);
    }
  }
}

// Covers the refusals that need a different call than the table makes: a null text, the flag as
// the second argument of Parsed, and text parsed as the contents of a command file.
TEST(CmdParserErrors, NoTextSecondSubRunMapAndRecursiveCommandFile) {
  commandrun::test::EnsureBundle();
  RunRequest req{};
  ParseArgs(nullptr, &req, 0);
  EXPECT_EQ(req.wError, 54);
  EXPECT_EQ(req.bError, 1);

  // The same two names without the flag parse as two maps, as the -L test below shows; with it,
  // the second name is refused with 56.
  Parsed sub("/d/a /d/b", true);
  EXPECT_EQ(sub.error(), 56);

  RunRequest file{};
  // The last argument 1 marks the text as coming from a command file, so "@other" gives 55. With
  // 0, an "@" argument is stored in szCmdFile for the caller to read later.
  ParseArgs("/d/a -R5\n@other", &file, 1);
  EXPECT_EQ(file.wError, 55);
  char text[100] = "";
  GetStatusString(55, text, sizeof text);
  EXPECT_STREQ(text, "Command files may not contain other command files.");
  FreeRunRequest(&file);
}

// Pins how a map name becomes a full path: a relative name is joined to the working directory,
// "./" is dropped, a doubled quote inside quotes becomes one, and .qmc is added unless a long
// enough name has its own extension. The last case has a name of 32 characters, the longest
// accepted here; the table above refuses 33 with code 77.
TEST(CmdParserNames, ExtensionDirectoryAndLengthRules) {
  struct {
    const char* text;
    std::string path;
  } cases[] = {
      {"abc", Cwd() + "/abc.qmc"},
      {"a.b", Cwd() + "/a.b.qmc"},            // four characters or fewer: always .qmc
      {"/d/map.xyz", "/d/map.xyz"},
      {"/d/map.ab", "/d/map.ab"},
      {"/d/map", "/d/map.qmc"},
      {"./sub/m", Cwd() + "/sub/m.qmc"},
      {"'/d/it''s'", "/d/it's.qmc"},
      {"/d/abcdefghijklmnopqrstuvwxyz012345", "/d/abcdefghijklmnopqrstuvwxyz012345.qmc"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p(c.text);
    ASSERT_EQ(p.error(), 0);
    ASSERT_EQ(p.maps(), 1);
    EXPECT_EQ(std::string(p.map().szMapPath), c.path);
    // The map record points back at the request that holds it, so a request copied to another
    // address would have maps that still point to the old one.
    EXPECT_EQ(p.map().lpRunRequest, &p.req());
  }
  // The path has 303 characters before any extension, but the name itself is just "m". The refusal
  // therefore comes from the path's length and gives 56, not the 77 of an overlong name.
  std::string longPath = "/" + std::string(300, 'd') + "/m";
  Parsed tooLong(longPath.c_str());
  EXPECT_EQ(tooLong.error(), 56) << "a path that does not fit is refused, not cut";
}

// A semicolon at the start of a line hides the rest of that line, so /d/no and /d/two make no
// maps. Tab, carriage return and newline separate arguments, while the command file's name keeps
// its inner blank and loses the trailing one.
TEST(CmdParserNames, CommentsSeparatorsAndCommandFileArgument) {
  Parsed p("; first line is a comment /d/no\n/d/one\t-R5\r\n;/d/two\n/d/three @cmd file.txt ");
  ASSERT_EQ(p.error(), 0);
  ASSERT_EQ(p.maps(), 2);
  EXPECT_STREQ(p.map(0).szMapPath, "/d/one.qmc");
  EXPECT_STREQ(p.map(1).szMapPath, "/d/three.qmc");
  EXPECT_STREQ(p.req().szCmdFile, "cmd file.txt");
}

TEST(CmdParserOptions, AuditLettersLevelsFormatAndLocation) {
  Parsed p("/d/m -AEDR2UMSPCWB+='/tmp/a b/'");
  ASSERT_EQ(p.error(), 0);
  MAPSTORUN& m = p.map();
  EXPECT_EQ(m.nExecAudit, 1);
  // The level 2 shares this field with the flag 0x10000, so code that compares the whole value
  // with 2 misses this case. The copy in exeOpts has to hold the same combined value.
  EXPECT_EQ(m.nDataAudit, 2 | 0x10000);
  EXPECT_EQ(m.exeOpts.nDataAudit, 2 | 0x10000);
  EXPECT_EQ(m.optBlock.byAuditFormat, 1);
  EXPECT_EQ(m.nMapSettingsAudit, 1);
  EXPECT_EQ(m.nCardSettingsAudit, 3);
  EXPECT_EQ(m.nBurstAudit, 1);
  EXPECT_EQ(m.bUniqueAudit, 1);
  EXPECT_EQ(m.bAuditInMemory, 1);
  EXPECT_EQ(m.bAuditSizePrefix, 1);
  EXPECT_EQ(m.bAppendAudit, 1);
  EXPECT_EQ(m.exeOpts.bAudit, 1);
  // The audit directory loses its closing slash here, while the normalised text keeps it as typed.
  // The trace and work directories in the later test keep theirs in the record too.
  EXPECT_STREQ(m.szAuditDir, "/tmp/a b");
  EXPECT_EQ(p.args(), "/d/m.qmc -AEDR2UMSPCWB+='/tmp/a b/'");

  // A bare -A after -AE takes the earlier choice back, so the later option wins instead of adding
  // to the first.
  Parsed off("/d/m -AE -A");
  EXPECT_EQ(off.map().exeOpts.bAudit, 0);
  EXPECT_EQ(off.map().nExecAudit, 0);
}

// The page size given in kilobytes may be adjusted, and the normalised text shows the adjusted
// value: -P7:3 becomes 6, stored as 6 * 1024 = 6144 bytes, and -P1:2 becomes 64, not a smaller
// size. Lower-case -p keeps its case and its 1024. The count 65535 is the largest that wPageCount
// holds; 99999 is refused with 61 in the table above.
TEST(CmdParserOptions, PagingRounding) {
  struct {
    const char* text;
    uint32_t bytes;
    uint16_t count;
    const char* norm;
  } cases[] = {
      {"/d/m -P4000:8", 65536, 8, " -P64:8"},
      {"/d/m -P7:3", 6144, 3, " -P6:3"},
      {"/d/m -p1024:65535", 1024 * 1024, 65535, " -p1024:65535"},
      {"/d/m -P1:2", 65536, 2, " -P64:2"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p(c.text);
    ASSERT_EQ(p.error(), 0);
    EXPECT_EQ(p.map().optBlock.dwPageSize, c.bytes);
    EXPECT_EQ(p.map().optBlock.wPageCount, c.count);
    EXPECT_EQ(p.map().bPagingGiven, 1);
    EXPECT_EQ(p.args(), std::string("/d/m.qmc") + c.norm);
  }
}

// -F fills the low byte of the mask and -Z the third one. Number 14 is bit 0, so -F!14 leaves 0xff
// - 0x01 = 0xfe, and in -F14:21:34 the other two numbers supply 0x84 of the 0x85. Each option
// replaces the whole mask: -F14 -Z18 leaves 0x20000, without the 0x01 of the first.
TEST(CmdParserOptions, WarningMasksOfFAndZ) {
  struct {
    const char* text;
    uint32_t mask;
  } cases[] = {
      {"/d/m -F", 0xff},          {"/d/m -F!", 0xff},
      {"/d/m -F!14", 0xfe},       {"/d/m -F14:21:34", 0x85},
      {"/d/m -Z", 0xff0000},      {"/d/m -Z18", 0x20000},
      {"/d/m -F14 -Z18", 0x20000}, {"/d/m -Z18 -F26", 0x08},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p(c.text);
    ASSERT_EQ(p.error(), 0);
    EXPECT_EQ(p.map().dwFailMask, c.mask);
  }
}

TEST(CmdParserOptions, TraceWorkRetryCenturyIgnoreValidateUpdate) {
  Parsed p("/d/m -TI5:9OC2S='/tr/' -WDUM='/w/' -Y3:10 -D1999 -GRSPT -V5 -U7 -R9");
  ASSERT_EQ(p.error(), 0);
  MAPSTORUN& m = p.map();
  EXPECT_EQ(m.optBlock.byTraceFlags, 7);
  EXPECT_EQ(m.optBlock.dwTraceFirst, 5u);
  EXPECT_EQ(m.optBlock.dwTraceLast, 9u);
  EXPECT_EQ(m.optBlock.wTraceOutCard, 2);
  EXPECT_STREQ(m.szTraceDir, "/tr/");
  EXPECT_EQ(m.bTraceGiven, 1);
  // One sum checks the three letters D, U and M together; a flag that stays 0 makes it fall short
  // of 3.
  EXPECT_EQ(m.bDeleteWork + m.bUniqueWork + m.bWorkInMemory, 3);
  EXPECT_STREQ(m.szWorkDir, "/w/");
  EXPECT_EQ(m.exeOpts.bRetry, 1);
  EXPECT_EQ(m.nRetryCount, 3);
  EXPECT_EQ(m.nRetryInterval, 10);
  EXPECT_EQ(m.optBlock.wCentury, 1999);
  EXPECT_EQ(m.optBlock.byIgnoreFlags, 15);
  EXPECT_EQ(m.optBlock.wValidate, 5);
  EXPECT_EQ(m.exeOpts.bValidation, 1);
  EXPECT_EQ(m.exeOpts.bUpdate, 1);
  EXPECT_EQ(m.exeOpts.wUpdate, 7);
  EXPECT_EQ(m.bHasInterval, 1);
  // The normalised text leaves out -U7, although the value 7 was stored in exeOpts above; the
  // other options come through unchanged and in order.
  EXPECT_EQ(p.args(),
            "/d/m.qmc -TI5:9OC2S='/tr/' -WDUM='/w/' -Y3:10 -D1999 -GRSPT -V5 -R9");

  // The directory is empty after both options although the first names /x, and the 3 is taken as
  // an input card number. The same letters without a number are refused with 63.
  Parsed noFlags("/d/m -T=/x -TIC3");
  ASSERT_EQ(noFlags.error(), 0);
  EXPECT_STREQ(noFlags.map().szTraceDir, "");
  EXPECT_EQ(noFlags.map().optBlock.wTraceInCard, 3);
}

// With no map named yet, -P and -F are accepted but have no record to change, and they leave no
// trace in the later map's text. This does not hold for each option: -IF1 before the first map is
// refused with 56 in the table above.
TEST(CmdParserOptions, OptionsBeforeTheFirstMapChangeNoMap) {
  Parsed before("-P7:3 -F /d/m");
  ASSERT_EQ(before.error(), 0);
  EXPECT_EQ(before.map().bPagingGiven, 0);
  EXPECT_EQ(before.map().dwFailMask, 0u);
  EXPECT_EQ(before.args(), "/d/m.qmc");
}

// An option applies to the map named last before it, so -L between two names marks the first and
// leaves the second unmarked.
TEST(CmdParserOptions, ListAndEditCountOnlyAfterTheLastMapName) {
  Parsed p("/d/a -L /d/b");
  EXPECT_EQ(p.map(0).bListCardInfo, 1);
  EXPECT_EQ(p.map(1).bListCardInfo, 0);
  Parsed q("/d/a /d/b -Lxyz -IF1 in");
  EXPECT_EQ(q.map(1).bListCardInfo, 1);
  EXPECT_EQ(q.map(1).nOverrides, 1) << "the rest of -L is skipped, parsing goes on";
}

TEST(CmdParserOptions, HelpStopsTheParseAndRunsNothing) {
  // Whatever stands before or after "-?", no map is left to run and no
  // error is raised for what follows it.
  for (const char* text : {"/d/m -? -Bogus", "-? /d/m", "/d/a /d/b -IF1 in -? -OE1", "/d/m -?"}) {
    // One string already has two maps and an override when "-?" is met, so maps counted earlier
    // must be dropped as well. bHelpAsked is what tells this result from an ordinary parse without
    // maps, since the error code is 0.
    Parsed p(text);
    EXPECT_EQ(p.error(), 0) << text;
    EXPECT_EQ(p.req().bHelpAsked, 1) << text;
    EXPECT_EQ(p.maps(), 0) << text;
  }
}

}  // namespace
