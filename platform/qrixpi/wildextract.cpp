// The part of a text that a wildcard pattern's first '*' stood for (see
// qrixpi_adapter.h); matching itself is vpiCompareWildcard's.
#include <cstdlib>
#include <cstring>

#include "platform/qrixpi_adapter.h"
#include "platform/qrixpi_text.h"

extern "C" int vpiExtractWildcard(const char* pattern, const char* text, int textLength, char** part,
                                  int* partLength) {
  if (part) *part = nullptr;
  if (pattern == nullptr || text == nullptr || textLength < 0 || part == nullptr) return 1;
  size_t n = size_t(textLength);
  if (vpiCompareWildcard(pattern, -1, text, long(n)) != 0) return 1;
  // Before the first star every pattern character stands for one of the
  // text; the star then takes the longest run the rest still matches after.
  const char* star = std::strchr(pattern, '*');
  size_t at = 0, len = 0;
  if (star != nullptr) {
    at = size_t(star - pattern);
    for (len = n - at; len > 0; --len)
      if (vpiCompareWildcard(star + 1, -1, text + at + len, long(n - at - len)) == 0) break;
  }
  char* out = static_cast<char*>(std::malloc(len + 1));
  if (out == nullptr) return 1;
  if (len) std::memcpy(out, text + at, len);
  out[len] = 0;
  *part = out;
  if (partLength) *partLength = int(len);
  return 0;
}
