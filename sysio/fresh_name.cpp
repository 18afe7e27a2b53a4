// Names no one can take beforehand (see fresh_name.h).
#include "sysio/fresh_name.h"

#include <pthread.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>

namespace sysio {
namespace {

// Numbers drawn from the kernel's random source, many at a time: a burst
// of files needs several fresh names each, and one call per name is a
// system call per name. Each number is used once, so a name seen tells
// nothing of the next. A forked child draws afresh (the thread that forks
// is the one its child has), so that it never repeats its parent's names.
struct RandomPool {
  uint64_t numbers[32];
  size_t left = 0;
};
thread_local RandomPool tPool;

void EmptyPoolInChild() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { tPool.left = 0; }); });
}

// A number no one can guess: the process and thread ids and the clock are
// public, so a name made of them alone can be planted in advance. Without
// the kernel's random source (a very early boot), the thread, a counter
// and the clock still keep this process's names apart.
uint64_t Unguessable() {
  EmptyPoolInChild();
  if (tPool.left == 0 &&
      getrandom(tPool.numbers, sizeof tPool.numbers, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof tPool.numbers))
    tPool.left = std::size(tPool.numbers);
  if (tPool.left > 0) return tPool.numbers[--tPool.left];
  static std::atomic<uint64_t> counter{0};
  struct timespec ts {};
  (void)clock_gettime(CLOCK_MONOTONIC, &ts);
  return (static_cast<uint64_t>(gettid()) << 40) ^ (counter.fetch_add(1) << 20) ^
         static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30);
}

}  // namespace

std::string FreshName(std::string_view before, std::string_view after) {
  std::string name(before);
  name += std::to_string(Unguessable());
  name += after;
  return name;
}

std::string FreshVariant(std::string_view path) {
  const size_t slash = path.rfind('/'), dot = path.rfind('.');
  const bool hasEnding = dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash + 1);
  const size_t split = hasEnding ? dot : path.size();
  return FreshName(std::string(path.substr(0, split)) + "_", path.substr(split));
}

std::string FreshShortName(std::string_view before, size_t digits, std::string_view after) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string name(before);
  uint64_t n = Unguessable();
  for (size_t i = 0; i < digits; ++i) {
    if (i % 12 == 11) n = Unguessable();  // 36^12 < 2^64: a fresh draw for longer names
    name += kDigits[n % 36];
    n /= 36;
  }
  name += after;
  return name;
}

}  // namespace sysio
