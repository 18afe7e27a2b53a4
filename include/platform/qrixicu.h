// qrixicu: the resource-string bundle and the code-page conversion of the
// platform, as the event server, the map-run runtime and qtsmaker call them.
//
// What it is for
//   Every user-visible text of the runtime (message-log catalogue, status and
//   error texts, report-log formats, start-up errors) is looked up by key in
//   one string bundle, "qrixres". This library opens that bundle, hands out
//   its texts as UTF-8 and closes it again. The bundle is an ICU resource
//   bundle compiled by genrb from platform/qrixicu/qrixres/root.txt.
//
// Where the bundle lives (decided here, kept everywhere)
//   The bundle folder is <root>/<bundle>/, holding root.res (and, optionally,
//   <locale>.res files for other languages), where <root> is
//     1. the value of the environment variable QRX_RES_DIR when it is set and
//        not empty, else
//     2. the folder of the loaded libqrixicu.so (found with dladdr).
//   The build writes the compiled bundle to <build>/lib/qrixres/root.res,
//   beside <build>/lib/libqrixicu.so, so nothing needs to be set to run from
//   the build tree. An installation copies lib/qrixres/ along with the
//   library. `bundle` and `dataName` must be plain names (letters, digits,
//   '_', '-', '.', no '/' and not "." or ".."): they become part of a path.
//   `dataName` names the bundle's packaged data; this library reads the loose
//   .res files, so after the name check it is not otherwise used.
//
// Locale
//   "" (what the runtime passes) selects the root texts. Any other locale
//   falls back to the root texts when the folder has no file for it.
//
// Encoding
//   Texts come out as UTF-8. A text longer than the caller's buffer is cut at
//   the last whole UTF-8 character that fits, so a cut never leaves a broken
//   sequence behind, and the buffer is always NUL-terminated.
//
// Catalogue entries (how the message-log catalogue is stored)
//   A catalogue message is the key "NNNN" (its four-digit id, zero-padded:
//   "0101", "2104", "5501") whose value is the message text alone, at most 99
//   bytes. The catalogue code ("QRXLN2104I") is NOT stored: the reader forms
//   it from the id. Each of the 18 blocks (100, 300, 500, 1100, 1300, 1500,
//   2100, 2300, 2500, 3100, 3300, 3500, 4100, 4300, 4500, 5100, 5300, 5500)
//   holds ids block+1, block+2, ... without gaps, at least block+1 ("level on")
//   and block+2 ("level off"); the first missing id ends the block. Catalogue
//   texts are printed as plain text, never used as a format.
//
// Text keys
//   Every other key is a name ("ErrorTmpDir", "IoOpenPidErr", ...). Texts
//   that callers use as a printf format carry exactly the conversions the
//   caller passes; texts that are not formats contain no '%'.
//
// Status values
//   0 is success. A positive value is an error (see QRX_ICU_ERR_*), and then
//   the call's result (handle or buffer) is null or "". A negative value is
//   a warning: the call did its work, with the noted difference.
//
// Threading
//   The whole bundle is read into memory by qrixICU_openResource and is
//   read-only afterwards, so any number of threads may call
//   qrixICU_getCharString on one handle at once. qrixICU_closeResource must
//   not run concurrently with other calls on the same handle (the runtime
//   closes the bundle at process end, after its threads are gone).
#pragma once

#include "qrx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  QRX_ICU_OK = 0,
  // Warning: the text did not fit and was cut (the buffer holds a valid,
  // shorter UTF-8 text).
  QRX_ICU_TEXT_CUT = -1,
  // A null pointer, a buffer size below 1, or a bundle/data name that is not
  // a plain name.
  QRX_ICU_ERR_ARGUMENT = 1,
  // The bundle folder or its root.res could not be found or read.
  QRX_ICU_ERR_NO_BUNDLE = 2,
  // The bundle has no text under this key (or the value is not a text).
  QRX_ICU_ERR_MISSING_KEY = 3,
  // The bundle file is damaged or a text could not be turned into UTF-8.
  QRX_ICU_ERR_BAD_DATA = 4,
  // Out of memory.
  QRX_ICU_ERR_MEMORY = 5,
};

// Opens the bundle `bundle` (folder name) for `locale` and reads all its
// texts into memory. The runtime calls it as
// ("qrixres", "qrixres_dat", "", &status).
// Returns: a handle owned by the caller, released with
//   qrixICU_closeResource; *status = 0 (or a negative warning).
// On failure: returns null, *status > 0 (QRX_ICU_ERR_ARGUMENT,
//   QRX_ICU_ERR_NO_BUNDLE, QRX_ICU_ERR_BAD_DATA or QRX_ICU_ERR_MEMORY).
// REQUIRES: status not null (a null status makes the call return null).
// Threads: any; each call makes an independent handle.
QRX_EXPORT void* qrixICU_openResource(const char* bundle, const char* dataName,
                                      const char* locale, int* status);

// Copies the UTF-8 text of `key` into `buf`.
// In: *size is the size of buf in bytes (at least 1).
// Out: buf holds the text, NUL-terminated; *size is the number of bytes
//   written before the NUL.
// Status: 0 when the whole text fitted; QRX_ICU_TEXT_CUT when it was cut at a
//   UTF-8 character boundary to fit *size - 1 bytes; QRX_ICU_ERR_MISSING_KEY
//   for a key without text, QRX_ICU_ERR_ARGUMENT for a null handle, null key
//   or a size below 1 -- in those cases buf holds "" (when buf is usable) and
//   *size is 0.
// Ownership: nothing is allocated; buf stays the caller's.
// Threads: any, concurrently on one handle.
QRX_EXPORT void qrixICU_getCharString(void* handle, const char* key, char* buf,
                                      int* size, int* status);

// Releases a handle from qrixICU_openResource. A null handle is accepted
// (status QRX_ICU_ERR_ARGUMENT, nothing else happens). Status 0 otherwise.
// REQUIRES: no other call on this handle is running or follows.
QRX_EXPORT void qrixICU_closeResource(void* handle, int* status);

// Converts the NUL-terminated text `in`, written in the platform code page,
// to UTF-8 in `out`. `length` is the size of `out` in bytes (at least 1).
// This library holds the only implementation in the system.
// The platform code page is the code set named by the environment's locale
// (the first non-empty of LC_ALL, LC_CTYPE, LANG; the part after '.', before
// '@'), read on every call, so setlocale need not have been called. Names go
// through ICU's aliases ("UTF-8", "utf8", "ISO-8859-1", "iso88591", ...).
// The rule:
//   - No code set named ("C", "POSIX", "de_DE", nothing set) or an ASCII one
//     ("ANSI_X3.4-1968", "US-ASCII"): text that is valid UTF-8 is copied as
//     it is; any other text is read as ISO-8859-1, which maps every byte, so
//     a Latin-1 file name under LANG=C comes out whole.
//   - UTF-8: valid UTF-8 is copied as it is; invalid input fails.
//   - Any other code set is decoded by it; a byte sequence that is not valid
//     in it fails (no replacement characters are made up).
//   - A code set that ICU does not know, or whose name holds anything but
//     letters, digits, '-', '_', '.' and ':', fails.
// Returns the number of bytes written before the NUL. The output is always
// NUL-terminated and, when it does not fit, cut before the first character
// that would not fit whole. Returns -1 for a null pointer, a length below 1,
// a failed conversion (above) or no memory; out holds "" then, when usable,
// so callers that want to keep the input on failure must do so themselves.
// Ownership: nothing is allocated for the caller; out stays the caller's.
// Threads: any (reads the environment; do not call setenv concurrently).
QRX_EXPORT int qrixICU_convertPlatformToUTF8(const char* in, char* out,
                                             int length);

#ifdef __cplusplus
}
#endif
