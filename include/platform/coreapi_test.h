// Test-only controls of the stand-in mapping engine (libcoreapi): a journal
// of every callback the engine makes, process-wide counters, and delays that
// widen race windows. Production code never includes this header.
//
// Journal format: one line per call, "<who> <call> <fields> -> <result>",
// where <who> is R<n> for run n (numbered per process from 1) or L for work
// outside a run (reading a map file). Fields are key=value; texts are
// double-quoted with \" \\ \n \r \t and \xHH escapes. Calls journalled:
// open, creat, seek, read, write, close, endcard, endburst, ecs, lcs, exit,
// status; plus "begin map=..." and "end rc=..." around each run.
// The journal can also be switched on with QRX_ENGINE_JOURNAL=<file>, read
// once at the first engine call.
// Threads: all functions may be called from any thread.
#ifndef QRX_PLATFORM_COREAPI_TEST_H
#define QRX_PLATFORM_COREAPI_TEST_H

#include <stdint.h>

#include "qrx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Appends journal lines to path (created when missing); NULL switches the
// journal off. Returns 1, or 0 when the file cannot be opened (journal off).
QRX_EXPORT int CoreApiJournalEnable(const char* path);

typedef struct CoreApiCounters {
  uint64_t loads;        // successful LoadTavrMap calls
  uint64_t unloads;      // UnLoadTavrMap calls that released a map
  uint64_t runs;         // RunTavrMap calls that started a run
  uint64_t instances;    // GetInstance calls that made an instance
  uint64_t liveHandles;  // maps and instances not yet released
} CoreApiCounters;

// Snapshot of the process-wide counters.
QRX_EXPORT void CoreApiGetCounters(CoreApiCounters* out);

// Number of break points recorded on a live map handle; -1 when unknown.
QRX_EXPORT int32_t CoreApiBreakPointCount(void* map);

// Sleeps loadMs inside every LoadTavrMap and burstMs before every burst, so
// tests can hold a load or a run open. 0 switches a delay off.
QRX_EXPORT void CoreApiSetDelays(uint32_t loadMs, uint32_t burstMs);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QRX_PLATFORM_COREAPI_TEST_H
