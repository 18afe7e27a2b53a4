// Checks of the compiled qrixres bundle against what its readers rely on:
// every catalogue block readable without gaps up to the highest id the
// system logs, every key a caller asks for present and within the caller's
// buffer, and every printf format carrying exactly the conversions of its
// caller's arguments (a text without a format role carries no '%').
#include <gtest/gtest.h>
#include <unicode/ures.h>
#include <unicode/ustring.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Texts = std::map<std::string, std::string>;

// Reads the compiled bundle straight through ICU, independently of the
// library under test.
const Texts& Bundle() {
  // The lambda runs once, on the first call, and later calls return the same map. When the bundle
  // cannot be opened the map stays empty, which the first catalogue test reports as a bundle that
  // was not found.
  static const Texts texts = [] {
    Texts t;
    UErrorCode st = U_ZERO_ERROR;
    UResourceBundle* b = ures_openDirect(QRXICU_BUNDLE_DIR, "root", &st);
    if (U_FAILURE(st)) return t;
    while (ures_hasNext(b)) {
      // With nullptr as the fill-in ICU allocates a new object for the item, which is why the loop
      // closes it at the end of the round.
      UResourceBundle* item = ures_getNextResource(b, nullptr, &st);
      if (U_FAILURE(st)) break;
      // Resources that are not strings, such as nested tables, are passed over, so a key of that
      // kind counts as missing in the tests below.
      if (ures_getType(item) == URES_STRING) {
        int32_t len = 0;
        const UChar* u = ures_getString(item, &len, &st);
        char buf[4096];
        int32_t out = 0;
        u_strToUTF8(buf, sizeof buf, &out, u, len, &st);
        // ICU's key pointer belongs to the bundle, which is closed before the map is returned, so
        // the map has to hold its own copy.
        t[ures_getKey(item)] = std::string(buf, static_cast<std::size_t>(out));
      }
      ures_close(item);
    }
    ures_close(b);
    return t;
  }();
  return texts;
}

// ---- catalogue ----

struct Block {
  // The base itself is not an entry: reading starts at base + 1, so block 100 begins with id 101.
  int base;
  int highestUsed;  // the highest id the system logs in this block
};

// The 18 blocks in reading order, with the highest id each block must reach.
// Blocks whose ids nothing logs still need block+1 and block+2, the level
// switched on and off.
const Block kBlocks[] = {
    {100, 134},   {300, 302},   {500, 502},   {1100, 1132}, {1300, 1302},
    {1500, 1502}, {2100, 2151}, {2300, 2302}, {2500, 2502}, {3100, 3109},
    {3300, 3304}, {3500, 3502}, {4100, 4134}, {4300, 4304}, {4500, 4502},
    {5100, 5120}, {5300, 5304}, {5500, 5502},
};

// Where the ids of a block may go before they reach the next routing range.
int RangeEnd(int base) {
  // The hundreds digit decides how far a block may reach. Base 2100 has digit 1 and ends before
  // 2300, where the next block starts; base 2500 has digit 5 and ends before 3100, because the
  // hundreds 27 to 30 hold no block. The returned id is exclusive.
  const int comp = (base / 100) % 10;
  return comp == 5 ? base + 600 : base + 200;
}

// Catalogue entries share one bundle with the named texts, and a key of exactly four digits tells
// them apart. Ids below 1000 are therefore stored with a leading zero, as in "0134".
bool IsCatalogueKey(const std::string& key) {
  if (key.size() != 4) return false;
  for (char c : key) {
    // std::isdigit is undefined for negative values, which a plain char can hold for bytes from
    // 0x80 up, hence the cast.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The test walks each block as a reader would, then accounts for every catalogue id, so that an
// entry outside the readable runs fails as well as a missing one.
TEST(QrixresCatalogue, EveryBlockIsContiguousUpToItsHighestUsedId) {
  ASSERT_FALSE(Bundle().empty()) << "bundle not found at " QRXICU_BUNDLE_DIR;
  std::set<int> ids;
  for (const auto& [key, text] : Bundle()) {
    // std::stoi reads base 10, so the leading zero does no harm: "0134" becomes 134.
    if (IsCatalogueKey(key)) ids.insert(std::stoi(key));
  }
  // The sum of the run lengths catches ids that the per-block checks miss. An id equal to a base,
  // such as 500, is in no run and is not listed as unread either, but it makes the total differ
  // from ids.size().
  std::size_t covered = 0;
  for (const auto& b : kBlocks) {
    // The reader's view: ids block+1, block+2, ... until the first gap.
    int id = b.base + 1;
    while (ids.count(id) != 0) ++id;
    // For a block without any entry the loop stops at once and lastRead equals the base, which is
    // below highestUsed and so fails the next check.
    const int lastRead = id - 1;
    EXPECT_GE(lastRead, b.highestUsed)
        << "block " << b.base << " stops at " << lastRead;
    // A run that reaches the next range would mix two blocks: block 100 has to stop at 299 at the
    // latest, since 300 opens a block of its own.
    EXPECT_LT(lastRead, RangeEnd(b.base)) << "block " << b.base;
    // Any other id in the block's range would never be read.
    std::vector<int> unread;
    // The set is sorted, so unread fills in ascending order and its front is the lowest id that
    // the gap cuts off.
    for (int other : ids) {
      if (other > lastRead && other < RangeEnd(b.base)) unread.push_back(other);
    }
    EXPECT_TRUE(unread.empty())
        << unread.size() << " ids after the gap of block " << b.base
        << ", the first " << (unread.empty() ? 0 : unread.front());
    // The run covers base + 1 to lastRead, so the difference is its length: a block 100 that ends
    // at 134 adds 34.
    covered += static_cast<std::size_t>(lastRead - b.base);
  }
  // Every catalogue key belongs to a block, and the terminator still fits
  // into the reader's 500 entries.
  EXPECT_EQ(covered, ids.size()) << "catalogue keys outside every block";
  // Strictly less than 500, because the terminator takes one entry and leaves room for 499 texts.
  EXPECT_LT(ids.size(), 500u);
}

// The code names the message ids it logs in one header, each with the text
// it stands for: every named id has that text in the bundle, and no two
// names share an id.
TEST(QrixresCatalogue, EveryNamedMessageIdHasItsText) {
  // The header is read from the source tree at run time, so the test needs this variable to name
  // its root. Without it the test stops here, before a null pointer could reach std::string.
  const char* root = std::getenv("QRX_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  std::ifstream in(std::string(root) + "/include/runtime/foundation/msgids.h");
  ASSERT_TRUE(in.good());
  // The pattern is strict about layout: one space around the equals sign, two spaces before the
  // comment signs and one after them. The three groups are the name, the id and the text.
  const std::regex entry(R"(^constexpr int (kMsg\w+) = (\d+);  // (.*)$)");
  std::set<int> seen;
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    // Lines of another shape are skipped without a message, so a change in the header's layout
    // would quietly empty this loop. The count after the loop turns that into a failure.
    if (!std::regex_match(line, m, entry)) continue;
    const int id = std::stoi(m[2]);
    // insert() returns false in second when the id is already in the set, which is how two names
    // for one id are found.
    EXPECT_TRUE(seen.insert(id).second) << m[1] << " repeats id " << id;
    char key[8];
    // Padding to four digits rebuilds the bundle key from the number: id 134 looks up "0134".
    std::snprintf(key, sizeof key, "%04d", id);
    auto it = Bundle().find(key);
    // This has to be an ASSERT, since the next line dereferences the iterator.
    ASSERT_NE(it, Bundle().end()) << m[1] << ": no text for " << key;
    // The comparison is exact, so case, punctuation and trailing spaces in the header comment all
    // count.
    EXPECT_EQ(it->second, m[3].str()) << m[1];
  }
  EXPECT_GT(seen.size(), 100u) << "the header's entries were not recognised";
}

TEST(QrixresCatalogue, TextsFitTheEntryAndAreNotFormats) {
  for (const auto& [key, text] : Bundle()) {
    if (!IsCatalogueKey(key)) continue;
    EXPECT_FALSE(text.empty()) << key;  // an empty text would end the block
    // size() counts UTF-8 bytes and not characters, so an accented letter stored in two bytes uses
    // two of the 99.
    EXPECT_LE(text.size(), 99u) << key;
    EXPECT_EQ(text.find('%'), std::string::npos) << key;
  }
}

// ---- printf formats ----

// The conversions of a printf format, one letter group per argument
// ("d", "s", "ld"); a '*' width or precision counts as an int. Returns false
// for a '%' that does not start a valid conversion.
bool Conversions(const std::string& text, std::vector<std::string>* out) {
  // The output is cleared first, so a caller can reuse its vector. After a false return it may
  // still hold the conversions found before the bad one.
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Steps onto the character after the '%'; a '%' at the very end of the text has none and is
    // invalid.
    if (++i >= text.size()) return false;
    // "%%" prints a percent sign and takes no argument. Since i already stands on the second '%',
    // the loop moves past both and does not take it for a new conversion.
    if (text[i] == '%') continue;
    while (i < text.size() && std::string("-+ #0").find(text[i]) != std::string::npos) ++i;
    // printf takes the width argument before the value, so the extra "d" goes in first: "%*d"
    // gives "d d".
    if (i < text.size() && text[i] == '*') { out->push_back("d"); ++i; }
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && text[i] == '.') {
      ++i;
      // The same holds for a precision taken from an argument: "%.*s" gives "d s".
      if (i < text.size() && text[i] == '*') { out->push_back("d"); ++i; }
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    }
    // Length modifiers stay in the group because they change the type that printf reads: "%ld"
    // gives "ld", which does not match a caller that passes an int.
    std::string conv;
    while (i < text.size() && std::string("hlLqjzt").find(text[i]) != std::string::npos) conv += text[i++];
    // Covers both a text that ends inside a conversion, such as "%5", and a letter that is no
    // accepted conversion, such as "%y".
    if (i >= text.size() || std::string("diouxXcsfFeEgGp").find(text[i]) == std::string::npos) return false;
    // i stays on the conversion letter, and the loop's own increment moves past it.
    out->push_back(conv + text[i]);
  }
  return true;
}

// Turns the table notation into the form that Conversions() returns: "d s s" becomes three groups,
// and "" becomes an empty vector, which equals the result for a text without conversions.
std::vector<std::string> Split(const std::string& conversions) {
  std::vector<std::string> v;
  std::string cur;
  for (char c : conversions) {
    if (c == ' ') {
      // The test for an empty group keeps doubled or leading spaces from producing empty entries.
      if (!cur.empty()) v.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last group has no space after it, so it is added here.
  if (!cur.empty()) v.push_back(cur);
  return v;
}

// Every text its caller uses as a printf format, with the arguments the
// caller passes ("" = used as a format with no arguments: no conversions).
const std::map<std::string, std::string> kFormats = {
    // Console map runs.
    {"MapCompletedSec", "d s s"},
    {"MapFailedWarningSec", "d s s"},
    {"MapCouldNotCompleteSec", "d s s"},
    {"StatusInOutHour", "d d d d d d d s"},
    {"StatusInOutMin", "d d d d d d s"},
    {"ListCardInformation", "s"},
    {"ListColumn", "s s"},
    {"ListTHeader", "s"},
    // Report log header and start-up block.
    {"LnchLogVersion", "s"},
    {"LnchLogStarted", "s"},
    {"LnchLogComputer", "s"},
    {"LnchLogLogging", "s"},
    {"LnchLogNote", ""},
    {"LnchLogStartupStatus", ""},
    {"LnchLogStartupState", "s"},
    {"LnchLogCfgTime", "s"},
    {"LnchLogStartupErrors", ""},
    {"LnchLogStartupNoMap", ""},
    {"LnchLogStartupNoDir", ""},
    {"LnchLogStartupMismatch", ""},
    {"LnchLogStatupAdapInit", ""},
    {"LnchLogStartupInvQSL", ""},
    {"LnchLogStartupReadQSL", ""},
    {"LnchLogStartupOpenQSL", ""},
    {"LnchLogStartupNoSystems", "s"},
    {"LnchLogStartupCardCount", "s"},
    {"LnchLogStartupNoINI", "s"},
    {"LnchLogStartupUnknown", ""},
    {"LnchLogStartupMemory", ""},
    {"LnchLogUnknownPath", "d s"},
    // Run block.
    {"LnchLogMapError", ""},
    {"LnchLogMapWarning", ""},
    {"LnchLogSystem", "s"},
    {"LnchLogComponent", "s"},
    {"LnchLogMapName", "s"},
    {"LnchLogMapStartTime", "s"},
    {"LnchLogStartInstance", "d"},
    {"LnchLogRunTime", "s"},
    {"LnchLogMapReturn", "d s"},
    {"LnchLogMapNoSources", ""},
    {"LnchLogMapInput", "d s s"},
    {"LnchLogMapOutput", "d s s"},
    {"LnchLogMapReason", "s s"},
    {"LnchLogMapFailReason", "s"},
    {"LnchLogMapAudit", "s"},
    // Exit statistics.
    {"LnchLogExitStatus", ""},
    {"LnchLogUpTime", "s"},
    {"LnchLogTotalMaps", "d"},
    {"LnchLogFailures", "d"},
    {"LnchLogSuccessTime", "s"},
    // Configuration block.
    {"LnchLogConfiguration", ""},
    {"LnchLogWatch", "d"},
    {"LnchLogQSLFile", "s"},
    {"LnchLogPriority", "s"},
    {"LnchLogMapDelay", "s"},
    {"LnchLogPendingExp", "s"},
    {"LnchLogMapRetries", "s"},
    {"LnchLogPaging", "s"},
    {"LnchLogTrace", "s"},
    {"LnchLogValidation", "s"},
    {"LnchLogStopOnFirst", "s"},
    {"LnchLogWorkArea", "s"},
    {"LnchLogMaxInst", "d"},
    {"LnchLogInitHigh", "d"},
    {"LnchLogInitLow", "d"},
    {"LnchLogTimeTrigger", "s"},
    {"LnchLogTimeTriggerStart", "s s"},
    {"LnchLogTimeTriggerOmit", "s"},
    {"LnchLogEverySec", "d d"},
    {"LnchLogTimeAfter", "d d d"},
    {"LnchLogInInputTrig", "d"},
    {"LnchLogInInput", "d"},
    {"LnchLogOutOutput", "d"},
    {"LnchLogRollback", "s"},
    {"LnchLogDelete", "s"},
    {"LnchLogReuseWF", "s"},
    {"LnchLogAppend", "s"},
    {"LnchLogRetries", "s"},
    {"LnchLogAuditFile", "s"},
    {"LnchLogBurstData", "s"},
    {"LnchLogBurstExecution", "s"},
    {"LnchLogSummaryExe", "s"},
    {"LnchLogDataSettings", "s"},
    {"LnchLogMapSettings", "s"},
    {"LnchLogAuditAppend", ""},
    {"LnchLogAuditUnique", ""},
};

// The format tests below are only as good as Conversions(), so its results are pinned here first,
// including flags, widths, precision, '*' and both kinds of invalid text.
TEST(QrixresFormats, ConversionParserSeesWhatPrintfSees) {
  struct Case {
    const char* text;
    bool ok;
    const char* convs;
  } cases[] = {
      {"plain", true, ""},
      {"100%% done", true, ""},
      {"%d %s", true, "d s"},
      {"%02d:%-10s %*d %.3f %ld", true, "d s d d f ld"},
      {"trailing %", false, ""},
      {"bad %y", false, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    EXPECT_EQ(Conversions(c.text, &got), c.ok) << c.text;
    // After a failed parse the vector may be partly filled, so the groups are compared for valid
    // texts alone.
    if (c.ok) {
      EXPECT_EQ(got, Split(c.convs)) << c.text;
    }
  }
}

TEST(QrixresFormats, FormatTextsMatchTheirCallersArguments) {
  for (const auto& [key, conversions] : kFormats) {
    const auto it = Bundle().find(key);
    // A missing key is recorded and the loop goes on, so that one run lists all the missing
    // formats.
    if (it == Bundle().end()) {
      ADD_FAILURE() << "missing format text " << key;
      continue;
    }
    std::vector<std::string> got;
    ASSERT_TRUE(Conversions(it->second, &got)) << key << ": " << it->second;
    // Number, order and type all have to agree. A MapCompletedSec text that put a "%s" before its
    // "%d" would parse as "s d s" and fail against "d s s", where printf would read an int as a
    // pointer.
    EXPECT_EQ(got, Split(conversions)) << key << ": " << it->second;
  }
}

TEST(QrixresFormats, OtherTextsCarryNoPercent) {
  for (const auto& [key, text] : Bundle()) {
    // Texts outside kFormats are held to the stricter rule: even "%%" fails, because a text that
    // is not used as a format would show both signs. A new format text therefore needs its entry
    // in kFormats.
    if (kFormats.count(key) != 0) continue;
    EXPECT_EQ(text.find('%'), std::string::npos) << key << ": " << text;
  }
}

// ---- keys and buffer sizes ----

struct KeyGroup {
  // Names the buffer or use in failure messages, so a text that is too long can be traced to its
  // reader.
  const char* what;
  std::size_t maxBytes;  // the caller's buffer less its NUL and what it adds
  std::vector<std::string> keys;
};

std::vector<std::string> HelpKeys() {
  // Help topics as {first line, line count}; line n is key UCSHelp<n>.
  const int topics[][2] = {{0, 38},    {38, 19},  {57, 7},   {64, 27},
                           {91, 13},   {104, 60}, {164, 7},  {171, 57},
                           {228, 13},  {241, 7},  {254, 18}, {272, 12},
                           {284, 10},  {294, 12}, {306, 14}};
  std::vector<std::string> keys;
  for (const auto& t : topics) {
    // The upper bound is exclusive: the topic {38, 19} asks for UCSHelp38 to UCSHelp56, and the
    // next topic starts at 57.
    for (int n = t[0]; n < t[0] + t[1]; ++n) {
      keys.push_back("UCSHelp" + std::to_string(n));
    }
  }
  return keys;
}

std::vector<std::string> ReportLogKeys() {
  std::vector<std::string> keys;
  for (const auto& [key, conversions] : kFormats) {
    // rfind() with position 0 matches only at the start, so this is a prefix test. Taking the keys
    // from kFormats puts a new report log format under the size check without a second list.
    if (key.rfind("LnchLog", 0) == 0) keys.push_back(key);
  }
  // Word texts of the report log, passed as values.
  for (const char* k :
       {"LnchLogYes", "LnchLogNo", "LnchLogNone", "LnchLogUnknown",
        "LnchLogConfig", "LnchLogStartup", "LnchLogErrors", "LnchLogWarnings",
        "LnchLogExit", "LnchLogStartupSuccess", "LnchLogStartupFailure",
        "LnchLogWarningInput", "LnchLogWarningOutput", "LnchLogWarningAudit",
        "LnchLogWarningWorkfile", "LnchLogWarningTrace", "LnchLogPriLowest",
        "LnchLogPriBelowNorm", "LnchLogPriNormal", "LnchLogPriAboveNorm",
        "LnchLogPriHighest", "LnchLogHrs", "LnchLogMinutes", "LnchLogSeconds",
        "LnchLogTraceInput", "LnchLogTraceOutput", "LnchLogTraceSummary",
        "LnchLogIgnoreRest", "LnchLogIgnorePres", "LnchLogIgnoreSize",
        "LnchLogWorkInMem", "LnchLogWorkUnique", "LnchLogWorkDefault",
        "LnchLogWorkDelete", "LnchLogWorkIn", "LnchLogTimeOnce",
        "LnchLogTimeEvery", "LnchLogTimeSeconds", "LnchLogTimeMinutes",
        "LnchLogTimeHours", "LnchLogTimeDays", "LnchLogTimeSkip",
        "LnchLogTimeAll", "LnchLogTimeOnThe", "LnchLogDayMon", "LnchLogDayTue",
        "LnchLogDayWed", "LnchLogDayThu", "LnchLogDayFri", "LnchLogDaySat",
        "LnchLogDaySun", "LnchLogTimeAM", "LnchLogTimePM", "LnchLogIfEmpty",
        "LnchLogAuditNever", "LnchLogAuditAlways", "LnchLogAuditOnError",
        "LnchLogAuditOnWarn", "LnchLogAuditIn"}) {
    keys.push_back(k);
  }
  return keys;
}

// Map return code keys, read into 97-byte buffers.
const std::vector<std::string> kMapCodeKeys = {
    "MapCompleted", "MapUserAborted", "MapNoMemory", "MapOpenMapFailed",
    "MapReadMapFailed", "MapReadInputFailed", "MapBadMmh", "MapBadCardNo",
    "MapInputInvalid", "MapOpenOutputFailed", "MapInternalError",
    "MapBuildOutputFailed", "MapOpenInputFailed", "MapOpenWorkFailed",
    "MapOutputInvalid", "MapWrongCompiler", "MapDiskWriteError",
    "MapDiskReadError", "MapPageUseCtError", "MapNoOptions", "MapReopenFailed",
    "MapInputNoConsumed", "MapPageSizeTooSmall", "MapCantReuseWorkFile",
    "MapDatabaseError", "MapFileAttributeError", "MapOutputInErrorWarn",
    "MapOutContainsErrWarn", "MapInContainsErrWarn", "MapUnknownInOutWarn",
    "MapFailFunction", "MapNeedJapanese", "MapBadMih", "MapMihInUse",
    "MapNeedMorePagesW", "MapNeedMorePagesE", "MapOpenScratchFailed",
    "MapCardOverrideBad", "MapIoInitFailure", "MapOpenAuditFail",
    "MapNoCmdLine", "MapRecursiveCmdFile", "MapBadCmdLine", "MapBadCmdLineW",
    "MapBadCmdLineB", "MapBadCmdLineR", "MapBadCmdLineA", "MapBadCmdLineP",
    "MapBadCmdLineY", "MapBadCmdLineT", "MapBadCmdLineG", "MapBadCmdLineI",
    "MapEchoSizeInvalid", "MapInputAdptInvalid", "MapBadCmdLineO",
    "MapOutputAdptInvalid", "MapCmdLineMemFail", "MapBadCmdLineD",
    "MapBadCmdLineF", "MapResourceMgrFail", "MapBadCmdLineZ",
    "MapInputAdptFail", "MapOutputAdptFail", "MapInvalidMapName", "MapIdle",
    "MapRunning", "MapUnknownError"};

// Runtime code keys 101-191 with the file name the message appends.
const std::vector<std::pair<std::string, std::string>> kRuntimeCodeKeys = {
    {"IoMemAllocErr", ""}, {"IoNoMemStreamErr", ""}, {"IoOpenBatchErr", ""},
    {"IoReadBatchErr", ""}, {"IoInvCmdLineErr", ""}, {"IoExecCmdErr", ""},
    {"IoInvMapDirErr", ""}, {"IoMapOpenErr", ""}, {"IoTempNameErr", ""},
    {"IoCreateTempFileErr", ""}, {"IoOpenTempFileErr", ""},
    {"IoReadTempErr", ""}, {"IoWriteTempErr", ""}, {"IoCreateComFileErr", ""},
    {"IoReadComErr", ""}, {"IoExecComErr", ""}, {"IoOpenExitErr", ""},
    {"IoReadExitErr", ""}, {"IoOpenPipeErr", ""}, {"IoPipeCloseErr", ""},
    {"IoCreateCmFileErr", ""}, {"IoWriteCmFileErr", ""},
    {"IoExecCmFileErr", ""}, {"IoRedirIoFileErr", ""},
    {"IoRedirIoScreenErr", ""}, {"IoProcessTmpErr", ""},
    {"IoInaccessibleErr", ""}, {"IoRenameTmpErr", ""}, {"IoSearchTmpErr", ""},
    {"IoInputAccessErr", ""}, {"IoShadowErr", ""}, {"IoAdapterErr", ""},
    {"IoShmInitErr", ""}, {"IoSemErr", ""}, {"IoShmRemoveErr", ""},
    {"IoUnknownSrcErr", ""}, {"IoInvExitParmErr", ""}, {"IoWriteShmidErr", ""},
    {"IoReadShmidErr", ""}, {"IoEmptyShmidErr", ""}, {"IoGetCwdErr", ""},
    {"IoPathToLongErr", ""}, {"IoShmAddIdErr", ""}, {"IoOverrideCardsErr", ""},
    {"IoAddRunentryErr", ""}, {"IoShmUpdFile", ".tavrShm"},
    {"IoShmCoreDump", ""}, {"IoUidFiles", ""}, {"IoOshmGetLock", ""},
    {"IoOshmRelLock", ""}, {"IoCshmGetLock", ""}, {"IoCshmRelLock", ""},
    {"IoCshmGenErr", ""}, {"IoOpenShmidErr", ".tavrShm"}, {"IoShmVerErr", ""},
    {"IoShmUpdErr", ""}, {"IoOpenPidErr", ".tavrPid"},
    {"IoOpenInfoErr", "ioDebug.log"}, {"IoOpenSemErr", "tavrsem.log"},
    {"IoOpenMutexErr", "tavrmutex.log"}, {"IoIpcSetupErr", ""},
    {"IoSigHandlerErr", ""}, {"IoNoMapsErr", ""}, {"IoEnvDebugErr", ""},
    {"IoEnvFileLockErr", ""}, {"IoEnvTmpDirErr", ""}, {"IoEnvHomeDirErr", ""},
    {"IoShmCreateErr", ""}, {"IoShmAttachErr", ""}, {"IoShmDetachErr", ""},
    {"IoShmCleanErr", ""}, {"IoShmCorrErr", ""}, {"IoShmDeleteErr", ""},
    {"IoShmStatErr", ""}, {"IoShmInvUsrErr", ""}, {"IoPidUpdErr", ".tavrPid"},
    {"IoPidReadErr", ".tavrPid"}, {"IoInitializeApiErr", ""},
    {"IoUpdateShmUid", ".tavrShm"}, {"IoUPdShmUid", ""},
    {"IoTavrShmErr", ".tavrShm"}, {"IoInvShmIdErr", ".tavrShm"},
    {"IoInvUidErr", ".tavrShm"}, {"IoOldShmCleanErr", ""},
    {"IoOpenDebugErr", "debug.log"}, {"IoOpenDebug5Err", "debug5.log"},
    {"IoKeyCreateErr", ""}, {"IoOpenEventErr", "events.txt"},
    {"IoInitTableErr", ""}, {"IoUnknownErr", ""}};

// Limits come from the buffer sizes: 97 bytes less the NUL leave 96, and 200 bytes less the NUL
// and two newlines leave 197. Formats are measured as stored, before their arguments are filled
// in.
std::vector<KeyGroup> Groups() {
  return {
      {"environment errors (2000-byte buffer)", 1999,
       {"ErrorEnvTavrDebug", "ErrorEnvFileLock", "ErrorTmpDir", "ErrorHomeDir"}},
      {"map return codes (97-byte buffer)", 96, kMapCodeKeys},
      {"adapter messages (100-byte fields)", 99,
       {"AdptSuccess", "AdptAdaptNotFound", "AdptCantAccessFile",
        "AdptMemError", "AdptShadowRenameFail", "AdptShadowSyncFail"}},
      {"audit card messages", 1999,
       {"SourceNotAvailable", "DataReadSuccessfully",
        "DataRetrievedSuccessfully", "DataPutSuccessfully",
        "DataWrittenSuccessfully", "TargetNotAvailable"}},
      {"console run summaries (200-byte buffer)", 199,
       {"MapCompletedSec", "MapFailedWarningSec", "MapCouldNotCompleteSec"}},
      {"console texts", 1999,
       {"ApplicationName", "StatusInOutHour", "StatusInOutMin",
        "ListCardInformation", "ListColumn", "ListTHeader"}},
      {"card kind column (%6s)", 6, {"ListInput", "ListOutput"}},
      {"start-up error reports", 1999,
       {"LauncherMemoryAllocationError", "UnableToOpenLDF", "SeekErrorLDF",
        "UnableToReadLDF", "InvalidLDF", "LDFVersionMismatch",
        "UnableToProcessSystemDir", "NoSystemsToRun",
        "LnchLogAllocationError"}},
      // 200-byte buffer; "\n\n" is appended in place.
      {"report log (200-byte buffer)", 197, ReportLogKeys()},
      {"command-line help", 1999, HelpKeys()},
  };
}

TEST(QrixresKeys, EveryKeyIsPresentAndFitsItsCallersBuffer) {
  for (const auto& group : Groups()) {
    for (const auto& key : group.keys) {
      const auto it = Bundle().find(key);
      // Going on after a missing key keeps the end iterator from being dereferenced and still lets
      // the rest of the groups be checked.
      if (it == Bundle().end()) {
        ADD_FAILURE() << group.what << ": missing " << key;
        continue;
      }
      EXPECT_LE(it->second.size(), group.maxBytes)
          << group.what << ": " << key << " is " << it->second.size()
          << " bytes";
    }
  }
}

TEST(QrixresKeys, RuntimeCodeTextsFitWithTheirFileName) {
  // Both parts share one limit, so the file name reduces what the text may use: with ".tavrShm", 8
  // bytes long, 89 bytes remain.
  for (const auto& [key, file] : kRuntimeCodeKeys) {
    const auto it = Bundle().find(key);
    if (it == Bundle().end()) {
      ADD_FAILURE() << "missing " << key;
      continue;
    }
    // At most 97 characters of text and file name reach the caller.
    EXPECT_LE(it->second.size() + file.size(), 97u) << key;
    // An empty text would pass the length check, so it is ruled out separately.
    EXPECT_FALSE(it->second.empty()) << key;
  }
}

TEST(QrixresKeys, AuditMessagesNeedNoXmlEscaping) {
  for (const char* key :
       {"SourceNotAvailable", "DataReadSuccessfully", "DataRetrievedSuccessfully",
        "DataPutSuccessfully", "DataWrittenSuccessfully", "TargetNotAvailable"}) {
    const auto it = Bundle().find(key);
    ASSERT_NE(it, Bundle().end()) << key;
    // These are the five characters for which XML defines entities; a text without them reads the
    // same in an element and in a quoted attribute.
    EXPECT_EQ(it->second.find_first_of("<>&\"'"), std::string::npos) << key;
  }
}

// With texts such as "Mon, " and "Tue, " the joined list is "Mon, Tue, ", and dropping two
// characters leaves "Mon, Tue". A word without the separator would lose its own last letters.
TEST(QrixresKeys, ListedWordsEndWithTheSeparatorTheListDrops) {
  // These words are concatenated and the list loses its last two
  // characters, so each must end in ", ".
  for (const char* key :
       {"LnchLogConfig", "LnchLogStartup", "LnchLogErrors", "LnchLogWarnings",
        "LnchLogExit", "LnchLogTraceInput", "LnchLogTraceOutput",
        "LnchLogTraceSummary", "LnchLogIgnoreRest", "LnchLogIgnorePres",
        "LnchLogIgnoreSize", "LnchLogDayMon", "LnchLogDayTue", "LnchLogDayWed",
        "LnchLogDayThu", "LnchLogDayFri", "LnchLogDaySat", "LnchLogDaySun"}) {
    const auto it = Bundle().find(key);
    ASSERT_NE(it, Bundle().end()) << key;
    const std::string& t = it->second;
    // The size test comes first because size() - 2 would wrap around for a shorter text. Being
    // strict, it also rejects a text that is nothing but the separator.
    EXPECT_TRUE(t.size() > 2 && t.compare(t.size() - 2, 2, ", ") == 0) << key;
  }
}

}  // namespace
