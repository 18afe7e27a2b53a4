// The report log's budget per source: whole blocks first, the rest of a
// spell counted and said once when it ends, sources kept apart, a flood
// that goes on keeping one whole block a spell, and the table bounded.
#include "launcher/record/reportbudget.h"

#include <gtest/gtest.h>

#include <string>

namespace record {
namespace {

using namespace std::chrono_literals;

ReportSource Source(uint32_t watch, int code, bool error = true) {
  const std::string shown = "watch " + std::to_string(watch + 1) + " (m" + std::to_string(watch) + ")";
  ReportSource s;
  s.watch = watch;
  s.kind = std::string(error ? "failed" : "warned") + " with return code " + std::to_string(code);
  s.what = "blocks of runs of " + shown + " that " + s.kind;
  s.others = "blocks and lines of runs of " + shown + " of kinds not counted apart";
  return s;
}

// How many of n blocks of `source` at `at` are written whole.
int Whole(ReportBudget& b, const ReportSource& source, int n, ReportBudget::Clock::time_point at) {
  int whole = 0;
  for (int i = 0; i < n; ++i) whole += b.Admit(source, at) ? 1 : 0;
  return whole;
}

TEST(ReportBudget, FirstBlocksWholeTheRestCountedAndSaidOnceWhenTheSpellEnds) {
  ReportBudget b(60s, 3);
  const auto t0 = ReportBudget::Clock::now();
  EXPECT_EQ(Whole(b, Source(0, 12), 1000, t0), 3);
  // Another watch, and another kind of the same watch, have budgets of their own.
  EXPECT_EQ(Whole(b, Source(1, 12), 5, t0 + 1s), 3);
  EXPECT_EQ(Whole(b, Source(0, 8), 5, t0 + 1s), 3);
  EXPECT_EQ(Whole(b, Source(0, 12, false), 5, t0 + 1s), 3);
  // Nothing is said while the spell lasts.
  EXPECT_TRUE(b.Due(t0 + 59s, false).empty());
  const auto lines = b.Due(t0 + 60s, false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" 997 more blocks of runs of watch 1 (m0) that failed with return code 12"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("the first 3 written whole"), std::string::npos) << lines[0];
  // Said once.
  EXPECT_TRUE(b.Due(t0 + 60s + 500ms, false).empty());
  // The others are said when their spells end.
  EXPECT_EQ(b.Due(t0 + 61s, false).size(), 3u);
}

// The message log's lines use the same budget: each count names its log and
// comes with the kind it counts (the message id the count line is written under).
TEST(ReportBudget, ACountNamesItsLogAndComesWithItsKind) {
  ReportBudget b(60s, 2, 1024, "message log");
  const auto t0 = ReportBudget::Clock::now();
  ReportSource lines;
  lines.watch = 0;
  lines.kind = "4103";
  lines.what = "lines QRXLN4103E of watch 1 (m0)";
  EXPECT_EQ(Whole(b, lines, 50, t0), 2);
  const auto due = b.DueByKind(t0 + 60s, false);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].first, "4103");
  EXPECT_EQ(due[0].second.rfind("Left out of the message log: 48 more lines QRXLN4103E of watch 1 (m0),", 0), 0u)
      << due[0].second;
}

TEST(ReportBudget, AFloodThatGoesOnKeepsOneWholeBlockASpellAndAQuietSourceStartsAfresh) {
  ReportBudget b(60s, 10);
  const auto t0 = ReportBudget::Clock::now();
  EXPECT_EQ(Whole(b, Source(0, 12), 100, t0), 10);
  ASSERT_EQ(b.Due(t0 + 60s, false).size(), 1u);
  EXPECT_EQ(Whole(b, Source(0, 12), 100, t0 + 61s), 1);
  const auto lines = b.Due(t0 + 121s, false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" 99 more blocks"), std::string::npos) << lines[0];
  // A spell with nothing left out ends the flood: the next one is whole again.
  EXPECT_EQ(Whole(b, Source(0, 12), 1, t0 + 122s), 1);
  EXPECT_TRUE(b.Due(t0 + 183s, false).empty());
  EXPECT_EQ(Whole(b, Source(0, 12), 20, t0 + 184s), 10);
}

TEST(ReportBudget, ABlockPastTheSpellBeforeItsLineIsSaidIsCountedNotLost) {
  ReportBudget b(60s, 1);
  const auto t0 = ReportBudget::Clock::now();
  EXPECT_EQ(Whole(b, Source(0, 12), 3, t0), 1);
  EXPECT_FALSE(b.Admit(Source(0, 12), t0 + 70s));
  const auto lines = b.Due(t0 + 70s, false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" 3 more blocks"), std::string::npos) << lines[0];
}

TEST(ReportBudget, AtTheStopEveryCountIsSaid) {
  ReportBudget b(3600s, 2);
  const auto t0 = ReportBudget::Clock::now();
  Whole(b, Source(0, 12), 5, t0);
  Whole(b, Source(1, 12), 2, t0);  // nothing left out: no line
  const auto lines = b.Due(t0 + 1s, true);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" 3 more blocks of runs of watch 1 (m0)"), std::string::npos) << lines[0];
  EXPECT_TRUE(b.Due(t0 + 2s, true).empty());
}

// A map whose return code changes from message to message gets no budget
// per code past the table's bound: the watch's further kinds share one.
TEST(ReportBudget, ManyKindsOfOneWatchShareOneCountPastTheBound) {
  ReportBudget b(60s, 2, 8);
  const auto t0 = ReportBudget::Clock::now();
  int whole = 0;
  for (int code = 0; code < 10000; ++code) whole += Whole(b, Source(0, code), 1, t0);
  EXPECT_EQ(whole, 8 + 2);
  const auto lines = b.Due(t0 + 60s, false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" 9990 more blocks"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("of runs of watch 1 (m0) of kinds not counted apart"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace record
