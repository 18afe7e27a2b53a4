// Conversion of text in the platform code page to UTF-8. The code page is
// taken from the locale the environment names, so the result does not depend
// on whether the program called setlocale; with no code set named we take
// UTF-8, the only sensible default on the systems we run on.
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdlib>
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/qrixicu.h"
#include "platform/qrixicu/utf8_cut.h"

namespace {

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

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

bool IsUtf8Name(const std::string& name) {
  return name.empty() || strcasecmp(name.c_str(), "UTF-8") == 0 ||
         strcasecmp(name.c_str(), "UTF8") == 0;
}

// Decodes `in` from `codeset` into UTF-8; false on an unknown code set or on
// bytes that are not valid in it.
bool DecodeToUtf8(const std::string& codeset, std::string_view in,
                  std::string* out) {
  // Sizes below are int32_t for ICU; texts this long are never names.
  if (in.size() > static_cast<std::size_t>(INT32_MAX / 4)) return false;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> conv(
      ucnv_open(IsUtf8Name(codeset) ? "UTF-8" : codeset.c_str(), &status));
  if (U_FAILURE(status)) return false;
  // Stop at the first invalid byte instead of substituting a replacement.
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr,
                      nullptr, &status);
  if (U_FAILURE(status)) return false;
  // Every input byte yields at most two UTF-16 units.
  std::vector<UChar> utf16(in.size() * 2 + 1);
  const int32_t units =
      ucnv_toUChars(conv.get(), utf16.data(), static_cast<int32_t>(utf16.size()),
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

}  // namespace

extern "C" QRX_EXPORT int qrixICU_convertPlatformToUTF8(const char* in,
                                                        char* out, int length) {
  if (out == nullptr || length < 1) return -1;
  out[0] = '\0';
  if (in == nullptr) return -1;
  try {
    std::string utf8;
    if (!DecodeToUtf8(EnvCodeSet(), in, &utf8)) return -1;
    return static_cast<int>(qrx::icu::CopyUtf8Bounded(
        utf8, out, static_cast<std::size_t>(length), nullptr));
  } catch (const std::bad_alloc&) {
    out[0] = '\0';
    return -1;
  }
}
