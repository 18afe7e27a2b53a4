// Return codes: success rules under the warning bits, the key and text of
// every code (including codes without one), file-name tails, and the
// activity and failure reports of adapter and function calls.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/qrixicu.h"
#include "runtime/foundation/resstrings.h"
#include "runtime/cardio/maprun_services.h"
#include "runtime/cardio/statuscodes.h"

namespace {

class StatusCodes : public ::testing::Test {
 protected:
  // Expected texts are read from the bundle instead of being written out here, so it is opened
  // once before the tests of this suite.
  static void SetUpTestSuite() { ASSERT_EQ(init_qrixICU(), 1) << "bundle must open"; }
  static std::string Text(const char* key) {
    // The buffer starts empty, so a key that yields no text returns "" and the callers' checks for
    // an empty text can catch it.
    char buf[2000] = "";
    GetStringFromResource(nullptr, key, buf, sizeof buf);
    return buf;
  }
};

TEST(IsSuccessRules, WarningBitsDecide) {
  // The position in this list is the warning's bit number. For 18, at position 1, mask 0 succeeds
  // and shows 18, mask 0x2 fails and shows -18, and mask 0x20000 succeeds and shows 0.
  const int warnings[] = {14, 18, 21, 26, 27, 28, 29, 34};
  for (int bit = 0; bit < 8; ++bit) {
    int16_t code = int16_t(warnings[bit]), shown = 99;
    SCOPED_TRACE(code);
    EXPECT_EQ(IsSuccess(&shown, 0, code), 1);
    EXPECT_EQ(shown, code);
    EXPECT_EQ(IsSuccess(&shown, 1u << bit, code), 0);
    EXPECT_EQ(shown, -code);
    EXPECT_EQ(IsSuccess(&shown, 1u << (bit + 16), code), 1);
    EXPECT_EQ(shown, 0);
    // Another warning's bits do not touch this one.
    EXPECT_EQ(IsSuccess(&shown, 0xffu & ~(1u << bit), code), 1);
    EXPECT_EQ(shown, code);
  }
  // Codes that are not warnings ignore the mask, so all bits are set here and still only 0
  // succeeds. 30 and 35 lie next to warnings, and -14 is not taken for warning 14.
  struct { int16_t code; int ok; } cases[] = {{0, 1}, {1, 0}, {12, 0}, {30, 0}, {35, 0},
                                              {50, 0}, {168, 0}, {1000, 0}, {-14, 0}, {-1, 0}};
  for (auto c : cases) {
    int16_t shown = 0;
    EXPECT_EQ(IsSuccess(&shown, 0xffffffffu, c.code), c.ok) << c.code;
    if (c.code != 0) {
      EXPECT_EQ(shown, c.code) << "failures keep their code";
    }
  }
}

// Every map code 0..1100: its key by the published table, its text from the
// bundle. Codes without a key read as "MapUnknownError".
TEST_F(StatusCodes, EveryMapCodeHasItsText) {
  // Entries 37 to 49 stay null and stand for the codes without a key.
  const char* keys[78] = {};
  const char* low[] = {"MapCompleted", "MapUserAborted", "MapNoMemory", "MapOpenMapFailed",
      "MapReadMapFailed", "MapReadInputFailed", "MapBadMmh", "MapBadCardNo", "MapInputInvalid",
      "MapOpenOutputFailed", "MapInternalError", "MapBuildOutputFailed", "MapOpenInputFailed",
      "MapOpenWorkFailed", "MapOutputInvalid", "MapWrongCompiler", "MapDiskWriteError",
      "MapDiskReadError", "MapPageUseCtError", "MapNoOptions", "MapReopenFailed",
      "MapInputNoConsumed", "MapPageSizeTooSmall", "MapCantReuseWorkFile", "MapDatabaseError",
      "MapFileAttributeError", "MapOutputInErrorWarn", "MapOutContainsErrWarn",
      "MapInContainsErrWarn", "MapUnknownInOutWarn", "MapFailFunction", "MapNeedJapanese",
      "MapBadMih", "MapMihInUse", "MapNeedMorePagesW", "MapNeedMorePagesE",
      "MapOpenScratchFailed"};
  // This half starts at code 50, so entry i is code 50 + i. Its first key repeats that of code 2;
  // two codes may share a text.
  const char* high[] = {"MapNoMemory", "MapCardOverrideBad", "MapIoInitFailure",
      "MapOpenAuditFail", "MapNoCmdLine", "MapRecursiveCmdFile", "MapBadCmdLine",
      "MapBadCmdLineW", "MapBadCmdLineB", "MapBadCmdLineR", "MapBadCmdLineA", "MapBadCmdLineP",
      "MapBadCmdLineY", "MapBadCmdLineT", "MapBadCmdLineG", "MapBadCmdLineI",
      "MapEchoSizeInvalid", "MapInputAdptInvalid", "MapBadCmdLineO", "MapOutputAdptInvalid",
      "MapCmdLineMemFail", "MapBadCmdLineD", "MapBadCmdLineF", "MapResourceMgrFail",
      "MapBadCmdLineZ", "MapInputAdptFail", "MapOutputAdptFail", "MapInvalidMapName"};
  for (int i = 0; i <= 36; ++i) keys[i] = low[i];
  for (int i = 50; i <= 77; ++i) keys[i] = high[i - 50];
  for (int code = 0; code <= 1100; ++code) {
    // The bound is tested before the array is read, since the loop runs far past its 78 entries.
    const char* key = code <= 77 && keys[code] ? keys[code]
                      : code == 1000 ? "MapIdle" : code == 1001 ? "MapRunning"
                                                                  : "MapUnknownError";
    SCOPED_TRACE(code);
    EXPECT_STREQ(MapCodeKey(code), key);
    std::string expect = Text(key);
    // Without this check, a missing bundle text would compare equal to an empty result and pass.
    ASSERT_FALSE(expect.empty()) << "bundle has a text for " << key;
    char buf[200];
    EXPECT_EQ(GetStatusString(code, buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), expect);
  }
  char buf[200];
  // As an unsigned 16-bit value, -3 arrives as 65533. It is read as signed again and its sign
  // dropped, so both forms give the text of code 3.
  GetStatusString(uint16_t(-3), buf, sizeof buf);  // a negative 16-bit code
  EXPECT_EQ(std::string(buf), Text("MapOpenMapFailed"));
  GetStatusString(-3, buf, sizeof buf);
  EXPECT_EQ(std::string(buf), Text("MapOpenMapFailed"));
  GetStatusString(0, buf, 5);  // cut to the buffer and terminated
  EXPECT_EQ(std::string(buf), Text("MapCompleted").substr(0, 4));
}

TEST_F(StatusCodes, RuntimeCodesWithTailsAndUnknownCodes) {
  struct { int code; const char* key; const char* tail; } cases[] = {
      {101, "IoMemAllocErr", ""}, {125, "IoRedirIoScreenErr", ""},
      {126, "IoUnknownErr", ""}, {127, "IoProcessTmpErr", ""},
      {137, "IoUnknownSrcErr", ""}, {138, "IoInvExitParmErr", ""},
      {147, "IoShmUpdFile", ".tavrShm"}, {155, "IoOpenShmidErr", ".tavrShm"},
      {158, "IoOpenPidErr", ".tavrPid"}, {159, "IoOpenInfoErr", "ioDebug.log"},
      {160, "IoOpenSemErr", "tavrsem.log"}, {161, "IoOpenMutexErr", "tavrmutex.log"},
      {168, "IoEnvHomeDirErr", ""}, {177, "IoPidUpdErr", ".tavrPid"},
      {179, "IoInitializeApiErr", ""}, {184, "IoInvUidErr", ".tavrShm"},
      {186, "IoOpenDebugErr", "debug.log"}, {187, "IoOpenDebug5Err", "debug5.log"},
      {189, "IoOpenEventErr", "events.txt"}, {190, "IoUnknownErr", ""},
      {191, "IoInitTableErr", ""}, {192, "IoUnknownErr", ""}, {5000, "IoUnknownErr", ""}};
  for (auto c : cases) {
    SCOPED_TRACE(c.code);
    char buf[99];
    // Filling the buffer with 'x' exposes a missing terminator, because no zero byte is left by
    // chance.
    std::memset(buf, 'x', sizeof buf);
    GetMessage(c.code, buf);
    // The tail is joined before the cut, so text and file name together keep at most 97
    // characters.
    std::string expect = (Text(c.key) + c.tail).substr(0, 97);
    ASSERT_FALSE(Text(c.key).empty());
    EXPECT_EQ(std::string(buf), expect);
  }
  for (int code = 101; code <= 191; ++code) {  // every code ends by byte 98
    char buf[99];
    std::memset(buf, 'x', sizeof buf);
    GetMessage(code, buf);
    EXPECT_NE(std::memchr(buf, '\0', sizeof buf), nullptr) << code;
    EXPECT_GT(std::strlen(buf), 0u) << code;
  }
  char buf[99];
  GetMessage(12, buf);  // map codes go through the map table
  // Map codes are cut one character earlier than runtime codes, at 96 instead of 97.
  EXPECT_EQ(std::string(buf), Text("MapOpenInputFailed").substr(0, 96));
}

// Failed functions reach the statistics with their base name.
std::string gFailedName;
// The callback is a plain function without a context argument, so it reports through globals. Kind
// -1 means that it was not called.
int gFailedKind = -1, gFailedResult = 0;
void OnFailed(THREADPARAM*, const FunctionFailure* f) {
  gFailedName = f->szName;
  gFailedKind = int(f->dwKind);
  gFailedResult = f->nResult;
}

TEST(ReportAdapterEvents, ActivityAndFunctionFailures) {
  MapRunServices s{};
  s.FunctionFailed = OnFailed;
  SetMapRunServices(&s);
  MAPSTORUN m{};
  // The event server's pointer is tested for presence here, and OnFailed does not look at it, so
  // an address of another type will do.
  m.lpThreadParam = reinterpret_cast<THREADPARAM*>(&m);  // any instance
  m.nInputCards = 1;
  // A name loses its directory and then its last extension, so "get.adapter.so" becomes
  // "get.adapter" while the dot in "/maps.d/sub" does no harm. For kind 3, result 21 is a warning
  // and not counted, but 3 is a failure.
  struct { int kind; int result; const char* name; bool counted; const char* shown; } cases[] = {
      {3, 21, "/maps/sub.qmc", false, ""},  // a RUN ending with a warning
      {3, 3, "/maps/sub.qmc", true, "sub"},
      {3, 3, "sub", true, "sub"},
      {3, 3, "/maps.d/sub", true, "sub"},
      {6, -1, "/x/get.adapter.so", true, "get.adapter"},
      {6, 0, "/x/get.so", false, ""},
      {7, -5, "/x/put.so", true, "put"}};
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    gFailedName.clear();
    gFailedKind = -1;
    ReportAdapterEvent(c.kind, 1, 2, 0, 0, c.result, c.name, &m);
    EXPECT_EQ(gFailedKind != -1, c.counted);
    if (c.counted) {
      EXPECT_EQ(gFailedName, c.shown);
      // Kinds up to 6 are passed on unchanged, and 7 is reported as 0.
      EXPECT_EQ(gFailedKind, c.kind <= 6 ? c.kind : 0);
      EXPECT_EQ(gFailedResult, c.result);
    }
  }
  std::string longName(40, 'n');
  ReportAdapterEvent(2, 1, 1, 0, 0, 0, longName.c_str(), &m);
  EXPECT_EQ(m.nCardPhase, 7);
  // Activity names are cut to 32 characters.
  EXPECT_EQ(std::string(m.szActivityName), std::string(32, 'n'));
  ReportAdapterEvent(3, 1, 1, 0, 0, 0, "/m/run.qmc", &m);
  EXPECT_EQ(m.nCardPhase, 5);
  EXPECT_STREQ(m.szActivityName, "run");
  ReportAdapterEvent(1, 2, 1, 0, 0, 0, nullptr, &m);
  EXPECT_EQ(m.nCardPhase, 1);
  ReportAdapterEvent(2, 2, 1, 0, 0, 0, nullptr, &m);
  EXPECT_EQ(m.nCardPhase, 3);
  ReportAdapterEvent(2, 2, 2, 0, 0, 0, nullptr, &m);
  EXPECT_EQ(m.nCardPhase, 2) << "no card ended yet: inputs";
  // For this event the count of ended cards decides the phase: with one input card, 0 ended gives
  // phase 2 and 1 ended gives phase 4.
  m.nCardsEnded = 1;
  ReportAdapterEvent(2, 2, 2, 0, 0, 0, nullptr, &m);
  EXPECT_EQ(m.nCardPhase, 4);
  // Outside the event server nothing is counted.
  m.lpThreadParam = nullptr;
  gFailedKind = -1;
  ReportAdapterEvent(6, 1, 2, 0, 0, -1, "/x/get.so", &m);
  EXPECT_EQ(gFailedKind, -1);
  // The services are process-wide, so they are withdrawn before the local table goes out of scope.
  SetMapRunServices(nullptr);
}

}  // namespace
