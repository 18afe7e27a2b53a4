// The trigger table: the runtime state of every watch, indexed like the
// watches of the launcher system files. The system-file reader fills the
// first fields (paths, names, locks); LoadTriggers builds the rest (card
// information, map object, preloaded map, trigger flags, first time-trigger
// run) at start-up; DestroyTriggers and FreePET release it all at shut-down.
#pragma once

#include "runtime/exits/exitlib.h"
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "launcher/config/qslfile.h"
#include "runrecords.h"

struct THREADPARAM;

extern "C" {

// Names of one card of a watch: the first is its full file path (file cards)
// or its alias-resolved source (other trigger cards); both may be null.
struct CardNameEntry {
  char* lpszName;
  char* lpszName2;
};
static_assert(sizeof(CardNameEntry) == 16);

// The saved text of a database card whose command text is 4 characters long.
struct DbNameEntry {
  char szName[6];
  uint16_t wCard;
};
static_assert(sizeof(DbNameEntry) == 8);

// A watch's map-adapter trace record, as the control port reads and sets it.
struct WatchTraceRecord {
  uint32_t dwWatch;
  uint8_t byMode;     // 1 on, 2 off, 3 into the record's file
  uint8_t bySwitch;   // 2 = append
  char szFile[262];
};
static_assert(sizeof(WatchTraceRecord) == 268);
static_assert(offsetof(WatchTraceRecord, szFile) == 6);

struct TIMETORUN {
  void* hMap;                    // the preloaded map
  CARDINFO* lpCardInfo;          // the map's cards (engine memory)
  THREADPARAM* pQueueHead;
  THREADPARAM* pQueueTail;
  THREADPARAM* pPendingHead;
  THREADPARAM* pPendingTail;
  CardNameEntry* lpCardNames;    // one per card, inputs first
  char* lpszAuditPath;
  char* lpszTracePath;
  char* lpszWorkPath;
  void* hMapObject;              // the watch's map object
  EXEOPTS MapOptions;            // as GetCardInfo returned it
  DbNameEntry* lpDbNames;
  uint16_t wDbNames;
  uint8_t byReserved[6];
  // The counts and flags below that are atomics change under their lock (or
  // in one thread) but are also read by other threads without it: the
  // dispatcher's watch choice and instance limit, the event threads' checks,
  // the pause thread's poll.
  pthread_mutex_t csPending;     // pending lists and dwPending
  std::atomic<uint32_t> dwPending;
  pthread_t tidDispatcher;       // first entry only
  std::atomic<int32_t> bDispatcherSuspended;  // first entry only
  uint32_t dwReserved1;
  std::atomic<time_t> tNextRun;  // 0 = no time trigger
  uint32_t dwMonitorCount;
  uint32_t dwMapDelay;           // ms before each run
  uint32_t dwPendingExpiry;      // seconds
  std::atomic<int32_t> bTimeTrigger;
  int32_t bEventTrigger;
  int32_t bWftNormal;
  std::atomic<int32_t> bRunning;
  int32_t bAdapterTrigger;
  int32_t bHiLoPaused;
  int32_t bSingleTrigger;
  uint16_t wCards;
  uint16_t wTriggerMode;         // 0 events, 1 events all-or-none, 2 no event card
  uint32_t dwReserved2;
  pthread_mutex_t csInstances;   // dwInstances
  std::atomic<uint32_t> dwInstances;
  int16_t nWildCard;             // -1 none, -2 several
  uint16_t wWildOffset;
  uint16_t wWildSpan;
  uint16_t wWildLen;
  std::atomic<uint16_t> wOnceState;  // 0 not once-only, 1 armed, 2 fired
  char szSystemName[34];
  char szQslPath[264];
  WatchTraceRecord trace;
  uint32_t dwReserved3;
};

// The atomics keep the plain words' size and place.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<time_t>) == sizeof(time_t) && std::atomic<time_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint16_t>) == sizeof(uint16_t) && std::atomic<uint16_t>::is_always_lock_free);
static_assert(sizeof(TIMETORUN) == 2072);

extern TIMETORUN ttr[5000];

// The file adapter's delete entry (bound by LoadTriggers; null when the file
// adapter library or its entry is missing).
struct EXITPARAM;
typedef int (*LPFNFILEDELETE)(EXITPARAM* call);
extern LPFNFILEDELETE lpfnFileDelete;
// The exit-library loader the event server finds adapter entries through
// (set at start-up to the runtime's GetExitFunction).
extern LPFNEXIT (*lpfnExitFn)(const char* library, const char* function);

int LoadTriggers(SYSTEM_EVENTS* se);
int DestroyTriggers();
int FreePET(EVENT_TRIGGER** watches, uint32_t count);
int DestroyCardSpace(EVENT_TRIGGER* watches, uint32_t count);
int UpdateFileTimes();
int AllocTrigger();

}  // extern "C"

// Fills a preload option block from watch w's execution settings; the warning
// mask of the watch comes back through warningMask when it is not null.
void LauncherPreInitBlock(uint32_t w, MapOptionBlock* block, uint32_t* warningMask);
