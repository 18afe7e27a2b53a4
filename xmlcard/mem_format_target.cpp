// Memory format target: see mem_format_target.h.
#include "mem_format_target.h"

#include <cstring>
#include <stdexcept>

namespace xmlcard {

// Writes append at used_, and a reset only rewinds it, so the allocation is reused for the next
// text.
QrixMemBufFormatTarget::QrixMemBufFormatTarget(uint32_t capacity) : buf_(size_t(capacity) + 4, 0), capacity_(capacity) {}

void QrixMemBufFormatTarget::writeChars(const XMLByte* const toWrite, const XMLSize_t count, xercesc::XMLFormatter* const) {
  if (count == 0) return;
  // Keeps need at or below 2147483643, so doubling it still fits 32 bits.
  if (count > UINT32_MAX / 2 - used_ - 4) throw std::length_error("formatted output too large");
  const uint32_t need = used_ + uint32_t(count);
  if (need >= capacity_) {
    capacity_ = 2 * need;
    buf_.resize(size_t(capacity_) + 4, 0);
  }
  std::memcpy(buf_.data() + used_, toWrite, count);
  used_ = need;
}

const XMLByte* QrixMemBufFormatTarget::getRawBuffer() {
  // Bytes from before a reset may still lie past used_, so the terminator is written at each read.
  std::memset(buf_.data() + used_, 0, 4);
  return buf_.data();
}

void QrixMemBufFormatTarget::reset() {
  used_ = 0;
  std::memset(buf_.data(), 0, 4);
}

}  // namespace xmlcard
