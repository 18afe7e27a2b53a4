// Wildcard matching: '*' any run, '?' one byte, case-sensitive. Iterative
// with one back-track point, so long texts cost linear time per star.
#include <string.h>

#include "platform/qrixpi_text.h"

extern "C" QRX_EXPORT int vpiCompareWildcard(const char* pattern, long patternLength,
                                             const char* text, long textLength) {
  if (pattern == nullptr || text == nullptr) return -1;
  const size_t pn = patternLength < 0 ? strlen(pattern) : static_cast<size_t>(patternLength);
  const size_t tn = textLength < 0 ? strlen(text) : static_cast<size_t>(textLength);
  size_t p = 0, t = 0;
  size_t starP = static_cast<size_t>(-1), starT = 0;
  while (t < tn) {
    if (p < pn && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
      ++p;
      ++t;
    } else if (p < pn && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (starP != static_cast<size_t>(-1)) {
      p = starP + 1;
      t = ++starT;
    } else {
      return 1;
    }
  }
  while (p < pn && pattern[p] == '*') ++p;
  return p == pn ? 0 : 1;
}
