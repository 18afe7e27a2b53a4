// The encoding library: MD5 digests (RFC 1321), their hexadecimal text, a
// hex dump for binary traces, and a Base64 decoder (RFC 2045). The e-mail
// adapter uses it for APOP logins, binary trace lines and Base64 parts.
//
// Threading: every call is re-entrant and keeps no state between calls.
// Ownership: every output goes into a buffer the caller provides.
#pragma once

#include <stddef.h>

#include "qrx_export.h"

extern "C" {

// The 16-byte MD5 digest of the NUL-terminated `text` into `digest`.
// REQUIRES: text != null, digest has room for 16 bytes.
QRX_EXPORT void MD5String(const char* text, unsigned char* digest);

// The 16-byte digest as 32 lowercase hexadecimal digits and a NUL into `out`
// (33 bytes).
QRX_EXPORT void MD5HexPrint(const unsigned char* digest, char* out);

// Hex dump of `length` bytes for a trace: calls `line(user, text)` once per
// row of at most 64 bytes, each row "   ." followed by two hex digits a byte.
typedef void (*MD5HexLineFn)(void* user, const char* text);
QRX_EXPORT void MD5HexPrintEx(const void* data, size_t length, MD5HexLineFn line, void* user);

// Decodes one Base64 group of four characters into `out` (room for 3
// bytes). Returns the number of bytes written: 3, 2 when the group ends with
// one "=", 1 when it ends with "==", and -1 when a character is not Base64.
QRX_EXPORT int Base64DecodeGroup(const char* group, unsigned char* out);

}  // extern "C"
