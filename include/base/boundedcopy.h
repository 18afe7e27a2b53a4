// Bounded copies of texts into the fixed character fields of records that
// cross a boundary: the copy always ends with a zero inside the field, and
// the caller learns whether the whole text fitted, so that it can refuse a
// text that must not be cut (a file name) or accept the cut (a log detail).
//
// Threads: every call is safe from any thread; nothing is shared.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// Copies at most size-1 characters of `from` and a zero into `to[size]`.
// True when the whole text fitted; false when it was cut, and when size is 0
// (no room even for the zero: nothing is written).
[[nodiscard]] bool CopyBounded(char* to, size_t size, std::string_view from);

// The same for a C text; a null `from` copies as the empty text. The text is
// read no further than `size` characters, so a field that lacks its zero is
// no reason to read past it.
[[nodiscard]] bool CopyBounded(char* to, size_t size, const char* from);

// Into a character array, its size taken from its type.
template <size_t N>
[[nodiscard]] bool CopyBounded(char (&to)[N], const char* from) {
  return CopyBounded(to, N, from);
}

}  // namespace base
