// Bounded copies of texts into the fixed character fields of the event
// server's records: the copy always ends with a zero inside the field, and
// the caller learns whether the whole text fitted, so that it can refuse a
// text that must not be cut (a file name) or accept the cut (a log detail).
#pragma once

#include <cstddef>
#include <cstring>

// Copies at most size-1 characters of `from` (null: empty) and a zero into
// `to`. True when the whole text fitted.
inline bool CopyBounded(char* to, size_t size, const char* from) {
  if (size == 0) return false;
  const char* text = from ? from : "";
  size_t len = strnlen(text, size);
  bool fits = len < size;
  if (!fits) len = size - 1;
  std::memcpy(to, text, len);
  to[len] = '\0';
  return fits;
}

template <size_t N>
inline bool CopyBounded(char (&to)[N], const char* from) {
  return CopyBounded(to, N, from);
}
