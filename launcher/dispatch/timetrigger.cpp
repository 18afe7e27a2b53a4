// Next run time of a watch's time trigger. Works in local time (so omitted
// hours and days follow the machine's zone) with fixed 3600/86400-second
// steps; the clock is injectable so tests can pin "now".
// Messages of the trigger table and time triggers carry the source name
// operators know them by.
#define LAUNCHER_SOURCE_TAG "launchio"

#include "launcher/dispatch/timetrigger.h"

#include <cstdio>
#include <cstring>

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
  if (tt->wInterval == 0 && !(tt->dwOptions & kTTOnceOnly)) return 0;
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
