// Map sets and instances of the in-process run API: a map loaded once from a
// file or from a memory image (read through an in-memory stream in place of
// the I/O table's file slots), the engine instances made of it for
// concurrent runs, and the map-load option block built from its options.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/coreapi.h"
#include "runtime/exits/exitproc.h"
#include "runtime/hostapi/hostapi.h"
#include "runtime/hostapi/papi_state.h"
#include "runtime/commandrun/auditlog.h"

namespace {

// Loads a map once into a set and makes engine instances from it. LoadMapSet settles the path,
// reads the cards and options, builds the option block and loads the map, all through one I/O
// table, whose file slots are swapped for the runtav functions when the map comes from memory. The
// set's entry then owns the cards and the loaded map. Each LoadMapInstance call takes an engine
// instance from that map and counts it in the entry, so instances are to be freed before
// FreeMapSet releases the set.
constexpr size_t kPath = 260;

}  // namespace

// Gives the absolute name a map goes by. With the working directory /work, "./a" becomes
// "/work/a". An image gets a made-up name instead: a relative path is ignored and gives
// "/work/_in_memory_", while "/x/a" gives "/x/a/_in_memory_". Names of 260 characters or more are
// refused, which leaves room for the terminator in a buffer of kPath bytes; out is set only on
// success.
bool HostMapPath(const char* path, bool image, std::string* out) {
  std::string base;
  if (path != nullptr && path[0] == '/') {
    base = path;
  } else {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    base = cwd;
    if (!image) {
      std::string rel = path ? path : "";
      if (rel.rfind("./", 0) == 0) rel.erase(0, 2);
      base += "/" + rel;
    }
  }
  if (image) base += "/_in_memory_";
  if (base.size() >= kPath) return false;
  *out = base;
  return true;
}

void ReleaseEntryMap(RunSubMapEntry* e) {
  std::free(e->lpCards);
  e->lpCards = nullptr;
  // An entry that was prepared but never loaded has only its cards to release. Clearing both
  // pointers lets a repeated call find nothing left to free.
  if (e->hLoadedMap == nullptr) return;
  TavrIO* io = InitTavrIO();
  if (io == nullptr) return;
  UnLoadTavrMap(e->hLoadedMap, io);
  e->hLoadedMap = nullptr;
  FreeTavrIO(&io);
}

namespace {

// Serves the map image through the four file slots the engine reads a map
// with; the image stays the caller's.
void UseImage(TavrIO* io, const void* image, int32_t len) {
  io->pfnOpen = runtavOpen;
  io->pfnSeek = runtavSeek;
  io->pfnRead = runtavRead;
  io->pfnClose = runtavClose;
  TavrIOHandle& h = io->lpState->lpHandles[0];
  // The const is cast away only to fit the field's type: runtavRead copies out of the buffer and
  // does not write to it.
  h.lpBuffer = static_cast<char*>(const_cast<void*>(image));
  h.dwDataSize = static_cast<uint64_t>(len);
  h.dwDataPos = 0;
  h.bOwnsBuffer = 0;
}

void ReleaseImage(TavrIO* io) {
  // Detaches the caller's image, so the table no longer refers to it when it is freed.
  TavrIOHandle& h = io->lpState->lpHandles[0];
  h.lpBuffer = nullptr;
  h.dwDataSize = h.dwDataPos = 0;
}

}  // namespace

extern "C" int32_t runtavOpen(TavrIOState* st, const char*, uint16_t, uint16_t) {
  // Every open rewinds to the start and the name is ignored, so one table can serve GetCardInfo
  // and then LoadTavrMap from the same image.
  st->lpHandles[0].dwDataPos = 0;
  return 1;
}

extern "C" int32_t runtavSeek(TavrIOState* st, int32_t, uint32_t offset, int32_t whence) {
  TavrIOHandle& h = st->lpHandles[0];
  switch (whence) {
    case 0: h.dwDataPos = offset; break;
    // With 100 bytes, an offset of 30 gives position 70 and an offset of 130 stops at 0. The other
    // two modes do not limit the position; a read at or past the end returns 0.
    case 1: h.dwDataPos += offset; break;
    // Counted back from the end of the image.
    case 2: h.dwDataPos = offset > h.dwDataSize ? 0 : h.dwDataSize - offset; break;
    default: return -1;
  }
  return static_cast<int32_t>(h.dwDataPos);
}

extern "C" int32_t runtavRead(TavrIOState* st, int32_t, void* buffer, uint32_t count) {
  TavrIOHandle& h = st->lpHandles[0];
  if (h.lpBuffer == nullptr || h.dwDataPos >= h.dwDataSize) return 0;
  uint64_t left = h.dwDataSize - h.dwDataPos;
  // A read near the end is shortened: at position 90 of 100, a request for 20 bytes returns 10,
  // and the next one returns 0.
  uint32_t n = left < count ? static_cast<uint32_t>(left) : count;
  std::memcpy(buffer, h.lpBuffer + h.dwDataPos, n);
  h.dwDataPos += n;
  return static_cast<int32_t>(n);
}

extern "C" int32_t runtavClose(TavrIOState*, int32_t, int32_t) { return 0; }

extern "C" void DoMapOptionDefaults(MapOptionBlock* b, const EXEOPTS* eo, CARDINFO* cards,
                                    uint16_t count) {
  // Whatever is not set below stays zero. Without options the block holds just the cards, their
  // count and the trace file. The cards are referenced, not copied, so the array must outlive the
  // block's use.
  std::memset(b, 0, sizeof *b);
  b->lpCards = cards;
  b->lpszTraceFile = const_cast<char*>("qel");
  b->dwCardCount = count;
  if (eo == nullptr) return;
  // Size and count are taken only as a pair; if either is zero, both stay zero in the block. A
  // size of 64 becomes 65536 bytes.
  if (eo->wPageSizeKB != 0 && eo->wPageCount != 0) {
    b->dwPageSize = uint32_t(eo->wPageSizeKB) * 1024u;
    b->wPageCount = eo->wPageCount;
  }
  // bTrace is the master switch: without it none of the three trace flags is set. Input mode 2
  // picks a single card and mode 3 a first and last value; outputs have only the single-card mode.
  if (eo->bTrace && eo->bTraceInputs) {
    b->byTraceFlags |= MOB_TRACE_INPUTS;
    if (eo->wInputTraceMode == 2) b->wTraceInCard = eo->wTraceInCard;
    if (eo->wInputTraceMode == 3) {
      b->dwTraceFirst = eo->dwTraceFirst;
      b->dwTraceLast = eo->dwTraceLast;
    }
  }
  if (eo->bTrace && eo->bTraceOutputs) {
    b->byTraceFlags |= MOB_TRACE_OUTPUTS;
    if (eo->wOutputTraceMode == 2) b->wTraceOutCard = eo->wTraceOutCard;
  }
  if (eo->bTrace && eo->bTraceSummary) b->byTraceFlags |= MOB_TRACE_SUMMARY;
  b->wValidate = eo->bValidateFirst ? 1 : 0;
  b->wCentury = eo->wCentury;
  if (eo->bIgnoreSize) b->byIgnoreFlags |= MOB_IGNORE_SIZE;
  if (eo->bIgnorePresentation) b->byIgnoreFlags |= MOB_IGNORE_PRESENTATION;
  // Both parts are needed: 0x10001 sets the format, while 0x10000 or 0x0001 alone does not.
  if ((eo->nDataAudit & 0xFFFF) != 0 && (eo->nDataAudit & 0x10000) != 0) b->byAuditFormat = 1;
}

extern "C" RUNPARENT* LoadMapSet(const char* path, EXEOPTS** opts, CARDINFO** cards,
                                 uint16_t* count, int16_t* error, const void* image,
                                 int32_t imageLen) {
  // Failures before the engine is asked, such as a refused path or no memory, are reported as -1.
  int16_t code = -1;
  if (error) *error = code;
  SetAuditTitles("Platform API for ", nullptr);
  bool fromImage = image != nullptr && imageLen > 0;
  std::string where;
  if (!HostMapPath(path, fromImage, &where)) return nullptr;
  auto* set = static_cast<RUNPARENT*>(std::calloc(1, sizeof(RUNPARENT)));
  auto* entry = static_cast<RunSubMapEntry*>(std::calloc(1, sizeof(RunSubMapEntry)));
  auto* eo = static_cast<EXEOPTS*>(std::calloc(1, sizeof(EXEOPTS)));
  // The table is requested only once all three allocations have succeeded; otherwise the null io
  // skips the loading steps and everything is freed in one place below.
  TavrIO* io = set && entry && eo ? InitTavrIO() : nullptr;
  CARDINFO* list = nullptr;
  uint16_t n = 0;
  void* map = nullptr;
  if (io != nullptr) {
    if (fromImage) UseImage(io, image, imageLen);
    list = GetCardInfo(where.c_str(), &n, io, eo, &code);
  }
  if (list != nullptr) {
    MapOptionBlock block;
    DoMapOptionDefaults(&block, eo, list, n);
    if (eo->nRestrictions == 1) block.byIgnoreFlags |= MOB_IGNORE_RESTRICTIONS;
    if (eo->nRestrictions == 2) block.byIgnoreFlags |= MOB_IGNORE_T;
    map = LoadTavrMap(where.c_str(), PAPIStatusProc, &block, io, TavrExitProc, &code);
  }
  // This runs on success and failure alike, and the image is detached before the table goes.
  if (io != nullptr) {
    if (fromImage) ReleaseImage(io);
    FreeTavrIO(&io);
  }
  if (error) *error = code;
  if (map == nullptr) {
    std::free(list);
    std::free(set);
    std::free(entry);
    std::free(eo);
    return nullptr;
  }
  entry->lpCards = list;
  // The entry takes its own copy of the options, so the allocated block can go to the caller, who
  // then has to free it, or be freed at once.
  entry->exeOpts = *eo;
  entry->hLoadedMap = map;
  entry->nCards = n;
  entry->nCacheSlot = -1;
  std::memcpy(entry->szMapPath, where.c_str(), where.size() + 1);
  set->lpSubMap = entry;
  if (opts) *opts = eo;
  else std::free(eo);
  if (cards) {
    // The caller's own copy: the entry keeps the engine's records.
    *cards = static_cast<CARDINFO*>(std::malloc(size_t(n) * sizeof(CARDINFO)));
    if (*cards) std::memcpy(*cards, list, size_t(n) * sizeof(CARDINFO));
  }
  if (count) *count = n;
  if (error) *error = 0;
  return set;
}

extern "C" int FreeMapSet(RUNPARENT* set, void* block) {
  if (set != nullptr && set->lpSubMap != nullptr) {
    ReleaseEntryMap(set->lpSubMap);
    std::free(set->lpSubMap);
  }
  std::free(set);
  // The block goes straight to free, so it must be null or come from the malloc family, as the
  // options handed out by LoadMapSet do.
  std::free(block);
  return 1;
}

extern "C" PAPIMapInstance* LoadMapInstance(RUNPARENT* set) {
  if (set == nullptr || set->lpSubMap == nullptr) return nullptr;
  auto* inst = static_cast<PAPIMapInstance*>(std::calloc(1, sizeof(PAPIMapInstance)));
  TavrIO* io = inst ? InitTavrIO() : nullptr;
  if (io == nullptr) {
    std::free(inst);
    return nullptr;
  }
  RunSubMapEntry* e = set->lpSubMap;
  inst->hInstance = GetInstance(e->hLoadedMap, io);
  FreeTavrIO(&io);
  if (inst->hInstance == nullptr) {
    std::free(inst);
    return nullptr;
  }
  inst->lpEntry = e;
  // The count is atomic because instances of one set may be made and freed on different threads.
  __atomic_add_fetch(&e->nInstances, 1, __ATOMIC_SEQ_CST);
  return inst;
}

extern "C" PAPIMapInstance* LoadMapInstanceEx(RUNPARENT* set, LPFNPAPISTATUS* proc,
                                              void** context) {
  PAPIMapInstance* inst = LoadMapInstance(set);
  if (inst != nullptr) {
    if (proc) *proc = PAPIStatusProc;
    // The context points into the instance itself and is valid only until FreeMapInstance.
    if (context) *context = &inst->status;
  }
  return inst;
}

extern "C" int FreeMapInstance(PAPIMapInstance* inst) {
  if (inst == nullptr) return 1;
  TavrIO* io = InitTavrIO();
  // Nothing has been released at this point, so after a 0 the instance is still whole and the call
  // can be repeated.
  if (io == nullptr) return 0;
  FreeInstance(inst->hInstance, io);
  FreeTavrIO(&io);
  // The count is reached through the instance, so it has to drop before the instance is freed, and
  // the set's entry must still exist.
  __atomic_sub_fetch(&inst->lpEntry->nInstances, 1, __ATOMIC_SEQ_CST);
  std::free(inst);
  return 1;
}
