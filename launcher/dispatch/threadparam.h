// Watch instances: one prospective run of a watch's map (THREADPARAM) with
// one record per card (THREADIO), and the pending lists of every watch that
// hold instances until they are ready and a worker is free. The records keep
// their fixed layout because the map-run runtime receives them by pointer.
// Locks: a watch's lists and dwPending change only under its csPending; its
// dwInstances only under csInstances.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "platform/t4file.h"
#include "runrecords.h"

struct MAPSTORUN;
struct RunRequest;

extern "C" {

constexpr size_t kThreadIoNameSize = 2056;  // names hold at most 2055 characters

struct THREADIO {
  char szName[kThreadIoNameSize];
  int64_t hPendingEntry;
  uint32_t dwBoundLen;        // wildcard value bound by another card's event
  uint32_t dwReserved1;
  int32_t bPresent;
  int32_t bRegistered;        // booked with the resource manager
  uint32_t bNeverArrived;     // an input its instance expired without
  uint16_t wType;             // source (inputs) or target (outputs) type
  uint16_t wReserved3;
  char* lpszWildcard;         // the event's wildcard text (heap)
  uint32_t dwWildcardLen;
  uint32_t dwReserved4;
};
static_assert(sizeof(THREADIO) == 2104);
static_assert(offsetof(THREADIO, hPendingEntry) == 2056);
static_assert(offsetof(THREADIO, bPresent) == 2072);
static_assert(offsetof(THREADIO, lpszWildcard) == 2088);

struct THREADPARAM {
  THREADPARAM* pNext;
  THREADPARAM* pPrev;
  THREADPARAM* pQNext;
  THREADPARAM* pQPrev;
  T4FileJournal journal;
  uint8_t byJournalPad[8];
  THREADIO* lpIO;             // inputs first, then outputs
  uint64_t qwReserved80;
  uint8_t byReserved88[24];
  void* hpt;
  uint64_t qwReserved120;
  time_t tDue;
  time_t tLinked;
  time_t tRunStart;
  uint32_t dwReserved152[2];
  uint64_t hWorkerThread;
  uint8_t byReserved168[20];
  uint32_t dwWatch;
  uint32_t dwInstance;
  uint32_t dwReserved196;
  uint32_t dwReserved200;
  uint32_t dwReserved204[2];
  uint32_t dwWarningMask;
  int64_t hRunEntry;
  int32_t bReady;
  int32_t bInList;
  int32_t dwReserved232;
  int32_t bHasIO;
  uint32_t dwDispatch[2];
  int16_t wReturnCode;
  uint16_t wRunPriority;
  int32_t bExpired;
  int32_t bOnHeap;
  uint16_t wInputs;
  uint16_t wOutputs;
  int16_t nWildCard;
  uint16_t wWildOffset;
  uint16_t wWildSpan;
  uint16_t wWildLen;
  MAPSTORUN* lpRun;
  const char* lpszMapPath;
  const char* lpAliasCtx;
  MapOptionBlock mapOptions;
  uint8_t mapObjects[24];
  uint8_t trace[268];
  uint32_t dwReserved668;
  RunRequest* lpRunRequest;
};
static_assert(sizeof(THREADPARAM) == 680);
static_assert(offsetof(THREADPARAM, journal) == 32);
static_assert(offsetof(THREADPARAM, lpIO) == 72);
static_assert(offsetof(THREADPARAM, tDue) == 128);
static_assert(offsetof(THREADPARAM, hWorkerThread) == 160);
static_assert(offsetof(THREADPARAM, dwWatch) == 188);
static_assert(offsetof(THREADPARAM, hRunEntry) == 216);
static_assert(offsetof(THREADPARAM, bReady) == 224);
static_assert(offsetof(THREADPARAM, wReturnCode) == 248);
static_assert(offsetof(THREADPARAM, nWildCard) == 264);
static_assert(offsetof(THREADPARAM, lpRun) == 272);
static_assert(offsetof(THREADPARAM, mapOptions) == 296);
static_assert(offsetof(THREADPARAM, trace) == 400);
static_assert(offsetof(THREADPARAM, lpRunRequest) == 672);

// Card storage of an instance; 1, or 0 when it cannot be allocated.
int AllocThreadParam(THREADPARAM* tp, uint16_t inputs, uint16_t outputs);
// Releases the card storage and wildcard copies (not the record itself).
void FreeThreadParam(THREADPARAM* tp);
// Fills a set-up instance for a watch; card = the creating card or 0xffff.
// Raises the watch's live-instance count.
int FillThreadParam(THREADPARAM* tp, uint16_t watch, uint16_t card);
// Deep copy; 1, or 0 when storage is missing.
int CopyThreadParam(THREADPARAM* to, const THREADPARAM* from);
// Links a heap copy of tp into its watch's pending list (takes csPending);
// returns the copy or null. tp's own storage is released on failure.
THREADPARAM* LinkPendingThread(THREADPARAM* tp, uint32_t watch);
// Inserts tp into its watch's ordered list by the name of its first trigger
// card (stepped search); tp, or null when a file of that name is already
// pending. The caller holds csPending.
THREADPARAM* LinkPendingThreadByName(THREADPARAM* tp, uint32_t watch);
// Stepped search of the ordered list by the name of `card`: insert 0 looks
// the name up (the instance found goes into *tp; 1 found, 0 not); insert 1
// inserts *tp (1, or 0 when a file card of that name is pending). The caller
// holds csPending.
int FindPendingThreadByName(THREADPARAM** tp, const char* name, uint32_t watch, uint16_t card, int insert);
// The pending instance an event without wildcard text belongs to: 0 found
// (*out set), 1 a new instance is needed.
int NewTavrThreadParam(THREADPARAM** out, uint16_t watch, uint16_t card, const char* name, uint32_t trigger);
// The process's thread priority for a watch priority (1 lowest .. 5 highest).
int GetTavrThreadPriority(uint16_t priority);
// Removes tp from its watch's list; the caller holds csPending.
int UnlinkPendingThread(THREADPARAM* tp, uint32_t watch);
// Lowers a watch's live-instance count under csInstances.
void ReleaseInstanceCount(uint32_t watch);

}  // extern "C"

// The first pending instance of a watch in the list the watch uses.
THREADPARAM* FirstPending(uint32_t watch);
THREADPARAM* NextPending(uint32_t watch, THREADPARAM* tp);
// True when a configured name holds a wildcard character.
bool HasWildcard(const char* text, bool questionToo = true);
