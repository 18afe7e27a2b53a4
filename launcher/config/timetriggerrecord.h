// The time-trigger part of a watch as launcher system files store it: when
// the clock starts the watch (delay, interval, alignment, hours and week
// days to skip). The reader of those files fills it; dispatch/timetrigger.h
// computes run times from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

}  // extern "C"

// Whether `unit` is one of the interval units (1 minutes, 2 hours, 3 days,
// 4 seconds); an interval in any other unit never fires.
inline bool TimeUnitIsKnown(uint16_t unit) { return unit >= 1 && unit <= 4; }

// Whether a watch's time trigger ever fires: it runs once, or it repeats
// with a non-zero interval in a known unit. Every reader of the record (run
// times, the report log's configuration, the start-up warnings) asks this,
// so that they all give one reading.
inline bool HasTimeTrigger(const TIME_TRIGGER& tt) {
  if (tt.dwOptions & kTTOnceOnly) return true;
  return tt.wInterval != 0 && TimeUnitIsKnown(tt.wIntervalUnit);
}

// What a time trigger that fires on paper leaves no time for, or "" when a
// run can come: every week day left out, or every hour of the day for a
// trigger that is not daily (a daily one never looks at hours). Run times
// then stop at "never", so the configuration block and the start-up
// warnings say so rather than "every 2 seconds". A trigger of exactly
// "once" skips nothing.
inline const char* TimeTriggerLeavesOutAll(const TIME_TRIGGER& tt) {
  if (!HasTimeTrigger(tt) || tt.dwOptions == kTTOnceOnly) return "";
  if ((tt.wOmitDays & 0x7fu) == 0x7fu) return "every day of the week";
  if (tt.wIntervalUnit != 3 && (tt.dwOmitHours & 0xffffffu) == 0xffffffu) return "every hour of the day";
  return "";
}

// The alignment values ("on the" hour, minute and second) a trigger reads
// that no clock shows, as "minute 75 (0 to 59)", or "" when all are in
// range: minutes read the second, hours the minute and second, days all
// three; a trigger of exactly "once" reads none. Such a value would not
// fail but carry into the next field (minute 75 is a quarter past the next
// hour, every second hour), so the reader refuses it.
inline std::string TimeTriggerOnTheOutOfRange(const TIME_TRIGGER& tt) {
  if (!HasTimeTrigger(tt) || tt.dwOptions == kTTOnceOnly) return "";
  const uint16_t unit = tt.wIntervalUnit;
  std::string bad;
  auto check = [&bad](bool read, const char* what, unsigned value, unsigned most) {
    if (!read || value <= most) return;
    bad += (bad.empty() ? "" : ", ") + std::string(what) + " " + std::to_string(value) + " (0 to " +
           std::to_string(most) + ")";
  };
  check(unit == 3, "hour", tt.wOnTheHour, 23);
  check(unit == 2 || unit == 3, "minute", tt.wOnTheMinute, 59);
  check(unit == 1 || unit == 2 || unit == 3, "second", tt.wOnTheSecond, 59);
  return bad;
}
