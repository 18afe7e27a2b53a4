// A preload library that steps the wall clock of one process and leaves its
// monotonic clock alone, as setting the machine's date does. The step is
// read from the file QRX_TEST_WALL_OFFSET_FILE names (at most every 20 ms of
// real time, so that a test can step the clock of a running server by
// rewriting the file): seconds with an optional fraction ("-3600",
// "12.250"), or "=" and a time in seconds since the epoch ("=1806195600.4")
// at which the wall clock stands still until the file says otherwise. time,
// gettimeofday and clock_gettime of the real-time clocks all see it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

using ClockGetTime = int (*)(clockid_t, struct timespec*);

ClockGetTime RealClockGetTime() {
  static std::atomic<ClockGetTime> real{nullptr};
  ClockGetTime f = real.load();
  if (f == nullptr) {
    f = reinterpret_cast<ClockGetTime>(dlsym(RTLD_NEXT, "clock_gettime"));
    real.store(f);
  }
  return f;
}

constexpr long long kNs = 1000000000LL;

// The file's setting: an offset in nanoseconds, or a standing time (0 when
// the clock runs). The offset is stored before the standing time is
// cleared, so a reader never adds an offset to a standing time.
std::atomic<long long> gOffsetNs{0};
std::atomic<long long> gStandingNs{0};
std::atomic<long long> gReadAtMs{-1000000};

// "[-]S[.F]" in nanoseconds; false when it is no such number.
bool ParseSeconds(const char* p, long long* ns) {
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (*p < '0' || *p > '9') return false;
  long long whole = 0;
  for (; *p >= '0' && *p <= '9'; ++p) whole = whole * 10 + (*p - '0');
  long long fraction = 0, scale = kNs;
  if (*p == '.')
    for (++p; *p >= '0' && *p <= '9'; ++p)
      if (scale > 1) fraction = fraction * 10 + (*p - '0'), scale /= 10;
  const long long total = whole * kNs + fraction * scale;
  *ns = negative ? -total : total;
  return true;
}

void ReadSetting() {
  const char* file = getenv("QRX_TEST_WALL_OFFSET_FILE");
  if (file == nullptr) return;
  struct timespec mono {};
  RealClockGetTime()(CLOCK_MONOTONIC, &mono);
  const long long now = mono.tv_sec * 1000LL + mono.tv_nsec / 1000000;
  if (now - gReadAtMs.load() < 20) return;
  gReadAtMs.store(now);
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char text[48] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return;
  const bool stands = text[0] == '=';
  long long ns = 0;
  if (!ParseSeconds(text + (stands ? 1 : 0), &ns)) return;
  if (stands) {
    gStandingNs.store(ns);
  } else {
    gOffsetNs.store(ns);
    gStandingNs.store(0);
  }
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  const int rc = RealClockGetTime()(id, ts);
  if (rc != 0 || (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE)) return rc;
  ReadSetting();
  const long long real = ts->tv_sec * kNs + ts->tv_nsec;
  const long long standing = gStandingNs.load();
  const long long shown = standing != 0 ? standing : real + gOffsetNs.load();
  ts->tv_sec = shown / kNs;
  ts->tv_nsec = shown % kNs;
  return rc;
}

extern "C" time_t time(time_t* out) {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}

extern "C" int gettimeofday(struct timeval* tv, void*) {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}
