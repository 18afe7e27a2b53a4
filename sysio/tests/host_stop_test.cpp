// The host's stop question: handed in by the program, asked by the readers
// of a library it loads (which carries its own copy of sysio), so that a
// read there ends when the program stops, without the library knowing
// anything of the program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sysio/peer_reader.h"
#include "sysio/retry_pause.h"

extern "C" int SysioTestLibraryWait(int fd, int deadlineMs);
extern "C" int SysioTestLibraryPause(int ms);

namespace {

using namespace std::chrono_literals;

std::atomic<bool> gStopping{false};

TEST(HostStop, TheProgramsQuestionEndsAWaitInsideALoadedLibrary) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // nothing is ever written: only a stop or the deadline ends a wait
  // Nothing handed in: the library's wait has no stop, and meets its deadline.
  EXPECT_EQ(SysioTestLibraryWait(fds[0], 50), static_cast<int>(sysio::ReadStatus::kTimeout));

  sysio::SetHostStop([] { return gStopping.load(); });
  // Handed in but not stopping: still only the deadline.
  EXPECT_EQ(SysioTestLibraryWait(fds[0], 50), static_cast<int>(sysio::ReadStatus::kTimeout));

  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> status{-1};
  std::thread reader([&] { status = SysioTestLibraryWait(fds[0], 120000); });
  gStopping = true;
  reader.join();
  EXPECT_EQ(status.load(), static_cast<int>(sysio::ReadStatus::kStopped));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the wait ran to its deadline";

  sysio::SetHostStop(nullptr);
  gStopping = false;
  close(fds[0]);
  close(fds[1]);
}

std::atomic<bool> gStopBegun{false};

// A retry pause inside a loaded library hears the stop the program hands
// in, ends early saying so, and counts on the thread that paused; without
// a question (a command-line run) it runs its course.
TEST(RetryPause, TheProgramsStopCutsAPauseInsideALoadedLibrary) {
  EXPECT_EQ(SysioTestLibraryPause(20), 1);  // nothing handed in
  EXPECT_FALSE(sysio::StopBegun());
  sysio::SetStopBegun([] { return gStopBegun.load(); });
  EXPECT_EQ(SysioTestLibraryPause(20), 1);  // handed in, no stop
  const unsigned long before = sysio::PausesCutOnThisThread();

  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> ran{-1};
  std::atomic<unsigned long> cutThere{0};
  std::thread pauser([&] {
    ran = SysioTestLibraryPause(120000);
    cutThere = sysio::PausesCutOnThisThread();
  });
  gStopBegun = true;
  pauser.join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the pause ran its course";
  EXPECT_EQ(cutThere.load(), 1u);  // counted on the pausing thread, in the program's slot
  EXPECT_EQ(sysio::PausesCutOnThisThread(), before);
  // Once the stop has begun no pause starts, a zero one included.
  EXPECT_FALSE(sysio::PauseBeforeRetry(std::chrono::milliseconds(0)));
  EXPECT_EQ(sysio::PausesCutOnThisThread(), before + 1);

  sysio::SetStopBegun(nullptr);
  gStopBegun = false;
}

}  // namespace
