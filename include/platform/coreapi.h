// The mapping engine (libcoreapi): loads compiled maps, runs them and
// releases them. It never touches card data itself: every byte of a card,
// work file, trace file, audit log and of the map file itself goes through
// the I/O table (TavrIO) handed to each call, and every function that leaves
// the engine (RUN, GET/PUT, database functions, exits, validators) goes
// through the exit callback (LPFNTAVREXIT) given at load.
//
// This is the project's stand-in engine. Its compiled-map format is a small
// text format of its own, described in platform/coreapi/FORMAT.md.
//
// Threading contract:
// - Every call runs on the caller's thread and calls back (I/O slots, exit
//   callback, status procedure) only on that thread, before it returns.
// - All calls are re-entrant: an exit callback may run another map (RUN)
//   through this interface on the same thread, nested in a running map.
// - A loaded map is immutable and may be run by any number of threads at
//   once (RunTavrMap with the same handle); all per-run state lives in the
//   run. UnLoadTavrMap may be called while runs are still under way on other
//   threads: the map is freed when the last of them ends.
//
// Ownership:
// - Arrays and texts returned by the engine come from malloc; the caller
//   frees them with free (GetCardInfo's CARDINFO array, GetDBInfo* texts,
//   the result text of a run that ended with code 30).
// - Records passed in (CARDINFO arrays, MapOptionBlock, EXEOPTS, TavrIO) stay
//   the caller's. LoadTavrMap copies what it needs from the option block, so
//   the block and its card array may be freed after the load.
//
// Call order the engine keeps during a run (the runtime relies on it):
// - Cards are opened once per run, in card-array order, inputs first, each
//   with the I/O type (wAdapterType) and path (szResource) of the run's card
//   array; an input that cannot be opened ends the run with 12, an output 9.
// - Each burst: inputs are read, outputs written, then every card is ended
//   exactly once (slot 8, inputs first then outputs) and the burst is ended
//   (slot 9) after the last card. Burst inputs (bIntegral 0) deliver
//   dwFetchUnit records per burst, records ending with the card's terminator.
//   An adapter burst input's data comes whole from each fetch. Bursts go on
//   while EndCard says more follows; after the first, a burst whose burst
//   inputs all read empty and at their end (bEndOfData of the handle in the
//   run's state, which the runtime's fetch sets, or no record reported in
//   its dwRecords) is not run. Empty data that is not the end and holds a
//   record, such as an empty message, is a burst of its own.
// - Every handle the engine opened is closed (slot 5) before RunTavrMap
//   returns, on success and on every failure.
// - The map file is opened with I/O type 1 (no lock) and read through slots
//   0, 2, 3 and 5 only, so a map held in memory can be served by those four.
// - Slots 10 and 11 are called in pairs and bracket only the engine's own
//   process-wide counters, never a callback.
// - Validators run inline on the caller's thread: slots 15, 16 and 23 are
//   never called. ResetIO (slot 22) is never called either, since each card
//   is opened once per run; slot 24 is not used.
// - The status procedure gets the run's TavrIOState (slot 12) as its first
//   argument, an optional text and the 44-byte TavrMapStatus record; a 0
//   answer stops the run with code 1.
#ifndef QRX_PLATFORM_COREAPI_H
#define QRX_PLATFORM_COREAPI_H

#include <stddef.h>
#include <stdint.h>

#include "exitparam.h"
#include "qrx_export.h"
#include "runrecords.h"
#include "tavrio.h"

#ifdef __cplusplus
extern "C" {
#endif

// Map return codes the engine produces (the runtime's status texts key off
// these numbers).
enum {
  COREAPI_RC_OK = 0,
  COREAPI_RC_USER_ABORTED = 1,       // the status procedure answered 0
  COREAPI_RC_OPEN_MAP_FAILED = 3,    // the map file cannot be opened
  COREAPI_RC_READ_MAP_FAILED = 4,    // not a compiled map, or malformed
  COREAPI_RC_READ_INPUT_FAILED = 5,  // an input read failed
  COREAPI_RC_BAD_MAP_HANDLE = 6,     // not a live map or instance handle
  COREAPI_RC_BAD_CARD_NUMBER = 7,    // card array does not match the map
  COREAPI_RC_OPEN_OUTPUT_FAILED = 9,
  COREAPI_RC_INTERNAL_ERROR = 10,    // missing I/O table or slot
  COREAPI_RC_BUILD_OUTPUT_FAILED = 11,  // ending an output card failed
  COREAPI_RC_OPEN_INPUT_FAILED = 12,
  COREAPI_RC_OPEN_WORK_FAILED = 13,
  COREAPI_RC_WRONG_VERSION = 15,     // a compiled map of another version
  COREAPI_RC_DISK_WRITE_ERROR = 16,  // an output or work write failed
  COREAPI_RC_FAIL_FUNCTION = 30,     // a function failed; text in the result
  COREAPI_RC_NO_MEMORY = 50
};

// Warnings: a run may end with one of these and still count as done.
enum {
  COREAPI_WARN_OUTPUT_INVALID = 14, COREAPI_WARN_PAGE_USE = 18,
  COREAPI_WARN_INPUT_NOT_CONSUMED = 21, COREAPI_WARN_OUTPUT_IN_ERROR = 26,
  COREAPI_WARN_OUT_CONTAINS_ERR = 27, COREAPI_WARN_IN_CONTAINS_ERR = 28,
  COREAPI_WARN_UNKNOWN_IN_OUT = 29, COREAPI_WARN_NEED_MORE_PAGES = 34
};

// Return-information pair of a run: the engine fills it; the caller frees
// lpText when the run ended with code 30 and dwLen is not 0. Any other code
// leaves the pair {NULL, 0}.
typedef struct TavrMapResult {
  char* lpText;
  uint32_t dwLen;
} TavrMapResult;

// The engine's 44-byte status record handed to the status procedure.
typedef struct TavrMapStatus {
  uint32_t dwReserved0;      // 0
  uint32_t dwInputValue;     // 4: input records read so far
  uint32_t dwReserved8;      // 8
  uint32_t dwOutputValue;    // 12: output bytes built so far
  uint32_t dwObjectsFound;   // 16: input records read so far
  uint32_t dwObjectsBuilt;   // 20: output cards built so far
  uint32_t dwBursts;         // 24: bursts ended so far
  uint32_t dwReserved28;     // 28
  uint32_t dwFrequency;      // 32: callback frequency (the procedure may change it)
  uint32_t dwPhase;          // 36: non-zero while inputs are read
  uint32_t dwLast;           // 40: 1 on the final call of a run
} TavrMapStatus;

// Status procedure: (run's TavrIOState, text or NULL, TavrMapStatus* or
// NULL) -> 1 go on, 0 stop.
typedef int32_t (*LPFNTAVRSTATUS)(void* ctx, char* text, void* record);

// Break-point records are 288 bytes; the engine keeps them as given.
enum { COREAPI_BREAKPOINT_SIZE = 288 };

// Reads a map's card information through io. Returns a malloc'd array of
// *count CARDINFO records, inputs first (the caller frees it), and fills
// *opts with the map's EXEOPTS when opts is not NULL. On failure returns
// NULL, *count 0 and *code 3 (cannot open), 4 (bad file) or 15 (wrong
// version); *code is 0 on success. Any thread.
QRX_EXPORT CARDINFO* GetCardInfo(const char* path, uint16_t* count, TavrIO* io, EXEOPTS* opts,
                                 int16_t* code);

// Loads a map for running. statusProc (may be NULL) and exitProc are kept
// for every run of the map; block (may be NULL) gives the defaults for runs
// that pass none: its card array and count, work prefix, trace path and
// flags, audit handle. Returns the map handle, or NULL with *code 3, 4 or 15.
// Any thread; io is used only during the call.
QRX_EXPORT void* LoadTavrMap(const char* path, LPFNTAVRSTATUS statusProc, MapOptionBlock* block,
                             TavrIO* io, LPFNTAVREXIT exitProc, int16_t* code);

// Runs a loaded map (or an instance from GetInstance). cards/count: the run's
// card array (NULL/0: the one given at load, else the map's own); workPrefix:
// base name of work files (NULL: no work files); audit: I/O handle of the
// audit log for the data audit, or -1; block: the run's option block (NULL:
// the one given at load). Returns the map code; result gets the text of a
// code-30 run. Every handle the run opened is closed before it returns.
// Any thread, concurrently with other runs of the same map.
QRX_EXPORT uint16_t RunTavrMap(void* map, CARDINFO* cards, uint16_t count, char* workPrefix,
                               int32_t audit, TavrIO* io, TavrMapResult* result,
                               MapOptionBlock* block);

// Load, run and unload in one call. The cards (+0, count +44), work prefix
// (+8) and audit handle (+48) come from block. Returns the load's code when
// the map cannot be loaded, else the run's code.
QRX_EXPORT uint16_t PerformMapping(const char* path, LPFNTAVRSTATUS statusProc,
                                   MapOptionBlock* block, TavrIO* io, LPFNTAVREXIT exitProc,
                                   TavrMapResult* result);

// Why the last GetCardInfo, LoadTavrMap or PerformMapping load on the calling
// thread failed, as a short text ("" when it succeeded): for a map file that
// does not parse, the line and what is wrong with it. The text belongs to the
// engine and stays valid until the thread's next load. Any thread.
QRX_EXPORT const char* GetTavrMapError(void);

// Releases a loaded map; runs still under way keep it alive until they end.
// Unknown handles and NULL are ignored. Any thread.
QRX_EXPORT void UnLoadTavrMap(void* map, TavrIO* io);

// An instance of a loaded map for one more concurrent run: RunTavrMap takes
// it in place of the map. It stays valid after the map is unloaded, until
// FreeInstance. Returns NULL for an unknown handle.
QRX_EXPORT void* GetInstance(void* map, TavrIO* io);
QRX_EXPORT void FreeInstance(void* instance, TavrIO* io);

// Records a 288-byte break point on a loaded map: further 0 replaces the
// recorded set with this one, 1 adds it. The stand-in engine keeps the
// records (and lists them in the trace) but does not stop on them.
QRX_EXPORT void SetBreakPoint(void* map, TavrIO* io, const void* record, int32_t further);

// Database details of a map's database card (wAdapterType 5) named by
// cardText (its card name or its resource text): a malloc'd NUL-terminated
// text the caller frees, or NULL when the map cannot be read or has no such
// card. Any thread.
QRX_EXPORT char* GetDBInfoFromQMC(const char* path, const char* cardText, TavrIO* io);

// The sub-map names the rules of the map at `path` RUN, as the map writes
// them (each a literal: a map RUNs no name it computes), each ended by a
// NUL and the list by an empty name: a malloc'd block the caller frees, or
// NULL when the map cannot be read. Any thread.
QRX_EXPORT char* GetRunNamesFromQMC(const char* path, TavrIO* io);

// Database details for a database card's first get or put, from its adapter
// text (the card's opened name): a malloc'd copy of that text, which names
// the database; the caller frees it. NULL for NULL. Any thread.
QRX_EXPORT char* GetDBInfo(const char* adapterText);

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(TavrMapResult) == 16, "result pair: pointer then u32");
static_assert(offsetof(TavrMapResult, dwLen) == 8, "result pair length");
static_assert(sizeof(TavrMapStatus) == 44, "status record size");
static_assert(offsetof(TavrMapStatus, dwInputValue) == 4, "status +4");
static_assert(offsetof(TavrMapStatus, dwOutputValue) == 12, "status +12");
static_assert(offsetof(TavrMapStatus, dwObjectsFound) == 16, "status +16");
static_assert(offsetof(TavrMapStatus, dwObjectsBuilt) == 20, "status +20");
static_assert(offsetof(TavrMapStatus, dwFrequency) == 32, "status +32");
static_assert(offsetof(TavrMapStatus, dwPhase) == 36, "status +36");
#else
_Static_assert(sizeof(TavrMapStatus) == 44, "status record size");
#endif

#endif  // QRX_PLATFORM_COREAPI_H
