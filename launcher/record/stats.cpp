// Run statistics and the server state word. Every update runs under
// gmtStatus and is handed on, still under that lock, to the watchers handed
// in (the status event lists and pushes); nothing is counted once the server and its network side
// are both stopping, so late callers never touch what the exit reads.
#include <chrono>
#include <cstring>
#include <ctime>

#include "launcher/record/stats.h"

#include "launcher/core/globals.h"

extern "C" {
TAVRSTAT tavrStat;
std::atomic<int> gnStopSocThreadsNow;
}

namespace {

// Constant-initialized: set as the program loads, read under gmtStatus.
StatWatchers gWatchers{};

std::atomic<int64_t> gStartSteadyMs{0};

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <typename Fn, typename... Args>
void Tell(Fn fn, Args... args) {
  if (fn != nullptr) fn(args...);
}

void Reset(TAVRSTAT& s) {
  memset(&s, 0, sizeof s);
  s.dwSize = sizeof(TAVRSTAT);
  s.dwVersion = 1;
  s.nState = kStateResuming;
  MarkStartTime();
}

void RaisePending(TAVRSTAT& s, int value) {
  // A pending instance is counted once when linked and once when taken; the
  // count never goes below none, where it would compare as huge.
  s.nPending += value;
  if (s.nPending < 0) s.nPending = 0;
  if (s.nPending > s.nPendingHigh) s.nPendingHigh = s.nPending;
  Tell(gWatchers.pendingChanged);
}

void Apply(uint16_t kind, int value, THREADPARAM* tp) {
  TAVRSTAT& s = tavrStat;
  switch (kind) {
    case kStatReset: Reset(s); break;
    case kStatMapStarted:
      ++s.dwStarted;
      ++s.nRunning;
      Tell(gWatchers.runStarted, tp);
      if (value) RaisePending(s, -1);
      break;
    case kStatMapEnded:
      --s.nRunning;
      Tell(gWatchers.runEnded, tp);
      break;
    case kStatRunFailed:
      ++s.dwFailed;
      s.dwFailedSecs += value;
      Tell(gWatchers.runFailed, tp);
      break;
    case kStatRunSucceeded: s.dwSucceededSecs += value; break;
    case kStatPending: RaisePending(s, value); break;
    case kStatWatches: s.dwWatches = value; break;
    case kStatDirectories: s.dwDirectories = value; break;
    case kStatPendingHigh: s.nPendingHigh = value; break;
    case kStatExit: ++s.dwExits; break;
    case kStatBooking: s.nBooking += value; break;
    case kStatState:
      // With state 7 the caller has set the error fields under gmtStatus.
      Tell(gWatchers.stateChanged, value);
      s.nState = value;
      break;
    case kStatFunctionFailure:
      ++s.dwFunctionFailures;
      Tell(gWatchers.functionFailed, tp);
      break;
    default: break;  // 6, 12 and unknown codes change nothing
  }
}

}  // namespace

void SetStatWatchers(const StatWatchers& watchers) noexcept { gWatchers = watchers; }

void MarkStartTime() noexcept {
  tavrStat.dwStartTime = static_cast<int32_t>(time(nullptr));
  gStartSteadyMs.store(SteadyMs());
}

uint32_t UpSeconds() noexcept { return static_cast<uint32_t>((SteadyMs() - gStartSteadyMs.load()) / 1000); }

extern "C" int DoStat(uint16_t kind, int value, THREADPARAM* record) {
  if (gnStopLauncher && gnStopSocThreadsNow) return 0;
  pthread_mutex_lock(&gmtStatus);
  Apply(kind, value, record);
  pthread_mutex_unlock(&gmtStatus);
  return 1;
}
