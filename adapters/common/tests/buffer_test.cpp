// The card buffer, paths, time texts, the mail audit columns, the retry rule
// and the platform text helpers.
#include <gtest/gtest.h>
#include <unistd.h>
#include <stdlib.h>
#include <time.h>

#include <regex>
#include <string>

#include "adapters/common/jobs.h"
#include "adapters/common/paths.h"
#include "adapters/common/tavriobuf.h"
#include "adapters/common/timeutil.h"
#include "adapters/email/mailcore.h"
#include "platform/qrixpi_text.h"
#include "tests/support/hostile_links.h"
#include "tests/support/testenv.h"

namespace {

TEST(CardBuffer, GrowthReadAndDelimiters) {
  tavriobuf b{};
  EXPECT_EQ(tavrwrite(&b, "x", 1), 1);
  // One byte is rounded up to a full 1024-byte step.
  EXPECT_EQ(b.nOutsize, 1024);
  tavriokillw(&b);
  std::string big(1024, 'y');
  tavrwrite(&b, big.data(), 1024);
  // A full 1024 bytes plus a quarter is 1280, which rounds up to 2048, so there is spare room even
  // when the data fills a step exactly.
  EXPECT_EQ(b.nOutsize, 2048);
  tavriokillrw(&b);

  const char data[] = "abc\r\nrest";
  // The length 9 leaves out the literal's NUL: 3 + 2 + 4 bytes.
  _tavrio_init(&b, data, 9);
  char out[100] = {};
  // Option 2 consumes the line end but does not store it, so 3 is returned and 9 - 5 = 4 bytes
  // stay unread. The string comparison below works because `out` starts zeroed; the read adds no
  // NUL.
  EXPECT_EQ(tavrreaddelim(&b, out, 100, "\r\n", 2), 3);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(tavriolenr(&b), 4) << "rest is left unread";
  char more[10] = {};
  // Asking for more than is left gives what is left; the next read then returns 0, not an error.
  EXPECT_EQ(tavrread(&b, more, 50), 4);
  EXPECT_EQ(tavrread(&b, more, 5), 0);
  // Two steps back from the end of "rest" leave "st" unread, which is why the next character is
  // 's'.
  EXPECT_EQ(tavrread(&b, nullptr, -2), -2);
  EXPECT_EQ(tavrreadchar(&b), 's');

  const char* delims[] = {";", "\n"};
  // The earlier window was borrowed from `data`, so overwriting it here loses no memory.
  _tavrio_init(&b, "a\nb;c", 5);
  char piece[8] = {};
  // ";" is listed first, but its match ends at 4 and that of "\n" at 2, so the newline wins.
  // Option 3 stores and consumes it, and the result 2 counts it.
  EXPECT_EQ(tavrreaddelims(&b, piece, 8, delims, 2, 3), 2);
  EXPECT_EQ(std::string(piece, 2), "a\n");
}

TEST(CardBuffer, CallersMemoryIsNeverFreedAndDirectoriesAppend) {
  tavriobuf b{};
  char block[16];
  tavrallocw(&b, block, sizeof block);
  EXPECT_EQ(tavrwrite(&b, "0123456789", 10), 10);
  // 10 + 10 = 20 exceeds the 16-byte block. The write is refused whole, so the window made next
  // holds 10 bytes, not 16.
  EXPECT_EQ(tavrwrite(&b, "0123456789", 10), -1) << "a caller's block cannot grow";
  // The stack block moves to the read side without the owning flag; the kill below would otherwise
  // pass it to free.
  _tavrio_initw(&b);
  EXPECT_EQ(tavriolenr(&b), 10);
  tavriokillrw(&b);  // must not free `block`

  qrx::test::TempDir dir("adptbuf");
  qrx::test::WriteFile(dir / "a.txt", "AA");
  qrx::test::WriteFile(dir / "b.txt", "BBB");
  qrx::test::WriteFile(dir / "c.dat", "C");
  // "AA" and "BBB" add up to 5, and c.dat does not match. Only the sum is checked, since the order
  // of the files is not fixed.
  EXPECT_EQ(tavrwritemf(&b, (dir.path() + "/*.txt").c_str()), 5);
  EXPECT_EQ(tavriolenw(&b), 5);
  EXPECT_EQ(tavrwritemf(&b, (dir.path() + "/missing/*.txt").c_str()), -3);
  tavriokillrw(&b);
}

// Files named by a pattern whose folder is another user's link in a folder
// every user may write: nothing of the link's target is read (before, its
// root-only files were copied into the buffer).
TEST(Buffer, WriteManyFilesRefusesAFolderThroughAnotherUsersLink) {
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user needs root";
  qrx::test::TempDir dir("adptbuflink");
  ASSERT_TRUE(qrx::test::MakePublicFolder(dir / "pub"));
  ASSERT_TRUE(qrx::test::MakeVault(dir / "vault", "secret.txt"));
  ASSERT_TRUE(qrx::test::PlantOthersLink(dir / "pub/in", dir / "vault"));
  tavriobuf b{};
  // -3 shows that the folder itself was refused, before a file in it was opened; the length check
  // confirms that nothing was copied.
  EXPECT_EQ(tavrwritemf(&b, (dir / "pub/in/*.txt").c_str()), -3);
  EXPECT_EQ(tavriolenw(&b), 0);
  tavriokillrw(&b);
}

TEST(Paths, ExtensionsNamesAndType) {
  char path[600] = "/a/b/t4email.so";
  // The new extension may come with or without its dot.
  EXPECT_STREQ(ChangeFileExt(path, "log"), "/a/b/t4email.log");
  EXPECT_STREQ(ChangeFileExt(path, ".ini"), "/a/b/t4email.ini");
  char dir[260], name[260], ext[260];
  // A path whose only slash is the leading one goes whole into the folder part, leaving the name
  // empty.
  _splitpath("/only", nullptr, dir, name, ext);
  EXPECT_STREQ(dir, "/only");
  EXPECT_STREQ(name, "");
  // Only the last dot starts the extension, so "x.tar.gz" splits into "x.tar" and ".gz". The
  // folder part keeps its trailing slash.
  _splitpath("rel/x.tar.gz", nullptr, dir, name, ext);
  EXPECT_STREQ(dir, "rel/");
  EXPECT_STREQ(name, "x.tar");
  EXPECT_STREQ(ext, ".gz");
  EXPECT_STREQ(GetAdapterType(nullptr), "EMAIL");
  char ini[260];
  GetDefaultNameEx(nullptr, ini, sizeof ini, "ini", "/maps");
  EXPECT_STREQ(ini, "/maps/t4email.ini");
}

// Jobs of one process may name different work folders: each call reads the
// setting in force, never the first job's.
TEST(Paths, TheWorkFolderFollowsTheSettingOfEachCall) {
  const char* saved = getenv("QRX_TMP_DIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string keep = saved ? saved : "";
  setenv("QRX_TMP_DIR", "/first/job", 1);
  EXPECT_STREQ(GetAdapterPath(), "/first/job");
  setenv("QRX_TMP_DIR", "/second/job", 1);
  EXPECT_STREQ(GetAdapterPath(), "/second/job");
  char ini[260];
  // With no folder argument, the name is built in the work folder in force now, the second one.
  GetDefaultName(nullptr, ini, sizeof ini, "ini");
  EXPECT_STREQ(ini, "/second/job/t4email.ini");
  if (saved) setenv("QRX_TMP_DIR", keep.c_str(), 1);
  else unsetenv("QRX_TMP_DIR");
}

TEST(TimeTexts, MillisecondsZonesAndCodes) {
  // The buffer size selects the format: 12 gives the time to the second, while 13 just holds
  // "hh:mm:ss.mmm" and its NUL.
  char t12[12], t13[13], date[16];
  GetDateAndTime(t12, sizeof t12, date, sizeof date);
  GetDateAndTime(t13, sizeof t13, nullptr, 0);
  EXPECT_TRUE(std::regex_match(t12, std::regex(R"(\d\d:\d\d:\d\d)"))) << t12;
  EXPECT_TRUE(std::regex_match(t13, std::regex(R"(\d\d:\d\d:\d\d\.\d{3})"))) << t13;
  EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d\d/\d\d/\d\d)"))) << date;

  const char* old = getenv("TZ");
  const std::string saved = old ? old : "";
  const struct {
    const char* tz;
    const char* winter;
    const char* summer;
  } zones[] = {{"EST5EDT,M3.2.0,M11.1.0", "-0500 (EST)", "-0400 (EDT)"},
               {"CET-1CEST,M3.5.0,M10.5.0/3", "+0100", "+0200"}};
  const time_t now = time(nullptr);
  struct tm probe;
  for (const auto& z : zones) {
    setenv("TZ", z.tz, 1);
    // Makes the C library take up the new TZ; localtime_r alone is not required to.
    tzset();
    localtime_r(&now, &probe);
    char text[64];
    GetTime_english(text, sizeof text);
    // The expected text follows the season in force today, so the test holds all year. Comparing
    // the end of the text also means that a zone name after "+0100" would fail.
    const std::string want = probe.tm_isdst ? z.summer : z.winter;
    EXPECT_EQ(std::string(text).substr(std::string(text).size() - want.size()), want) << text;
    EXPECT_TRUE(std::regex_match(text, std::regex(R"([A-Z][a-z]{2}, \d{1,2} [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [-+]\d{4}( \([A-Z]{3}\))?)")))
        << text;
  }
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  // The environment is back to its old state, but the library keeps the last test zone until this
  // call.
  tzset();
  char code[7];
  EXPECT_TRUE(std::regex_match(LogTime(code), std::regex(R"([a-zA-Z0-9]{6})"))) << code;
}

TEST(MailAudit, ColumnsScaleSizesAndTimes) {
  qrx::test::TempDir dir("adptaudit");
  AdapterInstance inst{};
  MailCoreInfo table{};
  inst.mci = &table;
  const std::string path = dir / "audit.log";
  loOpenLog(&inst.audit, path.c_str(), LOG_NEWFILE, nullptr, nullptr);
  t4email_BeginAudit(&inst, 0);
  char from[] = "ann@example.com";
  table.app.auditAddress = from;
  const struct {
    // 1536 bytes come out as 001 KBytes and 90 seconds as 001m, both cut to whole units; 512 bytes
    // and 5 seconds stay in the smaller unit.
    int64_t size;
    time_t elapsed;
  } rows[] = {{1536, 90}, {512, 5}};
  for (const auto& r : rows) {
    table.app.auditSize = r.size;
    table.app.auditStart = 1000;
    table.app.auditEnd = 1000 + r.elapsed;
    t4email_WriteAuditRec(&inst);
  }
  CloseLog(&inst.audit, LOGCLOSE_NONE);
  const std::string text = qrx::test::ReadFile(path);
  EXPECT_NE(text.find("From                               Size       Time  Retry"), std::string::npos) << text;
  EXPECT_NE(text.find("ann@example.com                   001 KBytes  001m    0  "), std::string::npos) << text;
  EXPECT_NE(text.find("ann@example.com                   512  Bytes  005s    0  "), std::string::npos) << text;
}

TEST(MailRetryRule, AttemptsFollowTheRetryCount) {
  for (unsigned count : {0u, 1u, 3u}) {
    AdapterInstance inst{};
    inst.retryCount = count;
    int attempts = 0;
    // The counter never reaches 99, so each attempt fails and the last -7 is the result. Retry
    // counts 0 and 1 both mean a single attempt, and 3 means three.
    EXPECT_EQ(MailRetry(&inst, [&] { return ++attempts == 99 ? 0 : -7; }), -7);
    EXPECT_EQ(attempts, count > 1 ? static_cast<int>(count) : 1);
  }
}

TEST(PlatformText, WildcardsTrimAndRanges) {
  // 0 means a match and 1 none. The cases show that letter case matters, "?" needs exactly one
  // character, "*" may match nothing, and the pattern must cover the text to its end: "x*y*z"
  // rejects "xyz1".
  const struct {
    const char* pattern;
    const char* text;
    int result;
  } cases[] = {{"*.txt", "a.txt", 0}, {"*.txt", "a.TXT", 1}, {"a?c", "abc", 0}, {"a?c", "ac", 1},
               {"*", "", 0},          {"Re:*urgent*", "Re: very urgent!", 0}, {"x*y*z", "xyyz", 0},
               {"x*y*z", "xyz1", 1}};
  for (const auto& c : cases)
    EXPECT_EQ(vpiCompareWildcard(c.pattern, -1, c.text, -1), c.result) << c.pattern << " " << c.text;
  char text[] = " \t value \r\n";
  EXPECT_STREQ(vpi_strtrim(text, 0, 0), "value");
  // Seven bytes with a NUL in the middle: "cd" is found at offset 3, beyond the NUL, so the search
  // goes by the length given. The span of "ba" stops at the NUL after 2, and the first 'd' is at
  // 4.
  const char range[] = "ab\0cdcd";
  EXPECT_EQ(vpi_memstr(range, "cd", 7), range + 3);
  EXPECT_EQ(vpi_memspnx(range, 7, "ba"), 2);
  EXPECT_EQ(vpi_memcspnx(range, 7, "d"), 4);
  // Two of the three bytes are copied, and the string comparison relies on a NUL placed after
  // them.
  char* copy = static_cast<char*>(vpi_memdup("xyz", 2));
  EXPECT_STREQ(copy, "xy");
  free(copy);
}

}  // namespace

namespace {

TEST(EndOfJob, DeferredKeepsTheInstanceAndCompletedFreesIt) {
  qrx::test::TempDir dir("adpteoj");
  const std::string trace = dir / "job.trc";
  const std::string work = dir / "work.tmp";
  // Allocated on the heap because the completed end of job frees it; a local variable would not
  // do.
  auto* inst = static_cast<AdapterInstance*>(calloc(1, sizeof(AdapterInstance)));
  RegisterInstance(inst);
  inst->hostManaged = 1;
  inst->keepLocal = 1;
  qrx::test::WriteFile(work, "card data");
  snprintf(inst->workFile, sizeof inst->workFile, "%s", work.c_str());
  loOpenLog(&inst->trace, trace.c_str(), LOG_NEWFILE | LOG_PGMR, nullptr, nullptr);
  // The deferred close leaves the trace open, so the second call can still add its closing lines
  // to it.
  EOJ(inst, LOGCLOSE_DEFERRED);
  EXPECT_TRUE(IsActiveLog(&inst->trace));
  EXPECT_TRUE(qrx::test::FileExists(work)) << "keep-local-copy keeps work files";
  inst->eojDone = 1;
  EOJ(inst, LOGCLOSE_COMPLETED);  // frees the instance
  // The trace is read back through its path, as `inst` must not be touched after the call above.
  const std::string text = qrx::test::ReadFile(trace);
  EXPECT_NE(text.find("Data in " + work + " kept."), std::string::npos) << text;
  EXPECT_NE(text.find("Run Completed at"), std::string::npos) << text;
  EXPECT_NE(text.find("[terminst: instance data freed.]"), std::string::npos) << text;
}

}  // namespace
