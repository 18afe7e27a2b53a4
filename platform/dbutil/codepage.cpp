// Conversion of platform code-page text to UTF-8 over ICU's converters. The
// platform code page is the locale's character set (nl_langinfo(CODESET)),
// so a program should call setlocale(LC_CTYPE, "") first. Text that is valid
// UTF-8 already is kept as it is: under the C locale (ASCII) a UTF-8 path
// would otherwise lose every non-ASCII character. Other bytes under an ASCII
// locale are read as ISO-8859-1, which maps every byte.
#include <langinfo.h>
#include <unicode/ucnv.h>
#include <unicode/utf8.h>

#include <cstring>
#include <string>

#include "platform/dbutil.h"

namespace {

// Length of the longest prefix of s (at most cap bytes) that ends on a whole
// UTF-8 character.
size_t WholeCharacters(const std::string& s, size_t cap) {
  if (s.size() <= cap) return s.size();
  size_t n = cap;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

int CopyBounded(const std::string& s, char* out, int outSize) {
  size_t n = WholeCharacters(s, static_cast<size_t>(outSize) - 1);
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
  return static_cast<int>(n);
}

bool IsUtf8(const std::string& s) {
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

bool IsAscii(const char* codeset) {
  return ucnv_compareNames(codeset, "US-ASCII") == 0 ||
         ucnv_compareNames(codeset, "ANSI_X3.4-1968") == 0;
}

}  // namespace

extern "C" QRX_EXPORT int qrixICU_convertPlatformToUTF8(const char* in, char* out, int outSize) {
  if (!out || outSize <= 0) return -1;
  std::string text = in ? in : "";
  const char* codeset = nl_langinfo(CODESET);
  if (IsUtf8(text) || !codeset || !*codeset) return CopyBounded(text, out, outSize);
  if (IsAscii(codeset)) codeset = "ISO-8859-1";
  std::string utf8(text.size() * 4 + 1, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucnv_convert("UTF-8", codeset, utf8.data(), static_cast<int32_t>(utf8.size()),
                           text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) {
    CopyBounded(text, out, outSize);
    return -1;
  }
  utf8.resize(static_cast<size_t>(n));
  return CopyBounded(utf8, out, outSize);
}
