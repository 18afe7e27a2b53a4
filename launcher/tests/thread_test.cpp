// Thread creation from descriptors and self-suspension with resume by id.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "launcher/core/globals.h"
#include "launcher/core/thread.h"
#include "tests/support/testenv.h"

namespace {

using qrx::test::WaitFor;

// Shared by a test and its thread: woke stays 0 until SuspendThread returns, then holds 1 for a
// return of 1 and -1 for anything else.
struct Sleeper {
  pthread_t tid{};
  std::atomic<int> woke{0};
};

void* SleepUntilResumed(void* arg) {
  auto* s = static_cast<Sleeper*>(arg);
  // Stored before suspending: the tests read this plain field only once SuspendedThreadCount shows
  // the thread listed.
  s->tid = pthread_self();
  int rc = SuspendThread(pthread_self());
  // Last use of the Sleeper, so a test that has seen woke change may let it go out of scope.
  s->woke = rc == 1 ? 1 : -1;
  return nullptr;
}

// The new thread keeps the pointer, so the Sleeper must stay in place until its woke is set.
void Start(Sleeper* s) {
  pthread_t tid;
  ThreadDesc d{};
  d.lpfnStart = SleepUntilResumed;
  d.lpArg = s;
  d.wFlag = 1;
  d.ptid = &tid;
  ASSERT_EQ(CreateThread(&d), 0);
}

TEST(Suspension, OnlyTheCallerCanSuspendItself) {
  Sleeper s;
  Start(&s);
  ASSERT_TRUE(WaitFor([] { return SuspendedThreadCount() == 1; }));
  EXPECT_EQ(SuspendThread(s.tid), 0);  // another thread's id: refused at once
  EXPECT_EQ(ResumeThread(s.tid), 1);
  ASSERT_TRUE(WaitFor([&] { return s.woke != 0; }));
  EXPECT_EQ(s.woke, 1);
}

TEST(Suspension, FiftyOneThreadsGrowTheList) {
  // Sized once and never grown, since the threads hold pointers to the elements.
  std::vector<Sleeper> sleepers(51);
  for (auto& s : sleepers) Start(&s);
  ASSERT_TRUE(WaitFor([] { return SuspendedThreadCount() == 51; }));
  EXPECT_EQ(SuspendedListSize(), 100);
  for (auto& s : sleepers) EXPECT_EQ(ResumeThread(s.tid), 1);
  ASSERT_TRUE(WaitFor([&] {
    for (auto& s : sleepers)
      if (s.woke != 1) return false;
    return true;
  }));
  // Read without waiting: a thread must be off the count before its SuspendThread returns.
  EXPECT_EQ(SuspendedThreadCount(), 0);
  EXPECT_EQ(SuspendedListSize(), 100);  // nodes are kept for later use
}

TEST(Suspension, ResumeOfOneLeavesTheOtherSuspended) {
  EXPECT_EQ(ResumeThread(pthread_self()), 1);  // nobody suspended: no effect
  Sleeper a, b;
  Start(&a);
  ASSERT_TRUE(WaitFor([] { return SuspendedThreadCount() == 1; }));
  Start(&b);
  ASSERT_TRUE(WaitFor([] { return SuspendedThreadCount() == 2; }));
  EXPECT_EQ(ResumeThread(a.tid), 1);
  ASSERT_TRUE(WaitFor([&] { return a.woke == 1; }));
  EXPECT_EQ(b.woke, 0);
  EXPECT_EQ(SuspendedThreadCount(), 1);
  EXPECT_EQ(ResumeThread(a.tid), 1);  // not suspended any more: nothing changes
  EXPECT_EQ(b.woke, 0);
  EXPECT_EQ(ResumeThread(b.tid), 1);
  ASSERT_TRUE(WaitFor([&] { return b.woke == 1; }));
}

// A resume that comes after a thread announced its suspension but before it
// sleeps is kept for it; an unannounced thread is not affected by a resume.
TEST(Suspension, AnnouncedSuspensionKeepsAnEarlyResume) {
  // Steps of the handshake: 1 announced, 2 resume already sent, 3 suspension returned 1, -1 it
  // returned something else.
  std::atomic<int> phase{0};
  std::atomic<pthread_t> tid{};
  std::thread t([&] {
    tid = pthread_self();
    AnnounceSuspend(pthread_self());
    phase = 1;
    while (phase != 2) std::this_thread::yield();
    phase = SuspendThread(pthread_self()) == 1 ? 3 : -1;
  });
  ASSERT_TRUE(WaitFor([&] { return phase == 1; }));
  // The thread spins until phase is 2, so this resume surely comes before its SuspendThread call.
  EXPECT_EQ(ResumeThread(tid), 1);
  phase = 2;
  ASSERT_TRUE(WaitFor([&] { return phase == 3; }));
  t.join();
  EXPECT_EQ(SuspendedThreadCount(), 0);
}

// Starts at 0 so that a thread that has not run yet differs from one given a wrong argument (-1).
std::atomic<int> gNullArgSeen{0};
void* ExpectNull(void* arg) {
  gNullArgSeen = arg == nullptr ? 1 : -1;
  return nullptr;
}

TEST(CreateThread, NullArgumentReachesTheThread) {
  pthread_t tid;
  ThreadDesc d{};
  d.lpfnStart = ExpectNull;
  d.lpArg = nullptr;
  d.wFlag = 1;
  d.ptid = &tid;
  ASSERT_EQ(CreateThread(&d), 0);
  ASSERT_TRUE(WaitFor([] { return gNullArgSeen != 0; }));
  EXPECT_EQ(gNullArgSeen, 1);
}

TEST(ThreadPriority, LevelsFollowTheCallersPriority) {
  ASSERT_EQ(tavrSetupThreadPriority(), 1);
  int policy;
  sched_param p{};
  pthread_getschedparam(pthread_self(), &policy, &p);
  // Level k sits at index k - 1: with a caller's priority of 0 the six entries are 1 to 6.
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(nThreadPriority[k - 1], p.sched_priority + k);
}

}  // namespace
