// Logs: kind filters, lazy errors-only logs, prefixes, closing codes, the
// debug log from the environment and size texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "adapters/common/log.h"
#include "tests/support/testenv.h"

namespace {

using qrx::test::FileExists;
using qrx::test::ReadFile;

TEST(Logs, KindsFollowTheFlags) {
  qrx::test::TempDir dir("adptlog");
  const struct {
    uint32_t flags;
    const char* expected;
  } cases[] = {{0, "always\nbrief\nerror\nx\n"},
               {LOG_VERBOSE, "always\nverbose\nerror\nx\n"},
               {LOG_PGMR, "always\nbrief\nerror\n[pgmr]\n[already]\nx\n"},
               {LOG_HOLDX | LOG_EXTENDED, "always\nbrief\nerror\nextended\n"},
               {LOG_ERRORSONLY, "error\n"}};
  int n = 0;
  for (const auto& c : cases) {
    LogInfo log{};
    const std::string path = dir / ("k" + std::to_string(n++));
    ASSERT_EQ(loOpenLog(&log, path.c_str(), c.flags | LOG_NEWFILE, nullptr, nullptr), 1);
    msg(&log, "always");
    vmsg(&log, "verbose");
    bmsg(&log, "brief");
    emsg(&log, "error");
    pmsg(&log, "pgmr");
    pmsg(&log, "[already]");
    xmsg(&log, "x");
    zmsg(&log, "extended");
    CloseLog(&log, LOGCLOSE_NONE);
    std::string text = ReadFile(path);
    text = std::regex_replace(text, std::regex(R"(\[(OpenLog|CloseLog)[^\n]*\n| \n$)"), "");
    EXPECT_EQ(text, c.expected) << c.flags;
    // A log may carry what the cards carried: it is the server user's alone.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.flags;
  }
}

TEST(Logs, ErrorsOnlyOpensAtTheFirstErrorWithDateAndTime) {
  qrx::test::TempDir dir("adptlog");
  const std::string path = dir / "errors.trc";
  LogInfo log{};
  ASSERT_EQ(loOpenLog(&log, path.c_str(), LOG_ERRORSONLY | LOG_SHOWDATE | LOG_SHOWTIME, nullptr, nullptr), 1);
  msg(&log, "quiet");
  CloseLog(&log, LOGCLOSE_DEFERRED);
  EXPECT_FALSE(FileExists(path));
  emsg(&log, "broken %d", 7);
  EXPECT_TRUE(std::regex_match(ReadFile(path), std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} broken 7\n)")))
      << ReadFile(path);
  CloseLog(&log, LOGCLOSE_COMPLETED);
}

TEST(Logs, CloseCodesAndDeferredClose) {
  qrx::test::TempDir dir("adptlog");
  const std::string path = dir / "close.trc";
  LogInfo log{};
  loOpenLog(&log, path.c_str(), LOG_NEWFILE | LOG_SHOWPID | LOG_SHOWTID, nullptr, nullptr);
  CloseLog(&log, LOGCLOSE_DEFERRED);
  EXPECT_TRUE(IsActiveLog(&log));
  CloseLog(&log, LOGCLOSE_COMPLETED);
  EXPECT_FALSE(IsActiveLog(&log));
  EXPECT_EQ(GetLastMsgNum(&log), 2);
  const std::string text = ReadFile(path);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\d{4,}:\d{4,} Run Completed at [0-9:.]+ on [0-9/]+\.  Cleanup deferred\.)")))
      << text;
  EXPECT_NE(text.find("Run Completed at"), text.rfind("Run Completed at"));
}

TEST(Logs, DebugLogFromTheEnvironmentTakesEveryThreadsLines) {
  qrx::test::TempDir dir("adptlog");
  const std::string path = dir / "debug.log";
  setenv("SS_DEBUG_FILE_X", path.c_str(), 1);
  unsetenv("SS_DEBUG_FILE");
  InitGlobalLog();
  ASSERT_EQ(InitDebugLog(), 1);
  std::thread([] { WriteDebug("from %s", "a thread"); }).join();
  TermDebugLog();
  unsetenv("SS_DEBUG_FILE_X");
  EXPECT_NE(ReadFile(path).find("[from a thread]"), std::string::npos) << ReadFile(path);
}

TEST(Logs, SizeTexts) {
  EXPECT_EQ(GetSizeParamValue("10K"), 10240u);
  EXPECT_EQ(GetSizeParamValue("2 m"), 2097152u);
  EXPECT_EQ(GetSizeParamValue("0x10"), 16u);
  EXPECT_EQ(IsValidSizeParam("10KB"), 0);
  EXPECT_EQ(IsValidSizeParam("10 K"), 1);
  EXPECT_EQ(IsValidSizeParam("512"), 1);
}

}  // namespace
