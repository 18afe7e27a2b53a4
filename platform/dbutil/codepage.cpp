// Conversion of platform code-page text to UTF-8 over ICU's converters. The
// platform code page is the locale's character set (nl_langinfo(CODESET)),
// so a program should call setlocale(LC_CTYPE, "") first.
#include <langinfo.h>
#include <unicode/ucnv.h>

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

}  // namespace

extern "C" QRX_EXPORT int qrixICU_convertPlatformToUTF8(const char* in, char* out, int outSize) {
  if (!out || outSize <= 0) return -1;
  std::string text = in ? in : "";
  const char* codeset = nl_langinfo(CODESET);
  if (!codeset || !*codeset || ucnv_compareNames(codeset, "UTF-8") == 0)
    return CopyBounded(text, out, outSize);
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
