// How much text a card's entity references may expand to. The parser's own
// limit counts expansions, not their size: a few thousand references to one
// large entity stay under it and still ask for gigabytes. This budget counts
// the characters that references put into content and attribute values and
// refuses the card once they pass the larger of a fixed floor and a multiple
// of the bytes the card has brought so far. The text is also counted
// against the process's budget (process_budget.h) while the card is parsed.
// Threads: one budget belongs to one parse.
#pragma once

#include <cstdint>
#include <string>

#include "process_budget.h"

namespace xmlcard {

// Characters any card may expand to, however small it is.
constexpr uint64_t kExpandedCharsFloor = 10000000;
// Characters per byte of the card that a larger card may expand to.
constexpr uint64_t kExpandedCharsPerByte = 10;

// Bytes an expanded character is counted as in the process's budget: the
// layer holds the text as UTF-16.
constexpr uint64_t kBytesPerExpandedChar = 2;

class ExpansionBudget {
 public:
  ExpansionBudget() = default;
  ExpansionBudget(const ExpansionBudget&) = delete;
  ExpansionBudget& operator=(const ExpansionBudget&) = delete;
  ~ExpansionBudget() { release(); }

  // A new card: nothing counted, and the process's budget read again.
  void reset() {
    release();
    used_ = 0;
    overProcess_ = false;
    processLimit_ = ProcessBudget::limitFromEnvironment();
  }
  // Counts n expanded characters of a card that has brought cardBytes so
  // far; false once the total passes the cap, or the process's budget has
  // no room for them (overProcess() then tells).
  bool add(uint64_t n, uint64_t cardBytes) {
    used_ += n;
    if (used_ > capFor(cardBytes)) return false;
    if (!ProcessBudget::instance().take(n * kBytesPerExpandedChar, processLimit_)) {
      overProcess_ = true;
      return false;
    }
    charged_ += n * kBytesPerExpandedChar;
    return true;
  }
  uint64_t used() const { return used_; }
  bool overProcess() const { return overProcess_; }
  uint64_t processLimit() const { return processLimit_; }
  static uint64_t capFor(uint64_t cardBytes) {
    const uint64_t scaled = cardBytes * kExpandedCharsPerByte;
    return scaled > kExpandedCharsFloor ? scaled : kExpandedCharsFloor;
  }
  // The refusal's text for the card's trace.
  static std::string refusal(uint64_t cardBytes);

  // Gives back what the card took from the process's budget (its parse is
  // over: the parser streams content, so the text is no longer held).
  void release() {
    ProcessBudget::instance().give(charged_);
    charged_ = 0;
  }

 private:

  uint64_t used_ = 0;
  uint64_t charged_ = 0;  // bytes taken from the process's budget
  bool overProcess_ = false;
  uint64_t processLimit_ = ProcessBudget::limitFromEnvironment();
};

}  // namespace xmlcard
