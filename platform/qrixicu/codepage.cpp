// Conversion of text in the platform code page to UTF-8. The code page is
// taken from the locale the environment names, so the result does not depend
// on whether the program called setlocale. Where the locale names no code
// set, or only ASCII, we cannot trust it to describe the bytes we are given
// (file names on disk are mostly UTF-8 today, older ones Latin-1), so valid
// UTF-8 passes as it is and anything else is read as Latin-1, which maps
// every byte: nothing is lost either way.
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/qrixicu.h"
#include "platform/qrixicu/utf8_cut.h"

namespace {

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// The code set of the environment's locale ("" when none is named).
std::string EnvCodeSet() {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(var);
    if (value == nullptr || *value == '\0') continue;
    std::string_view locale(value);
    const auto dot = locale.find('.');
    if (dot == std::string_view::npos) return "";
    auto codeset = locale.substr(dot + 1);
    codeset = codeset.substr(0, codeset.find('@'));
    return std::string(codeset);
  }
  return "";
}

// Code set names are plain words. ICU reads ',' as the start of converter
// options and may take other names as data file names, so a locale value
// must not be able to steer either.
bool IsPlainCodeSetName(const std::string& name) {
  for (unsigned char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                    c == '.' || c == ':';
    if (!ok) return false;
  }
  return !name.empty();
}

bool IsValidUtf8(std::string_view s) {
  // ICU's index type; texts this long are never names or paths.
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// Every byte is the character of the same number: one or two UTF-8 bytes.
std::string Latin1ToUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  for (unsigned char b : in) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// No code set named, or ASCII: see the note at the top.
std::string UntrustedCodeSetToUtf8(std::string_view in) {
  return IsValidUtf8(in) ? std::string(in) : Latin1ToUtf8(in);
}

// Decodes `in` with `conv` into UTF-8; false on bytes that are not valid in
// the converter's code set (a replacement character would hide the loss).
bool DecodeToUtf8(UConverter* conv, std::string_view in, std::string* out) {
  if (in.size() > static_cast<std::size_t>(INT32_MAX / 4)) return false;
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                      &status);
  if (U_FAILURE(status)) return false;
  // Every input byte yields at most two UTF-16 units.
  std::vector<UChar> utf16(in.size() * 2 + 1);
  const int32_t units =
      ucnv_toUChars(conv, utf16.data(), static_cast<int32_t>(utf16.size()),
                    in.data(), static_cast<int32_t>(in.size()), &status);
  if (U_FAILURE(status)) return false;
  int32_t needed = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &needed, utf16.data(), units, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  out->assign(static_cast<std::size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out->data(), needed, &needed, utf16.data(), units, &status);
  return U_SUCCESS(status);
}

// Converts `in` by the environment's code set; false when the code set is
// unknown or `in` is not valid in it.
bool PlatformToUtf8(std::string_view in, std::string* out) {
  const std::string codeset = EnvCodeSet();
  if (codeset.empty()) {
    *out = UntrustedCodeSetToUtf8(in);
    return true;
  }
  if (!IsPlainCodeSetName(codeset)) return false;
  UErrorCode status = U_ZERO_ERROR;
  Converter conv(ucnv_open(codeset.c_str(), &status));
  if (U_FAILURE(status) || conv == nullptr) return false;
  // ICU's canonical names cover every alias ("utf8", "ANSI_X3.4-1968", ...).
  const char* name = ucnv_getName(conv.get(), &status);
  if (U_FAILURE(status) || name == nullptr) return false;
  if (std::strcmp(name, "US-ASCII") == 0) {
    *out = UntrustedCodeSetToUtf8(in);
    return true;
  }
  if (std::strcmp(name, "UTF-8") == 0) {
    if (!IsValidUtf8(in)) return false;
    out->assign(in);
    return true;
  }
  return DecodeToUtf8(conv.get(), in, out);
}

}  // namespace

extern "C" QRX_EXPORT int qrixICU_convertPlatformToUTF8(const char* in,
                                                        char* out, int length) {
  if (out == nullptr || length < 1) return -1;
  out[0] = '\0';
  if (in == nullptr) return -1;
  try {
    std::string utf8;
    if (!PlatformToUtf8(in, &utf8)) return -1;
    return static_cast<int>(qrx::icu::CopyUtf8Bounded(
        utf8, out, static_cast<std::size_t>(length), nullptr));
  } catch (const std::bad_alloc&) {
    out[0] = '\0';
    return -1;
  }
}
