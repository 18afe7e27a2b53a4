// Return codes of a map run and their texts. Codes 0-77, 1000 and 1001 are
// the engine's and the command parser's (map codes); 101-191 the runtime's
// own. IsSuccess judges a code under the run's warning bits; GetStatusString
// and GetMessage turn a code into its text from the resource bundle;
// ReportAdapterEvent keeps the map's activity and counts failed functions.
// Threads: any thread; the texts are read from the shared read-only bundle.
#ifndef QRX_RUNTIME_CARDIO_STATUSCODES_H
#define QRX_RUNTIME_CARDIO_STATUSCODES_H

#include <stddef.h>
#include <stdint.h>

#include "mapcodes.h"
#include "runtime/cardio/maprun_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// Warning codes and their -F (failure) / -Z (success as 0) bits.
enum { MAP_FAILBIT_SHIFT_SUCCESS = 16 };

// The record handed to the event server's statistics for a failed function.
typedef struct FunctionFailure {
  uint32_t dwWatch;          // 0: watch index
  uint32_t dwInstance;       // 4: instance number
  uint32_t dwKind;           // 8: function kind 1-6 (0 other)
  int32_t nResult;           // 12: result code
  uint16_t wCount;           // 16: filled by the statistics
  char szName[34];           // 18: at most 32 characters and a NUL
} FunctionFailure;

// 1 success, 0 failure; *shown is the code as judged (warnings made fatal
// are negative, warnings shown as success are 0).
int IsSuccess(int16_t* shown, uint32_t failMask, int16_t code);
// Text of a map code into buffer (size bytes, always terminated); 1.
int GetStatusString(int code, char* buffer, int size);
// Bundle text of key; the buffer is always terminated.
void GetIcuResourceString(const char* key, char* buffer, int size);
// Text of any code into buffer (at least 99 bytes); terminated by byte 98.
void GetMessage(int code, char* buffer);
// Map-code and runtime-code keys ("MapUnknownError" / "IoUnknownErr" when
// the code has none).
const char* MapCodeKey(int code);
const char* RuntimeCodeKey(int code);
// Base name of a function text (no directory, no extension), cut to 32.
void FunctionBaseName(const char* text, char out[33]);
// Keeps the map's activity and counts a failed function (see statuscodes.cpp).
void ReportAdapterEvent(int kind, int callType, int phase, int ignored, int adapterType,
                        int result, const char* name, MAPSTORUN* m);

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(FunctionFailure) == 52, "FunctionFailure is 52 bytes");
static_assert(offsetof(FunctionFailure, nResult) == 12, "FunctionFailure result");
static_assert(offsetof(FunctionFailure, wCount) == 16, "FunctionFailure count");
static_assert(offsetof(FunctionFailure, szName) == 18, "FunctionFailure name");
#endif

#endif
