// What the send-path fuzz targets share: the fuzzer's bytes read as a script
// of small numbers, a check that names its line when it fails, and a
// big-endian word out of a received stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzscript {

struct Script {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool More() const { return at < size; }
  uint32_t Byte() { return at < size ? data[at++] : 0; }
  uint32_t Word() { return (Byte() << 8) | Byte(); }
};

// A broken promise: the line is named, so that a crash says which.
[[noreturn]] inline void Fail(const char* file, int line) {
  fprintf(stderr, "check failed at %s:%d\n", file, line);
  abort();
}

inline uint32_t BE32(const std::string& s, size_t at) {
  return (uint32_t{static_cast<uint8_t>(s[at])} << 24) | (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(s[at + 3])};
}

}  // namespace fuzzscript

#define Check(ok) ((ok) ? (void)0 : fuzzscript::Fail(__FILE__, __LINE__))
