// The pause between tries that hears an orderly stop (see
// include/sysio/retry_pause.h). Its slots live beside the host's stop
// question, in the archive whose C names every library binds to the
// program's copy.
#include "sysio/retry_pause.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

extern "C" __attribute__((visibility("default"))) std::atomic<sysio::StopQuestion>* qrx_sysio_stop_begun() {
  static std::atomic<sysio::StopQuestion> slot{nullptr};
  return &slot;
}

// One count per thread, in the program's copy alone: a pause cut inside a
// library counts for the run whose thread called it.
extern "C" __attribute__((visibility("default"))) unsigned long* qrx_sysio_pauses_cut() {
  static thread_local unsigned long cut = 0;
  return &cut;
}

// Whether this thread settles the sources of a run that stands (see
// SourcesSettling), in the program's copy alone, as the count above.
extern "C" __attribute__((visibility("default"))) int* qrx_sysio_sources_settling() {
  static thread_local int settling = 0;
  return &settling;
}

namespace sysio {
namespace {

// Has the stop reached a pause on this thread?
bool Stopped() {
  if (*qrx_sysio_sources_settling() == 0) return StopBegun();
  const StopSignal host = HostStop();
  return host.stopping && host.stopping();
}

void SleepMs(long long ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

void SetStopBegun(StopQuestion question) { qrx_sysio_stop_begun()->store(question); }

bool StopBegun() {
  const StopQuestion question = qrx_sysio_stop_begun()->load();
  return question != nullptr && question();
}

bool PauseBeforeRetry(std::chrono::milliseconds wait) {
  const auto cut = [] {
    ++*qrx_sysio_pauses_cut();
    return false;
  };
  if (Stopped()) return cut();
  if (wait.count() <= 0) return true;
  if (qrx_sysio_stop_begun()->load() == nullptr) {
    SleepMs(wait.count());
    return true;
  }
  const auto until = Clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return true;
    SleepMs(std::min<long long>(left, kStopSliceMs));
    if (Stopped()) return cut();
  }
}

unsigned long PausesCutOnThisThread() { return *qrx_sysio_pauses_cut(); }

SourcesSettling::SourcesSettling() : before_(*qrx_sysio_sources_settling()) { *qrx_sysio_sources_settling() = 1; }
SourcesSettling::~SourcesSettling() { *qrx_sysio_sources_settling() = before_; }

}  // namespace sysio
