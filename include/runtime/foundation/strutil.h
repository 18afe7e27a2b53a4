// String and file-name utilities used across the runtime: unique temporary
// names, the first word of a text, heap concatenation.
// Threads: all may be called from any thread; fnGetTmpNam serialises its name
// generation on gmtTmpName.
#pragma once

#include "runtime/foundation/critsect.h"

#ifdef __cplusplus
extern "C" {
#endif

extern CRITICAL_SECTION gmtTmpName;

// The size fnGetTmpNam's out buffer must have.
enum { TAVR_TMPNAM_SIZE = 260 };

// A unique temporary file name into out (TAVR_TMPNAM_SIZE bytes). No file is
// left behind. 0, or -1 with a debug record (also when the name would not fit).
int fnGetTmpNam(const char* directory, char* out);
// Copies the first word of source into destination and ends it in source
// with a NUL. 0, or -1 for a null pointer.
// REQUIRES: destination holds strlen(source) + 1 bytes.
int fnStripWhite(char* source, char* destination);
// first + second + third (null first or third count as empty) in a
// zero-filled block the caller frees with free(); also stored in *out.
// Null (with a debug record) when all are empty, the second is empty or
// memory runs out.
char* concatStrings(char** out, const char* first, const char* second,
                    const char* third);
// Upper-cases text in place and returns it; null stays null.
char* _fstrupr(char* text);
// Removes the file gszTavrTmpDir + name (name begins with "/").
void removeErrorLog(const char* name);

#ifdef __cplusplus
}
#endif
