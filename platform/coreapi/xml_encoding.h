// Encodings of XML card text in the stand-in engine: which encoding a card's
// bytes are in (byte-order mark, the form of '<', or the declaration's
// "encoding"), and the conversion of text copied from one card into
// another card's encoding.
#pragma once

#include <cstddef>
#include <string>

namespace qrx::coreapi {

// The encoding `n` bytes of XML text are in: "UTF-16LE", "UTF-16BE",
// "UTF-32LE", "UTF-32BE" for the wide forms (with or without a byte-order
// mark), else the name the declaration gives, else "UTF-8".
std::string SniffXmlEncoding(const char* data, size_t n);

// The bytes of a byte-order mark at the start of `data` (0 when none).
size_t ByteOrderMarkLength(const char* data, size_t n);

// Converts text from encoding `from` to encoding `to`. False, with the
// reason in `why`, when an encoding is unknown or a character cannot be
// read or written; nothing is substituted.
bool ConvertText(const std::string& from, const std::string& to, const char* data, size_t n, std::string& out,
                 std::string& why);

}  // namespace qrx::coreapi
