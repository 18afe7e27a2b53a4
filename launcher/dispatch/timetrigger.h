// Time triggers of a watch: the record that says when the clock starts a
// watch, and the computation of its next run time (delay, interval, alignment
// to a second/minute/hour, hours and week days to skip).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

extern "C" {

// The time-trigger part of a watch, as stored in launcher system files.
struct TIME_TRIGGER {
  uint32_t dwOmitHours;     // bit h: no run during local hour h (0..23)
  int32_t bSkipIfBusy;      // skip a due run while the watch runs
  int32_t bOn;              // trigger on; off clears interval and options on load
  uint32_t dwOptions;       // 0x1 once only, 0x10 all-or-none
  uint16_t wInterval;       // N; 0 = no repeating trigger
  uint16_t wIntervalUnit;   // 1 minutes, 2 hours, 3 days, 4 seconds
  uint16_t wDelayHours;
  uint16_t wDelayMinutes;
  uint16_t wDelaySeconds;
  uint16_t wOnTheHour;
  uint16_t wOnTheMinute;
  uint16_t wOnTheSecond;
  uint16_t wOmitDays;       // bit 0 Monday .. bit 6 Sunday
  uint16_t wPad;
};
static_assert(sizeof(TIME_TRIGGER) == 36);
static_assert(offsetof(TIME_TRIGGER, wInterval) == 16);
static_assert(offsetof(TIME_TRIGGER, wOnTheHour) == 26);
static_assert(offsetof(TIME_TRIGGER, wOmitDays) == 32);

enum : uint32_t { kTTOnceOnly = 0x1, kTTAllOrNone = 0x10 };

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
