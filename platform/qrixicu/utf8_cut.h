// Bounded copies of UTF-8 text: a text that does not fit is cut before the
// first character that would not fit whole, so the result stays valid UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

namespace qrx::icu {

// The number of leading bytes of `text` to keep so that at most `cap` bytes
// are kept and no multi-byte character is split.
std::size_t Utf8CutLength(std::string_view text, std::size_t cap);

// Copies `text` into buf[0..size), cut as above and NUL-terminated.
// REQUIRES: buf != nullptr, size >= 1. Returns the bytes copied before the
// NUL; *cut is set when the text did not fit whole.
std::size_t CopyUtf8Bounded(std::string_view text, char* buf, std::size_t size,
                            bool* cut);

}  // namespace qrx::icu
