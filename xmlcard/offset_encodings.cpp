// Input encodings the layer gives offsets for: see offset_encodings.h.
#include "offset_encodings.h"

#include <unicode/ucnv.h>

#include <memory>

#include <strings.h>

namespace xmlcard {

namespace {

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Whether every ASCII character that can stand in markup or a name is
// written as its own byte.
bool asciiIsItself(UConverter* cnv) {
  for (UChar c = 0x09; c < 0x7F; ++c) {
    if (c > 0x0D && c < 0x20) continue;
    if (c == 0x0B || c == 0x0C) continue;
    char out[8];
    UErrorCode status = U_ZERO_ERROR;
    ucnv_resetFromUnicode(cnv);
    const int32_t n = ucnv_fromUChars(cnv, out, int32_t(sizeof out), &c, 1, &status);
    if (U_FAILURE(status) || n != 1 || uint8_t(out[0]) != c) return false;
  }
  return true;
}

}  // namespace

std::string unfollowedEncodingReason(const std::string& encoding, unsigned unitWidth) {
  if (unitWidth > 1) return {};  // UTF-16 and UCS-4: the tokenizer reads their units
  const std::string head = "The card's encoding \"" + encoding + "\" ";
  const std::string tail = ": the layer gives byte offsets only for UTF-8, UTF-16, UCS-4 and encodings in which "
                           "every ASCII character is its own byte, so the card is refused";
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(encoding.c_str(), &status));
  if (U_FAILURE(status) || !cnv) {
    // The parser's own names for UCS-4 forms, which it reads like UTF-32.
    if (encoding.size() >= 5 && strncasecmp(encoding.c_str(), "UCS-4", 5) == 0) return {};
    return head + "is not one the layer knows" + tail;
  }
  switch (ucnv_getType(cnv.get())) {
    case UCNV_SBCS:
    case UCNV_DBCS:
    case UCNV_MBCS:
    case UCNV_LATIN_1:
    case UCNV_UTF8:
    case UCNV_US_ASCII:
    case UCNV_CESU8:
      break;
    case UCNV_UTF16_BigEndian:
    case UCNV_UTF16_LittleEndian:
    case UCNV_UTF16:
    case UCNV_UTF32_BigEndian:
    case UCNV_UTF32_LittleEndian:
    case UCNV_UTF32:
      // One-byte units under a wide declaration: the parser keeps reading
      // the form the bytes have and warns.
      return {};
    default:
      return head + "changes the meaning of bytes by shift states" + tail;
  }
  if (!asciiIsItself(cnv.get())) return head + "does not write ASCII characters as themselves (an EBCDIC code page)" + tail;
  return {};
}

}  // namespace xmlcard
