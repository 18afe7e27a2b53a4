// qrixpi byte-range text helpers and wildcard matching, as the adapters call
// them. Part of libqrixpi; see platform/qrixpi.h for the library-wide
// decisions (result codes, threading).
//
// Decisions taken here and kept everywhere
//   Trimming: vpi_strtrim removes blanks, tabs, carriage returns, line feeds,
//   vertical tabs and form feeds from both ends.
//   Wildcards: '*' matches any run of bytes (also none), '?' matches exactly
//   one byte, every other byte matches itself. Case matters (file names on
//   this platform are case-sensitive, and one rule serves every caller).
//   Lengths: a negative length means "NUL-terminated, measure it".
//
// Threading contract: every call is re-entrant and touches only its
// arguments; any thread may call at any time.
#pragma once

#include <stddef.h>

#include "qrx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// First occurrence of the NUL-terminated `text` in the `length` bytes at
// `range`; null when absent or when an argument is null. An empty text is
// found at the start of the range.
QRX_EXPORT char* vpi_memstr(const void* range, const char* text, long length);

// First occurrence of the `textLength` bytes at `text` (which may hold NUL
// bytes) in the `length` bytes at `range`; null when absent, when an
// argument is null or a length is negative. An empty text is found at the
// start of the range.
QRX_EXPORT char* vpi_memnstr(const void* range, long length, const void* text, long textLength);

// Length of the leading run of bytes of `range` (at most `length`) that are
// in (memspnx) or not in (memcspnx) the NUL-terminated `set`. 0 for null
// arguments.
QRX_EXPORT long vpi_memspnx(const void* range, long length, const char* set);
QRX_EXPORT long vpi_memcspnx(const void* range, long length, const char* set);

// A heap copy of `length` bytes with one NUL byte added after them (so a text
// copy is terminated). The caller frees it with free(). Null when out of
// memory, for a null `data` with a positive length, or a negative length.
QRX_EXPORT void* vpi_memdup(const void* data, long length);

// Trims `text` in place (see the decision above) and returns it. The two
// reserved arguments are passed as 0. A null text is returned as null.
QRX_EXPORT char* vpi_strtrim(char* text, int reserved1, int reserved2);

// 0 when `text` matches `pattern` (see the decision above), 1 when it does
// not, -1 for a null pattern or text.
QRX_EXPORT int vpiCompareWildcard(const char* pattern, long patternLength,
                                  const char* text, long textLength);

#ifdef __cplusplus
}
#endif
