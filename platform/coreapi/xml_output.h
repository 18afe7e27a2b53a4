// The engine's writer of XML output cards, for the engine's own callers: the
// card's bytes in a string of any size (CoreXmlInstanceWriteCard in
// coreapi_xml.h copies them into a caller's buffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/coreapi_xml.h"

namespace qrx::coreapi {

// Walks output card `card` from rootType through the entries. False when an
// entry failed or none answered; err is then "<code> <message>".
// `sourceEncodings`, when given, names per type the encoding of a value
// copied from another card (empty: the value is in the output's encoding);
// such a value is converted to the output card's encoding first.
bool WriteXmlCard(CoreXmlInstance* inst, uint16_t card, uint16_t rootType, const CoreXmlOutputEntries* entries,
                  const char* const* values, const uint32_t* lengths, size_t count, std::string& text,
                  std::string& err, const std::vector<std::string>* sourceEncodings = nullptr);

}  // namespace qrx::coreapi
