// The loaded-map cache (see runmapcache.h).
#include "runtime/exits/runmapcache.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mapcodes.h"
#include "platform/coreapi.h"
#include "runtime/exits/exitproc.h"
#include "runtime/foundation/debuglog.h"

namespace {

// Keeps loaded maps with their cards in one table, so that a map run again needn't be loaded
// again. GetRunMapHandle finds or loads a path, counts a use and returns the slot, which the
// caller gives back through DecUsageRunMapTable. Once the limit is reached, the idle entry looked
// up longest ago is replaced; if none is idle, the table grows past the limit. The mutex is held
// during a load, so other lookups wait for it. InitializeRunMapTable comes first: before it,
// RunMapCacheLookup and RunMapCacheRelease return null.
std::mutex csRunMaps;
// Growing the table may move it, so callers hold slot numbers and map handles, not pointers to
// entries.
RunMapTableEntry* prmht = nullptr;      // guarded by csRunMaps
uint32_t dwRunMapTableCount = 0;        // guarded by csRunMaps
uint32_t gnRunMapTableMax = 0;
bool bTableFull = false;                // guarded by csRunMaps
std::atomic<bool> gbRunMapCacheOn{false};
uint64_t nFound = 0, nNew = 0, nReplaced = 0;  // guarded by csRunMaps

// The cast makes a negative limit a huge one, so -1 gives 10000, while 0 gives the default of 300
// and 5 is raised to 10.
uint32_t Limit(int32_t limit) {
  uint32_t u = static_cast<uint32_t>(limit);
  if (u == 0) return 300;
  if (u < 10) return 10;
  if (u > 10000) return 10000;
  return u;
}

uint64_t NowUs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
}

// Also serves an entry that Fill left half made, with cards but no map. Zeroing empties the path
// and the use count, so the entry no longer matches a lookup.
void ClearEntry(RunMapTableEntry& e, TavrIO* io) {
  if (e.hLoadedMap) UnLoadTavrMap(e.hLoadedMap, io);
  std::free(e.lpCards);
  std::memset(&e, 0, sizeof e);
}

// Loads the map into e; 0, or the engine's code.
uint16_t Fill(RunMapTableEntry& e, const char* path, TavrIO* io) {
  int16_t code = 0;
  e.lpCards = GetCardInfo(path, &e.wCards, io, &e.exeOpts, &code);
  if (e.lpCards == nullptr) return uint16_t(code != 0 ? code : static_cast<int16_t>(kMapOpenMapFailed));
  MapOptionBlock block{};
  block.lpCards = e.lpCards;
  block.dwCardCount = e.wCards;
  block.hAuditFile = -1;
  e.hLoadedMap = LoadTavrMap(path, nullptr, &block, io, TavrExitProc, &code);
  if (e.hLoadedMap == nullptr) return uint16_t(code != 0 ? code : static_cast<int16_t>(kMapOpenMapFailed));
  return 0;
}

// The caller must hold csRunMaps, as the table is read here without locking, and index must be a
// valid slot.
void DebugOut(const char* label, uint64_t count, uint64_t us, int32_t index, const char* path) {
  if (!gnTavrDoDebug) return;
  char line[200];
  std::snprintf(line, sizeof line,
                "GETMAPTABLE OUT %s%llu DIFF=%llu: TblCount/MAX=%u/%u FoundInd=%d InUse=%d\n", label,
                (unsigned long long)count, (unsigned long long)us, dwRunMapTableCount,
                gnRunMapTableMax, index, prmht[index].nInUse);
  TAVR_DEBUG(0, line, path);
}

}  // namespace

extern "C" int InitializeRunMapTable(int32_t limit, LPFNRUNMAPTABLE* lookup,
                                     LPFNDECUSAGERUNMAPTABLE* release) {
  std::lock_guard<std::mutex> g(csRunMaps);
  bool first = !gbRunMapCacheOn.load();
  TAVR_DEBUG(0, first ? "InitializeRunMapTable FirstTime=YES\n" : "InitializeRunMapTable FirstTime=<NO>\n", "");
  // Only the first call sets the limit; later ones return 0 and leave the caller's two function
  // pointers untouched.
  if (!first) return 0;
  gnRunMapTableMax = Limit(limit);
  prmht = nullptr;
  dwRunMapTableCount = 0;
  bTableFull = false;
  if (lookup) *lookup = GetRunMapHandle;
  if (release) *release = DecUsageRunMapTable;
  // Set last, because RunMapCacheLookup reads it without the lock and must not offer the cache
  // before the limit is in place.
  gbRunMapCacheOn.store(true);
  return 1;
}

// On success the caller owns the copied cards and one use of the slot; on failure it gets null and
// a code and holds nothing. Only opts may be null.
extern "C" void* GetRunMapHandle(const char* path, uint16_t* count, EXEOPTS* opts,
                                 CARDINFO** cards, int32_t* slot, uint16_t* error) {
  *error = 0;
  std::lock_guard<std::mutex> g(csRunMaps);
  uint64_t start = NowUs();
  if (gnTavrDoDebug) {
    char line[64];
    std::snprintf(line, sizeof line, "GETMAPTABLE IN: TblCount=%u\n", dwRunMapTableCount);
    TAVR_DEBUG(0, line, path);
  }
  int32_t hit = -1, oldest = -1;
  for (uint32_t i = 0; i < dwRunMapTableCount; ++i) {
    RunMapTableEntry& e = prmht[i];
    if (strncmp(e.szPath, path, sizeof e.szPath) == 0 && e.szPath[0] != '\0') {
      hit = int32_t(i);
      break;
    }
    // Idle entries matter only once the table is full. The comparison is strict, so among idle
    // entries last used at 50, 40 and 40 the first with 40 is taken.
    if (bTableFull && e.nInUse == 0 && (oldest < 0 || e.tLastUse < prmht[oldest].tLastUse))
      oldest = int32_t(i);
  }
  const char* label = "FOUND=";
  uint64_t* counter = &nFound;
  if (hit >= 0) {
    prmht[hit].nInUse++;
  } else {
    TavrIO* io = InitTavrIO();
    if (io == nullptr) {
      *error = kMapNoMemory;
      return nullptr;
    }
    bool reused = bTableFull && oldest >= 0;
    if (reused) {
      hit = oldest;
      // The old map goes before the new one is loaded. If that load fails, the slot stays empty
      // with a last use of 0, which makes it the first choice for the next replacement.
      ClearEntry(prmht[hit], io);
      label = "REPLACED=";
      counter = &nReplaced;
    } else {
      void* grown = std::realloc(prmht, sizeof(RunMapTableEntry) * (dwRunMapTableCount + 1));
      if (grown == nullptr) {
        *error = kMapNoMemory;
        FreeTavrIO(&io);
        return nullptr;
      }
      prmht = static_cast<RunMapTableEntry*>(grown);
      hit = int32_t(dwRunMapTableCount++);
      std::memset(&prmht[hit], 0, sizeof prmht[hit]);
      if (dwRunMapTableCount >= gnRunMapTableMax) bTableFull = true;
      label = "NEW=";
      counter = &nNew;
    }
    uint16_t code = Fill(prmht[hit], path, io);
    if (code != 0) {
      ClearEntry(prmht[hit], io);
      if (!reused) --dwRunMapTableCount;  // a new entry is the last one
      *error = code;
      FreeTavrIO(&io);
      return nullptr;
    }
    // The path is stored only after a complete load, so a lookup can't match an entry without a
    // map.
    std::snprintf(prmht[hit].szPath, sizeof prmht[hit].szPath, "%s", path);
    prmht[hit].nInUse = 1;
    FreeTavrIO(&io);
  }
  RunMapTableEntry& e = prmht[hit];
  // At least one card is asked for, since calloc of zero items may return null and would look like
  // a lack of memory.
  auto* copy = static_cast<CARDINFO*>(std::calloc(e.wCards ? e.wCards : 1, sizeof(CARDINFO)));
  if (copy == nullptr) {
    e.nInUse--;  // the caller gets nothing, so it holds nothing
    *error = kMapNoMemory;
    return nullptr;
  }
  std::memcpy(copy, e.lpCards, sizeof(CARDINFO) * e.wCards);
  *cards = copy;
  *count = e.wCards;
  if (opts) *opts = e.exeOpts;
  *slot = hit;
  // The counter is advanced within this call, so it counts only lookups made while debugging is
  // on.
  if (gnTavrDoDebug) DebugOut(label, ++*counter, NowUs() - start, hit, path);
  e.tLastUse = time(nullptr);
  return e.hLoadedMap;
}

// An entry with no uses left stays loaded and merely becomes open to replacement. A slot out of
// range or a count already at 0 is ignored.
extern "C" void DecUsageRunMapTable(uint32_t slot) {
  std::lock_guard<std::mutex> g(csRunMaps);
  if (slot < dwRunMapTableCount && prmht[slot].nInUse > 0) prmht[slot].nInUse--;
}

extern "C" int DestroyRunMapTable(void) {
  std::lock_guard<std::mutex> g(csRunMaps);
  char line[80];
  std::snprintf(line, sizeof line, "DestroyRunMapTablen - dwRunMapTableCount=%u", dwRunMapTableCount);
  TAVR_DEBUG(0, line, "");
  TavrIO* io = InitTavrIO();
  // Entries are unloaded whatever their use count, so no run may still hold a handle from the
  // table.
  for (uint32_t i = 0; i < dwRunMapTableCount; ++i) ClearEntry(prmht[i], io);
  if (io) FreeTavrIO(&io);
  std::free(prmht);
  prmht = nullptr;
  dwRunMapTableCount = 0;
  TAVR_DEBUG(0, "DestroyRunMapTablen - done!", "");
  return 1;
}

// Null tells AddEntry to read the sub-map for its own entry.
extern "C" LPFNRUNMAPTABLE RunMapCacheLookup(void) {
  return gbRunMapCacheOn.load() ? GetRunMapHandle : nullptr;
}

extern "C" LPFNDECUSAGERUNMAPTABLE RunMapCacheRelease(void) {
  return gbRunMapCacheOn.load() ? DecUsageRunMapTable : nullptr;
}

extern "C" uint32_t RunMapTableCount(void) {
  std::lock_guard<std::mutex> g(csRunMaps);
  return dwRunMapTableCount;
}

// Gives 0 until InitializeRunMapTable has set the limit.
extern "C" uint32_t RunMapTableMax(void) { return gnRunMapTableMax; }
