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

// The five rows send the same seven messages and differ only in flags, so the expected text shows
// what a flag changes. LOG_VERBOSE swaps the brief line for the verbose one; LOG_PGMR adds the
// pmsg lines, bracketing "pgmr" but leaving "[already]" as it is; LOG_HOLDX drops the xmsg line
// and LOG_EXTENDED adds the zmsg one; LOG_ERRORSONLY drops even msg.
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
    // A file per row, k0 to k4, keeps one row's output and mode out of the next row's checks.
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
    // The heading, the OpenLog and CloseLog lines and a closing blank line are bookkeeping that
    // can vary by run, so they are cut before comparing. Other bracketed lines, such as "[pgmr]",
    // stay.
    text = std::regex_replace(text, std::regex(R"(^qrx adapter log started [^\n]*\n|\[(OpenLog|CloseLog)[^\n]*\n| \n$)"), "");
    EXPECT_EQ(text, c.expected) << c.flags;
    // A log may carry what the cards carried: it is the server user's alone.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask 07777 also covers the set-id and sticky bits, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.flags;
  }
}

TEST(Logs, ErrorsOnlyOpensAtTheFirstErrorWithDateAndTime) {
  qrx::test::TempDir dir("adptlog");
  const std::string path = dir / "errors.trc";
  LogInfo log{};
  ASSERT_EQ(loOpenLog(&log, path.c_str(), LOG_ERRORSONLY | LOG_SHOWDATE | LOG_SHOWTIME, nullptr, nullptr), 1);
  msg(&log, "quiet");
  // Closing before any error creates no file, and a deferred close leaves the log usable: the emsg
  // that follows still opens it.
  CloseLog(&log, LOGCLOSE_DEFERRED);
  EXPECT_FALSE(FileExists(path));
  emsg(&log, "broken %d", 7);
  // regex_match must cover the whole file, so "quiet" was dropped, not held back until the file
  // opened. The file is read before the final close, so emsg has to have written its line out by
  // then.
  EXPECT_TRUE(std::regex_match(ReadFile(path), std::regex(R"(qrx adapter log started [^\n]*\n\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} broken 7\n)")))
      << ReadFile(path);
  CloseLog(&log, LOGCLOSE_COMPLETED);
}

// An adapter's trace or audit log starts with its heading, the server
// user's alone; it empties or appends to its own earlier file (also one an
// earlier version started), never an operator's file or a root copy of
// /etc/passwd, which keep their bytes and mode; the reason is said.
TEST(Logs, ALogWritesOnlyIntoItsOwnEarlierFiles) {
  qrx::test::TempDir dir("adptlog");
  const std::string path = dir / "t.trc";
  const struct {
    const char* what;
    std::string before;
    bool taken;
  } cases[] = {{"its own earlier log", "qrx adapter log started Thu Dec 17 13:31:24 2026\nold\n", true},
               {"a log an earlier version started", "12/17/26 13:31:24.000 [OpenLog: logfile 0x1 opened.]\n", true},
               {"an earlier audit log", "\nStatus: ok\n", true},
               {"an operator's file", "the operator's notes\n", false},
               {"a copy of /etc/passwd", "root:x:0:0:root:/root:/bin/bash\n", false}};
  for (const auto& c : cases) {
    for (uint32_t fresh : {0u, static_cast<uint32_t>(LOG_NEWFILE)}) {
      SCOPED_TRACE(std::string(c.what) + (fresh ? ", emptied" : ", appended"));
      qrx::test::WriteFile(path, c.before);
      // Starting from 0644 makes both outcomes visible: a file that is taken must end at 0600, a
      // refused one must still be 0644.
      ASSERT_EQ(chmod(path.c_str(), 0644), 0);
      testing::internal::CaptureStderr();
      LogInfo log{};
      const int opened = loOpenLog(&log, path.c_str(), fresh, nullptr, nullptr);
      // Runs after a refused open too; neither this nor the close may touch the file then.
      msg(&log, "line");
      CloseLog(&log, LOGCLOSE_NONE);
      const std::string err = testing::internal::GetCapturedStderr();
      const std::string text = ReadFile(path);
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      if (!c.taken) {
        EXPECT_EQ(opened, 0);
        EXPECT_EQ(text, c.before);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_NE(err.find("Log file '" + path + "' not opened: it holds something other than an adapter log"),
                  std::string::npos)
            << err;
        continue;
      }
      EXPECT_EQ(opened, 1) << err;
      EXPECT_NE(text.find("line\n"), std::string::npos) << text;
      if (fresh) {
        EXPECT_EQ(text.rfind("qrx adapter log started ", 0), 0u) << text;
        EXPECT_EQ(text.find(c.before), std::string::npos) << text;
      } else {
        // rfind with position 0 matches only at the very start, so the old bytes must still lead
        // the file.
        EXPECT_EQ(text.rfind(c.before, 0), 0u) << text;
      }
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
}

TEST(Logs, CloseCodesAndDeferredClose) {
  qrx::test::TempDir dir("adptlog");
  const std::string path = dir / "close.trc";
  LogInfo log{};
  loOpenLog(&log, path.c_str(), LOG_NEWFILE | LOG_SHOWPID | LOG_SHOWTID, nullptr, nullptr);
  CloseLog(&log, LOGCLOSE_DEFERRED);
  // A deferred close writes its completion line but keeps the log active; only the second close
  // ends it.
  EXPECT_TRUE(IsActiveLog(&log));
  CloseLog(&log, LOGCLOSE_COMPLETED);
  EXPECT_FALSE(IsActiveLog(&log));
  EXPECT_EQ(GetLastMsgNum(&log), 2);
  const std::string text = ReadFile(path);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^qrx adapter log started [^\n]*\n\d{4,}:\d{4,} Run Completed at [0-9:.]+ on [0-9/]+\.  Cleanup deferred\.)")))
      << text;
  // First and last match differ only if the text occurs at least twice, once for each close.
  EXPECT_NE(text.find("Run Completed at"), text.rfind("Run Completed at"));
}

TEST(Logs, DebugLogFromTheEnvironmentTakesEveryThreadsLines) {
  qrx::test::TempDir dir("adptlog");
  const std::string path = dir / "debug.log";
  setenv("SS_DEBUG_FILE_X", path.c_str(), 1);
  // With this variable unset, the path can come only from SS_DEBUG_FILE_X, which must be set
  // before InitDebugLog runs.
  unsetenv("SS_DEBUG_FILE");
  InitGlobalLog();
  ASSERT_EQ(InitDebugLog(), 1);
  // The join ensures the line is written before TermDebugLog ends the log.
  std::thread([] { WriteDebug("from %s", "a thread"); }).join();
  TermDebugLog();
  unsetenv("SS_DEBUG_FILE_X");
  EXPECT_NE(ReadFile(path).find("[from a thread]"), std::string::npos) << ReadFile(path);
}

TEST(Logs, SizeTexts) {
  EXPECT_EQ(GetSizeParamValue("10K"), 10240u);
  // Units are powers of 1024, in either case and after an optional space: 2 * 1024 * 1024 =
  // 2097152.
  EXPECT_EQ(GetSizeParamValue("2 m"), 2097152u);
  EXPECT_EQ(GetSizeParamValue("0x10"), 16u);
  // A unit is a single letter, so "KB" is refused.
  EXPECT_EQ(IsValidSizeParam("10KB"), 0);
  EXPECT_EQ(IsValidSizeParam("10 K"), 1);
  EXPECT_EQ(IsValidSizeParam("512"), 1);
}

}  // namespace
