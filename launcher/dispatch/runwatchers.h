// Who watches the runs: the servers that show runs to their clients (the
// monitor packets of a map's start and end, the status pushes of trigger
// thresholds and adapter details, the list of failed adapter calls). They
// sit above the runs and hand their entries in as the program loads
// (monitor/watchhooks.cpp); a run tells them through the calls below, each of
// which does nothing while its entry is missing.
#pragma once

#include <cstdint>

struct THREADPARAM;
struct FunctionFailure;

struct RunWatchers {
  int (*mapStartOrEnd)(THREADPARAM* tp, int start);
  int (*thresholdChanged)(uint16_t kind, int32_t value);
  int (*sendDetails)(void* packet, uint16_t ignored, uint32_t length);
  void (*functionFailed)(THREADPARAM* tp, const FunctionFailure* f);
};
void SetRunWatchers(const RunWatchers& watchers) noexcept;

// A map of the instance starts (start = 1) or ends (0); 0 without a watcher.
int TellMapStartOrEnd(THREADPARAM* tp, int start);
// A trigger threshold changed; 0 without a watcher.
int TellThresholdChanged(uint16_t kind, int32_t value);
// An adapter's detail packet for status clients; 0 without a watcher.
int TellDetails(void* packet, uint16_t ignored, uint32_t length);
// An adapter or exit call of the instance's run failed.
void TellFunctionFailed(THREADPARAM* tp, const FunctionFailure* f);
