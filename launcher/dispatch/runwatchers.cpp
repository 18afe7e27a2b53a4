// The entries of whoever watches the runs (runwatchers.h).
#include "launcher/dispatch/runwatchers.h"

namespace {

// Constant-initialized: set as the program loads, only read afterwards.
RunWatchers gWatchers{};

}  // namespace

void SetRunWatchers(const RunWatchers& watchers) noexcept { gWatchers = watchers; }

int TellMapStartOrEnd(THREADPARAM* tp, int start) {
  return gWatchers.mapStartOrEnd ? gWatchers.mapStartOrEnd(tp, start) : 0;
}

int TellThresholdChanged(uint16_t kind, int32_t value) {
  return gWatchers.thresholdChanged ? gWatchers.thresholdChanged(kind, value) : 0;
}

int TellDetails(void* packet, uint16_t ignored, uint32_t length) {
  return gWatchers.sendDetails ? gWatchers.sendDetails(packet, ignored, length) : 0;
}

void TellFunctionFailed(THREADPARAM* tp, const FunctionFailure* f) {
  if (gWatchers.functionFailed) gWatchers.functionFailed(tp, f);
}
