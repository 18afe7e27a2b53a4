// The memory all the cards being parsed at once may hold together. Each
// card has its own caps (expansion_budget.h, bounded_memory.h), but many
// hostile cards at once would each stay under them and still take the
// machine's memory; so the parser memory and the expanded entity text of
// every card in the process are counted against one budget as well, and a
// card that would pass it is refused with its own text.
// The budget is QRX_XML_MEMORY_MB (MiB), read when each card's parse
// begins; unset, or out of range, it is the default.
// Threads: any thread; the count is one atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace xmlcard {

constexpr uint64_t kProcessMemoryDefaultMiB = 1024;
constexpr uint64_t kProcessMemoryMinMiB = 16;
constexpr uint64_t kProcessMemoryMaxMiB = 1024 * 1024;
constexpr const char kProcessMemoryVariable[] = "QRX_XML_MEMORY_MB";

class ProcessBudget {
 public:
  static ProcessBudget& instance();

  // The budget in bytes, from the environment (see above).
  static uint64_t limitFromEnvironment();

  // Takes n bytes when the total stays within limit; false (nothing taken)
  // when it would not.
  bool take(uint64_t n, uint64_t limit);
  void give(uint64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  uint64_t held() const { return held_.load(std::memory_order_relaxed); }

  // The refusal's text for the card's trace.
  static std::string refusal(uint64_t limit);

 private:
  std::atomic<uint64_t> held_{0};
};

}  // namespace xmlcard
