// Run statistics and the server state word. Counters change under gmtStatus;
// nothing is counted once the server and its network side are both stopping.
// The state-change push to status clients, the error details kept with state
// 7, the list of function failures and the monitor records belong to the
// network servers and the instance records, which come later: for now those
// kinds only count, and DoMonitor does nothing.
#include <sys/time.h>

#include <cstring>
#include <ctime>

#include "launcher/core/globals.h"
#include "launcher/config/settings.h"
#include "launcher/core/support.h"
#include "launcher/monitor/monitoring.h"
#include "platform/tavrrmgr.h"

extern "C" {
TAVRSTAT tavrStat;
std::atomic<int> gnStopSocThreadsNow;
std::atomic<int> gbTavrMonProcIsReady;
}

namespace {

// Pending count against the server-wide thresholds: pause every trigger at
// the high mark, continue them at the low mark.
void CheckPendingThresholds() {
  auto pending = static_cast<uint32_t>(tavrStat.nPending);
  if (nInitPendingHigh != 0 && !bInitPendingMet && pending >= static_cast<uint32_t>(nInitPendingHigh)) {
    bInitPendingMet = 1;
    LauncherLogMsg(2137, "");
    RMPauseTriggers();
  } else if (bInitPendingMet && pending <= static_cast<uint32_t>(nInitPendingLow)) {
    bInitPendingMet = 0;
    LauncherLogMsg(2138, "");
    RMContinueTriggers();
  }
}

void Apply(uint16_t kind, int value) {
  TAVRSTAT& s = tavrStat;
  switch (kind) {
    case kStatReset:
      memset(&s, 0, sizeof s);
      s.dwStartTime = static_cast<uint32_t>(time(nullptr));
      s.nState = kStateResuming;
      break;
    case kStatMapStarted:
      ++s.dwStarted;
      ++s.nRunning;
      if (value) --s.nPending;
      break;
    case kStatMapEnded: --s.nRunning; break;
    case kStatRunFailed:
      ++s.dwFailed;
      s.dwFailedSecs += static_cast<uint32_t>(value);
      break;
    case kStatRunSucceeded: s.dwSucceededSecs += static_cast<uint32_t>(value); break;
    case kStatPending:
      // A pending instance is counted once when linked and once when taken;
      // the count never goes below none, where it would compare as huge.
      s.nPending += value;
      if (s.nPending < 0) s.nPending = 0;
      if (s.nPending > s.nPendingHigh) s.nPendingHigh = s.nPending;
      CheckPendingThresholds();
      break;
    case kStatWatches: s.dwWatches = static_cast<uint32_t>(value); break;
    case kStatDirectories: s.dwDirectories = static_cast<uint32_t>(value); break;
    case kStatBooking: s.nBooking += value; break;
    case kStatState: s.nState = value; break;
    case kStatFunctionFailure:
      if (value == 0) ++s.dwFunctionFailures;
      break;
    default: break;
  }
}

}  // namespace

extern "C" int DoStat(uint16_t kind, int value, THREADPARAM* /*record*/) {
  if (gnStopLauncher && gnStopSocThreadsNow) return 0;
  pthread_mutex_lock(&gmtStatus);
  Apply(kind, value);
  pthread_mutex_unlock(&gmtStatus);
  return 1;
}

extern "C" int DoMonitor(THREADPARAM* /*instance*/, int /*start*/) {
  return 0;  // no monitor clients are served yet
}

extern "C" uint32_t GetTickCount() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + tv.tv_usec / 1000);
}

extern "C" int SNMPThreshChangedEx(uint16_t, int32_t) { return 0; }
extern "C" int SNMPSendDetailsEx(void*, uint16_t, uint32_t) { return 0; }
