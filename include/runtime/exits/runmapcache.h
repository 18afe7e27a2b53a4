// The loaded-map cache of the event server: sub-maps that running maps call
// through RUN are loaded by the engine once and kept, keyed by path. Once the
// cache holds its limit of maps, a miss reuses the least recently used entry
// that no run holds; when every entry is held the table grows beyond the
// limit. Only the event server creates it (InitializeRunMapTable).
// Threads: any thread; csRunMaps guards the table and is held across a
// miss's engine load, so loads of sub-maps are serialised.
#ifndef QRX_RUNTIME_EXITS_RUNMAPCACHE_H
#define QRX_RUNTIME_EXITS_RUNMAPCACHE_H

#include <stdint.h>
#include <time.h>

#include "qrx_static_assert.h"
#include "runrecords.h"
#include "runtime/cardio/maprun_records.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RunMapTableEntry {
  CARDINFO* lpCards;      // the map's card records as GetCardInfo gave them
  void* hLoadedMap;       // LoadTavrMap's handle
  EXEOPTS exeOpts;        // the map's option block
  uint16_t wCards;        // card count
  char szPath[260];       // the key
  time_t tLastUse;        // seconds, last look-up that returned the entry
  int32_t nInUse;         // runs holding the entry
} RunMapTableEntry;

// First call: switches the cache on with the limit (0 -> 300; 1..9 -> 10;
// negative or above 10000 -> 10000) and stores the look-up and release
// functions in *lookup and *release (either may be null); 1. Later calls: 0.
int InitializeRunMapTable(int32_t limit, LPFNRUNMAPTABLE* lookup,
                          LPFNDECUSAGERUNMAPTABLE* release);
// Finds the map, loading it when it is not cached. On success returns the
// loaded map with *error 0 and fills in the card count, the options, the entry
// index and a copy of the card records that the caller frees; the entry gains
// one more hold. On failure returns null with *error 50 when memory ran out,
// else the engine's code.
void* GetRunMapHandle(const char* path, uint16_t* count, EXEOPTS* opts, CARDINFO** cards,
                      int32_t* slot, uint16_t* error);
// Releases one hold of the entry.
void DecUsageRunMapTable(uint32_t slot);
// Unloads every cached map and empties the table; 1. Only when no run holds
// an entry (shut-down).
int DestroyRunMapTable(void);

// The functions the RUN exit uses: null while the cache is off.
LPFNRUNMAPTABLE RunMapCacheLookup(void);
LPFNDECUSAGERUNMAPTABLE RunMapCacheRelease(void);
// Entries in the table and the limit (for tests and the debug log).
uint32_t RunMapTableCount(void);
uint32_t RunMapTableMax(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
