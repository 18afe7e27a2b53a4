// The validation thread pool: slots handed out and reused, growth, invalid
// slot numbers, and no pool at all.
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/exits/vthreadpool.h"

namespace {

struct Job {
  std::atomic<int> runs{0};
  int32_t slot = 0;
};

void RunJob(void* data) {
  auto* job = static_cast<Job*>(data);
  job->runs.fetch_add(1);
  ThreadEnd(nullptr, job->slot);
}

// Starts a job that marks itself ended; its slot.
int32_t Start(Job& job) {
  // The job ends its own slot, whose number the caller learns only on
  // return and then publishes: the job waits for it.
  job.slot = 0;
  return ThreadStart(nullptr, [](void* d) {
    auto* j = static_cast<Job*>(d);
    while (__atomic_load_n(&j->slot, __ATOMIC_ACQUIRE) == 0) {}
    RunJob(d);
  }, &job);
}

TEST(ValidationPool, WithoutAPoolNothingStarts) {
  Job job;
  EXPECT_EQ(ThreadStart(nullptr, RunJob, &job), 0);
  EXPECT_EQ(ThreadEnd(nullptr, 1), 0);
  int32_t slot = 1;
  EXPECT_EQ(ThreadsWait(nullptr, &slot, 1), 0);
}

TEST(ValidationPool, SlotsAreHandedOutReusedAndGrow) {
  ASSERT_EQ(CreateValidationPool(), 1);
  EXPECT_EQ(CreateValidationPool(), 0);
  Job a, b;
  int32_t sa = Start(a);
  __atomic_store_n(&a.slot, sa, __ATOMIC_RELEASE);
  int32_t sb = Start(b);
  __atomic_store_n(&b.slot, sb, __ATOMIC_RELEASE);
  EXPECT_EQ(sa, 1);
  EXPECT_EQ(sb, 2);
  int32_t bad[] = {1, 7};
  EXPECT_EQ(ThreadsWait(nullptr, bad, 2), 0) << "an invalid slot: nothing waited for";
  EXPECT_EQ(ThreadEnd(nullptr, 0), 0);
  EXPECT_EQ(ThreadsWait(nullptr, &sa, 1), 1);
  Job c;
  int32_t sc = Start(c);
  __atomic_store_n(&c.slot, sc, __ATOMIC_RELEASE);
  EXPECT_EQ(sc, 1) << "a waited-for slot is reused";
  int32_t both[] = {sb, sc};
  EXPECT_EQ(ThreadsWait(nullptr, both, 2), 1);
  EXPECT_EQ(a.runs + b.runs + c.runs, 3);
  // Forty jobs at once need a larger array.
  std::vector<Job> many(40);
  std::vector<int32_t> slots;
  for (Job& j : many) {
    int32_t s = Start(j);
    ASSERT_GT(s, 0);
    __atomic_store_n(&j.slot, s, __ATOMIC_RELEASE);
    slots.push_back(s);
  }
  EXPECT_EQ(ThreadsWait(nullptr, slots.data(), int32_t(slots.size())), 1);
  for (Job& j : many) EXPECT_EQ(j.runs, 1);
  DestroyValidationPool();
  EXPECT_EQ(ValidationPool(), nullptr);
}

}  // namespace
