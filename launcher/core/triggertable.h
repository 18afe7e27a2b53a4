// The trigger table: the state of every watch while the server runs,
// indexed like the watches of the launcher system files. It is shared by the
// folders of the server: the system-file reader (config/) fills the paths,
// names and locks of each entry, the triggers (dispatch/) the rest at
// start-up, and the runs, lists and servers read and change it under the
// locks its fields name.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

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
  std::atomic<uint16_t> wOnceState;  // 0 not once-only, 1 armed, 2 fired, 3 its one run handed out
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

}  // extern "C"
