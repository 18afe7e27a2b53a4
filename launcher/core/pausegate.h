// Where the threads that a pause holds (the main loop, the pending dispatcher
// and the timer) wait for it to end. Each waits for the pause state itself,
// the pause flag cleared or the stop flag set, never for a wake call aimed at
// it: a resume or a stop given before the thread began to wait, while it
// waited, or by a path that knows nothing of held threads is never lost.
#pragma once

#include <atomic>

// Shows heldFlag = 1 while the calling thread is held; returns once the pause
// is lifted or the server stops (heldFlag is 0 again by then).
void WaitOutPause(std::atomic<int>& heldFlag);

// Waits `ms` milliseconds, or less when the server stops meanwhile: a wait
// that no pause holds but that a stop must end (the start's pauses). True
// when it ended at a stop. A stop asked for before the call ends it at once.
bool WaitUnlessStopped(long long ms);

// Makes the held threads look at the pause and stop flags again at once:
// whoever lifts a pause or asks for a stop calls it after setting the flag.
// A flag changed without it is still seen within a fraction of a second.
void WakePauseWaiters();
