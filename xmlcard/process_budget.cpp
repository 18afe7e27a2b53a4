// The process-wide memory budget of the XML cards (see process_budget.h).
#include "process_budget.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace xmlcard {

// A local static is initialized once even when several threads call first, so they all share one
// count.
ProcessBudget& ProcessBudget::instance() {
  static ProcessBudget& budget = *new ProcessBudget;  // parses may still end while the process exits
  return budget;
}

// Gives the limit in bytes; unset or empty text means the default, without a warning.
uint64_t ProcessBudget::limitFromEnvironment() {
  const char* text = std::getenv(kProcessMemoryVariable);
  uint64_t mib = kProcessMemoryDefaultMiB;
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so a stale error would reject a good
    // value.
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno == 0 && *end == '\0' && v >= kProcessMemoryMinMiB && v <= kProcessMemoryMaxMiB) {
      mib = v;
    } else {
      // Said once: the value is read for every card.
      static std::atomic<bool> told{false};
      if (!told.exchange(true))
        (void)std::fprintf(stderr, "warning: %s=%.40s is not a number of MiB from %llu to %llu; %llu is used\n",
                     kProcessMemoryVariable, text, static_cast<unsigned long long>(kProcessMemoryMinMiB),
                     static_cast<unsigned long long>(kProcessMemoryMaxMiB),
                     static_cast<unsigned long long>(kProcessMemoryDefaultMiB));
    }
  }
  // MiB to bytes: 512 becomes 536870912.
  return mib << 20;
}

// Reserves all n bytes or, returning false, none.
bool ProcessBudget::take(uint64_t n, uint64_t limit) {
  uint64_t now = held_.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids overflow in now + n, and testing n first keeps limit - n from wrapping.
    // With limit 100 and n 30, now may be at most 70. A failed exchange reloads now, so this check
    // runs again.
    if (n > limit || now > limit - n) return false;
  } while (!held_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

// The limit is printed in bytes, though the variable named is set in MiB.
std::string ProcessBudget::refusal(uint64_t limit) {
  return "The XML cards being parsed at once would hold more than " + std::to_string(limit) +
         " bytes of parser memory and expanded entity text together (" + kProcessMemoryVariable +
         "): the card is refused";
}

}  // namespace xmlcard
