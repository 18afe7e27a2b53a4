// Wildcard matching with '*' (any run) and '?' (one character), and the
// extraction of what the first '*' stood for (see qrixpi_adapter.h).
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/qrixpi_adapter.h"

namespace {

// Matches pattern p against text t[0, n); on success *starAt and *starLen
// give the span the first '*' took (starAt -1 when the pattern has none).
bool Match(const char* p, const char* t, size_t n, long* starAt, size_t* starLen) {
  // Backtracking over the last '*'; the first star's span is kept apart.
  size_t pi = 0, ti = 0, plen = std::strlen(p);
  long lastStar = -1, firstStarP = -1;
  size_t lastT = 0, firstStarT = 0;
  *starAt = -1;
  while (ti < n) {
    if (pi < plen && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < plen && p[pi] == '*') {
      lastStar = long(pi);
      if (firstStarP < 0) {
        firstStarP = long(pi);
        firstStarT = ti;
      }
      lastT = ti;
      ++pi;
    } else if (lastStar >= 0) {
      pi = size_t(lastStar) + 1;
      ti = ++lastT;
    } else {
      return false;
    }
  }
  while (pi < plen && p[pi] == '*') {
    if (firstStarP < 0) {
      firstStarP = long(pi);
      firstStarT = ti;
    }
    ++pi;
  }
  if (pi != plen) return false;
  if (firstStarP >= 0) {
    // The first star's span runs to where the pattern after it starts to
    // match; recompute by matching the tail greedily from the right.
    const char* tail = p + firstStarP + 1;
    size_t end = firstStarT;
    for (size_t e = n + 1; e-- > firstStarT;) {
      long a;
      size_t b;
      std::string rest(t + e, n - e);
      if (Match(tail, rest.data(), rest.size(), &a, &b)) {
        end = e;
        break;
      }
    }
    *starAt = long(firstStarT);
    *starLen = end - firstStarT;
  }
  return true;
}

}  // namespace

extern "C" int vpiCompareWildcard(const char* pattern, const char* text, int textLength) {
  if (pattern == nullptr || text == nullptr || textLength < 0) return 1;
  long a;
  size_t b;
  return Match(pattern, text, size_t(textLength), &a, &b) ? 0 : 1;
}

extern "C" int vpiExtractWildcard(const char* pattern, const char* text, int textLength, char** part,
                                  int* partLength) {
  if (part) *part = nullptr;
  if (pattern == nullptr || text == nullptr || textLength < 0 || part == nullptr) return 1;
  long at;
  size_t len = 0;
  if (!Match(pattern, text, size_t(textLength), &at, &len)) return 1;
  if (at < 0) len = 0;
  char* out = static_cast<char*>(std::malloc(len + 1));
  if (out == nullptr) return 1;
  if (len) std::memcpy(out, text + at, len);
  out[len] = 0;
  *part = out;
  if (partLength) *partLength = int(len);
  return 0;
}
