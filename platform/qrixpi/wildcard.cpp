// Wildcard matching with '*' (any run) and '?' (one character), and the
// extraction of what the first '*' stood for (see qrixpi_adapter.h).
#include <cstdlib>
#include <cstring>

#include "platform/qrixpi_adapter.h"

namespace {

// Does pattern p match all of t[0, n)? Patterns and texts here are short
// (identifiers, names), so plain backtracking serves.
bool Match(const char* p, const char* t, size_t n) {
  for (;; ++p, ++t, --n) {
    if (*p == '*') {
      while (*p == '*') ++p;
      if (*p == 0) return true;
      for (size_t skip = 0; skip <= n; ++skip)
        if (Match(p, t + skip, n - skip)) return true;
      return false;
    }
    if (n == 0) return *p == 0;
    if (*p == 0 || (*p != '?' && *p != *t)) return false;
  }
}

}  // namespace

extern "C" int vpiCompareWildcard(const char* pattern, const char* text, int textLength) {
  if (pattern == nullptr || text == nullptr || textLength < 0) return 1;
  return Match(pattern, text, size_t(textLength)) ? 0 : 1;
}

extern "C" int vpiExtractWildcard(const char* pattern, const char* text, int textLength, char** part,
                                  int* partLength) {
  if (part) *part = nullptr;
  if (pattern == nullptr || text == nullptr || textLength < 0 || part == nullptr) return 1;
  size_t n = size_t(textLength);
  if (!Match(pattern, text, n)) return 1;
  // Before the first star every pattern character stands for one of the
  // text; the star then takes the longest run the rest still matches after.
  const char* star = std::strchr(pattern, '*');
  size_t at = 0, len = 0;
  if (star != nullptr) {
    at = size_t(star - pattern);
    for (len = n - at;; --len)
      if (Match(star + 1, text + at + len, n - at - len) || len == 0) break;
  }
  char* out = static_cast<char*>(std::malloc(len + 1));
  if (out == nullptr) return 1;
  if (len) std::memcpy(out, text + at, len);
  out[len] = 0;
  *part = out;
  if (partLength) *partLength = int(len);
  return 0;
}
