// The encoding library: MD5 digests (RFC 1321), their hexadecimal text, a
// hex dump for binary traces, a Base64 decoder (RFC 2045) and the MIME
// composers (RFC 2045, 2046). The e-mail adapter uses it for APOP logins,
// binary trace lines, Base64 parts and the body of outbound messages.
//
// Threading: every call is re-entrant and keeps no state between calls.
// Ownership: the MD5 and Base64 calls write into buffers the caller
// provides; each composer returns a new text allocated with malloc that the
// caller frees with free().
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

// MIME composers. Each writes its result, a NUL-terminated text whose lines
// end in CR LF, to *out and returns 0; on bad arguments or no memory it
// returns -1 and sets *out to null. A composed part starts with its header
// lines (no blank line before them), then one empty line, then its body, so
// it can follow a message's own header lines directly.
//
// One body part: the `headerCount` header lines (each with or without its
// CR LF), then a Content-Transfer-Encoding line unless one was given, then
// `data`. The encoding is 7bit for 7-bit text, 8bit for text with 8-bit
// bytes, and base64 when the data holds NUL bytes, bare carriage returns or
// lines over 998 characters, which SMTP cannot carry. `flags` must be 0.
QRX_EXPORT int ComposeMIMEObject(const char* const* headerLines, int headerCount, const void* data,
                                 size_t length, int flags, char** out);

// An attachment part: Content-Type `contentType` (application/octet-stream
// when null or empty) with a name parameter, base64 encoding, and
// "Content-Disposition: attachment; filename=\"<fileName>\"". Quotes,
// backslashes and control characters of the name are dropped.
QRX_EXPORT int ComposeMIMEAttachment(const void* data, size_t length, const char* fileName,
                                     const char* contentType, char** out);

// A multipart body: the header lines (normally one Content-Type line naming
// `boundary`), an empty line, a one-line preamble, then each composed part
// after a "--boundary" line, and the closing "--boundary--" line.
QRX_EXPORT int ComposeMIMEMultipart(const char* const* headerLines, int headerCount,
                                    const char* const* parts, int partCount, const char* boundary,
                                    char** out);

}  // extern "C"
