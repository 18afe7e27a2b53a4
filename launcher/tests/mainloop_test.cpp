// The pause thread's waits: a pause completes when the timer thread has
// ended, and a pause that was cancelled (resumed or stopped) gives up instead
// of waiting for threads that will not suspend any more.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "launcher/core/globals.h"
#include "launcher/lifecycle/mainloop.h"
#include "launcher/core/thread.h"
#include "launcher/record/stats.h"
#include "launcher/dispatch/triggers.h"
#include "tests/support/testenv.h"

namespace {

using qrx::test::WaitFor;

struct PauseRun {
  std::atomic<int> done = 0;  // written by the pause thread
  std::atomic<bool> ended{false};
};

void* RunPause(void* arg) {
  auto* run = static_cast<PauseRun*>(arg);
  PauseThread(&run->done);
  run->ended = true;
  return nullptr;
}

void StartPause(PauseRun* run) {
  pthread_t tid;
  ThreadDesc d{};
  d.lpfnStart = RunPause;
  d.lpArg = run;
  d.wFlag = 1;
  d.ptid = &tid;
  AdjustAdminThreads(1);
  ASSERT_EQ(CreateThread(&d), 0);
}

class Pause : public ::testing::Test {
 protected:
  void SetUp() override {
    DoStat(kStatReset, 0, nullptr);
    gnStopLauncher = 0;
    gnPauseLauncher = 1;
    gnInitedLauncher = 1;
    ttr[0].bDispatcherSuspended = 1;
    gbMainIsSuspended = 1;
  }
};

TEST_F(Pause, CompletesWhenTheTimerThreadHasEnded) {
  gnTavrTimerIsRunning = 0;  // the timer thread is gone: it cannot suspend
  gbTavrTimerProcIsSuspended = 0;
  PauseRun run;
  StartPause(&run);
  ASSERT_TRUE(WaitFor([&] { return run.ended.load(); }, std::chrono::seconds(10)));
  EXPECT_EQ(run.done.load(), 1);
  EXPECT_EQ(bReallyPaused.load(), 1);
  EXPECT_EQ(tavrStat.nState, kStatePaused);
}

TEST_F(Pause, WaitsForRunningMapsThenCompletes) {
  gnTavrTimerIsRunning = 1;
  gbTavrTimerProcIsSuspended = 1;
  DoStat(kStatMapStarted, 0, nullptr);
  PauseRun run;
  StartPause(&run);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(run.ended);  // a map still runs
  DoStat(kStatMapEnded, 0, nullptr);
  ASSERT_TRUE(WaitFor([&] { return run.ended.load(); }, std::chrono::seconds(10)));
  EXPECT_EQ(run.done.load(), 1);
}

TEST_F(Pause, GivesUpWhenResumedOrStoppedBeforeItCompletes) {
  for (int stop : {0, 1}) {
    SetUp();
    gnTavrTimerIsRunning = 1;
    gbTavrTimerProcIsSuspended = 0;  // the timer never gets to suspend
    int before = gnAdminThreadNo;
    PauseRun run;
    StartPause(&run);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(run.ended);
    if (stop)
      gnStopLauncher = 1;
    else
      gnPauseLauncher = 0;
    ASSERT_TRUE(WaitFor([&] { return run.ended.load(); }, std::chrono::seconds(10))) << stop;
    EXPECT_EQ(run.done.load(), 0) << stop;
    EXPECT_NE(tavrStat.nState, kStatePaused) << stop;
    EXPECT_EQ(gnAdminThreadNo.load(), before) << stop;  // the pause thread counted itself out
  }
}

}  // namespace
