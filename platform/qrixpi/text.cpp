// Byte-range text helpers: search, spans, copies and trimming over ranges that
// need not be NUL-terminated.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "base/text.h"
#include "platform/qrixpi_text.h"

namespace {

// Searches, measures, copies and trims text, mostly over ranges given by pointer and length that
// may hold NUL bytes. The two span functions count leading bytes inside or outside a set through
// InSet. It rules out NUL first because strchr would match the set's own terminator, so a NUL ends
// vpi_memspnx but not vpi_memcspnx.
bool InSet(unsigned char c, const char* set) {
  return c != '\0' && strchr(set, c) != nullptr;
}

}  // namespace

extern "C" {

QRX_EXPORT char* vpi_memstr(const void* range, const char* text, long length) {
  if (range == nullptr || text == nullptr || length < 0) return nullptr;
  const size_t n = strlen(text);
  // Empty text matches at the start of the range, as with strstr.
  if (n == 0) return static_cast<char*>(const_cast<void*>(range));
  void* hit = memmem(range, static_cast<size_t>(length), text, n);
  return static_cast<char*>(hit);
}

QRX_EXPORT char* vpi_memnstr(const void* range, long length, const void* text, long textLength) {
  if (range == nullptr || text == nullptr || length < 0 || textLength < 0) return nullptr;
  if (textLength == 0) return static_cast<char*>(const_cast<void*>(range));
  return static_cast<char*>(memmem(range, static_cast<size_t>(length), text, static_cast<size_t>(textLength)));
}

QRX_EXPORT long vpi_memspnx(const void* range, long length, const char* set) {
  if (range == nullptr || set == nullptr) return 0;
  const unsigned char* p = static_cast<const unsigned char*>(range);
  long i = 0;
  while (i < length && InSet(p[i], set)) ++i;
  return i;
}

QRX_EXPORT long vpi_memcspnx(const void* range, long length, const char* set) {
  if (range == nullptr || set == nullptr) return 0;
  const unsigned char* p = static_cast<const unsigned char*>(range);
  long i = 0;
  while (i < length && !InSet(p[i], set)) ++i;
  return i;
}

QRX_EXPORT void* vpi_memdup(const void* data, long length) {
  if (length < 0 || (data == nullptr && length > 0)) return nullptr;
  // The extra byte holds a closing NUL, so even length 0 gives a block to free.
  char* copy = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (copy == nullptr) return nullptr;
  if (length > 0) memcpy(copy, data, static_cast<size_t>(length));
  copy[length] = '\0';
  return copy;
}

QRX_EXPORT char* vpi_strtrim(char* text, int, int) {
  if (text == nullptr) return nullptr;
  const std::string_view kept = base::Trim(text, base::kWhiteSpace);
  // The kept part lies inside text, so the ranges can overlap: "  ab" moves two bytes forward,
  // which memcpy does not allow.
  memmove(text, kept.data(), kept.size());
  text[kept.size()] = '\0';
  return text;
}

}  // extern "C"
