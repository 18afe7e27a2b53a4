// TavrIO: the callback table for card I/O that the runtime makes per run and
// passes on each engine call, plus the per-run I/O state it works on. The
// engine reads and writes no card data directly: opening, reading, writing,
// seeking and closing cards, work files, trace files and the audit log all go
// through these slots, which it calls by their fixed position.
//
// Handles number the run's items from 1. Number 1 is kept for a map image in
// memory, which makes 2 the handle of the first card opened. A run never
// reuses a number, and -1 makes every call fail.
//
// Positions and sizes inside the state are 64-bit so that a card can pass
// 2 GiB. The 32-bit seek slot keeps its width for the engine and reports a
// position it cannot represent as -1 (errno EOVERFLOW); slot 14 seeks with
// 64-bit offsets and results.
//
// Threads: one run's table and state are used by one thread (the run's), and
// by the engine on that thread. Slots 10 and 11 bracket a process-wide
// critical section shared by all runs.
#ifndef QRX_TAVRIO_H
#define QRX_TAVRIO_H

#include "qrx_static_assert.h"
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "exitparam.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavrIOState TavrIOState;
typedef struct TavrIO TavrIO;
struct MAPSTORUN;
struct RunRequest;

typedef int32_t (*TAVRIO_OPENFN)(TavrIOState* st, const char* path, uint16_t wIOType,
                                 uint16_t flags);
typedef int32_t (*TAVRIO_SEEKFN)(TavrIOState* st, int32_t h, uint32_t offset, int32_t whence);
typedef int32_t (*TAVRIO_READFN)(TavrIOState* st, int32_t h, void* buffer, uint32_t length);
typedef int32_t (*TAVRIO_WRITEFN)(TavrIOState* st, int32_t h, const void* data,
                                  uint32_t length);
typedef int32_t (*TAVRIO_CLOSEFN)(TavrIOState* st, int32_t h, int32_t mode);
typedef int32_t (*TAVRIO_RENAMEFN)(TavrIOState* st, const char* from, const char* to,
                                   int32_t ignored);
typedef int32_t (*TAVRIO_REMOVEFN)(TavrIOState* st, const char* path, int32_t mode);
typedef int32_t (*TAVRIO_ENDCARDFN)(TavrIOState* st, int32_t h, uint32_t bytesUsed,
                                    int32_t cut, uint16_t status);
typedef int32_t (*TAVRIO_ENDBURSTFN)(TavrIOState* st, int32_t status, int32_t flag);
typedef void (*TAVRIO_CSFN)(void);
typedef int64_t (*TAVRIO_SEEK64FN)(TavrIOState* st, int32_t h, int64_t offset, int32_t whence);
typedef void (*TAVRIO_THREADFN)(void* data);
typedef int32_t (*TAVRIO_THREADSTARTFN)(void* ignored, TAVRIO_THREADFN fn, void* data);
typedef int32_t (*TAVRIO_THREADENDFN)(void* ignored, int32_t slot);
typedef void (*TAVRIO_RESETFN)(TavrIOState* st);
typedef int32_t (*TAVRIO_THREADSWAITFN)(void* ignored, int32_t* slots, int32_t count);
typedef char* (*TAVRIO_GETSTRINGFN)(void* ignored, const char* key, char* buffer,
                                    int32_t size);

// The exit callback handed to LoadTavrMap / PerformMapping: 1 handled, 0 not.
typedef int32_t (*LPFNTAVREXIT)(TavrIOState* st, uint16_t type, char* text, char* arg,
                                EXITPARAM* ep);

// The callback table: 25 pointer-sized slots, called by position.
struct TavrIO {
  TAVRIO_OPENFN pfnOpen;              // 0  (st, path, ioType, flags) -> handle | -1
  TAVRIO_OPENFN pfnCreat;             // 1  (st, path, ioType, flags) -> handle | -1
  TAVRIO_SEEKFN pfnSeek;              // 2  -> position | -1
  TAVRIO_READFN pfnRead;              // 3  -> bytes (0 at end) | -1
  TAVRIO_WRITEFN pfnWrite;            // 4  -> length, 0 (memory/console failed) | -1
  TAVRIO_CLOSEFN pfnClose;            // 5  mode != 0 keeps a descriptor open
  TAVRIO_RENAMEFN pfnRename;          // 6  -> 0 | failing rename's result
  TAVRIO_REMOVEFN pfnRemove;          // 7  -> 0 | errno; mode 2 silent
  TAVRIO_ENDCARDFN pfnEndCard;        // 8  -> 0, 1 (input at end) | -1
  TAVRIO_ENDBURSTFN pfnEndBurst;      // 9  -> 0 | status code
  TAVRIO_CSFN pfnECS;                 // 10 enter the process-wide I/O section
  TAVRIO_CSFN pfnLCS;                 // 11 leave it
  TavrIOState* lpState;               // 12 data: this run's state
  void* lpCallerContext;              // 13 data: caller context, NULL
  TAVRIO_SEEK64FN pfnSeek64;          // 14 64-bit seek
  TAVRIO_THREADSTARTFN pfnThreadStart;  // 15 -> slot | 0 (run inline)
  TAVRIO_THREADENDFN pfnThreadEnd;    // 16
  void* lpReserved17[5];              // 17..21 NULL
  TAVRIO_RESETFN pfnResetIO;          // 22 restart card numbering
  TAVRIO_THREADSWAITFN pfnThreadsWait;  // 23
  TAVRIO_GETSTRINGFN pfnGetString;    // 24 resource text by key
};

// One piece of a memory handle's data. Pieces follow one another without
// gaps: dwFirst is the previous piece's dwLast + 1.
typedef struct TavrIOSegment {
  char* lpPiece;                      // owned by the handle (see TavrIOHandle)
  uint64_t dwPieceLen;                // bytes used in the piece
  uint64_t dwFirst;                   // first offset within the handle's data
  uint64_t dwLast;                    // last offset within the handle's data
  uint64_t dwPieceCap;                // bytes allocated (0: not ours to grow)
} TavrIOSegment;

// Handle kinds (wKind); descriptor handles carry their I/O type instead.
enum { TAVRIO_KIND_MEMORY = 4, TAVRIO_KIND_REGION = 22, TAVRIO_KIND_MEMORY2 = 113 };

// I/O types given to open and create.
enum {
  TAVRIO_CARD_FILE = 0, TAVRIO_NOLOCK_FILE = 1, TAVRIO_WORK_FILE = 2, TAVRIO_TRACE_FILE = 3,
  TAVRIO_ECHO = 4, TAVRIO_DATABASE = 5, TAVRIO_APPLICATION = 6, TAVRIO_AUDIT_LOG = 20,
  TAVRIO_BACKUP_FILE = 21, TAVRIO_REGION = 22, TAVRIO_STREAM_CARD = 31,
  TAVRIO_FILLED_FILE = 32, TAVRIO_NAMED_ADAPTER = 100
};

// One opened card, work file, trace file or audit log.
typedef struct TavrIOHandle {
  uint64_t dwBurstBase;        // offset of the current burst's data
  uint64_t dwBurstBytes;       // bytes used in the current burst (EndCard)
  TavrIOSegment* lpSegments;   // memory handle data pieces
  uint32_t dwSegments;
  uint32_t dwSegCap;           // allocated entries of lpSegments
  TavrIOState* lpParentState;  // region: the parent run's state
  int32_t nParentHandle;       // region: handle number in the parent
  int32_t bStream;             // data passes through lpStream
  uint64_t dwRegionStart;      // region start in the parent's data
  uint64_t dwRegionLen;        // region length
  void* lpStream;              // platform stream object
  int32_t bSpansBursts;        // data continues in a later burst
  int32_t bOutputEnded;        // output ended (and put) in this burst
  int32_t bEndOfData;          // the input's data is exhausted
  int32_t bFetched;            // adapter data fetched for this burst
  int32_t bOwnsBuffer;         // lpBuffer allocated here, freed here
  int32_t bEchoClosed;         // an echo handle was closed
  int32_t bKeepsData;          // adapter condition 7 held at open
  int32_t bHandedOver;         // lpBuffer belongs to the echo list now
  int32_t bCallerData;         // first segment is caller data, never freed
  int32_t fd;                  // descriptor handle's file descriptor
  time_t tStamp;               // time stamp of the data
  char* lpBuffer;              // contiguous data of a memory handle
  uint64_t dwDataSize;         // size of the data
  uint64_t dwDataPos;          // current position
  uint64_t dwReportedSize;     // size for the audit; region: parent position
  uint32_t dwRecords;          // records reported by the adapter get
  int32_t bInputCard;          // the handle is an input card
  int32_t bClosed;             // closed
  int32_t bCleanedUp;          // the card's clean-up action has run
  int32_t nAdapterRC;          // adapter result
  uint16_t wCardStatus;        // status given to EndCard; 9/12 open failure
  uint16_t wKind;              // TAVRIO_KIND_* or the I/O type
  uint16_t wIOType;            // I/O type given at open
  uint16_t wCardIndex;         // card index, 0xffff none
  uint16_t wEchoIndex;         // echo entry index, 0xffff none
  uint8_t byOpenFlags;         // low byte of an adapter handle's open flags
  char szAdapterMsg[101];      // adapter message text
  char* lpszCommand;           // the card's adapter command (malloc, the handle's)
  uint16_t wAssembly;          // 0; 1 assembled at EndCard; 2 written after
  int32_t bLocked;             // a registry lock is held on fd
  char* lpszAdapterText;       // the whole message when szAdapterMsg holds less (malloc, the handle's)
} TavrIOHandle;

// The run's I/O state (slot 12).
struct TavrIOState {
  TavrIO* lpTavrIO;            // back to the table
  int32_t nBursts;             // bursts ended so far
  int32_t nBurstRestarts;      // burst restarts of the run
  int32_t bInputCut;           // an input was ended before its data ran out
  int32_t bBurstHeader;        // the audit burst header is written
  TavrIOHandle* lpHandles;     // handle n is item n-1
  struct MAPSTORUN* lpMapsToRun;  // the run's map record, NULL before the run
  int32_t bRunStarted;         // the run proper has begun
  uint16_t wNextCard;          // card index of the next card opened
  uint16_t wHandles;           // items in lpHandles (starts at 1)
  struct RunRequest* lpRequest;   // the run's request
  uint32_t dwHandleCap;        // allocated items of lpHandles
};

enum { TAVRIO_SLOTS = 25, TAVRIO_NO_INDEX = 0xffff, TAVRIO_MAX_HANDLES = 0xffff };

// Builds a table with its state and the reserved map-image item; NULL on
// allocation failure (after a debug-log entry). The caller sets lpMapsToRun
// and lpRequest before the first engine call and frees it with FreeTavrIO.
TavrIO* InitTavrIO(void);
// Frees the table, its state and the buffers the I/O layer owns; sets *pp to
// NULL. Descriptors are not closed: the engine closes its handles first.
void FreeTavrIO(TavrIO** pp);
// Sets the handle's message: szAdapterMsg gets what fits, and a longer text
// is kept whole beside it, for the reports that show why a card failed.
void TavrIOSetMessage(TavrIOHandle* h, const char* text);
// The handle's whole message (never NULL).
const char* TavrIOMessage(const TavrIOHandle* h);

int32_t tavrOpen(TavrIOState* st, const char* path, uint16_t wIOType, uint16_t flags);
int32_t tavrCreat(TavrIOState* st, const char* path, uint16_t wIOType, uint16_t flags);
int32_t tavrSeek(TavrIOState* st, int32_t h, uint32_t offset, int32_t whence);
int32_t tavrRead(TavrIOState* st, int32_t h, void* buffer, uint32_t length);
int32_t tavrWrite(TavrIOState* st, int32_t h, const void* data, uint32_t length);
int32_t tavrClose(TavrIOState* st, int32_t h, int32_t mode);
int32_t tavrRename(TavrIOState* st, const char* from, const char* to, int32_t ignored);
int32_t tavrRemove(TavrIOState* st, const char* path, int32_t mode);
int64_t Seek64(TavrIOState* st, int32_t h, int64_t offset, int32_t whence);
int32_t tavrEndCard(TavrIOState* st, int32_t h, uint32_t bytesUsed, int32_t cut,
                    uint16_t status);
int32_t tavrEndBurst(TavrIOState* st, int32_t status, int32_t flag);
void tavrECS(void);
void tavrLCS(void);
void ResetIO(TavrIOState* st);
// Validation-pool hooks around a run (the pool is never created): 1, nothing.
int InitVThreadStuff(void);
void TerminateVThreadStuff(void);
// Cuts the audit log to length: in memory (dwAuditMem) or on disk.
int32_t tavrTruncate(TavrIOState* st, int32_t h, uint64_t length);

#ifdef __cplusplus
}  // extern "C"
#endif

QRX_STATIC_ASSERT(sizeof(TavrIO) == 25 * sizeof(void*), "TavrIO has 25 slots");
QRX_STATIC_ASSERT(offsetof(TavrIO, pfnSeek) == 2 * 8, "slot 2");
QRX_STATIC_ASSERT(offsetof(TavrIO, pfnRead) == 3 * 8, "slot 3");
QRX_STATIC_ASSERT(offsetof(TavrIO, pfnClose) == 5 * 8, "slot 5");
QRX_STATIC_ASSERT(offsetof(TavrIO, pfnEndCard) == 8 * 8, "slot 8");
QRX_STATIC_ASSERT(offsetof(TavrIO, pfnEndBurst) == 9 * 8, "slot 9");
QRX_STATIC_ASSERT(offsetof(TavrIO, lpState) == 12 * 8, "slot 12");
QRX_STATIC_ASSERT(offsetof(TavrIO, lpCallerContext) == 13 * 8, "slot 13");
QRX_STATIC_ASSERT(offsetof(TavrIO, pfnSeek64) == 14 * 8, "slot 14");
QRX_STATIC_ASSERT(offsetof(TavrIO, pfnThreadStart) == 15 * 8, "slot 15");
QRX_STATIC_ASSERT(offsetof(TavrIO, pfnResetIO) == 22 * 8, "slot 22");
QRX_STATIC_ASSERT(offsetof(TavrIO, pfnThreadsWait) == 23 * 8, "slot 23");
QRX_STATIC_ASSERT(offsetof(TavrIO, pfnGetString) == 24 * 8, "slot 24");

#endif  // QRX_TAVRIO_H
