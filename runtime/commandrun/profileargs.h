// Leading settings arguments of a command text that some hosts read before
// handing the rest on: "-prof=<file>" (a profiling record read from that
// file) and "-N=<file>" (a settings file name). No run of this system reads
// them itself.
// Threads: any thread; nothing is shared.
#ifndef QRX_RUNTIME_COMMANDRUN_PROFILEARGS_H
#define QRX_RUNTIME_COMMANDRUN_PROFILEARGS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The profiling record (24 bytes). OUT points into the same block.
typedef struct ProfileFlags {
  uint16_t wFON, wTON, wFVAL, wTVAL, wFSON, wTSON;
  int32_t nDLM;
  char* lpszOut;            // output file, at most 299 characters
} ProfileFlags;

enum { PROFILE_OUT_MAX = 299, PROFILE_NAME_MAX = 260 };

// After leading blanks, "-prof=" and a file name ('quoted', '' for a quote,
// or up to a blank): reads the file's eight lines FON= TON= FVAL= TVAL=
// FSON= TSON= (16-bit numbers) DLM= (32-bit) OUT= (a file name) into a new
// record (*record, free() releases it with its text). Returns the position
// after the argument; *record is NULL when the file cannot be read or a key
// is missing. Without "-prof=" returns text unchanged.
const char* GetProfileFlags(const char* text, ProfileFlags** record);
// After leading blanks, "-N=" or "-n=" and a file name into name (260
// bytes). Returns the position after the argument, or text unchanged (name
// empty) when the option is absent or its name does not fit.
const char* GetINIFile(const char* text, char* name);

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(ProfileFlags) == 24, "profile record is 24 bytes");
static_assert(offsetof(ProfileFlags, nDLM) == 12, "DLM at 12");
static_assert(offsetof(ProfileFlags, lpszOut) == 16, "OUT at 16");
#endif

#endif  // QRX_RUNTIME_COMMANDRUN_PROFILEARGS_H
