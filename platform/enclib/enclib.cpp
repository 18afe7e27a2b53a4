// The encoding library stand-in: MD5 and Base64 over OpenSSL's EVP layer.
#include "platform/enclib.h"

#include <openssl/evp.h>
#include <string.h>

#include "platform/openssl_exit.h"

namespace {

// Set up when the library is loaded: include/platform/openssl_exit.h says why.
[[maybe_unused]] const bool kOpenSslSetUp = qrx::platform::SetUpOpenSslWithoutExitCleanup();

}  // namespace

extern "C" {

QRX_EXPORT void MD5String(const char* text, unsigned char* digest) {
  unsigned int n = 0;
  EVP_Digest(text, strlen(text), digest, &n, EVP_md5(), nullptr);
}

QRX_EXPORT void MD5HexPrint(const unsigned char* digest, char* out) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[32] = '\0';
}

QRX_EXPORT void MD5HexPrintEx(const void* data, size_t length, MD5HexLineFn line, void* user) {
  static const char kHex[] = "0123456789ABCDEF";
  const auto* p = static_cast<const unsigned char*>(data);
  char row[4 + 2 * 64 + 1];
  for (size_t at = 0; at < length; at += 64) {
    const size_t n = length - at < 64 ? length - at : 64;
    memcpy(row, "   .", 4);
    for (size_t i = 0; i < n; ++i) {
      row[4 + 2 * i] = kHex[p[at + i] >> 4];
      row[5 + 2 * i] = kHex[p[at + i] & 15];
    }
    row[4 + 2 * n] = '\0';
    if (line != nullptr) line(user, row);
  }
}

QRX_EXPORT int Base64DecodeGroup(const char* group, unsigned char* out) {
  int pad = 0;
  if (group[3] == '=') pad = group[2] == '=' ? 2 : 1;
  unsigned char tmp[4];
  // EVP_DecodeBlock wants whole groups and counts padding as zero bytes.
  if (EVP_DecodeBlock(tmp, reinterpret_cast<const unsigned char*>(group), 4) != 3) return -1;
  memcpy(out, tmp, 3 - pad);
  return 3 - pad;
}

}  // extern "C"
