// Time triggers of a watch: the computation of its next run time (delay,
// interval, alignment to a second/minute/hour, hours and week days to skip)
// from the record the watch's file gives (config/timetriggerrecord.h).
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

// The clock the computations read; tests put a fixed clock here.
using LauncherClockFn = time_t (*)();
void SetTimeTriggerClock(LauncherClockFn fn);  // null restores the real clock
