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

extern "C" int SysioTestLibraryWait(int fd, int deadlineMs);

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

}  // namespace
