// Next run times of time triggers: delays, units, alignment, omitted hours
// and days, under UTC and under a zone with daylight saving, on a fixed clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "launcher/dispatch/timetrigger.h"

namespace {

time_t gNow;
time_t FixedClock() { return gNow; }

void UseZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// A local wall-clock time of the current zone.
time_t Local(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return mktime(&t);
}

std::string Show(time_t t) {
  char buf[64];
  struct tm lt {};
  localtime_r(&t, &lt);
  strftime(buf, sizeof buf, "%F %T %Z", &lt);
  return buf;
}

TIME_TRIGGER Trigger(uint16_t interval, uint16_t unit, uint32_t options = 0) {
  TIME_TRIGGER tt{};
  tt.bOn = 1;
  tt.wInterval = interval;
  tt.wIntervalUnit = unit;
  tt.dwOptions = options;
  return tt;
}

struct Case {
  const char* name;
  TIME_TRIGGER tt;
  int first;
  int now[6];       // local clock (also "previous" for later computations)
  int expect[6];    // local result; {0} = 0, {-1} = never
};

// Monday 2026-06-15 is the base day of most cases.
std::vector<Case> Cases() {
  std::vector<Case> c;
  c.push_back({"no trigger", Trigger(0, 1), 1, {2026, 6, 15, 10, 40, 5}, {0}});
  {
    TIME_TRIGGER t = Trigger(0, 1, kTTOnceOnly);
    t.wDelaySeconds = 10;
    t.wOnTheSecond = 30;          // ignored: exactly "once" means no alignment
    t.dwOmitHours = 1u << 10;     // and no skipping
    c.push_back({"once only with delay", t, 1, {2026, 6, 15, 10, 40, 5}, {2026, 6, 15, 10, 40, 15}});
  }
  {
    TIME_TRIGGER t = Trigger(0, 1, kTTOnceOnly | kTTAllOrNone);
    t.wOnTheSecond = 30;
    c.push_back({"once with all-or-none aligns", t, 1, {2026, 6, 15, 10, 40, 5}, {2026, 6, 15, 10, 40, 30}});
  }
  {
    TIME_TRIGGER t = Trigger(2, 2);
    t.wOnTheMinute = 15;
    t.wOnTheSecond = 15;
    c.push_back({"every 2 hours on :15:15", t, 1, {2026, 6, 15, 10, 40, 5}, {2026, 6, 15, 11, 15, 15}});
  }
  {
    TIME_TRIGGER t = Trigger(1, 4);
    t.wDelayHours = 1;
    t.wDelayMinutes = 2;
    t.wDelaySeconds = 3;
    c.push_back({"delay of 1:02:03", t, 1, {2026, 6, 15, 10, 40, 5}, {2026, 6, 15, 11, 42, 8}});
  }
  {
    TIME_TRIGGER t = Trigger(1, 3);
    t.wOnTheHour = 14;
    c.push_back({"daily at 14:00", t, 1, {2026, 6, 15, 16, 0, 0}, {2026, 6, 16, 14, 0, 0}});
  }
  {
    TIME_TRIGGER t = Trigger(1, 3);
    t.wOnTheHour = 14;
    t.dwOmitHours = 1u << 14;  // daily triggers do not look at hours
    c.push_back({"daily ignores omitted hours", t, 1, {2026, 6, 15, 10, 40, 5}, {2026, 6, 15, 14, 0, 0}});
  }
  {
    TIME_TRIGGER t = Trigger(1, 2);
    t.dwOmitHours = 0xFFFFFF;
    c.push_back({"all hours omitted", t, 1, {2026, 6, 15, 10, 40, 5}, {-1}});
  }
  {
    TIME_TRIGGER t = Trigger(1, 1);
    t.wOmitDays = 0x7f;
    c.push_back({"all days omitted", t, 1, {2026, 6, 15, 10, 40, 5}, {-1}});
  }
  {
    TIME_TRIGGER t = Trigger(10, 4);
    t.dwOmitHours = 1u << 14;
    c.push_back({"first run leaves an omitted hour at its end", t, 1, {2026, 6, 15, 14, 37, 20},
                 {2026, 6, 15, 15, 0, 0}});
    c.push_back({"later run moves a whole hour", t, 0, {2026, 6, 15, 14, 37, 10}, {2026, 6, 15, 15, 37, 20}});
  }
  {
    TIME_TRIGGER t = Trigger(5, 4);
    t.wOmitDays = (1u << 5) | (1u << 6);  // Saturday and Sunday
    c.push_back({"weekend skipped to Monday midnight", t, 1, {2026, 6, 13, 10, 0, 0}, {2026, 6, 15, 0, 0, 0}});
  }
  {
    TIME_TRIGGER t = Trigger(1, 3);
    t.wOnTheHour = 9;
    t.wOmitDays = 1u << 1;  // Tuesday
    c.push_back({"later daily run skips a day", t, 0, {2026, 6, 15, 9, 0, 0}, {2026, 6, 17, 9, 0, 0}});
  }
  c.push_back({"unknown unit later", Trigger(3, 9), 0, {2026, 6, 15, 9, 0, 0}, {0}});
  c.push_back({"once with no interval repeats its time", Trigger(0, 2, kTTOnceOnly), 0, {2026, 6, 15, 9, 0, 0},
               {2026, 6, 15, 9, 0, 0}});
  {
    TIME_TRIGGER t = Trigger(15, 1);
    t.wOnTheSecond = 0;
    c.push_back({"every 15 minutes later", t, 0, {2026, 6, 15, 23, 50, 0}, {2026, 6, 16, 0, 5, 0}});
  }
  return c;
}

void RunTable(const char* zone) {
  UseZone(zone);
  SetTimeTriggerClock(FixedClock);
  for (const Case& c : Cases()) {
    const int* n = c.now;
    time_t base = Local(n[0], n[1], n[2], n[3], n[4], n[5]);
    gNow = base;
    time_t got = FindNextRunTime(&c.tt, c.first ? 0 : base, c.first);
    time_t want = c.expect[0] == 0 ? 0 : c.expect[0] == -1 ? kTimeTriggerNever
                                     : Local(c.expect[0], c.expect[1], c.expect[2], c.expect[3], c.expect[4],
                                             c.expect[5]);
    EXPECT_EQ(got, want) << zone << ": " << c.name << " got " << Show(got) << " want " << Show(want);
  }
  SetTimeTriggerClock(nullptr);
}

TEST(TimeTrigger, TableUnderUtc) { RunTable("UTC"); }
TEST(TimeTrigger, TableUnderBerlin) { RunTable("Europe/Berlin"); }

// Across daylight-saving changes days are calendar days: a daily or weekday
// run keeps its local time on the day after the change (a day of 23 or 25
// hours); a daily run at 02:30, a time the spring day does not have, runs
// at 03:30 that day and at 02:30 the next; in autumn noon stays noon.
// Hourly triggers count real hours.
TEST(TimeTrigger, DaylightSavingBerlin) {
  UseZone("Europe/Berlin");
  TIME_TRIGGER spring = Trigger(1, 3);
  spring.wOnTheHour = 2;
  spring.wOnTheMinute = 30;
  EXPECT_EQ(Show(FindNextRunTime(&spring, Local(2026, 3, 28, 2, 30, 0), 0)), Show(Local(2026, 3, 29, 3, 30, 0)));
  EXPECT_EQ(Show(FindNextRunTime(&spring, Local(2026, 3, 29, 3, 30, 0), 0)), Show(Local(2026, 3, 30, 2, 30, 0)));
  TIME_TRIGGER six = Trigger(1, 3);
  six.wOnTheHour = 6;
  EXPECT_EQ(Show(FindNextRunTime(&six, Local(2026, 3, 28, 6, 0, 0), 0)), Show(Local(2026, 3, 29, 6, 0, 0)));
  EXPECT_EQ(Show(FindNextRunTime(&six, Local(2026, 10, 24, 6, 0, 0), 0)), Show(Local(2026, 10, 25, 6, 0, 0)));
  TIME_TRIGGER weekdays = six;
  weekdays.wOmitDays = 0x60;
  EXPECT_EQ(Show(FindNextRunTime(&weekdays, Local(2026, 3, 27, 6, 0, 0), 0)), Show(Local(2026, 3, 30, 6, 0, 0)));
  EXPECT_EQ(Show(FindNextRunTime(&weekdays, Local(2026, 10, 23, 6, 0, 0), 0)), Show(Local(2026, 10, 26, 6, 0, 0)));
  // A first computation on the spring day itself, before and after the gap.
  SetTimeTriggerClock(FixedClock);
  gNow = Local(2026, 3, 29, 0, 30, 0);
  EXPECT_EQ(Show(FindNextRunTime(&six, 0, 1)), Show(Local(2026, 3, 29, 6, 0, 0)));
  gNow = Local(2026, 3, 28, 10, 0, 0);  // Saturday: the weekend is left out
  EXPECT_EQ(Show(FindNextRunTime(&weekdays, 0, 1)), Show(Local(2026, 3, 30, 6, 0, 0)));
  SetTimeTriggerClock(nullptr);
  TIME_TRIGGER autumn = Trigger(1, 3);
  autumn.wOnTheHour = 12;
  EXPECT_EQ(FindNextRunTime(&autumn, Local(2026, 10, 24, 12, 0, 0), 0), Local(2026, 10, 25, 12, 0, 0));
  // An hourly trigger keeps its real-time spacing through both changes: the
  // hour the autumn repeats runs twice, the one spring skips not at all.
  TIME_TRIGGER hourly = Trigger(1, 2);
  hourly.wOnTheMinute = 30;
  time_t before = Local(2026, 10, 25, 1, 30, 0);
  EXPECT_EQ(FindNextRunTime(&hourly, before, 0) - before, 3600);
  EXPECT_EQ(FindNextRunTime(&hourly, before + 3600, 0) - before, 7200);
  EXPECT_EQ(Show(FindNextRunTime(&hourly, Local(2026, 3, 29, 1, 30, 0), 0)), Show(Local(2026, 3, 29, 3, 30, 0)));
  // A tick missed over the change (the server held from Saturday to Monday
  // 06:30) runs once, and the next is Tuesday 06:00, not Monday's again.
  EXPECT_EQ(Show(NextRunAfter(&six, Local(2026, 3, 28, 6, 0, 0), Local(2026, 3, 30, 6, 30, 0))),
            Show(Local(2026, 3, 31, 6, 0, 0)));
}

// A step back of the wall clock: an interval's next run moves back with it;
// an aligned trigger's stays on the wall time it names (or the first after
// the moved time), so it runs there once and skips no slot.
TEST(TimeTrigger, MovedBackWithClock) {
  UseZone("Europe/Berlin");
  TIME_TRIGGER hourly = Trigger(1, 2);
  TIME_TRIGGER daily = Trigger(1, 3);
  daily.wOnTheHour = 11;
  TIME_TRIGGER seconds = Trigger(4, 4);
  TIME_TRIGGER fiveMinutes = Trigger(5, 1);
  const time_t eleven = Local(2026, 6, 15, 11, 0, 0);
  EXPECT_EQ(MovedBackWithClock(&hourly, eleven, -600), eleven);
  EXPECT_EQ(MovedBackWithClock(&hourly, eleven, -20), eleven);
  EXPECT_EQ(MovedBackWithClock(&daily, eleven, -600), eleven);
  EXPECT_EQ(MovedBackWithClock(&hourly, eleven, -7200), eleven - 7200);  // the hour's rhythm goes on
  EXPECT_EQ(MovedBackWithClock(&seconds, eleven, -600), eleven - 600);
  EXPECT_EQ(MovedBackWithClock(&fiveMinutes, eleven, -600), eleven - 600);
  EXPECT_EQ(MovedBackWithClock(&fiveMinutes, eleven, -20), eleven);  // on its second again
  EXPECT_EQ(MovedBackWithClock(&hourly, 0, -600), 0);
  EXPECT_EQ(MovedBackWithClock(&hourly, kTimeTriggerNever, -600), kTimeTriggerNever);
}

TEST(TimeTrigger, GetOnTheOnlyMovesForward) {
  UseZone("UTC");
  TIME_TRIGGER t = Trigger(1, 3);
  t.wOnTheHour = 10;
  t.wOnTheMinute = 40;
  t.wOnTheSecond = 5;
  time_t at = Local(2026, 6, 15, 10, 40, 5);
  time_t when = at;
  GetOnThe(&when, &t);
  EXPECT_EQ(when, at);  // already on the point
  when = at + 1;
  GetOnThe(&when, &t);
  EXPECT_EQ(when, at + 86400);
  t.wIntervalUnit = 4;  // seconds: no alignment
  when = at + 7;
  GetOnThe(&when, &t);
  EXPECT_EQ(when, at + 7);
}

}  // namespace
