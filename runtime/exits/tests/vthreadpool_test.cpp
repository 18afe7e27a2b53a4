// The validation thread pool: slots handed out and reused, growth, invalid
// slot numbers, no pool at all, and the chain of map runs a job works for.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/commandrun/runchain.h"
#include "runtime/exits/vthreadpool.h"
#include "tests/support/testenv.h"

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

// A job works for the run on the thread that started it: a map run the job
// starts is judged against that run's callers, so a nesting cannot escape
// its bounds by going from thread to thread; a job started from no run
// finds no chain on its pool thread.
struct ChainJob {
  std::string map, other;
  std::string again, refusedOther;  // refusals met on the pool thread
  int depthBefore = -1, depthInside = -1;
  int32_t slot = 0;
};

void RunChainJob(void* data) {
  auto* job = static_cast<ChainJob*>(data);
  while (__atomic_load_n(&job->slot, __ATOMIC_ACQUIRE) == 0) {}
  job->depthBefore = commandrun::RunChainDepth();
  {
    const commandrun::RunChainLink again(job->map.c_str());
    job->again = again.refusal();
  }
  {
    const commandrun::RunChainLink other(job->other.c_str());
    job->refusedOther = other.refusal();
    job->depthInside = commandrun::RunChainDepth();
  }
  ThreadEnd(nullptr, job->slot);
}

void RunJobAndWait(ChainJob& job) {
  const int32_t slot = ThreadStart(nullptr, RunChainJob, &job);
  ASSERT_GT(slot, 0);
  __atomic_store_n(&job.slot, slot, __ATOMIC_RELEASE);
  int32_t slots[] = {slot};
  EXPECT_EQ(ThreadsWait(nullptr, slots, 1), 1);
}

TEST(ValidationPool, AJobsMapRunsAreJudgedAgainstTheChainOfTheRunItWorksFor) {
  qrx::test::TempDir dir("poolchain");
  qrx::test::WriteFile(dir / "a.qmc", "a\n");
  qrx::test::WriteFile(dir / "b.qmc", "b\n");
  ASSERT_EQ(CreateValidationPool(), 1);
  {
    const commandrun::RunChainLink caller((dir / "a.qmc").c_str());
    ASSERT_EQ(caller.refusal(), "");
    ChainJob job;
    job.map = dir / "a.qmc";
    job.other = dir / "b.qmc";
    RunJobAndWait(job);
    EXPECT_EQ(job.depthBefore, 1);
    EXPECT_NE(job.again.find("is already running in the chain of its callers"), std::string::npos) << job.again;
    EXPECT_EQ(job.refusedOther, "");
    EXPECT_EQ(job.depthInside, 2);
  }
  // The same slot, its thread reused by a job of no run.
  ChainJob free;
  free.map = dir / "a.qmc";
  free.other = dir / "b.qmc";
  RunJobAndWait(free);
  EXPECT_EQ(free.depthBefore, 0);
  EXPECT_EQ(free.again, "");
  EXPECT_EQ(free.depthInside, 1);
  DestroyValidationPool();
}

}  // namespace
