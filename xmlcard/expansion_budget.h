// How much text a card's entity references may expand to. The parser's own
// limit counts expansions, not their size: a few thousand references to one
// large entity stay under it and still ask for gigabytes. This budget counts
// the characters that references put into content and attribute values and
// refuses the card once they pass the larger of a fixed floor and a multiple
// of the bytes the card has brought so far.
// Threads: one budget belongs to one parse.
#pragma once

#include <cstdint>
#include <string>

namespace xmlcard {

// Characters any card may expand to, however small it is.
constexpr uint64_t kExpandedCharsFloor = 10000000;
// Characters per byte of the card that a larger card may expand to.
constexpr uint64_t kExpandedCharsPerByte = 10;

class ExpansionBudget {
 public:
  void reset() { used_ = 0; }
  // Counts n expanded characters of a card that has brought cardBytes so
  // far; false once the total passes the cap.
  bool add(uint64_t n, uint64_t cardBytes) {
    used_ += n;
    return used_ <= capFor(cardBytes);
  }
  uint64_t used() const { return used_; }
  static uint64_t capFor(uint64_t cardBytes) {
    const uint64_t scaled = cardBytes * kExpandedCharsPerByte;
    return scaled > kExpandedCharsFloor ? scaled : kExpandedCharsFloor;
  }
  // The refusal's text for the card's trace.
  static std::string refusal(uint64_t cardBytes);

 private:
  uint64_t used_ = 0;
};

}  // namespace xmlcard
