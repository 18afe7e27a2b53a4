// Time triggers of a watch: the computation of its next run time (delay,
// interval, alignment to a second/minute/hour, hours and week days to skip)
// from the record the watch's file gives (config/timetriggerrecord.h), in
// the machine's local time, daylight saving and steps of the clock included.
#pragma once

#include <cstdint>
#include <ctime>

#include "launcher/config/timetriggerrecord.h"

extern "C" {

// Result meaning "no allowed time exists" (a time in 2038).
constexpr time_t kTimeTriggerNever = 2147483646;

// Next run time of a time trigger. first = 1: the first run, from the current
// time; first = 0: the run after `previous`. 0 = no time trigger.
time_t FindNextRunTime(const TIME_TRIGGER* tt, time_t previous, int first);

// Moves *when forward to the trigger's next alignment point (at or after it).
void GetOnThe(time_t* when, const TIME_TRIGGER* tt);

}  // extern "C"

// The run after `previous` that falls after `now`: when ticks were missed
// (the wall clock stepped forward, the server was held up), one of them is
// run and the rest are skipped, keeping the trigger's grid of intervals.
time_t NextRunAfter(const TIME_TRIGGER* tt, time_t previous, time_t now);

// Where a next run time `next` goes when the wall clock was stepped back by
// -step seconds (step < 0): an interval keeps its length (the time moves
// back with the clock), and a trigger aligned to a second, minute or hour
// then keeps to the wall time it names, so that it runs there once and
// skips no slot. 0 and "never" stay as they are.
time_t MovedBackWithClock(const TIME_TRIGGER* tt, time_t next, long step);

// Seconds of the monotonic clock, for waits that a step of the wall clock
// must not lengthen or cut short.
time_t MonotonicSeconds();

// How far the wall clock was stepped since the last call, in seconds (0 for
// less than kWallStepMs of difference from the monotonic clock, and at the
// first call). One caller: the timer thread.
constexpr long long kWallStepMs = 2000;
long TakeWallClockStep();

// The clock the computations read; tests put a fixed clock here.
using LauncherClockFn = time_t (*)();
void SetTimeTriggerClock(LauncherClockFn fn);  // null restores the real clock
