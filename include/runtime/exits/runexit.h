// RUN of a sub-map from a map rule: the sub-maps a parent map calls, found
// again by path on every later call so that their card information is read
// (or the loaded-map cache consulted) once per parent map, and their release
// when the parent map's run is over.
// Threads: the parent map's thread; the sub-run runs synchronously on it.
#ifndef QRX_RUNTIME_EXITS_RUNEXIT_H
#define QRX_RUNTIME_EXITS_RUNEXIT_H

#include <stdint.h>

#include "runrecords.h"
#include "runtime/cardio/maprun_records.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RunSubMapEntry {
  CARDINFO* lpCards;      // the sub-map's cards (from the cache or GetCardInfo)
  EXEOPTS exeOpts;        // its execution settings
  void* hLoadedMap;       // the cache's handle, or the map the driver loaded
  void* hInstance;        // engine instance (in-process map instances only)
  int32_t nInstances;     // live map instances (in-process only)
  void* hMapObj;          // platform map object kept between runs
  int32_t nCards;
  int32_t nCacheSlot;     // cache entry to release; -1 none
  char szMapPath[260];    // the key; empty while not loaded
} RunSubMapEntry;

// Releases the sub-maps a map started: card arrays, loaded maps (through the
// cache or unloaded), then the array. io: any I/O table (for the unload).
void ReleaseSubMaps(MAPSTORUN* m, TavrIO* io);
// The map of a sub-run that reuses entry e: loads it into the entry on first
// use; null with *code set when it cannot be loaded.
void* SubMapLoaded(RunSubMapEntry* e, MapOptionBlock* block, TavrIO* io, int16_t* code);

#ifdef __cplusplus
}  // extern "C"

#include <string>

// The file a RUN of `text` (a run() rule's sub-map name) from a map in the
// folder `mapDir` loads: relative names lie in that folder, and a name
// without an extension gets ".qmc". The event server resolves a map's
// sub-maps by it at start-up, so that they are its own before any run.
std::string RunSubMapPath(const std::string& mapDir, const char* text);
#endif

#endif
