// The engine's character-set codes and the output encodings they name.
#pragma once

#include <cstdint>
#include <string>

namespace xmlcard {

// The encoding name for a character-set code, or "" when the code names
// none (0, the unused rows 12..239 beyond the list, 240 and above: the
// output encoding then stays as it is).
std::string FindOutputEncoding(uint16_t code);

// Codes whose data the engine holds as UTF-16.
inline bool isDoubleByteCode(uint16_t code) { return code == 3 || code == 9 || (code >= 13 && code <= 22); }

// Rows of the frozen converter table (for tests).
constexpr unsigned kConverterRows = 240;
constexpr unsigned kFirstConverterRow = 12;
unsigned converterRowsFilled();

}  // namespace xmlcard
