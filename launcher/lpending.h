// The event side of the server as the start-up and main loop drive it: the
// adapters and resource-manager callbacks (InitAdapters), the pending
// dispatcher and the time-trigger thread.
#pragma once

extern "C" {
int InitAdapters();
void* TavrInitPendingProc(void* counter);
void* TavrTimerProc(void* unused);
}

// Suspends the calling service thread for a pause while the pause flag holds:
// sets *suspendedFlag around the suspension (announced first, so a resume
// that comes early is not lost).
void SuspendForPause(volatile int* suspendedFlag);

// 1 while the dispatcher thread runs.
extern volatile int gnDispatcherRunning;
