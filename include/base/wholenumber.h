// Reading a number an option gives: the whole text is the number, and it
// lies within the range its field holds. atoi and strtoll read "10x" as 10,
// wrap or saturate what is too large, and take "abc" for 0; an option's
// value read that way silently means something else than was written, so
// the adapters' command parsers refuse such a value instead.
//
// Threads: any; nothing is shared.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

// True, with *out set, when `text` is an optional '-' (only where min < 0)
// followed by decimal digits, and the number is within [min, max].
inline bool ParseWholeNumber(std::string_view text, int64_t min, int64_t max, int64_t* out) {
  bool negative = false;
  if (!text.empty() && text[0] == '-' && min < 0) {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 18) return false;  // 18 digits: no overflow below
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (negative) n = -n;
  if (n < min || n > max) return false;
  *out = n;
  return true;
}

}  // namespace base
