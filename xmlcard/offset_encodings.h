// Which input encodings the layer can give byte offsets for. The raw-byte
// tokenizer finds markup by the code-unit values of ASCII characters, so it
// follows UTF-16 and UCS-4 of either byte order and every encoding in which
// each ASCII character is its own single byte and no shift state changes
// what a byte means. Others (EBCDIC code pages, ISO-2022 forms, UTF-7, ...)
// would give every object a wrong extent, so a card in one is refused.
#pragma once

#include <string>

namespace xmlcard {

// Empty when a card whose bytes have `unitWidth` bytes per code unit and
// whose parser reads it as `encoding` can be followed; else the reason the
// card is refused, naming the encoding.
std::string unfollowedEncodingReason(const std::string& encoding, unsigned unitWidth);

}  // namespace xmlcard
