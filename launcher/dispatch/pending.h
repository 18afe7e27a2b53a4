// The event side of the server as the start-up and main loop drive it: the
// adapters and resource-manager callbacks (InitAdapters), the pending
// dispatcher and the time-trigger thread.
#pragma once

#include <atomic>
#include <cstdint>

extern "C" {
int InitAdapters();
// counter: a std::atomic<int> the thread sets to -1 once it has started.
void* TavrInitPendingProc(void* counter);
void* TavrTimerProc(void* unused);
}


// 1 while the dispatcher thread runs; polled by the exit path.
extern std::atomic<int> gnDispatcherRunning;

// A worker that has just finished its run dispatches in the dispatcher's
// stead: the same passes, one at a time with the dispatcher's, so that the
// next waiting instance goes to the freed worker without two thread
// switches. True when it started a run; false when it started none or the
// dispatcher was busy with a pass (the caller then wakes the dispatcher).
bool DispatchFromWorker();
