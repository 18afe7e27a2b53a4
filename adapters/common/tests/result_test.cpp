// Per-thread results, their merge into a call record and the entry wrapper's
// client counting.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "adapters/common/entry.h"
#include "adapters/common/flags.h"
#include "adapters/common/log.h"
#include "adapters/common/result.h"
#include "exitparam_text.h"
#include "tests/support/testenv.h"

namespace {

class Results : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(InitTavrinexResult(), 1);
    GetTavrinexResult(nullptr);
  }
  void TearDown() override { TermTavrinexResult(); }
};

TEST_F(Results, FirstFailureWinsAndAFailureReplacesAWarning) {
  const struct {
    int first, second, kept;
  } cases[] = {{-5, -7, -5}, {3, -7, -7}, {-5, 3, -5}, {3, 0, 0}, {0, 4, 4}};
  for (const auto& c : cases) {
    SetTavrinexResult(c.first, "first");
    SetTavrinexResult(c.second, "second");
    AdapterResult r{};
    ASSERT_EQ(GetTavrinexResult(&r), 1);
    EXPECT_EQ(r.code, c.kept) << c.first << " then " << c.second;
    EXPECT_EQ(GetTavrinexResult(&r), 0) << "the record is taken out";
  }
  SetTavrinexResult(-5, "kept");
  SetTavrinexResultEx1(-9, "forced", 1);
  AdapterResult r{};
  GetTavrinexResult(&r);
  EXPECT_EQ(r.code, -9);
  EXPECT_STREQ(r.text, "forced");
}

TEST_F(Results, MergeKeepsTheLowerCode) {
  const struct {
    int recorded, given;
    const char* text;
    int code;
  } cases[] = {{-9, -2, "recorded", -9}, {-2, -9, "given", -9}, {-4, -4, "recorded", -4},
               {0, -3, "given", -3}};
  for (const auto& c : cases) {
    EXITPARAM r;
    ExitParamInit(&r);
    if (c.recorded) SetTavrinexResult(c.recorded, "recorded");
    HandleTavrinexResult(&r, c.given, "given");
    EXPECT_EQ(r.nReturn, c.code);
    EXPECT_STREQ(r.szErrMsg, c.text);
  }
}

TEST_F(Results, AuditLogNameTakesTheStatusAndTheTextPointsThere) {
  qrx::test::TempDir dir("adptresult");
  std::string name = dir.path() + "/";
  name += std::string(120 - name.size(), 'a');
  SetTavrinexAuditLogName(name.c_str());
  EXITPARAM r;
  ExitParamInit(&r);
  HandleTavrinexResult(&r, -3, "It failed.");
  const std::string text = qrx::test::ReadFile(name);
  EXPECT_EQ(text.rfind("qrx adapter log started ", 0), 0u) << text;  // a log it starts: its heading first
  EXPECT_EQ(text.substr(text.find('\n') + 1), "\nStatus: It failed.\n");
  // The log's whole name, so that the operator finds the file; the record's
  // field holds its beginning.
  EXPECT_EQ(ExitParamMessageText(r), "See [" + name + "].");
  EXPECT_EQ(std::string(r.szErrMsg), ("See [" + name + "].").substr(0, EXITPARAM_MSG_MAX));
}

// A refusal an adapter raises where it happens (rmsg, the formatted form) is
// handed to the caller whole however long it is: a quoted reply or header
// of several hundred characters keeps its end.
TEST_F(Results, AFormattedRefusalReachesTheCallerWhole) {
  std::string quoted;
  for (int i = 0; quoted.size() < 900; ++i) quoted += " part" + std::to_string(i);
  const std::string whole = "The server refused:" + quoted + " END";
  LogInfo log{};
  rmsg(&log, -7, "The server refused:%s END", quoted.c_str());
  EXITPARAM r;
  ExitParamInit(&r);
  HandleTavrinexResult(&r, -1, "");
  EXPECT_EQ(r.nReturn, -7);
  EXPECT_EQ(ExitParamMessageText(r), whole);
  SetTavrinexResultEx(-8, "%s", whole.c_str());
  ExitParamInit(&r);
  HandleTavrinexResult(&r, -1, "");
  EXPECT_EQ(ExitParamMessageText(r), whole);
}

TEST_F(Results, ThreadsDoNotSeeEachOthersResults) {
  SetTavrinexResult(-1, "main");
  std::thread([] {
    AdapterResult r{};
    EXPECT_EQ(GetTavrinexResult(&r), 0);
  }).join();
  AdapterResult r{};
  EXPECT_EQ(GetTavrinexResult(&r), 1);
}

int KeepsClient(EXITPARAM* r) {
  r->bCleanup = 1;
  return 0;
}
int Plain(EXITPARAM*) { return 0; }

TEST(EntryWrapper, ACallAnnouncingCleanupStaysCountedUntilItsCleanupCall) {
  ASSERT_EQ(AdapterClientCount(0), 0);
  const int inits = g_nInits;
  EXITPARAM r;
  ExitParamInit(&r);
  EXPECT_EQ(UnixMain(KeepsClient, &r), 1);
  EXPECT_EQ(AdapterClientCount(0), 1);
  EXITPARAM other;
  ExitParamInit(&other);
  UnixMain(Plain, &other);
  EXPECT_EQ(AdapterClientCount(0), 1);
  EXPECT_EQ(g_nInits, inits + 1) << "the library stayed started";
  UnixMain(Plain, &r);  // the clean-up call: bCleanup already set
  EXPECT_EQ(AdapterClientCount(0), 0);
  EXITPARAM cleanupOnly;
  ExitParamInit(&cleanupOnly);
  cleanupOnly.bCleanup = 1;
  UnixMain(Plain, &cleanupOnly);  // a clean-up call with no kept client
  EXPECT_EQ(AdapterClientCount(0), 0);
  EXPECT_EQ(g_nInits, inits + 2);
}

}  // namespace

namespace {

int Runs = 0;
int Counting(EXITPARAM*) {
  ++Runs;
  return 0;
}

TEST(EntryWrapper, AFailedStartIsReportedAndRetriedByTheNextCall) {
  ASSERT_EQ(AdapterClientCount(0), 0);
  EXITPARAM warmUp;
  ExitParamInit(&warmUp);
  UnixMain(Counting, &warmUp);  // the internal option slot exists from here on
  // A thread that still holds an internal option text cannot start the library.
  SetInternalFlags("-proto INET");
  EXITPARAM r;
  ExitParamInit(&r);
  Runs = 0;
  EXPECT_EQ(UnixMain(Counting, &r), 0);
  EXPECT_EQ(r.nReturn, -1);
  EXPECT_STREQ(r.szErrMsg, "Library Initialization Failed.");
  EXPECT_EQ(Runs, 0);
  SetInternalFlags(nullptr);
  ExitParamInit(&r);
  EXPECT_EQ(UnixMain(Counting, &r), 1);
  EXPECT_EQ(Runs, 1);
  EXPECT_EQ(AdapterClientCount(0), 0);
}

}  // namespace

namespace {

// What an entry throws stops at the wrapper: the call fails with the reason
// in its record, the library's client count goes back down, and the next
// call runs as usual. The record no longer names the instance the call had
// (its state after the throw is unknown: the host must never use or end it
// again) and announces no clean-up call.
int Throws(EXITPARAM* r) {
  r->bCleanup = 1;
  return static_cast<int>(std::string("password=").substr(40).size());
}

TEST(EntryWrapper, AnExceptionIsTheCallsFailureWithItsReason) {
  ASSERT_EQ(AdapterClientCount(0), 0);
  EXITPARAM r;
  ExitParamInit(&r);
  int instance = 0;
  r.lpv = r.lpAdaptParms = &instance;
  EXPECT_EQ(UnixMain(Throws, &r), 1);
  EXPECT_EQ(r.nReturn, EXITPARAM_RC_FAILED);
  EXPECT_EQ(r.lpv, nullptr);
  EXPECT_EQ(r.lpAdaptParms, nullptr);
  EXPECT_EQ(r.bCleanup, 0);
  EXPECT_NE(std::string(r.szErrMsg).find("substr"), std::string::npos) << r.szErrMsg;
  EXPECT_EQ(AdapterClientCount(0), 0);
  EXITPARAM again;
  ExitParamInit(&again);
  Runs = 0;
  EXPECT_EQ(UnixMain(Counting, &again), 1);
  EXPECT_EQ(again.nReturn, 0);
  EXPECT_EQ(Runs, 1);
}

}  // namespace
