// The pause gate: one lock and one condition for every thread a pause holds.
// The flags are tested under the lock and a waker takes the lock before it
// signals, so a change made before the signal is either seen by the test or
// reaches the waiter through the signal. The wait is re-checked after a short
// time too, for stops that come from paths that wake nobody (a failure
// inside the server), so no held thread outlives a stop by more than that.
#include "launcher/core/pausegate.h"

#include <pthread.h>
#include <time.h>

#include "launcher/core/globals.h"

namespace {

// Statically initialised and never destroyed: a held thread may still be
// leaving the gate while the process runs its exit handlers.
pthread_mutex_t gGateLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gGateWake = PTHREAD_COND_INITIALIZER;

constexpr long kRecheckNs = 200L * 1000 * 1000;

bool Held() { return gnPauseLauncher != 0 && gnStopLauncher == 0; }

timespec RecheckAt() {
  timespec at{};
  clock_gettime(CLOCK_MONOTONIC, &at);
  at.tv_nsec += kRecheckNs;
  if (at.tv_nsec >= 1000L * 1000 * 1000) {
    at.tv_nsec -= 1000L * 1000 * 1000;
    ++at.tv_sec;
  }
  return at;
}

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

void WaitOutPause(std::atomic<int>& heldFlag) {
  pthread_mutex_lock(&gGateLock);
  heldFlag.store(1);
  while (Held()) {
    const timespec at = RecheckAt();
    (void)pthread_cond_clockwait(&gGateWake, &gGateLock, CLOCK_MONOTONIC, &at);
  }
  heldFlag.store(0);
  pthread_mutex_unlock(&gGateLock);
}

bool WaitUnlessStopped(long long ms) {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  // Any value a setting may hold (up to 2^31 - 1 ms) fits the seconds field.
  until.tv_sec += static_cast<time_t>(ms / 1000);
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000L * 1000;
  if (until.tv_nsec >= 1000L * 1000 * 1000) {
    until.tv_nsec -= 1000L * 1000 * 1000;
    ++until.tv_sec;
  }
  pthread_mutex_lock(&gGateLock);
  for (timespec now{}; gnStopLauncher == 0;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!Before(now, until)) break;
    // The short re-check also catches stops set by paths that wake nobody.
    timespec at = RecheckAt();
    if (Before(until, at)) at = until;
    (void)pthread_cond_clockwait(&gGateWake, &gGateLock, CLOCK_MONOTONIC, &at);
  }
  const bool stopped = gnStopLauncher != 0;
  pthread_mutex_unlock(&gGateLock);
  return stopped;
}

void WakePauseWaiters() {
  pthread_mutex_lock(&gGateLock);
  pthread_cond_broadcast(&gGateWake);
  pthread_mutex_unlock(&gGateLock);
}
