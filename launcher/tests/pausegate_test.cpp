// The pause gate: a held thread leaves it once the pause is lifted or the
// server stops, however the change came (with a wake, without one, before
// the thread began to wait), and rounds of pause and resume given back to
// back leave no thread held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "launcher/core/globals.h"
#include "launcher/core/pausegate.h"
#include "tests/support/testenv.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::WaitFor;

enum class End { kResumeWithWake, kStopWithWake, kStopWithoutWake, kResumeBeforeTheWait };

TEST(PauseGate, AHeldThreadLeavesOnEveryWayThePauseEnds) {
  for (End end : {End::kResumeWithWake, End::kStopWithWake, End::kStopWithoutWake, End::kResumeBeforeTheWait}) {
    SCOPED_TRACE(static_cast<int>(end));
    gnStopLauncher = 0;
    gnPauseLauncher = end == End::kResumeBeforeTheWait ? 0 : 1;
    std::atomic<int> held = 0;
    std::atomic<bool> left = false;
    std::thread t([&] {
      WaitOutPause(held);
      left = true;
    });
    if (end != End::kResumeBeforeTheWait) {
      ASSERT_TRUE(WaitFor([&] { return held.load() == 1; }, 10s));
      EXPECT_FALSE(left);
      if (end == End::kResumeWithWake) gnPauseLauncher = 0;
      else gnStopLauncher = 1;
      if (end != End::kStopWithoutWake) WakePauseWaiters();
    }
    EXPECT_TRUE(WaitFor([&] { return left.load(); }, 10s));
    t.join();
    EXPECT_EQ(held.load(), 0);
  }
  gnStopLauncher = 0;
  gnPauseLauncher = 0;
}

// Three threads that wait out every pause they see, as the main loop, the
// dispatcher and the timer do, while pause and resume come back to back:
// the stop that follows ends all three.
TEST(PauseGate, BackToBackPausesLeaveNoThreadHeldAtTheStop) {
  gnStopLauncher = 0;
  gnPauseLauncher = 0;
  std::atomic<int> held[3] = {0, 0, 0};
  std::atomic<int> ended = 0;
  std::vector<std::thread> threads;
  for (auto& flag : held)
    threads.emplace_back([&] {
      while (!gnStopLauncher) {
        if (gnPauseLauncher) WaitOutPause(flag);
        std::this_thread::yield();
      }
      ++ended;
    });
  for (int i = 0; i < 2000; ++i) {
    gnPauseLauncher = 1;
    gnPauseLauncher = 0;
    WakePauseWaiters();
  }
  gnStopLauncher = 1;
  WakePauseWaiters();
  EXPECT_TRUE(WaitFor([&] { return ended.load() == 3; }, 10s));
  for (auto& t : threads) t.join();
  gnStopLauncher = 0;
}

}  // namespace
