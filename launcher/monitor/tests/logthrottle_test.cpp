// The log throttle of repeated refusals: a burst of lines per client and
// interval, then a count carried by the next line written.
#include "launcher/monitor/logthrottle.h"

#include <gtest/gtest.h>

namespace {

using monitor::LogThrottle;
using namespace std::chrono_literals;

TEST(LogThrottle, BurstThenCountPerClientAndInterval) {
  LogThrottle t(10s, 3, 4);
  const auto t0 = LogThrottle::Clock::now();
  uint64_t held = 99;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(t.Admit("a", &held, t0 + 1s)) << i;
    EXPECT_EQ(held, 0u);
  }
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(t.Admit("a", &held, t0 + 2s)) << i;
  EXPECT_TRUE(t.Admit("b", &held, t0 + 2s)) << "another client has its own count";
  EXPECT_FALSE(t.Admit("a", &held, t0 + 10s)) << "the interval is not over";
  ASSERT_TRUE(t.Admit("a", &held, t0 + 12s));
  EXPECT_EQ(held, 6u);
  ASSERT_TRUE(t.Admit("a", &held, t0 + 12s));
  EXPECT_EQ(held, 0u);
}

TEST(LogThrottle, TableStaysBoundedUnderManyClients) {
  LogThrottle t(10s, 1, 4);
  const auto t0 = LogThrottle::Clock::now();
  uint64_t held = 0;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(t.Admit("c" + std::to_string(i), &held, t0)) << i;
  // The table forgot the first clients to stay small: they may log again,
  // where a remembered one may not.
  EXPECT_TRUE(t.Admit("c0", &held, t0));
  EXPECT_FALSE(t.Admit("c0", &held, t0));
}

}  // namespace
