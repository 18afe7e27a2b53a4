// Big-endian fields of the status, monitor and control wire records: every
// integer on those ports travels in network byte order, often at odd offsets,
// so fields are written and read byte by byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace monitor {

inline void PutBE32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 24);
  at[1] = static_cast<uint8_t>(v >> 16);
  at[2] = static_cast<uint8_t>(v >> 8);
  at[3] = static_cast<uint8_t>(v);
}
inline void PutBE16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}
inline uint32_t GetBE32(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}
inline uint16_t GetBE16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

// A text into a fixed field of `size` bytes: cut to size-1, NUL-padded.
inline void PutText(uint8_t* at, size_t size, const char* text) {
  memset(at, 0, size);
  if (text == nullptr) return;
  size_t n = strnlen(text, size - 1);
  memcpy(at, text, n);
}

// A growing reply buffer of big-endian records.
class WireBuffer {
 public:
  explicit WireBuffer(size_t reserve = 0) { bytes_.reserve(reserve); }
  uint8_t* Grow(size_t n) {
    size_t at = bytes_.size();
    bytes_.resize(at + n, 0);
    return reinterpret_cast<uint8_t*>(&bytes_[at]);
  }
  void Add32(uint32_t v) { PutBE32(Grow(4), v); }
  void Add16(uint16_t v) { PutBE16(Grow(2), v); }
  void AddText(size_t size, const char* text) { PutText(Grow(size), size, text); }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(bytes_.data()); }
  size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

}  // namespace monitor
