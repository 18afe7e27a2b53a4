// Time triggers through the real launcher, with the wall clock of the server
// alone moved by a preload library (wallclock_shim.cpp) and its zone set in
// its environment only: daily, weekday and hourly schedules across the
// spring and autumn changes of daylight saving, aligned schedules and
// intervals across steps of the wall clock back, a restart within the second
// of an aligned run, alignment values out of range, and once-only watches
// and busy ticks beside files.
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher/launcher_home.h"
#include "tests/support/testenv.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::LauncherHome;
using qrx::test::ListDir;
using qrx::test::ReadFile;
using qrx::test::ScaledForSanitizers;
using qrx::test::WaitFor;
using qrx::test::WriteFile;
namespace q = qrx::qsl;

constexpr char kZone[] = "Europe/Berlin";

// Seconds since the epoch of a UTC date and time (the expected instants
// are written in UTC, independently of the zone code under test).
time_t Utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return timegm(&t);
}

double RealNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string ShowUtc(double t) {
  const time_t whole = static_cast<time_t>(t);
  struct tm u {};
  gmtime_r(&whole, &u);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%06.3fZ", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday,
                u.tm_hour, u.tm_min, u.tm_sec + (t - static_cast<double>(whole)));
  return text;
}

// A watch fed only by its clock: it reads a fixed file (kept) and writes
// out/<name>.txt.
q::Watch ClockWatch(const std::string& name, uint16_t interval, uint16_t unit, uint16_t h, uint16_t m,
                    uint16_t s) {
  q::Watch w;
  w.mapFile = "maps/upper.qmc";
  w.mapName = "upper";
  q::InputCard in;
  in.source = "../in/fixed.txt";
  w.inputs = {in};
  q::OutputCard out;
  out.target = "../out/" + name + ".txt";
  w.outputs = {out};
  w.tt.on = 1;
  w.tt.interval = interval;
  w.tt.unit = unit;
  w.tt.onThe[0] = h;
  w.tt.onThe[1] = m;
  w.tt.onThe[2] = s;
  return w;
}

// A server home whose launcher sees its own wall clock, set by the test.
class ClockedHome {
 public:
  ClockedHome() {
    offsetFile_ = home_ / "wall-offset";
    Put("0");
    home_.SetEnv("LD_PRELOAD", WALLCLOCK_SHIM);
    home_.SetEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
    home_.SetEnv("QRX_TEST_WALL_OFFSET_FILE", offsetFile_);
    home_.SetEnv("TZ", kZone);
    home_.WriteIni();
    WriteFile(home_ / "in/fixed.txt", "tick");
  }
  LauncherHome& home() { return home_; }

  // The server's wall clock reads `wall` now and runs on from there.
  void SetWall(double wall) {
    offset_ = wall - RealNow();
    char text[48];
    std::snprintf(text, sizeof text, "%.6f", offset_);
    Put(text);
  }
  // The server's wall clock stands at `wall` until SetWall.
  void StandAt(double wall) {
    char text[48];
    std::snprintf(text, sizeof text, "=%.6f", wall);
    Put(text);
  }
  // The wall clock the server reads now (once it runs).
  double Wall() const { return RealNow() + offset_; }

  // Runs of watch w (of the server with process id pid, or any) that the
  // resource manager's journal shows started.
  size_t Runs(int w, int pid = 0) const {
    const std::string journal = home_.Journal();
    const std::string head = "RMAddRunEntry watch=" + std::to_string(w) + " ";
    const std::string ofPid = " pid=" + std::to_string(pid) + " ";
    size_t n = 0;
    for (size_t at = journal.find(head); at != std::string::npos; at = journal.find(head, at + 1)) {
      const std::string line = journal.substr(at, journal.find('\n', at) - at) + " ";
      if (pid == 0 || line.find(ofPid) != std::string::npos) ++n;
    }
    return n;
  }

  // Waits for the next run of watch w (counted from `seen`) and returns the
  // server's wall time at which it was seen, or 0 when none came in time.
  double NextRun(int w, size_t seen, std::chrono::seconds limit = 20s, int pid = 0) const {
    const auto end = std::chrono::steady_clock::now() + ScaledForSanitizers(limit);
    while (std::chrono::steady_clock::now() < end) {
      if (Runs(w, pid) > seen) return Wall();
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

 private:
  // Written whole and renamed into place: the server never reads half.
  void Put(const std::string& text) {
    WriteFile(offsetFile_ + ".new", text);
    ASSERT_EQ(std::rename((offsetFile_ + ".new").c_str(), offsetFile_.c_str()), 0);
  }

  LauncherHome home_;
  std::string offsetFile_;
  double offset_ = 0;
};

// A run seen at `seen` (server wall time) started at `due`: never before,
// and within the time a pass of the timer and a run take.
void ExpectRunAt(double seen, time_t due, const std::string& what) {
  ASSERT_NE(seen, 0) << what << ": no run for " << ShowUtc(static_cast<double>(due));
  EXPECT_GE(seen, static_cast<double>(due)) << what << ": ran at " << ShowUtc(seen) << ", before "
                                            << ShowUtc(static_cast<double>(due));
  EXPECT_LE(seen, static_cast<double>(due) + static_cast<double>(ScaledForSanitizers(2000ms).count()) / 1000)
      << what << ": ran at " << ShowUtc(seen) << ", long after " << ShowUtc(static_cast<double>(due));
}

// ---- Daylight saving: the next run is the next matching local time ----

struct DstCase {
  const char* name;
  uint16_t unit;
  uint16_t onThe[3];
  uint16_t omitDays;
  std::vector<time_t> runs;  // the instants the runs are due at, in order
};

void PrintTo(const DstCase& c, std::ostream* os) { *os << c.name; }

class DaylightSaving : public ::testing::TestWithParam<DstCase> {};

// The server starts half an hour before the first run; for each run the clock
// is set forward to 3 s before it (nothing is due in between, so nothing
// is made up), and the run must come at its time, not earlier or later.
TEST_P(DaylightSaving, RunsAtTheNextMatchingLocalTime) {
  const DstCase& c = GetParam();
  ClockedHome h;
  q::Watch w = ClockWatch("tick", 1, c.unit, c.onThe[0], c.onThe[1], c.onThe[2]);
  w.tt.omitDays = c.omitDays;
  h.home().WriteSystem("a.qsl", {w});
  // Half an hour before: a start on an aligned time would run it at once.
  h.SetWall(static_cast<double>(c.runs[0] - 1800));
  auto p = h.home().StartRunning();
  for (size_t i = 0; i < c.runs.size(); ++i) {
    const size_t seen = h.Runs(0);
    h.SetWall(static_cast<double>(c.runs[i]) - 3);
    const double at = h.NextRun(0, seen);
    ExpectRunAt(at, c.runs[i], std::string(c.name) + " run " + std::to_string(i + 1));
    if (at == 0) break;
    EXPECT_EQ(h.Runs(0), seen + 1) << c.name << ": more than one run at " << ShowUtc(at);
  }
  h.home().StopCleanly(*p);
}

// Europe/Berlin: summer time begins on Sunday 28 March 2027 at 02:00 (01:00
// UTC) and ends on Sunday 31 October 2027 at 03:00 (01:00 UTC).
INSTANTIATE_TEST_SUITE_P(
    Berlin2027, DaylightSaving,
    ::testing::Values(
        // 06:00 on Saturday (UTC+1), Sunday and Monday (UTC+2).
        DstCase{"DailySpring", 3, {6, 0, 0}, 0,
                {Utc(2027, 3, 27, 5, 0, 0), Utc(2027, 3, 28, 4, 0, 0), Utc(2027, 3, 29, 4, 0, 0)}},
        // 06:00 Monday to Friday: Friday, then Monday and Tuesday.
        DstCase{"WeekdaySpring", 3, {6, 0, 0}, 0x60,
                {Utc(2027, 3, 26, 5, 0, 0), Utc(2027, 3, 29, 4, 0, 0), Utc(2027, 3, 30, 4, 0, 0)}},
        // :30 of every hour: 01:30 UTC+1, then 03:30 and 04:30 UTC+2.
        DstCase{"HourlySpring", 2, {0, 30, 0}, 0,
                {Utc(2027, 3, 28, 0, 30, 0), Utc(2027, 3, 28, 1, 30, 0), Utc(2027, 3, 28, 2, 30, 0)}},
        DstCase{"DailyAutumn", 3, {6, 0, 0}, 0,
                {Utc(2027, 10, 30, 4, 0, 0), Utc(2027, 10, 31, 5, 0, 0), Utc(2027, 11, 1, 5, 0, 0)}},
        DstCase{"WeekdayAutumn", 3, {6, 0, 0}, 0x60,
                {Utc(2027, 10, 29, 4, 0, 0), Utc(2027, 11, 1, 5, 0, 0), Utc(2027, 11, 2, 5, 0, 0)}},
        // 01:30 and 02:30 UTC+2, then 02:30 again and 03:30 UTC+1.
        DstCase{"HourlyAutumn", 2, {0, 30, 0}, 0,
                {Utc(2027, 10, 30, 23, 30, 0), Utc(2027, 10, 31, 0, 30, 0), Utc(2027, 10, 31, 1, 30, 0),
                 Utc(2027, 10, 31, 2, 30, 0)}}),
    [](const ::testing::TestParamInfo<DstCase>& i) { return std::string(i.param.name); });

// ---- A wall clock stepped back ----

class StepBack : public ::testing::TestWithParam<long> {};

// An hourly watch at :00, a daily one at 11:00:00 and one every 4 s; the
// clock is stepped back at 10:59:45 (local, summer time). The interval
// keeps its rhythm; the aligned watches run at 11:00:00 wall time, once,
// and the hourly one again at 12:00.
TEST_P(StepBack, AlignedRunsKeepTheirWallTimeAndIntervalsTheirRhythm) {
  const long step = GetParam();
  ClockedHome h;
  h.home().WriteSystem("a.qsl", {ClockWatch("hourly", 1, 2, 0, 0, 0), ClockWatch("daily", 1, 3, 11, 0, 0),
                                 ClockWatch("interval", 4, 4, 0, 0, 0)});
  const time_t eleven = Utc(2027, 6, 15, 9, 0, 0);  // 11:00 UTC+2
  h.SetWall(static_cast<double>(eleven - 3000));
  auto p = h.home().StartRunning();
  h.SetWall(static_cast<double>(eleven) - 30);
  // The interval watch's runs before the step, the last one at 10:59:45 or
  // later, as seen on the test's monotonic clock.
  size_t seen = h.Runs(2);
  ASSERT_NE(h.NextRun(2, seen), 0) << h.home().MessageLog();
  while (h.Wall() < static_cast<double>(eleven) - 15) {
    seen = h.Runs(2);
    ASSERT_NE(h.NextRun(2, seen), 0) << h.home().MessageLog();
  }
  const auto lastBefore = std::chrono::steady_clock::now();
  seen = h.Runs(2);
  h.SetWall(h.Wall() - static_cast<double>(step));
  // (The server measures the step in whole seconds: 599 or 600.)
  ASSERT_TRUE(WaitFor([&] { return h.home().MessageLog().find("stepped back by") != std::string::npos; },
                      ScaledForSanitizers(10s)))
      << h.home().MessageLog();
  ASSERT_NE(h.NextRun(2, seen), 0) << "the interval watch stopped after the step back";
  const auto gap = std::chrono::steady_clock::now() - lastBefore;
  EXPECT_GE(gap, 4000ms - 1500ms) << "the interval watch ran early after the step back";
  EXPECT_LE(gap, ScaledForSanitizers(4000ms + 2000ms)) << "the interval watch was held after the step back";
  // Neither aligned watch has run; the clock is set on to 11:00 - 3 s.
  ASSERT_EQ(h.Runs(0), 0u) << "the hourly watch ran off its time after the step back";
  ASSERT_EQ(h.Runs(1), 0u) << "the daily watch ran off its time after the step back";
  h.SetWall(static_cast<double>(eleven) - 3);
  ExpectRunAt(h.NextRun(0, 0), eleven, "hourly watch");
  ExpectRunAt(h.NextRun(1, 0), eleven, "daily watch");
  const size_t hourly = h.Runs(0);
  EXPECT_EQ(hourly, 1u);
  EXPECT_EQ(h.Runs(1), 1u);
  h.SetWall(static_cast<double>(eleven + 3600) - 3);
  ExpectRunAt(h.NextRun(0, hourly), eleven + 3600, "hourly watch, next hour");
  EXPECT_EQ(h.Runs(1), 1u) << "the daily watch ran twice";
  h.home().StopCleanly(*p);
}

INSTANTIATE_TEST_SUITE_P(Steps, StepBack, ::testing::Values(20L, 600L),
                         [](const ::testing::TestParamInfo<long>& i) {
                           return "Back" + std::to_string(i.param) + "s";
                         });

// ---- A restart within the second of an aligned run ----

// An hourly watch runs at 11:00:00; its server is stopped and another
// starts on the home at 11:00:00.4: that start's first run is 12:00, the
// 11:00 slot is not run again.
TEST(TimeTriggerRestart, WithinTheSecondOfARunDoesNotRunItsSlotAgain) {
  ClockedHome h;
  h.home().WriteSystem("a.qsl", {ClockWatch("hourly", 1, 2, 0, 0, 0)});
  const time_t eleven = Utc(2027, 6, 15, 9, 0, 0);
  h.SetWall(static_cast<double>(eleven - 600));
  auto first = h.home().StartRunning();
  h.SetWall(static_cast<double>(eleven) - 3);
  ExpectRunAt(h.NextRun(0, 0), eleven, "first server");
  h.home().StopCleanly(*first);
  ASSERT_EQ(h.Runs(0), 1u);

  // The second server's clock stands at 11:00:00.4 through its start-up,
  // which computes the first run, and then runs on.
  h.StandAt(static_cast<double>(eleven) + 0.4);
  auto second = h.home().StartRunning();
  h.SetWall(static_cast<double>(eleven) + 0.4);
  ASSERT_TRUE(WaitFor([&] { return h.home().MessageLog().find("time to run is Tue Jun 15 12:00:00 2027") !=
                                   std::string::npos; },
                      ScaledForSanitizers(10s)))
      << "the second start did not plan 12:00\n" << h.home().MessageLog();
  // Set on to 11:59:57: a run planned for 11:00 would come at once.
  h.SetWall(static_cast<double>(eleven + 3600) - 3);
  const double at = h.NextRun(0, 0, 20s, second->pid());
  ExpectRunAt(at, eleven + 3600, "second server");
  EXPECT_EQ(h.Runs(0, second->pid()), 1u) << "the 11:00 slot ran again after the restart";
  h.home().StopCleanly(*second);
}

// ---- Alignment values out of range ----

struct RangeCase {
  const char* name;
  uint16_t unit;
  uint16_t onThe[3];
  const char* named;  // what the refusal names; "" when the watch is taken
};

// A value the trigger reads that no clock shows refuses the watch, and the
// start fails naming it on standard error and in the report log; one the
// trigger does not read (an hour for an hourly trigger) is no fault.
TEST(TimeTriggerRange, AlignmentOutsideTheClockIsRefusedAtStart) {
  const std::vector<RangeCase> cases = {
      {"hourly minute 75", 2, {0, 75, 0}, "minute 75 (0 to 59)"},
      {"daily hour 25", 3, {25, 0, 0}, "hour 25 (0 to 23)"},
      {"minutes second 61", 1, {0, 0, 61}, "second 61 (0 to 59)"},
      {"daily second 60", 3, {6, 0, 60}, "second 60 (0 to 59)"},
      {"hourly hour 25 is not read", 2, {25, 0, 0}, ""},
      {"daily 23:59:59", 3, {23, 59, 59}, ""},
  };
  for (const RangeCase& c : cases) {
    LauncherHome home;
    home.WriteIni();
    WriteFile(home / "in/fixed.txt", "tick");
    home.WriteSystem("a.qsl", {ClockWatch("t", 1, c.unit, c.onThe[0], c.onThe[1], c.onThe[2])});
    auto p = home.Start();
    if (*c.named == '\0') {
      EXPECT_TRUE(home.WaitRunning()) << c.name << "\n" << home.Report();
      home.StopCleanly(*p);
      continue;
    }
    const auto r = p->Wait(ScaledForSanitizers(60s));
    EXPECT_NE(r.exit_code, 0) << c.name;
    EXPECT_NE(r.err.find("Start-up failed"), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_NE(home.Report().find(c.named), std::string::npos) << c.name << "\n" << home.Report();
  }
}

// ---- Once-only watches beside files, and ticks of a busy watch ----

struct OnceCase {
  const char* name;
  uint32_t options;
};

void PrintTo(const OnceCase& c, std::ostream* os) { *os << c.name; }

class OnceOnly : public ::testing::TestWithParam<OnceCase> {};

// Three files wait before the start; the watch's once-only time trigger
// (due 3 s after the start) lets one of them run and leaves the others in
// place, named in the report log.
TEST_P(OnceOnly, RunsOnceWhateverWaits) {
  LauncherHome home;
  home.WriteIni();
  q::Watch w = LauncherHome::UpperWatch();
  w.tt.on = 1;
  w.tt.options = GetParam().options;
  w.tt.delay[2] = 3;
  home.WriteSystem("a.qsl", {w});
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) WriteFile(home / (std::string("in/") + name), name);
  auto p = home.StartRunning();
  // Done once the two files left are named, or more than one has run.
  ASSERT_TRUE(WaitFor(
      [&] {
        const size_t outputs = ListDir(home / "out").size();
        return outputs > 1 || (outputs == 1 && home.Report().find("runs once only") != std::string::npos);
      },
      ScaledForSanitizers(30s)))
      << home.Report();
  // The stop ends every run under way: then nothing more can run.
  home.StopCleanly(*p);
  EXPECT_NE(home.Report().find("Not run, left in place: "), std::string::npos) << home.Report();
  EXPECT_EQ(ListDir(home / "out").size(), 1u) << GetParam().name << "\n" << home.Report();
  EXPECT_EQ(ListDir(home / "in").size(), 2u) << "the files not run stay in place";
  EXPECT_EQ(home.JournalCount("RMAddRunEntry "), 1u) << home.Journal();
}

INSTANTIATE_TEST_SUITE_P(Options, OnceOnly,
                         ::testing::Values(OnceCase{"Once", 0x1}, OnceCase{"OnceAllOrNone", 0x11}),
                         [](const ::testing::TestParamInfo<OnceCase>& i) { return std::string(i.param.name); });

// Beside a trigger input (no all-or-none) the time trigger spaces the runs
// of the inputs: three files there at the start run at the trigger's due
// times, the last two one interval (3 s) apart, and none runs by the clock
// alone (three files, three runs).
TEST(TimeTriggerBesideFiles, SpacesTheRunsOfInputsThatComeTogether) {
  LauncherHome home;
  home.WriteIni();
  q::Watch w = LauncherHome::UpperWatch();
  w.tt.on = 1;
  w.tt.interval = 3;
  w.tt.unit = 4;
  home.WriteSystem("a.qsl", {w});
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) WriteFile(home / (std::string("in/") + name), name);
  auto p = home.StartRunning();
  std::vector<std::chrono::steady_clock::time_point> runs;
  ASSERT_TRUE(WaitFor(
      [&] {
        while (runs.size() < home.JournalCount("RMAddRunEntry ")) runs.push_back(std::chrono::steady_clock::now());
        return runs.size() >= 3;
      },
      ScaledForSanitizers(60s)))
      << home.Journal();
  EXPECT_GE(runs[2] - runs[1], 3000ms - 500ms) << "the inputs were not spaced by the interval";
  EXPECT_LE(runs[2] - runs[1], ScaledForSanitizers(3000ms + 1500ms));
  EXPECT_LE(runs[1] - runs[0], ScaledForSanitizers(3000ms + 1500ms));
  EXPECT_TRUE(WaitFor([&] { return ListDir(home / "out").size() == 3; }, ScaledForSanitizers(20s))) << home.Report();
  home.StopCleanly(*p);
  EXPECT_EQ(home.JournalCount("RMAddRunEntry "), 3u) << "a run came from the clock alone";
}

// A watch ticking every second whose runs take about 3 s (plain work files:
// one run at a time) holds at most one tick waiting: after three runs, the
// stop lists at most one pending instance (every tick queued, it would be
// about six).
TEST(TimeTriggerBusy, AtMostOneTickWaits) {
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/slow.qmc",
            "QRXMAP 1\ninput\n  name In\n  type file\n  resource in/data.txt\nend\n"
            "output\n  name Out\n  type file\n  resource out/data.txt\n  rule slow(150, 20, upper(in(1)))\nend\n");
  q::Watch w = ClockWatch("busy", 1, 4, 0, 0, 0);
  w.mapFile = "maps/slow.qmc";
  w.mapName = "slow";
  home.WriteSystem("a.qsl", {w});
  WriteFile(home / "in/fixed.txt", "tick");
  auto p = home.StartRunning();
  ASSERT_TRUE(WaitFor([&] { return home.JournalCount("RMAddRunEntry ") >= 3; }, ScaledForSanitizers(60s)))
      << home.Journal();
  home.StopCleanly(*p);
  const std::string log = home.MessageLog();
  size_t waiting = 0;
  for (size_t at = log.find("all triggers = "); at != std::string::npos; at = log.find("all triggers = ", at + 1))
    ++waiting;
  EXPECT_LE(waiting, 1u) << log;
  EXPECT_EQ(ReadFile(home / "out/busy.txt"), "TICK");
}

}  // namespace
