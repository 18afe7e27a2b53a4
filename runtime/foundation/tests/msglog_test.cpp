// The message catalogue, its filter and the message log: block reading and
// bounds, codes, mask routing, line format, mask-change messages, and the
// INI-driven set-up in a real process with a compiled bundle.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
// The regex engine's headers draw false "may be used uninitialized" warnings
// from g++ 12 in sanitizer builds; the tests' own code is not affected.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/foundation/foundation.h"
#include "runtime/foundation/tests/testbundle.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

// A lookup that knows the given ids, as a bundle would.
void BuildFrom(const std::set<int>& ids) {
  // An empty string from the lookup means "no text for this id"; any other result becomes the
  // catalogue text, so 1104 reads "text 1104" in the log lines checked further down. std::stoi
  // reads decimal, so a zero-padded key such as 0101 counts as 101.
  BuildLogCatalogue([&ids](const char* key) {
    return ids.count(std::stoi(key)) ? std::string("text ") + key : std::string();
  });
}

// The position in wMask selects the component: 0 for LN codes, 1 for RM and 2 for CM. The level
// bits are the same in each mask.
LoggingFlags Masks(uint16_t ln, uint16_t rm, uint16_t cm) {
  LoggingFlags f = {};
  f.wMask[0] = ln;
  f.wMask[1] = rm;
  f.wMask[2] = cm;
  return f;
}

TEST(Catalogue, BlocksCodesAndFilter) {
  // A block holds its ids up to the first one without text.
  BuildFrom({101, 102, 301, 302, 501, 1101, 1102, 1103, 1104, 1106, 2101, 2102, 2103, 2104, 5501,
             5502});
  const LoggingFlags all = Masks(0x3f, 0x3f, 0x3f);
  struct Case {
    int id;
    int result;  // -1 not in catalogue, -2 level off, 1 found
    const char* code;
  };
  // The code is QRX, the component, the id padded to four digits and a level letter: 101 gives
  // QRXLN0101T. 1106 has a text but 1105 has none, so its block ends after 1104 and 1106 is
  // reported as absent. With the masks wide open, -1 here comes from the catalogue and not from
  // the filter.
  const Case cases[] = {
      {101, 1, "QRXLN0101T"}, {102, 1, "QRXLN0102T"}, {301, 1, "QRXRM0301T"},
      {302, 1, "QRXRM0302T"}, {303, -1, ""},          {100, -1, ""},
      {50, -1, ""},           {0, -1, ""},            {-7, -1, ""},
      {300, -1, ""},          {1104, 1, "QRXLN1104D"}, {1106, -1, ""},
      {2104, 1, "QRXLN2104I"}, {5502, 1, "QRXCM5502F"}, {5503, -1, ""},
      {9999, -1, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const int index = GetLogMessageOffset(c.id, &all);
    if (c.result < 0) {
      EXPECT_EQ(index, c.result);
      continue;
    }
    ASSERT_GE(index, 0);
    EXPECT_EQ(esLog[index].id, c.id);
    EXPECT_STREQ(esLog[index].code, c.code);
  }
  // nhighestLogOffset is the index just past the last message, and the entry there must carry id
  // 0.
  EXPECT_EQ(esLog[nhighestLogOffset].id, 0) << "terminator";
}

TEST(Catalogue, MasksRouteByComponentAndLevel) {
  BuildFrom({101, 1101, 1102, 1103, 1104, 2101, 2102, 2103, 2104, 2301, 2302, 2303, 2304, 2501,
             2502, 2503, 2504, 4501});
  const LoggingFlags infoOnly = Masks(LOG_INFO, 0, 0);
  EXPECT_GE(GetLogMessageOffset(2104, &infoOnly), 0);
  EXPECT_EQ(GetLogMessageOffset(1104, &infoOnly), -2);
  EXPECT_EQ(GetLogMessageOffset(2304, &infoOnly), -2) << "resource manager mask is 0";
  // 4501 and 2504 both belong to the CM component, so only the level separates them: the error bit
  // lets 4501 through, while 2504 is an info message and gives -2.
  const LoggingFlags cmError = Masks(0, 0, LOG_ERROR);
  EXPECT_GE(GetLogMessageOffset(4501, &cmError), 0);
  EXPECT_EQ(GetLogMessageOffset(2504, &cmError), -2);
  const LoggingFlags rmInfo = Masks(0, LOG_INFO, 0);
  EXPECT_GE(GetLogMessageOffset(2304, &rmInfo), 0);
}

// A block without messages must not shift the later blocks, and a block
// whose texts run on past its range must stop at the next block's base.
TEST(Catalogue, EmptyAndOverfullBlocksKeepTheOthersFound) {
  std::set<int> ids = {1101, 2101, 2102, 2103, 2104, 4501};
  // The run goes through 300 without a gap, so only the range limit can end the block at 100. It
  // must stop after 299; 300 is the next block's base and not a message id, hence the -1 below
  // although the lookup has a text for it.
  for (int id = 101; id <= 350; ++id) ids.insert(id);  // block 100 full, 300 partly
  BuildFrom(ids);                                      // blocks 500, 1300, ... empty
  const LoggingFlags all = Masks(0x3f, 0x3f, 0x3f);
  EXPECT_GE(GetLogMessageOffset(299, &all), 0);
  EXPECT_EQ(GetLogMessageOffset(300, &all), -1) << "no id 300 in any block";
  const int i301 = GetLogMessageOffset(301, &all);
  ASSERT_GE(i301, 0);
  // The RM in the code shows that 301 was filed under its own block; an overrun of the block at
  // 100 would not carry it.
  EXPECT_STREQ(esLog[i301].code, "QRXRM0301T");
  EXPECT_GE(GetLogMessageOffset(350, &all), 0);
  EXPECT_GE(GetLogMessageOffset(1101, &all), 0);
  EXPECT_GE(GetLogMessageOffset(2104, &all), 0);
  EXPECT_GE(GetLogMessageOffset(4501, &all), 0);
  EXPECT_EQ(GetLogMessageOffset(1301, &all), -1);
}

TEST(Catalogue, FullCatalogueKeepsItsTerminator) {
  // Each id has a text here, so only the block ranges and the array size can end the build. The
  // last slot stays reserved for the id 0 entry, which leaves LOG_CATALOG_SIZE - 1 messages; 5599
  // no longer gets in, while 101 from the first block does.
  BuildLogCatalogue([](const char*) { return std::string("always"); });
  EXPECT_EQ(nhighestLogOffset, LOG_CATALOG_SIZE - 1);
  EXPECT_EQ(esLog[LOG_CATALOG_SIZE - 1].id, 0);
  const LoggingFlags all = Masks(0x3f, 0x3f, 0x3f);
  EXPECT_EQ(GetLogMessageOffset(5599, &all), -1);
  EXPECT_GE(GetLogMessageOffset(101, &all), 0);
}

// Catalogue, masks, log path and file mode are process-wide globals, so the fixture builds the
// catalogue before each test and puts the other three back afterwards. A test that changes another
// global of the log must reset it in TearDown too.
class MessageLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildFrom({101, 102, 1101, 1102, 1103, 1104, 2101, 2102, 2103, 2104});
  }
  void TearDown() override {
    TerminateQRIXLog();
    loggingFlags = LoggingFlags{};
    gszQelsDebugFile[0] = '\0';
    logFilePermissions = 0666;
  }
  // The path must be in gszQelsDebugFile before INILoggingFlags runs, because that call already
  // logs the "on" message of a level it enables. The ASSERT leaves only this helper, so a test
  // goes on after a failed open.
  void OpenLog(const std::string& path, const char* ini) {
    WriteFile(tmp_ / "qrx.ini", ini);
    snprintf(gszQelsDebugFile, sizeof gszQelsDebugFile, "%s", path.c_str());
    HPROFILE prof = myOpenPrivateProfile((tmp_ / "qrx.ini").c_str(), 1024);
    ASSERT_NE(prof, nullptr);
    INILoggingFlags(prof);
    myClosePrivateProfile(prof);
  }
  TempDir tmp_{"qrxmsg"};
};

TEST_F(MessageLogTest, LongDetailIsWrittenWholeAndModeIsApplied) {
  // Set before OpenLog, since the set-up writes the first line and the mode has to be known when
  // the file is created.
  logFilePermissions = 0640;
  OpenLog(tmp_ / "msg.log", "[Launcher]\nLogDebug=1\n");
  const std::string detail(5000, 'd');
  EXPECT_EQ(ZNLogMsg(1104, detail.c_str(), 3, "src.cpp", 77), 1);
  EXPECT_EQ(ZNLogMsg(2104, "info off", 3, "src.cpp", 78), 0);
  const std::string log = ReadFile(tmp_ / "msg.log");
  // The number after "inst:" is right-aligned: 3 follows five blanks, -1 would follow four. The
  // match covers everything from this line to the end of the file, so a cut detail or a stray line
  // from the refused info message fails it.
  const std::regex line("QRXLN1104D - \\w{3} \\w{3} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4} - tid: *\\d+ "
                        "inst:     3 - text 1104 : d{5000} \\(src:77\\)\n");
  const size_t at = log.find("QRXLN1104D");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_TRUE(std::regex_match(log.substr(at), line)) << log.substr(at, 120);
  EXPECT_EQ(log.find("QRXLN1101D"), 0u) << "the on-message of the debug level comes first";
  struct stat st;
  ASSERT_EQ(stat((tmp_ / "msg.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Every line names its source the same short way, whatever its caller
// passes: a compiler's full path, a relative one, or a bare tag.
TEST_F(MessageLogTest, SourceIsNamedShortByOneRule) {
  OpenLog(tmp_ / "msg.log", "[Launcher]\nLogInfo=1\n");
  const struct {
    const char* given;
    const char* shown;
  } cases[] = {{"/home/builder/src/launcher/lifecycle/startup.cpp", "startup"},
               {"launcher/dispatch/worker.cpp", "worker"},
               {"es_misc", "es_misc"},
               {"/dir.d/noext", "noext"},
               {".hidden", ".hidden"},
               {"", ""}};
  // Each case logs under its own line number, and the second loop counts from 1 again to pair them
  // up: the second case must end in "(worker:2)".
  int line = 1;
  for (const auto& c : cases) EXPECT_EQ(ZNLogMsg(2104, c.given, 1, c.given, line++), 1);
  const std::string log = ReadFile(tmp_ / "msg.log");
  line = 1;
  for (const auto& c : cases) {
    const std::string want = std::string(" : ") + c.given + " (" + c.shown + ":" + std::to_string(line++) + ")\n";
    EXPECT_NE(log.find(want), std::string::npos) << want << log;
  }
  // Full paths do appear in the log as detail text, so the search is for one directly behind the
  // bracket.
  EXPECT_EQ(log.find("(/"), std::string::npos) << log;
}

TEST_F(MessageLogTest, ClosedLogWritesNothing) {
  OpenLog("", "[Launcher]\nLogInfo=1\n");
  EXPECT_EQ(loggingFlags.wMask[0], LOG_INFO) << "masks are read although the log is closed";
  EXPECT_EQ(ZNLogMsg(2104, "", -1, "src.cpp", 1), 0);
  // Clears the masks and path of the first half so that the second OpenLog starts afresh. The
  // fixture calls TearDown again at the end, so it has to bear being run twice.
  TearDown();
  WriteFile(tmp_ / "victim", "precious");
  ASSERT_EQ(symlink((tmp_ / "victim").c_str(), (tmp_ / "link.log").c_str()), 0);
  OpenLog(tmp_ / "link.log", "[Launcher]\nLogInfo=1\n");
  EXPECT_EQ(ZNLogMsg(2104, "", -1, "src.cpp", 1), 0) << "a symbolic link is not followed";
  EXPECT_EQ(ReadFile(tmp_ / "victim"), "precious");
}

TEST_F(MessageLogTest, LinesFromManyThreadsStayWhole) {
  OpenLog(tmp_ / "msg.log", "[Launcher]\nLogInfo=1\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Thread number, letter and source line all derive from t, so a line mixed from two threads
      // contradicts itself. The pattern below takes one digit and the letters a to h, which fits
      // eight threads; more would need a wider pattern.
      const std::string detail = "thread " + std::to_string(t) + " " + std::string(300, 'a' + t);
      for (int i = 0; i < 500; ++i) ZNLogMsg(2104, detail.c_str(), i, "src.cpp", t);
    });
  }
  for (auto& th : threads) th.join();
  TerminateQRIXLog();
  std::istringstream in(ReadFile(tmp_ / "msg.log"));
  // The 24 characters are the timestamp spelled out in the long-detail test. \2{299} demands the
  // first letter 299 more times, 300 in all, and \1 ties the source line to the thread number.
  const std::regex line("QRXLN2104I - [^\n]{24} - tid: *\\d+ inst: *\\d+ - text 2104 : thread (\\d) "
                        "([a-h])\\2{299} \\(src:\\1\\)");
  std::string text;
  int lines = 0;
  std::getline(in, text);  // the "info on" message of the set-up
  while (std::getline(in, text)) {
    ASSERT_TRUE(std::regex_match(text, line)) << text.substr(0, 120);
    ++lines;
  }
  // Whole lines alone would not reveal lost ones; the count does.
  EXPECT_EQ(lines, 8 * 500);
}

// The event server's set-up in a real process: bundle, INI, masks, lines.
TEST(MessageLogProcess, InfoOnWritesInfoAndDropsDebugAndMaskChangesAreLogged) {
  TempDir res("qrxres"), tmp("qrxmsgp");
  ASSERT_TRUE(MakeBundle(res.path(), {{"0101", "Launcher trace on"},
                                      {"0102", "Launcher trace off"},
                                      {"1101", "Launcher debug on"},
                                      {"1102", "Launcher debug off"},
                                      {"1103", "debug three"},
                                      {"1104", "A debug message"},
                                      {"2101", "Launcher info on"},
                                      {"2102", "Launcher info off"},
                                      {"2103", "info three"},
                                      {"2104", "An information message"}}));
  const std::string logPath = tmp / "launcher.log";
  WriteFile(tmp / "qrx.ini", "; event server settings\n[Launcher]\nDebugLog=" + logPath +
                                 "\nLogInfo=1\nLogDebug=0\n[Resource Manager]\nLogError=0\n");
  ProcessOptions opts;
  opts.env = {{"QRX_RES_DIR", res.path()}};
  const ProcessResult r =
      RunProcess({BinPath("foundation_harness"), "msglog", tmp / "qrx.ini"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // First info is on and debug off, then the harness swaps them, and after the log is closed even
  // the enabled debug message returns 0.
  EXPECT_EQ(r.out, "info=1 debug=0\nafter: info=0 debug=1\nclosed=0\n");
  const std::string log = ReadFile(logPath);
  const std::regex shape(
      "QRXLN2101I - [^\n]{24} - tid: *\\d+ inst:    -1 - Launcher info on :  \\(msglog:\\d+\\)\n"
      "QRXLN2104I - [^\n]{24} - tid: *\\d+ inst:     7 - An information message : detail text "
      "\\(harness:11\\)\n"
      "QRXLN2102I - [^\n]{24} - tid: *\\d+ inst:    -1 - Launcher info off :  \\(msglog:\\d+\\)\n"
      "QRXLN1101D - [^\n]{24} - tid: *\\d+ inst:    -1 - Launcher debug on :  \\(msglog:\\d+\\)\n"
      "QRXLN1104D - [^\n]{24} - tid: *\\d+ inst:    -1 - A debug message : now on "
      "\\(harness:14\\)\n");
  EXPECT_TRUE(std::regex_match(log, shape)) << log;
}

}  // namespace
}  // namespace qrx::test
