// Next run time of a watch's time trigger. Works in local time: alignment,
// omitted hours and days follow the machine's zone, and day steps are
// calendar days found from the broken-down local time (mktime), so that a
// daylight-saving change neither drops nor doubles a daily run; hours,
// minutes and seconds count elapsed time. The clock is injectable so tests
// can pin "now". Steps of the wall clock are told apart from time passing by
// the monotonic clock: a step back keeps each interval as long as it was and
// each aligned trigger on the wall time it names, a step forward runs a
// missed tick once.
// Messages of the trigger table and time triggers carry the source name
// operators know them by.
#define LAUNCHER_SOURCE_TAG "launchio"

#include "launcher/dispatch/timetrigger.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "launcher/core/support.h"
#include "runtime/foundation/msgids.h"

namespace {

// The first whole second not before now: a start within the second of an
// aligned time comes after that time, so a server stopped and started again
// within the second of a run never runs that slot a second time (the slot
// went by before the start, as any slot does while the server is down).
time_t RealClock() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec + (ts.tv_nsec > 0 ? 1 : 0);
}
LauncherClockFn gClock = RealClock;

struct tm Local(time_t t) {
  struct tm lt {};
  localtime_r(&t, &lt);
  return lt;
}

long UnitSeconds(uint16_t unit) {
  switch (unit) {
    case 4: return 1;
    case 1: return 60;
    case 2: return 3600;
    case 3: return 86400;
    default: return 0;
  }
}

// Whether the trigger names wall times (a second, minute:second or
// hour:minute:second): every trigger in minutes, hours or days but one of
// exactly "once".
bool Aligned(const TIME_TRIGGER* tt) {
  const uint16_t unit = tt->wIntervalUnit;
  return (unit == 1 || unit == 2 || unit == 3) && tt->dwOptions != kTTOnceOnly;
}

// The instant of the local wall time `want` (its fields may run past their
// range; mktime carries them) that is at or after `from`. A wall time that
// the spring change skips stands for the instant as far after midnight as
// it would have been (02:30 becomes 03:30 summer time); one the autumn
// change repeats is taken at its first coming, or its second when the first
// is before `from`. False when both are before `from`.
bool WallTimeAtOrAfter(const struct tm& want, time_t from, time_t* out) {
  struct tm first = want;
  first.tm_isdst = -1;
  const time_t t = mktime(&first);
  if (t != static_cast<time_t>(-1) && t >= from) {
    *out = t;
    return true;
  }
  struct tm again = want;
  again.tm_isdst = first.tm_isdst > 0 ? 0 : 1;
  const time_t u = mktime(&again);
  const struct tm seen = Local(u);
  if (u == static_cast<time_t>(-1) || u < from || seen.tm_hour != first.tm_hour || seen.tm_min != first.tm_min ||
      seen.tm_sec != first.tm_sec || seen.tm_mday != first.tm_mday)
    return false;
  *out = u;
  return true;
}

// The same wall time `days` calendar days after t (at the local midnight
// after t when `midnight`); a time the day skips lands after its gap.
time_t CalendarDaysLater(time_t t, int days, bool midnight) {
  struct tm lt = Local(t);
  lt.tm_mday += days;
  if (midnight) lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
  lt.tm_isdst = -1;
  const time_t later = mktime(&lt);
  return later == static_cast<time_t>(-1) ? t + days * 86400L : later;
}

// Moves the candidate out of omitted hours; false when 25 tries find none.
bool SkipHours(const TIME_TRIGGER* tt, time_t* t, int first) {
  if (tt->wIntervalUnit == 3) return true;  // daily triggers ignore hours
  for (int i = 0; i < 25; ++i) {
    struct tm lt = Local(*t);
    if (!(tt->dwOmitHours & (1u << lt.tm_hour))) return true;
    if (first)
      *t = *t - lt.tm_min * 60 - lt.tm_sec + 3600;
    else
      *t += 3600;
  }
  return false;
}

// Moves the candidate out of omitted week days, by calendar days (a first
// computation to the next local midnight, a later one to the same wall time
// of the next day); false when 8 tries find none.
bool SkipDays(const TIME_TRIGGER* tt, time_t* t, int first) {
  for (int i = 0; i < 8; ++i) {
    struct tm lt = Local(*t);
    int bit = (lt.tm_wday + 6) % 7;  // tm_wday 0 is Sunday; bit 0 is Monday
    if (!(tt->wOmitDays & (1u << bit))) return true;
    *t = CalendarDaysLater(*t, 1, first != 0);
  }
  return false;
}

void LogRunTime(const TIME_TRIGGER* tt, time_t t) {
  char when[64] = "";
  ctime_r(&t, when);
  if (char* nl = strchr(when, '\n')) *nl = '\0';
  char line[160];
  snprintf(line, sizeof line, "time to run is %s", when);
  LauncherLogMsg(kMsgTimeTrigger, line);
  snprintf(line, sizeof line, "interval is %d at %d:%d:%d", tt->wIntervalUnit, tt->wOnTheHour,
           tt->wOnTheMinute, tt->wOnTheSecond);
  LauncherLogMsg(kMsgTimeTrigger, line);
}

// The omitted hours and days, then the alignment, applied to a candidate.
bool Settle(const TIME_TRIGGER* tt, time_t* t, int first) {
  if (!SkipHours(tt, t, first)) return false;
  if (!SkipDays(tt, t, first)) return false;
  if (!SkipHours(tt, t, first)) return false;
  GetOnThe(t, tt);
  return true;
}

// The run after `previous` (first = 0) or the first run (first = 1),
// without the log lines.
time_t Compute(const TIME_TRIGGER* tt, time_t previous, int first) {
  if (!HasTimeTrigger(*tt)) return 0;
  bool onceOnly = tt->dwOptions == kTTOnceOnly;  // exactly "once": no alignment, no skipping
  time_t t;
  if (first) {
    t = gClock() + tt->wDelayHours * 3600L + tt->wDelayMinutes * 60L + tt->wDelaySeconds;
    if (!onceOnly) GetOnThe(&t, tt);
  } else {
    long len = UnitSeconds(tt->wIntervalUnit);
    if (len == 0) return 0;
    if (tt->wIntervalUnit == 3) {
      // Days are calendar days: 06:00 is followed by 06:00, also over a
      // change to or from summer time (a day of 23 or 25 hours). An aligned
      // trigger counts from the time it names, so a run its day skipped
      // over (02:30 on the spring day, run at 03:30) keeps the next day's.
      struct tm lt = Local(previous);
      lt.tm_mday += tt->wInterval;
      if (!onceOnly) lt.tm_hour = tt->wOnTheHour, lt.tm_min = tt->wOnTheMinute, lt.tm_sec = tt->wOnTheSecond;
      lt.tm_isdst = -1;
      t = mktime(&lt);
      if (t == static_cast<time_t>(-1)) t = previous + tt->wInterval * len;
    } else {
      t = previous + tt->wInterval * len;
    }
  }
  if (!onceOnly && !Settle(tt, &t, first)) return kTimeTriggerNever;
  return t;
}

bool IsRunTime(time_t t) { return t != 0 && t != kTimeTriggerNever; }

}  // namespace

void SetTimeTriggerClock(LauncherClockFn fn) { gClock = fn ? fn : RealClock; }

time_t MonotonicSeconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

long TakeWallClockStep() {
  // Both clocks are read in milliseconds so that the second boundaries of
  // the two do not look like a step.
  static bool have = false;
  static long long wallBefore = 0, monoBefore = 0;
  struct timespec mono {};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const long long monoNow = mono.tv_sec * 1000LL + mono.tv_nsec / 1000000;
  struct timespec wall {};
  clock_gettime(CLOCK_REALTIME, &wall);
  const long long wallNow = wall.tv_sec * 1000LL + wall.tv_nsec / 1000000;
  const long long drift = (wallNow - wallBefore) - (monoNow - monoBefore);
  const bool first = !have;
  have = true, wallBefore = wallNow, monoBefore = monoNow;
  if (first || (drift > -kWallStepMs && drift < kWallStepMs)) return 0;
  return static_cast<long>(drift / 1000);
}

time_t NextRunAfter(const TIME_TRIGGER* tt, time_t previous, time_t now) {
  // A tick whose time went by while the clock stepped or the server was
  // held up runs once: the schedule moves on to its first tick after now,
  // on the same grid of intervals, instead of making up every one missed.
  // The fixed-length jump brings it near; the calendar steps after it
  // (days of 23 or 25 hours, omitted days) finish the way.
  const long step = static_cast<long>(tt->wInterval) * UnitSeconds(tt->wIntervalUnit);
  if (step > 0 && IsRunTime(previous) && previous + step <= now) previous += (now - previous) / step * step;
  time_t next = Compute(tt, previous, 0);
  for (int i = 0; i < 64 && IsRunTime(next) && next <= now && next > previous; ++i) {
    previous = next;
    next = Compute(tt, previous, 0);
  }
  if (IsRunTime(next)) LogRunTime(tt, next);
  return next;
}

time_t MovedBackWithClock(const TIME_TRIGGER* tt, time_t next, long step) {
  if (!IsRunTime(next)) return next;
  time_t t = next + step;
  // The interval keeps its length; an aligned trigger then goes to the
  // first time it names at or after that, which after a step back smaller
  // than its interval is the very time it was due at: it runs once, at the
  // wall time it names, and no slot is skipped.
  if (Aligned(tt) && !Settle(tt, &t, 0)) return kTimeTriggerNever;
  return t;
}

extern "C" void GetOnThe(time_t* when, const TIME_TRIGGER* tt) {
  const uint16_t unit = tt->wIntervalUnit;
  if (unit != 1 && unit != 2 && unit != 3) return;
  // The time it names in the local minute, hour or day of *when, else in
  // the next (or the one after, when the next has no such time): found from
  // the broken-down local time, so a day of 23 or 25 hours moves nothing.
  const struct tm at = Local(*when);
  for (int k = 0; k < 3; ++k) {
    struct tm want = at;
    want.tm_sec = tt->wOnTheSecond;
    if (unit != 1) want.tm_min = tt->wOnTheMinute;
    if (unit == 3) want.tm_hour = tt->wOnTheHour;
    if (unit == 1) want.tm_min += k;
    if (unit == 2) want.tm_hour += k;
    if (unit == 3) want.tm_mday += k;
    time_t t = 0;
    if (WallTimeAtOrAfter(want, *when, &t)) {
      *when = t;
      return;
    }
  }
}

extern "C" time_t FindNextRunTime(const TIME_TRIGGER* tt, time_t previous, int first) {
  const time_t t = Compute(tt, previous, first);
  if (IsRunTime(t)) LogRunTime(tt, t);
  return t;
}
