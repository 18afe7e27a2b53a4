// Data object records: see data_objects.h.
#include "types/data_objects.h"

#include <xercesc/util/XMLString.hpp>

namespace xmlcard {

// An upper bound: units of 1, 2 and 3 bytes with charSize 2 give 12. A surrogate pair counts 6,
// more than its 4 bytes in UTF-8. A charSize of 0 counts as 1.
int32_t QrixXMLCurrentData::capacityFor(const XMLCh* text, size_t count, unsigned charSize) {
  int64_t n = 0;
  for (size_t i = 0; i < count; ++i) n += text[i] < 0x80 ? 1 : text[i] < 0x800 ? 2 : 3;
  n *= charSize ? charSize : 1;
  return n > INT32_MAX ? INT32_MAX : int32_t(n);
}

// `cap` includes the terminator, so 5 characters do not fit a cap of 5. Null is stored as empty
// text.
void QrixXMLAttribute::store(std::unique_ptr<XMLCh[]>& buf, uint64_t& cap, const XMLCh* s) {
  const size_t len = s ? xercesc::XMLString::stringLen(s) : 0;
  // Grown only when the new text does not fit with its terminator.
  if (!buf || len >= cap) {
    cap = len + 1;
    buf = std::make_unique<XMLCh[]>(cap);
  }
  for (size_t i = 0; i < len; ++i) buf[i] = s[i];
  buf[len] = 0;
}

// Null stays null, distinct from empty.
std::unique_ptr<XMLCh[]> QrixXMLDocType::copy(const XMLCh* s) {
  if (!s) return nullptr;
  const size_t len = xercesc::XMLString::stringLen(s);
  auto out = std::make_unique<XMLCh[]>(len + 1);
  for (size_t i = 0; i <= len; ++i) out[i] = s[i];
  return out;
}

}  // namespace xmlcard
