// Run statistics and the server state word: what the runs, the triggers and
// the main loop count as they go, and what the status server shows. Every
// update runs under gmtStatus and is handed on, still under that lock, to
// whoever watches the statistics (the status event lists and pushes, which
// live above the runs and hand in their entries through SetStatWatchers).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct THREADPARAM;  // a watch instance (pending and running)

extern "C" {

// Server state word values.
enum LauncherState : int {
  kStateStopped = 0, kStateStopping = 1, kStatePausing = 2, kStatePaused = 3,
  kStateRunning = 4, kStateResuming = 5, kStateError = 7
};

// DoStat kinds.
enum : uint16_t {
  kStatReset = 0, kStatMapStarted = 1, kStatMapEnded = 2, kStatRunFailed = 3,
  kStatRunSucceeded = 4, kStatPending = 5, kStatTouch = 6, kStatWatches = 7,
  kStatDirectories = 8, kStatPendingHigh = 9, kStatExit = 10, kStatBooking = 11, kStatNothing = 12,
  kStatState = 13, kStatFunctionFailure = 14
};

// The run statistics (kept under gmtStatus): 31 signed 32-bit fields whose
// order is also the wire layout of status reply 0.
struct TAVRSTAT {
  int32_t dwSize;            // 0: always 124
  int32_t dwReserved1;       // 4
  int32_t dwVersion;         // 8: always 1
  int32_t dwUpTime;          // 12: seconds, set before each status reply
  int32_t dwStarted;         // 16: maps started
  int32_t nRunning;          // 20: maps running now (0 = none)
  int32_t dwFailed;          // 24: failed runs
  int32_t dwSucceededSecs;   // 28: run time of successful maps
  int32_t dwFailedSecs;      // 32: run time of failed maps
  int32_t dwStartTime;       // 36: seconds since the epoch at the reset
  int32_t nPending;          // 40: pending instances
  int32_t nBooking;          // 44: maps being prepared
  int32_t dwWatches;         // 48
  int32_t dwDirectories;     // 52
  int32_t nPendingHigh;      // 56: high mark of nPending
  int32_t dwExits;           // 60
  int32_t nState;            // 64: the state word
  int32_t nLastReason;       // 68: with state 7, why (3 dispatcher, 4 timer)
  int32_t nLastErrNo;        // 72: with state 7, the system error number
  int32_t dwCpu;             // 76: always 0
  int32_t dwMemory;          // 80: always 0
  int32_t rm[9];             // 84: the resource manager's fields
  int32_t dwFunctionFailures;  // 120
};
static_assert(sizeof(TAVRSTAT) == 124, "status reply 0 is 124 bytes");
static_assert(offsetof(TAVRSTAT, nState) == 64 && offsetof(TAVRSTAT, dwFunctionFailures) == 120);
extern TAVRSTAT tavrStat;

// Set by one thread and polled by others: network servers stop, statistics
// stop counting.
extern std::atomic<int> gnStopSocThreadsNow;

int DoStat(uint16_t kind, int value, THREADPARAM* record);

}  // extern "C"

// Who is told of each update, under gmtStatus. Each entry may be null: the
// update is then only counted.
struct StatWatchers {
  void (*runStarted)(THREADPARAM* tp);
  void (*runEnded)(THREADPARAM* tp);
  void (*runFailed)(THREADPARAM* tp);
  void (*pendingChanged)();
  void (*functionFailed)(THREADPARAM* tp);
  void (*stateChanged)(int state);
};
// Hands in the watchers; the monitoring side does so as the program loads,
// before anything is counted.
void SetStatWatchers(const StatWatchers& watchers) noexcept;

// The up time starts now: the wall-clock start in tavrStat (what status
// clients are sent) and a monotonic start the up time is counted from.
void MarkStartTime() noexcept;
// Seconds since the up time started, on the monotonic clock: a step of the
// wall clock is neither added to it nor makes it wrap below zero.
uint32_t UpSeconds() noexcept;
