// Formatted bytes collected in memory: the XML library's formatter writes
// into it, and the bytes are read back in one piece. The buffer keeps four
// spare bytes past its capacity so that the data can always be followed by
// four zero bytes (a terminator even for UTF-16 or UCS-4 text).
#pragma once

#include <cstdint>
#include <vector>

#include <xercesc/framework/XMLFormatter.hpp>

namespace xmlcard {

class QrixMemBufFormatTarget : public xercesc::XMLFormatTarget {
 public:
  explicit QrixMemBufFormatTarget(uint32_t capacity = 1023);

  // Appends; the buffer grows to twice what it must hold when full.
  void writeChars(const XMLByte* const toWrite, const XMLSize_t count, xercesc::XMLFormatter* const formatter) override;
  // The data followed by four zero bytes; valid until the next write or reset.
  const XMLByte* getRawBuffer();
  uint32_t getLen() const { return used_; }
  uint32_t capacity() const { return capacity_; }
  // Empties the target (its first four bytes read as zero).
  void reset();

 private:
  std::vector<XMLByte> buf_;
  uint32_t used_ = 0;
  uint32_t capacity_;
};

}  // namespace xmlcard
