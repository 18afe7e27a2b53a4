// The statistics record and the server-wide pending limit: the reset, the
// high mark, and the pause and continue of every trigger at InitPendingHigh
// and InitPendingLow (seen in the resource manager's call journal).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "launcher/config/settings.h"
#include "launcher/core/globals.h"
#include "launcher/record/stats.h"
#include "tests/support/testenv.h"

namespace {

// Goes on one character after each match, so overlapping matches would count too.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Gives each test a journal file in a directory of its own, so call counts start from none, and a
// freshly reset statistics record.
class Stats : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QRX_RM_JOURNAL", (dir_ / "rm.journal").c_str(), 1);
    // Both flags must be cleared before the reset below: while both are set DoStat returns at
    // once, and the first test ends with both set.
    gnStopLauncher = 0;
    gnStopSocThreadsNow = 0;
    DoStat(kStatReset, 0, nullptr);
  }
  void TearDown() override {
    unsetenv("QRX_RM_JOURNAL");
    // The limits and the met flag are not part of tavrStat, so the reset in SetUp would not clear
    // them for the next test.
    nInitPendingHigh = nInitPendingLow = 0;
    bInitPendingMet = 0;
  }
  std::string Journal() { return qrx::test::ReadFile(dir_ / "rm.journal"); }
  qrx::test::TempDir dir_{"statstest"};
};

TEST_F(Stats, ResetGivesSizeVersionAndResumingState) {
  EXPECT_EQ(tavrStat.dwSize, 124);
  EXPECT_EQ(tavrStat.dwVersion, 1);
  EXPECT_EQ(tavrStat.nState, kStateResuming);
  EXPECT_EQ(tavrStat.dwStarted, 0);
  // The value 0 says that the run was not taken from the pending instances, so nPending is left
  // alone.
  DoStat(kStatMapStarted, 0, nullptr);
  EXPECT_EQ(tavrStat.dwStarted, 1);
  EXPECT_EQ(tavrStat.nRunning, 1);
  DoStat(kStatMapEnded, 0, nullptr);
  EXPECT_EQ(tavrStat.nRunning, 0);
  // For a failed run the value is its run time in seconds; nRunning is not touched, since the end
  // of the map is counted by its own kind.
  DoStat(kStatRunFailed, 3, nullptr);
  EXPECT_EQ(tavrStat.dwFailed, 1);
  EXPECT_EQ(tavrStat.dwFailedSecs, 3);
  // Once both stop flags are set nothing changes.
  gnStopLauncher = 1;
  // One flag alone does not stop the counting; DoStat asks for both.
  gnStopSocThreadsNow = 1;
  EXPECT_EQ(DoStat(kStatMapStarted, 0, nullptr), 0);
  EXPECT_EQ(tavrStat.dwStarted, 1);
  // This kind changes nothing in any case, but DoStat would return 1 for it while counting, so the
  // 0 comes from the stop flags.
  EXPECT_EQ(DoStat(kStatNothing, 0, nullptr), 0);
}

TEST_F(Stats, PendingLimitPausesOnceAndContinuesOnce) {
  nInitPendingHigh = 5;
  nInitPendingLow = 2;
  // The count passes the high mark at 5, and the sixth and seventh instances must not pause the
  // triggers again.
  for (int i = 0; i < 7; ++i) DoStat(kStatPending, 1, nullptr);
  EXPECT_EQ(Count(Journal(), "RMPauseTriggers"), 1u) << Journal();
  // Takes the count from 7 to 3, still one above the low mark of 2.
  for (int i = 0; i < 4; ++i) DoStat(kStatPending, -1, nullptr);
  EXPECT_EQ(Count(Journal(), "RMContinueTriggers"), 0u) << "3 is above the low mark";
  DoStat(kStatMapStarted, 1, nullptr);  // a worker took one: 2
  // From 2 to 1: the count is still under the low mark, but the triggers have already been
  // continued.
  DoStat(kStatPending, -1, nullptr);
  EXPECT_EQ(Count(Journal(), "RMContinueTriggers"), 1u) << Journal();
  EXPECT_EQ(Count(Journal(), "RMPauseTriggers"), 1u);
  EXPECT_EQ(tavrStat.nPendingHigh, 7);
  EXPECT_EQ(tavrStat.nPending, 1);
}

TEST_F(Stats, NoLimitNeverPausesAndANegativeCountIsNoHighMark) {
  nInitPendingHigh = 0;
  for (int i = 0; i < 3; ++i) DoStat(kStatPending, 1, nullptr);
  nInitPendingHigh = 5;
  // RaisePending holds the count at 0, so from 3 it goes 2, 1, 0, 0, 0 and cannot compare as a
  // huge number against the high mark of 5.
  for (int i = 0; i < 5; ++i) DoStat(kStatPending, -1, nullptr);  // transiently -2
  EXPECT_EQ(Count(Journal(), "RMPauseTriggers"), 0u) << Journal();
}

}  // namespace
