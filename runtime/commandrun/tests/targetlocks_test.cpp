// The targets of the runs of one process: a key is held by one run at a
// time, runs waiting for one key get it in the order they came, a run
// waiting for two keys gets them only once both are free, and runs on
// other keys never wait.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/commandrun/targetlocks.h"
#include "tests/support/testenv.h"

namespace {

using namespace std::chrono_literals;
using commandrun::LockTargets;
using commandrun::TargetWaitersForTest;
using commandrun::UnlockTargets;

TEST(TargetLocks, RunsWaitingForOneTargetGetItInTurnAndAlone) {
  const std::vector<std::string> log = {"F1:2"};
  LockTargets(log);
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> runs;
  for (int i = 0; i < 6; ++i) {
    runs.emplace_back([&, i] {
      LockTargets(log);
      most = std::max(most.load(), ++inside);
      {
        std::lock_guard<std::mutex> g(mu);
        order.push_back(i);
      }
      std::this_thread::yield();
      --inside;
      UnlockTargets(log);
    });
    // The next run comes once this one waits.
    ASSERT_TRUE(qrx::test::WaitFor([&] { return TargetWaitersForTest() == static_cast<size_t>(i + 1); }, 10s));
  }
  UnlockTargets(log);
  for (std::thread& t : runs) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(TargetWaitersForTest(), 0u);
}

TEST(TargetLocks, ARunGetsItsTargetsOnlyWhenAllAreFreeAndOthersDoNotWait) {
  const std::vector<std::string> a = {"Na"}, b = {"Nb"}, both = {"Na", "Nb"}, other = {"Nc"};
  LockTargets(a);
  LockTargets(b);
  std::atomic<bool> got{false};
  std::thread t([&] {
    LockTargets(both);
    got = true;
    UnlockTargets(both);
  });
  ASSERT_TRUE(qrx::test::WaitFor([] { return TargetWaitersForTest() == 1; }, 10s));
  // A run on another target goes at once.
  LockTargets(other);
  UnlockTargets(other);
  UnlockTargets(a);
  // One of its targets is still held: the release gave it nothing (a run
  // given its keys leaves the queue within the release).
  EXPECT_EQ(TargetWaitersForTest(), 1u);
  EXPECT_FALSE(got.load());
  UnlockTargets(b);
  t.join();
  EXPECT_TRUE(got.load());
  // Both are free again.
  LockTargets(both);
  UnlockTargets(both);
}

}  // namespace
