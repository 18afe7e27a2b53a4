// Names no one can take beforehand (see fresh_name.h).
#include "sysio/fresh_name.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace sysio {
namespace {

// A number no one can guess: the process and thread ids and the clock are
// public, so a name made of them alone can be planted in advance. Without
// the kernel's random source (a very early boot), the thread, a counter
// and the clock still keep this process's names apart.
uint64_t Unguessable() {
  uint64_t n = 0;
  if (getrandom(&n, sizeof n, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof n)) return n;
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
