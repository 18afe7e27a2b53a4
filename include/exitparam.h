// EXITPARAM: the call record passed across every library edge of a map run.
// Exits receive it from the engine, adapters and exit libraries get it filled
// in by the runtime, RunMap reads its whole request from it, and the event
// server swaps trigger data with adapters through it.
//
// Outside libraries share this layout, so no offset below may move.
// Little-endian with 64-bit pointers. There are two sizes: the 432-byte base
// form, which ends after szFile, and the 808-byte extended form. Fields from
// offset 432 on are read only when dwSize says 808; the runtime zero-fills
// each record it makes and sets dwSize to 808 before anything else.
//
// Readings shared by all adapters:
// - uRetryCount counts retries after the first attempt: an adapter always
//   makes one attempt and then at most uRetryCount more, uRetryInterval
//   seconds apart.
// - wTraceMode 3 (EXITPARAM_TRACE_TO_FILE): the adapter appends its trace to
//   szTraceFile. Any other value leaves tracing to the adapter's own command
//   options (1 is what the engine passes for that case).
// - lpDataFromApp is allocated by the callee with malloc; the receiver frees
//   it with free.
// Threads: a record lives for one call on the caller's thread.
#ifndef QRX_EXITPARAM_H
#define QRX_EXITPARAM_H

#include "qrx_static_assert.h"
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

// Status callback of a run: lpfnMS(0, text, lpMS, record); 1 goes on, 0 stops.
typedef int (*LPFNMAPSTATUS)(void* ignored, char* text, void* ctx, void* record);

typedef struct EXITPARAM {
  uint32_t dwSize;           // 0: 808 extended, 432 base form
  uint32_t dwToLen;          // 4: bytes at lpDataToApp
  uint32_t dwFromLen;        // 8: bytes at lpDataFromApp
  uint32_t dwMapInstance;    // 12: instance number of the running map
  void* lpv;                 // 16: callee-specific context
  char* lpszCmdLine;         // 24: adapter or exit command text
  void* lpDataToApp;         // 32: data handed to the callee (caller owns)
  void* lpDataFromApp;       // 40: data handed back (malloc, receiver frees)
  uint32_t uRetryCount;      // 48: retries after the first attempt
  uint32_t uRetryInterval;   // 52: seconds between attempts
  int32_t bRollback;         // 56: undo the card's changes when the map fails
  int32_t bCleanup;          // 60: clean-up call / clean-up wanted
  int32_t nReturn;           // 64: result, negative is failure
  char szErrMsg[100];        // 68: message; byte 167 = RunMap request flags
  char szFile[260];          // 168: file name for data returned in a file
  uint8_t byReserved1[4];    // 428: zero; the base form ends here
  void* lpMapHandle;         // 432: platform object of the running map
  void* lpInternal;          // 440: in-process caller context / parser block
  void* lpCmdStruct;         // 448: parsed command structure (not filled)
  void* lpAdaptParms;        // 456: adapter parameters kept for the card
  void* lpContext;           // 464: adapter connection context
  void* lpWildcard;          // 472: wildcard text of a triggered source
  LPFNMAPSTATUS lpfnMS;      // 480: status callback of the run
  void* lpMS;                // 488: status record for lpfnMS
  uint32_t dwWildcardSize;   // 496: bytes at lpWildcard
  uint8_t byReserved2[4];    // 500: zero
  char* lpszMapDirectory;    // 504: full path of the running map's file
  uint16_t wCardNum;         // 512: 1-based card number
  uint16_t wCleanupAction;   // 514: EXITPARAM_ACTION_* or 0
  uint16_t wScope;           // 516: 1 map, 2 burst, 4 card, else rule
  uint8_t byReserved3[2];    // 518: zero
  uint32_t uUnitSize;        // 520: fetch unit (records per burst)
  int32_t bBurst;            // 524: card read in bursts; cleared = no more
  int32_t bFromRule;         // 528: call from a map rule function
  int32_t bSource;           // 532: 1 source (read), 0 target (write)
  uint32_t dwRecords;        // 536: records returned by a read
  char szTraceFile[260];     // 540: the map's adapter trace file
  uint16_t wTraceMode;       // 800: 3 = append trace to szTraceFile
  uint8_t byReserved4[6];    // 802: zero up to 808
} EXITPARAM;

enum {
  EXITPARAM_SIZE = 808,
  EXITPARAM_BASE_SIZE = 432,
  EXITPARAM_MSG_MAX = 99,          // characters kept in szErrMsg
  EXITPARAM_FLAGS_OFFSET = 167     // RunMap request flags byte
};

// RunMap request flags (byte 167).
enum {
  EXITPARAM_REQ_SUBRUN = 1,        // from a RUN function; lpv is a RUNPARENT
  EXITPARAM_REQ_EVENTSERVER = 2,   // parent belongs to the event server
  EXITPARAM_REQ_PREPARED = 8       // RUNPARENT names a prepared sub-map entry
};

// wCleanupAction values.
enum {
  EXITPARAM_ACTION_KEEP = 1,       // source Keep / target Create
  EXITPARAM_ACTION_DELETE = 2,     // source Delete / target !Create
  EXITPARAM_ACTION_ONCONTENT = 4,  // KeepOnContent / CreateOnContent
  EXITPARAM_ACTION_APPEND = 8      // target appends to an existing file
};

enum { EXITPARAM_TRACE_OWN = 1, EXITPARAM_TRACE_TO_FILE = 3 };

// Fixed results in nReturn.
#define EXITPARAM_RC_ADAPTER_NOT_FOUND (-99999)   // "AdptAdaptNotFound"
#define EXITPARAM_RC_SHADOW_RENAME_FAIL (-99998)  // "AdptShadowRenameFail"
#define EXITPARAM_RC_NO_VALIDATOR (-99997)        // validator row unknown or not bound
#define EXITPARAM_RC_FAILED (-1)                  // failed (any negative result is a failure)
#define EXITPARAM_RC_PRESET 1                     // what an exit's result holds until it says otherwise
#define EXITPARAM_RC_MAY_SHARE 1                  // compare connections: the one answer that lends a session

// A message longer than szErrMsg holds is kept whole beside the record, in
// one table of the process that hosts the runtime (the event server, a run
// host), keyed by the record's address. The names are weak: where no such
// table is linked they are null and a record carries its 99 characters
// alone, as it always has. The whole text counts only while szErrMsg still
// holds its first 99 characters, so a library that writes szErrMsg directly
// is shown with its own text, never with an older whole one.
// Threads: any; the table locks itself.
//
// ExitParamKeepWholeMessage: keeps text whole for ep (the caller has put its
// first 99 characters into szErrMsg); NULL forgets ep's entry.
// ExitParamWholeMessage: a malloc'd copy of ep's whole message while it is
// still the record's, else NULL; the caller frees it.
extern void ExitParamKeepWholeMessage(const EXITPARAM* ep, const char* text) __attribute__((weak));
extern char* ExitParamWholeMessage(const EXITPARAM* ep) __attribute__((weak));

// Zero-fills a record and marks it extended, as every runtime-built record is.
static inline void ExitParamInit(EXITPARAM* ep) {
  memset(ep, 0, sizeof *ep);
  ep->dwSize = EXITPARAM_SIZE;
  if (ExitParamKeepWholeMessage) ExitParamKeepWholeMessage(ep, NULL);
}

// True when the extended fields (offset 432 on) may be read.
static inline int ExitParamIsExtended(const EXITPARAM* ep) {
  return ep != NULL && ep->dwSize == EXITPARAM_SIZE;
}

// Copies a message into szErrMsg: at most 99 characters, then a NUL at byte
// 99 of the text (offset 167), which also clears the request-flags byte. A
// longer text is kept whole beside the record; a shorter one replaces it.
static inline void ExitParamSetMessage(EXITPARAM* ep, const char* text) {
  const size_t length = text != NULL ? strnlen(text, EXITPARAM_MSG_MAX + 1) : 0;
  const int longer = length > EXITPARAM_MSG_MAX;
  const size_t n = longer ? (size_t)EXITPARAM_MSG_MAX : length;
  if (longer && ExitParamKeepWholeMessage) ExitParamKeepWholeMessage(ep, text);
  if (n) memmove(ep->szErrMsg, text, n);
  memset(ep->szErrMsg + n, 0, sizeof ep->szErrMsg - n);
  if (!longer && ExitParamKeepWholeMessage) ExitParamKeepWholeMessage(ep, NULL);
}

// Request flags of a RunMap call.
static inline uint8_t ExitParamRequestFlags(const EXITPARAM* ep) {
  return (uint8_t)ep->szErrMsg[EXITPARAM_MSG_MAX];
}

// cleanup action from a card's OnSuccess action number and append flag.
static inline uint16_t ExitParamCleanupAction(int action, int append) {
  if (append) return EXITPARAM_ACTION_APPEND;
  switch (action) {
    case 0: return EXITPARAM_ACTION_KEEP;
    case 1: return EXITPARAM_ACTION_DELETE;
    case 2: return EXITPARAM_ACTION_ONCONTENT;
    default: return 0;
  }
}

#ifdef __cplusplus
}  // extern "C"
#endif

// The layout is an interface with outside libraries.
QRX_STATIC_ASSERT(sizeof(EXITPARAM) == 808, "EXITPARAM size");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, dwToLen) == 4, "dwToLen");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, dwMapInstance) == 12, "dwMapInstance");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, lpv) == 16, "lpv");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, lpszCmdLine) == 24, "lpszCmdLine");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, lpDataToApp) == 32, "lpDataToApp");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, lpDataFromApp) == 40, "lpDataFromApp");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, uRetryCount) == 48, "uRetryCount");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, bRollback) == 56, "bRollback");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, bCleanup) == 60, "bCleanup");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, nReturn) == 64, "nReturn");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, szErrMsg) == 68, "szErrMsg");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, szFile) == 168, "szFile");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, lpMapHandle) == 432, "lpMapHandle");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, lpInternal) == 440, "lpInternal");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, lpCmdStruct) == 448, "lpCmdStruct");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, lpAdaptParms) == 456, "lpAdaptParms");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, lpContext) == 464, "lpContext");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, lpWildcard) == 472, "lpWildcard");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, lpfnMS) == 480, "lpfnMS");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, lpMS) == 488, "lpMS");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, dwWildcardSize) == 496, "dwWildcardSize");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, lpszMapDirectory) == 504, "lpszMapDirectory");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, wCardNum) == 512, "wCardNum");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, wCleanupAction) == 514, "wCleanupAction");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, wScope) == 516, "wScope");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, uUnitSize) == 520, "uUnitSize");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, bBurst) == 524, "bBurst");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, bFromRule) == 528, "bFromRule");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, bSource) == 532, "bSource");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, dwRecords) == 536, "dwRecords");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, szTraceFile) == 540, "szTraceFile");
QRX_STATIC_ASSERT(offsetof(EXITPARAM, wTraceMode) == 800, "wTraceMode");

#endif  // QRX_EXITPARAM_H
