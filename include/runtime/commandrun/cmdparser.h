// The map-run command parser: turns a command string (and a command file
// named by a final "@file" argument) into a RunRequest with one MAPSTORUN per
// map, each carrying its options, card override records, echo items and the
// normalised option text the audit and debug logs show.
// Every piece of parser state lives in the call or in the request, so
// concurrent parses of different requests never meet.
// Threads: a request belongs to the thread that parses and runs it.
#ifndef QRX_RUNTIME_COMMANDRUN_CMDPARSER_H
#define QRX_RUNTIME_COMMANDRUN_CMDPARSER_H

#include <stddef.h>
#include <stdint.h>

#include "mapcodes.h"  // the codes a parse ends with
#include "runtime/cardio/maprun_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// Parses text into the request. inCmdFile is 0 for the command string, 1
// for the contents of a command file (which may not name another one).
// Errors set req->wError and req->bError and release every map's parser
// allocations; the caller still frees the request (FreeRunRequest).
void ParseArgs(const char* text, RunRequest* req, int inCmdFile);

// As ParseArgs for a text of known length: bytes up to length belong to the
// command, so echo data given with a size may hold any byte, NUL included.
void ParseArgsN(const char* text, size_t length, RunRequest* req, int inCmdFile);

// Reads req->szCmdFile through a fresh I/O table and parses it as the rest
// of the request. 0, or kIoMemAlloc (no table or memory), kIoOpenBatch
// (cannot open), kIoReadBatch (short read). The text stays in req->lpCmdFileText until FreeRunRequest.
int GetArgsFromFile(RunRequest* req);

// Appends text to the map's normalised option text. 1, or 0 after an
// allocation failure (then req->wError = kMapCmdLineMemFail).
int AppendArg(MAPSTORUN* m, RunRequest* req, const char* text);

// Orders the map's echo items by card (inputs, then outputs) so the run
// finds them in card order; items no card takes follow in their old order.
// 1, or 0 when the working copy cannot be allocated (list unchanged).
int SortEchoData(MAPSTORUN* m);

// Releases what parsing attached to one map: option text, override records,
// owned echo data and the echo list. The record stays usable (fields zero).
void FreeMapParseData(MAPSTORUN* m);

// Releases every map's parser allocations, the map array, the card arrays
// and the command-file text of the request. Safe to call twice.
void FreeRunRequest(RunRequest* req);

// The retry and clean-up block of an override record (CARDINFO abyOverride).
typedef struct CardOverrideBlock {
  int32_t nRetryCount;      // 0
  int32_t nRetryInterval;   // 4: seconds
  uint32_t bRollback;       // 8: roll back on failure
  uint16_t wDeleteMode;     // 12: 0 keep, 1 delete on success, 2 when empty
  uint8_t bCardFlagsGiven;  // 14: W or + was given
  uint8_t byZero;           // 15
} CardOverrideBlock;

// The text that stands for echo data in an override's resource.
#define ECHO_PLACEHOLDER "%lt;data;%gt;"
// Highest input card that may carry echo data.
enum { ECHO_MAX_INPUT_CARD = 360 };

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(CardOverrideBlock) == 16, "CardOverrideBlock is 16 bytes");
static_assert(offsetof(CardOverrideBlock, bRollback) == 8, "rollback at 8");
static_assert(offsetof(CardOverrideBlock, wDeleteMode) == 12, "delete mode at 12");
static_assert(offsetof(CardOverrideBlock, bCardFlagsGiven) == 14, "flags mark at 14");
#endif

#endif  // QRX_RUNTIME_COMMANDRUN_CMDPARSER_H
