// Run file names and deletions: work-file suffixes for cards 1 to 99 and
// beyond, the names FixDirectories makes, the directory test, time texts,
// what DeleteIOfiles and DeleteWorkFiles remove, and the map record's run
// fields derived from its execution settings.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "runtime/cardio/mapsettings.h"
#include "runtime/cardio/resalias.h"
#include "runtime/cardio/runfiles.h"
#include "runtime/cardio/tests/run_fixture.h"
#include "tests/support/testenv.h"

using qrx::cardio::test::RunFixture;
using qrx::test::FileExists;
using qrx::test::ReadFile;
using qrx::test::TempDir;
using qrx::test::WriteFile;

namespace {

// The four bytes hold the side letter, two characters and the terminator, so a longer ending would
// overrun the buffer.
std::string Suffix(int input, int k) {
  char s[4];
  WorkFileSuffix(input, k, s);
  return s;
}

TEST(WorkFileNames, SuffixesAndTheirDecoding) {
  // Up to 99 the card number is two decimal digits, and 100 gives "00". From 101 on, a digit and a
  // letter count in steps of 26 from 101: 127 is 26 past it, so 26 / 26 = 1 and remainder 0 give
  // "1A"; 360 is 259 past it, giving 9 and remainder 25, "9Z". That is the last two-character
  // ending of this scheme, so the round trip below stops there.
  struct { int input; int k; const char* suffix; } cases[] = {
      {1, 1, "I01"}, {1, 7, "I07"}, {0, 10, "O10"}, {1, 99, "I99"}, {0, 100, "O00"},
      {1, 101, "I0A"}, {0, 101, "O0A"}, {1, 126, "I0Z"}, {1, 127, "I1A"}, {0, 360, "O9Z"}};
  for (auto c : cases) EXPECT_EQ(Suffix(c.input, c.k), c.suffix) << c.k;
  // Every name decodes back to its card, inputs first, then outputs.
  const int inputs = 300;
  // The input count is an offset for outputs, not a limit on input numbers: with 300 inputs "O01"
  // decodes to 301, and "I0A" and beyond still decode to their own number.
  for (int k = 1; k <= 360; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(GetIOfromName(("/w/m." + Suffix(1, k)).c_str(), inputs), k);
    EXPECT_EQ(GetIOfromName(("/w/m." + Suffix(0, k)).c_str(), inputs), inputs + k);
  }
  EXPECT_EQ(GetIOfromName("I1", 3), 0);
  EXPECT_EQ(GetIOfromName("m.F01", 3), 0);
  EXPECT_EQ(GetIOfromName("m.f01", 3), 0);
}

// Fixes the parts of a run's name that would otherwise differ between processes, so the tests can
// spell names out. Map base "m", the process text "_1234567_" and run number 7 join to
// "m_1234567_7". The text is a global, so it is set again before each test.
class RunNames : public ::testing::Test {
 protected:
  void SetUp() override {
    std::snprintf(szPIDandTIME, sizeof szPIDandTIME, "%s", "_1234567_");
    WriteFile(dir.path() + "/m.qmc", "");
    std::snprintf(m->szMapPath, sizeof m->szMapPath, "%s/m.qmc", dir.path().c_str());
    m->nUniqueFile = 7;
  }
  TempDir dir;
  std::unique_ptr<MAPSTORUN> m = std::make_unique<MAPSTORUN>();
};

// GotoMapDirectory only splits the map path into szMapDir and szMapBase, and FixDirectories builds
// its names from them, which is why the other tests call it first. A path without a directory
// part, or with one that does not exist, returns 0. The working directory belongs to the whole
// process, so a change here would affect other runs.
TEST_F(RunNames, MapDirectoryIsNeverEntered) {
  char before[PATH_MAX], after[PATH_MAX];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  EXPECT_EQ(GotoMapDirectory(m.get()), 1);
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
  EXPECT_EQ(std::string(m->szMapDir), dir.path());
  EXPECT_STREQ(m->szMapBase, "m");
  MAPSTORUN bare{};
  std::snprintf(bare.szMapPath, sizeof bare.szMapPath, "m.qmc");
  EXPECT_EQ(GotoMapDirectory(&bare), 0) << "no directory";
  std::snprintf(bare.szMapPath, sizeof bare.szMapPath, "/no/such/dir/m.qmc");
  EXPECT_EQ(GotoMapDirectory(&bare), 0);
}

TEST_F(RunNames, UniqueWorkNamesCarryPrefixMarkerAndRunNumber) {
  ASSERT_EQ(GotoMapDirectory(m.get()), 1);
  m->bUniqueWork = 1;
  // A relative work folder is taken from the map's directory, not from the process's working
  // directory.
  std::snprintf(m->szWorkDir, sizeof m->szWorkDir, "%s", "work");
  EXPECT_EQ(FixDirectories(m.get()), 1);
  // The run's name, then a fresh number no one can guess (the folder may
  // be others'), then the dot the work-file endings follow.
  const std::regex fresh(R"(_[0-9]{1,20}\.)");
  const std::string work = m->szWorkDir, workBase = dir.path() + "/work/Tav_m_1234567_7";
  // rfind with position 0 is a starts-with test; the random tail is matched on its own because its
  // digits cannot be predicted.
  EXPECT_EQ(work.rfind(workBase, 0), 0u) << work;
  EXPECT_TRUE(std::regex_match(work.substr(workBase.size()), fresh)) << work;
  EXPECT_EQ(m->bDeleteWork, 1);
  // This compares addresses: the engine's prefix points into the map record's own field, so the
  // record must outlive the engine's use of it.
  EXPECT_EQ(m->optBlock.lpszWorkPrefix, m->szWorkDir);
  EXPECT_EQ(std::string(m->szHfnPath), dir.path() + "/Tav_m_1234567_7.hfn");
  // The same map as a RUN sub-map.
  auto sub = std::make_unique<MAPSTORUN>(*m);
  // A sub-run's names begin with "Run_" instead of "Tav_". With the work folder empty they also
  // land directly beside the map, hence no "/work" in the expected base.
  sub->bSubRun = 1;
  sub->szWorkDir[0] = '\0';
  EXPECT_EQ(FixDirectories(sub.get()), 1);
  const std::string subWork = sub->szWorkDir, subBase = dir.path() + "/Run_m_1234567_7";
  EXPECT_EQ(subWork.rfind(subBase, 0), 0u) << subWork;
  EXPECT_TRUE(std::regex_match(subWork.substr(subBase.size()), fresh)) << subWork;
  EXPECT_NE(subWork.substr(subBase.size()), work.substr(workBase.size())) << "each run draws its own";
  // Work kept in memory: no prefix for the engine.
  sub->bWorkInMemory = 1;
  sub->szWorkDir[0] = '\0';
  EXPECT_EQ(FixDirectories(sub.get()), 1);
  EXPECT_EQ(sub->optBlock.lpszWorkPrefix, nullptr);
}

TEST_F(RunNames, TraceAndAuditLocations) {
  ASSERT_EQ(GotoMapDirectory(m.get()), 1);
  m->optBlock.byTraceFlags = MOB_TRACE_SUMMARY;
  struct { const char* location; std::string expect; } cases[] = {
      {"", dir.path() + "/m.qtr"},                  // the map directory
      {"t.log", dir.path() + "/t.log"},             // a file beside the map
      {"//host/share", "//host/share/m.qtr"},       // a share root stat cannot see
      {"//host/share/more", "//host/share/more"},   // not a share root
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.location);
    // FixDirectories writes the resolved path back into the location field, so each case has to
    // set the field again rather than build on the previous result.
    std::snprintf(m->szTraceDir, sizeof m->szTraceDir, "%s", c.location);
    EXPECT_EQ(FixDirectories(m.get()), 1);
    EXPECT_EQ(std::string(m->optBlock.lpszTraceFile), c.expect);
  }
  m->exeOpts.bAudit = 1;
  m->bUniqueAudit = 1;
  m->bAppendAudit = 1;
  // A conditional audit has two names: szAuditDir gets the final log, while lpszAuditFile gets a
  // shadow name with a fresh number and the ending ".log.tmp". The append flag set above must come
  // back as 0.
  m->nExecAudit = 2;  // on error only: conditional
  m->szAuditDir[0] = '\0';
  EXPECT_EQ(FixDirectories(m.get()), 1);
  EXPECT_EQ(std::string(m->szAuditDir), dir.path() + "/Tav_m_1234567_7.log");
  EXPECT_EQ(m->bAppendAudit, 0);
  ASSERT_NE(m->lpszAuditFile, nullptr);
  const std::string shadow = m->lpszAuditFile, shadowBase = dir.path() + "/Tav_m_1234567_7";
  EXPECT_EQ(shadow.rfind(shadowBase, 0), 0u) << shadow;
  EXPECT_TRUE(std::regex_match(shadow.substr(shadowBase.size()), std::regex(R"(_[0-9]{1,20}\.log\.tmp)"))) << shadow;
  // The shadow name is a separate heap allocation, unlike the names kept in the record's fields,
  // so the test releases it.
  free(m->lpszAuditFile);
  // A name too long for its field is refused rather than cut.
  std::string longDir = "/" + std::string(300, 'd');
  std::snprintf(m->szTraceDir, sizeof m->szTraceDir, "%s", longDir.c_str());
  // This leaves a trace name of 258 characters. The relative work name below has 250 and still
  // grows by the map directory and base name. Audit is off so that its name plays no part in the
  // refusal.
  m->szTraceDir[258] = '\0';
  m->szAuditDir[0] = '\0';
  m->exeOpts.bAudit = 0;
  std::snprintf(m->szWorkDir, sizeof m->szWorkDir, "%s", std::string(250, 'w').c_str());
  EXPECT_EQ(FixDirectories(m.get()), 0);
}

TEST_F(RunNames, LocationsResolveAliasesAndKeepTheMaskedText) {
  // The leading '!' marks TRACE as an alias whose value must not be shown. The run still gets the
  // real path in szTraceDir, while lpszCmdCopy keeps the text meant for display.
  WriteFile(dir / "aliases", "WORK = " + dir.path() + "/w\n!TRACE = " + dir.path() + "/secret.qtr\n");
  uint16_t report = 0;
  HRESALIAS table = LoadResourceNameAliases((dir / "aliases").c_str(), 3, &report, 1);
  ASSERT_NE(table, nullptr);
  // mrah is the process-wide alias table, so the earlier one is kept and put back before this
  // test's table is freed.
  HRESALIAS saved = mrah;
  mrah = table;
  RunRequest rq{};
  m->lpRunRequest = &rq;
  ASSERT_EQ(GotoMapDirectory(m.get()), 1);
  std::snprintf(m->szWorkDir, sizeof m->szWorkDir, "%s", "${WORK}");
  std::snprintf(m->szTraceDir, sizeof m->szTraceDir, "%s", "${TRACE}");
  m->optBlock.byTraceFlags = MOB_TRACE_INPUTS;
  EXPECT_EQ(FixDirectories(m.get()), 1);
  // Without unique names the prefix is just the folder, the map's base name and the dot that
  // endings such as "I01" follow.
  EXPECT_EQ(std::string(m->szWorkDir), dir.path() + "/w/m.");
  EXPECT_EQ(std::string(m->szTraceDir), dir.path() + "/secret.qtr");
  ASSERT_NE(m->lpszCmdCopy[1], nullptr);
  EXPECT_EQ(std::string(m->lpszCmdCopy[1]).find("secret"), std::string::npos)
      << "the kept trace text is masked: " << m->lpszCmdCopy[1];
  // GetResourceAlias: a RUN sub-run uses the table handed down by its parent.
  RunFixture f(0, 0);
  char out[300];
  GetResourceAlias("${WORK}/x", out, f.st());
  EXPECT_EQ(std::string(out), dir.path() + "/w/x");
  // With the global table gone, the alias can resolve only through the request's handle, which
  // shows that a sub-run does not depend on mrah.
  mrah = nullptr;
  f.request().bSubRun = 1;
  f.request().hAlias = table;
  GetResourceAlias("${WORK}", out, f.st());
  EXPECT_EQ(std::string(out), dir.path() + "/w");
  // Slots that were never filled are null, which free accepts.
  for (char*& t : m->lpszCmdCopy) free(t);
  mrah = saved;
  FreeResourceAliasTable(table);
}

TEST(RunTimes, TimeTextsAndTicks) {
  struct { uint32_t ms; const char* text; } cases[] = {
      {0, "0.000"}, {5, "0.005"}, {40, "0.040"}, {1234, "1.234"}, {61000, "61.000"}};
  for (auto c : cases) {
    char out[32];
    // The text is whole seconds and three padded digits of milliseconds. Minutes are not split
    // off, so 61000 gives "61.000" and not a minute and a second.
    EXPECT_EQ(GetTimeBuf(nullptr, out, 0, c.ms), 1);
    EXPECT_STREQ(out, c.text);
  }
  uint32_t tick = 0;
  int32_t r = GetMSTick(&tick);
  // The tick is returned and stored alike; the cast is needed because a tick above the signed
  // range comes back negative.
  EXPECT_EQ(uint32_t(r), tick);
  uint32_t later = 0;
  usleep(20000);
  GetMSTick(&later);
  // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF8 to 0x0000000C is
  // still 20. The bound is below the 20 ms slept to allow for a coarse clock.
  EXPECT_GE(later - tick, 15u);
}

TEST(RunDeletions, SuccessRollbackAndCreateOnContent) {
  TempDir dir;
  RunFixture f(1, 2);
  CARDINFO* cards = f.map().optBlock.lpCards;
  std::string in = dir / "in", empty = dir / "empty", full = dir / "full";
  std::snprintf(cards[0].szResource, sizeof cards[0].szResource, "%s", in.c_str());
  std::snprintf(cards[1].szResource, sizeof cards[1].szResource, "%s", empty.c_str());
  std::snprintf(cards[2].szResource, sizeof cards[2].szResource, "%s", full.c_str());
  f.rec(0).wActionIndex = 1;  // Delete the source
  f.rec(0).bRollback = 1;     // ... but roll back on failure
  f.rec(1).wActionIndex = 2;  // CreateOnContent
  f.rec(2).wActionIndex = 2;
  // Each DeleteIOfiles call may remove files, so every case starts by writing all three again.
  auto make = [&] {
    WriteFile(in, "source");
    WriteFile(empty, "");
    WriteFile(full, "data");
  };
  make();
  EXPECT_EQ(DeleteIOfiles(f.io(), 0), 1);  // failed run
  EXPECT_TRUE(FileExists(in)) << "rollback keeps the source";
  EXPECT_FALSE(FileExists(empty)) << "commit on failure still drops an empty target";
  EXPECT_TRUE(FileExists(full));
  // The source goes only while its name stands for the file the run read.
  auto read = [&] {
    struct stat sb;
    ASSERT_EQ(stat(in.c_str(), &sb), 0);
    f.rec(0).nReadFile = 0;
    f.rec(0).bReadVersion = 0;
    f.rec(0).bInputChanged = 0;
    NoteInputFileRead(&f.rec(0), sb.st_dev, sb.st_ino);
    // Seconds and nanoseconds become one nanosecond count, so 2 s and 5 ns give 2000000005; two
    // writes within one second can then still differ.
    NoteInputFileVersion(&f.rec(0), sb.st_size, int64_t(sb.st_ctim.tv_sec) * 1000000000 + sb.st_ctim.tv_nsec);
  };
  make();
  EXPECT_EQ(DeleteIOfiles(f.io(), 1), 1);
  EXPECT_TRUE(FileExists(in)) << "a source the run never read stays";
  make();
  read();
  WriteFile(in + ".new", "renamed over it");
  // Both files exist at this moment, so they have different inodes, and after the rename the
  // source's name leads to an inode the run did not note.
  ASSERT_EQ(rename((in + ".new").c_str(), in.c_str()), 0);
  EXPECT_EQ(DeleteIOfiles(f.io(), 1), 1);
  EXPECT_EQ(ReadFile(in), "renamed over it") << "a file renamed over the source stays";
  // Written to in place after the run read it: the same file, another
  // version. It stays, marked for the host to report.
  make();
  read();
  {
    // Appending keeps the inode but grows the file from 6 to 15 bytes, so only the version note
    // can reveal the change. The file is closed before the deletion so that the text has reached
    // it.
    FILE* more = fopen(in.c_str(), "a");
    ASSERT_NE(more, nullptr);
    fputs(" part two", more);
    fclose(more);
  }
  EXPECT_EQ(DeleteIOfiles(f.io(), 1), 1);
  EXPECT_EQ(ReadFile(in), "source part two");
  EXPECT_EQ(f.rec(0).bInputChanged, 1);
  make();
  read();
  EXPECT_EQ(DeleteIOfiles(f.io(), 1), 1);
  EXPECT_FALSE(FileExists(in));
  EXPECT_EQ(f.rec(0).bInputChanged, 0);
  EXPECT_FALSE(FileExists(empty));
  EXPECT_TRUE(FileExists(full));
  // The 9s show that every flag is written. A flag follows the card's action and not the state of
  // its file: the third card is flagged although its file has content and stays, and action 0
  // clears it.
  uint8_t flags[3] = {9, 9, 9};
  EXPECT_EQ(DoDelFlagsForRM(f.io(), flags), 1);
  EXPECT_EQ(flags[0], 1);
  EXPECT_EQ(flags[1], 1);
  EXPECT_EQ(flags[2], 1);
  f.rec(2).wActionIndex = 0;
  DoDelFlagsForRM(f.io(), flags);
  EXPECT_EQ(flags[2], 0);
}

TEST(RunDeletions, WorkFilesAndReuse) {
  TempDir dir;
  RunFixture f(2, 1);
  CARDINFO* cards = f.map().optBlock.lpCards;
  cards[1].byCardFlags |= CARD_FLAG_REUSE_WORK;
  std::string base = dir / "m.";
  std::snprintf(f.map().szWorkDir, sizeof f.map().szWorkDir, "%s", base.c_str());
  for (const char* s : {"I01", "I02", "O01"}) WriteFile(base + s, "w");
  // The ending is decoded to a card and that card's flag is read: "I02" is card 2, which is
  // cards[1]. With two inputs "O02" would be card 4 of three, so like "I09" it gives 0 instead of
  // reading past the array.
  EXPECT_EQ(HasReuseWFOn((base + "I02").c_str(), f.st()), 1);
  EXPECT_EQ(HasReuseWFOn((base + "I01").c_str(), f.st()), 0);
  EXPECT_EQ(HasReuseWFOn((base + "O02").c_str(), f.st()), 0);
  EXPECT_EQ(HasReuseWFOn("I2", f.st()), 0);
  EXPECT_EQ(HasReuseWFOn((base + "I09").c_str(), f.st()), 0) << "no such card";
  DeleteWorkFiles(&f.map());
  EXPECT_FALSE(FileExists(base + "I01"));
  EXPECT_TRUE(FileExists(base + "I02")) << "a reused work area stays";
  EXPECT_FALSE(FileExists(base + "O01"));
}

TEST(MapSettings, DerivedFromExecutionSettings) {
  auto m = std::make_unique<MAPSTORUN>();
  // A reference into the map record, so the audit switch that InitStuff turns off is visible
  // through it below.
  EXEOPTS& eo = m->exeOpts;
  eo.bAudit = 1;  // on, with every section level 0: off
  eo.nWorkFileMode = 1;
  eo.bTrace = 1;
  eo.bTraceInputs = 1;
  eo.wInputTraceMode = 3;
  eo.dwTraceFirst = 4;
  eo.dwTraceLast = 9;
  eo.bTraceSummary = 1;
  eo.bRetry = 1;
  eo.wRetryCount = 3;
  eo.wRetryInterval = 2;
  eo.bValidation = 1;
  eo.nRestrictions = 2;
  eo.bIgnoreSize = 1;
  eo.dwWarningMask = 0x10002;
  std::snprintf(eo.szTraceLocation, sizeof eo.szTraceLocation, "%s", "/var/trace/");
  std::snprintf(eo.szAuditLocation, sizeof eo.szAuditLocation, "%s", "/a/b/audit.log");
  eo.bAuditLocFlag1 = 1;
  eo.bNoWorkDir = 0;
  std::snprintf(eo.szWorkDir, sizeof eo.szWorkDir, "%s", "/work");
  InitStuff(m.get(), 0);
  EXPECT_EQ(eo.bAudit, 0) << "no section level: audit turned off";
  EXPECT_EQ(m->bUniqueWork, 1);
  EXPECT_EQ(m->bDeleteWork, 1) << "unique work files are deleted";
  EXPECT_EQ(m->optBlock.byTraceFlags, MOB_TRACE_INPUTS | MOB_TRACE_SUMMARY);
  EXPECT_EQ(m->optBlock.dwTraceFirst, 4u);
  EXPECT_EQ(m->optBlock.dwTraceLast, 9u);
  EXPECT_EQ(m->nRetryCount, 3);
  EXPECT_EQ(m->nRetryInterval, 2);
  EXPECT_EQ(m->optBlock.byIgnoreFlags, MOB_IGNORE_T | MOB_IGNORE_SIZE);
  // The mask is carried over whole: 0x10002 is bit 1 in the lower half and bit 16 in the upper
  // half.
  EXPECT_EQ(m->dwFailMask, 0x10002u);
  EXPECT_EQ(m->optBlock.dwPageSize, 0u);
  EXPECT_EQ(m->optBlock.hAuditFile, -1);
  EXPECT_STREQ(m->szTraceDir, "/var/trace");
  EXPECT_STREQ(m->szAuditDir, "audit.log") << "flag 1 alone: the file name";
  EXPECT_STREQ(m->szWorkDir, "/work");
  EXPECT_STREQ(m->szExeName, "kelv");
  // FixDirString edits the text in place, so it needs a writable array. It removes the closing '/'
  // from "/var/trace/" above but leaves a text this short alone.
  char shortText[] = "ab/";
  FixDirString(shortText);
  EXPECT_STREQ(shortText, "ab/") << "three characters keep their '/'";
}

TEST(ExitParamRecord, MessageCopyAndActions) {
  EXITPARAM ep;
  ExitParamInit(&ep);
  EXPECT_EQ(ep.dwSize, 808u);
  // The last byte of the message field doubles as the request flags. Setting a message clears it,
  // so the flags have to be read first.
  ep.szErrMsg[99] = EXITPARAM_REQ_SUBRUN;
  EXPECT_EQ(ExitParamRequestFlags(&ep), 1);
  std::string text(150, 'm');
  ExitParamSetMessage(&ep, text.c_str());
  EXPECT_EQ(std::string(ep.szErrMsg), std::string(99, 'm'));
  // Offset 167 is that same byte, index 99 of the message: 150 characters are cut to 99 and the
  // terminator lands on the flags.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&ep)[167], 0) << "flags byte cleared";
  EXPECT_EQ(ep.szFile[0], 0) << "nothing written past the message";
  struct { int action; int append; uint16_t value; } cases[] = {
      {0, 0, 1}, {1, 0, 2}, {2, 0, 4}, {4, 0, 0}, {0, 1, 8}, {4, 1, 8}};
  // Actions 0, 1 and 2 map to single bits 1, 2 and 4, and action 4 to none. Appending overrides
  // the action and gives 8 in both cases.
  for (auto c : cases)
    EXPECT_EQ(ExitParamCleanupAction(c.action, c.append), c.value) << c.action << c.append;
  EXITPARAM base{};
  // The size field alone tells the two layouts apart: 432 is the base record, and the 808 set by
  // ExitParamInit the extended one.
  base.dwSize = 432;
  EXPECT_FALSE(ExitParamIsExtended(&base));
  EXPECT_TRUE(ExitParamIsExtended(&ep));
}

}  // namespace
