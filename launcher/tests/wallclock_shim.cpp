// A preload library that steps the wall clock of one process and leaves its
// monotonic clock alone, as setting the machine's date does. The step, in
// whole seconds, is read from the file QRX_TEST_WALL_OFFSET_FILE names (at
// most every 20 ms of real time, so that a test can step the clock of a
// running server by rewriting the file); time, gettimeofday and
// clock_gettime of the real-time clocks all see it.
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

std::atomic<long> gOffset{0};
std::atomic<long long> gReadAtMs{-1000000};

long ReadOffset() {
  const char* file = getenv("QRX_TEST_WALL_OFFSET_FILE");
  if (file == nullptr) return 0;
  struct timespec mono {};
  RealClockGetTime()(CLOCK_MONOTONIC, &mono);
  const long long now = mono.tv_sec * 1000LL + mono.tv_nsec / 1000000;
  if (now - gReadAtMs.load() < 20) return gOffset.load();
  gReadAtMs.store(now);
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return gOffset.load();
  char text[32] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n > 0) gOffset.store(strtol(text, nullptr, 10));
  return gOffset.load();
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  const int rc = RealClockGetTime()(id, ts);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += ReadOffset();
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
