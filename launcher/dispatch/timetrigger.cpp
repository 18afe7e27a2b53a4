// Next run time of a watch's time trigger. Works in local time (so omitted
// hours and days follow the machine's zone) with fixed 3600/86400-second
// steps; the clock is injectable so tests can pin "now". Steps of the wall
// clock are told apart from time passing by the monotonic clock: a step back
// keeps each wait as long as it was, a step forward runs a missed tick once.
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

time_t RealClock() { return time(nullptr); }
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

// Moves the candidate out of omitted week days; false when 8 tries find none.
bool SkipDays(const TIME_TRIGGER* tt, time_t* t, int first) {
  for (int i = 0; i < 8; ++i) {
    struct tm lt = Local(*t);
    int bit = (lt.tm_wday + 6) % 7;  // tm_wday 0 is Sunday; bit 0 is Monday
    if (!(tt->wOmitDays & (1u << bit))) return true;
    if (first)
      *t = *t - lt.tm_hour * 3600 - lt.tm_min * 60 - lt.tm_sec + 86400;
    else
      *t += 86400;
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

// Adds the forward distance from `have` to `want` in a field of `span` steps.
void AlignField(time_t* when, int have, int want, long stepSeconds, int span) {
  if (have == want) return;
  int diff = want - have;
  if (diff < 0) diff += span;
  *when += diff * stepSeconds;
}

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
  const long step = static_cast<long>(tt->wInterval) * UnitSeconds(tt->wIntervalUnit);
  if (step > 0 && previous != 0 && previous != kTimeTriggerNever && previous + step <= now)
    previous += (now - previous) / step * step;
  return FindNextRunTime(tt, previous, 0);
}

extern "C" void GetOnThe(time_t* when, const TIME_TRIGGER* tt) {
  uint16_t unit = tt->wIntervalUnit;
  if (unit != 1 && unit != 2 && unit != 3) return;
  AlignField(when, Local(*when).tm_sec, tt->wOnTheSecond, 1, 60);
  if (unit == 1) return;
  AlignField(when, Local(*when).tm_min, tt->wOnTheMinute, 60, 60);
  if (unit == 2) return;
  AlignField(when, Local(*when).tm_hour, tt->wOnTheHour, 3600, 24);
}

extern "C" time_t FindNextRunTime(const TIME_TRIGGER* tt, time_t previous, int first) {
  if (!HasTimeTrigger(*tt)) return 0;
  bool onceOnly = tt->dwOptions == kTTOnceOnly;  // exactly "once": no alignment, no skipping
  time_t t;
  if (first) {
    t = gClock() + tt->wDelayHours * 3600L + tt->wDelayMinutes * 60L + tt->wDelaySeconds;
    if (!onceOnly) GetOnThe(&t, tt);
  } else {
    long len = UnitSeconds(tt->wIntervalUnit);
    if (len == 0) return 0;
    t = previous + tt->wInterval * len;
  }
  if (!onceOnly) {
    if (!SkipHours(tt, &t, first)) return kTimeTriggerNever;
    if (!SkipDays(tt, &t, first)) return kTimeTriggerNever;
    if (!SkipHours(tt, &t, first)) return kTimeTriggerNever;
    GetOnThe(&t, tt);
  }
  LogRunTime(tt, t);
  return t;
}
