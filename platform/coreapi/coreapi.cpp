// The engine's exported entry points (include/platform/coreapi.h and the
// test controls of coreapi_test.h). Each one checks its arguments, finds the
// live handle it is given and hands the work to the map reader or the run.
#include "platform/coreapi.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "journal.h"
#include "loaded_map.h"
#include "map_run.h"
#include "map_source.h"
#include "platform/coreapi_test.h"

using namespace qrx::coreapi;

namespace {

// The code pointer is optional; a caller that passes null learns of a failure only from the null
// return.
void SetCode(int16_t* code, int value) {
  if (code) *code = static_cast<int16_t>(value);
}

// Allocates with malloc because the text leaves through the C interface, where the caller releases
// it with free. Null means out of memory.
char* MallocText(const std::string& text) {
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

// Keeps null apart from an empty string: an empty text counts as given, and TextOr later hands it
// out instead of null.
std::optional<std::string> OptionalText(const char* p) {
  if (!p) return std::nullopt;
  return std::string(p);
}

// What a load keeps from the option block for runs that bring none.
std::shared_ptr<LoadDefaults> DefaultsFrom(const MapOptionBlock* block, const MapProgram& prog) {
  auto d = std::make_shared<LoadDefaults>();
  if (!block) return d;
  // A card array is kept only when its count equals the map's. Two cards for a three-card map are
  // dropped without an error, and a later run without cards falls back to the map's own.
  if (block->lpCards && block->dwCardCount == prog.cards.size())
    d->cards.assign(block->lpCards, block->lpCards + block->dwCardCount);
  d->workPrefix = OptionalText(block->lpszWorkPrefix);
  d->tracePath = OptionalText(block->lpszTraceFile);
  d->traceFlags = block->byTraceFlags;
  d->traceInCard = block->wTraceInCard;
  d->traceOutCard = block->wTraceOutCard;
  d->audit = block->hAuditFile;
  return d;
}

// The map's own cards, for a run that passes no card array at all.
std::vector<CARDINFO> ProgramCards(const MapProgram& prog) {
  std::vector<CARDINFO> cards;
  cards.reserve(prog.cards.size());
  for (const MapCard& c : prog.cards) cards.push_back(c.info);
  return cards;
}

// Appends the sub-map name of every run() in `e`, at any depth, each
// followed by a NUL.
void AddRunNames(const Expr& e, std::string* names) {
  if (e.kind == ExprKind::Run) {
    names->append(e.text);
    names->push_back('\0');
  }
  // The outer name is appended before this descent, so a run() nested in another's arguments is
  // listed after it.
  for (const Expr& a : e.args) AddRunNames(a, names);
}

// The result may point into the fallback string, so it is valid only while the defaults live;
// RunTavrMap's hold on the map ensures that. An empty given text still wins, as only null falls
// back.
const char* TextOr(const char* given, const std::optional<std::string>& fallback) {
  if (given) return given;
  return fallback ? fallback->c_str() : nullptr;
}

}  // namespace

extern "C" {

CARDINFO* GetCardInfo(const char* path, uint16_t* count, TavrIO* io, EXEOPTS* opts,
                      int16_t* code) {
  // Zeroed before the load so that every failure path leaves a count of 0. The options, in
  // contrast, are written only on success.
  if (count) *count = 0;
  std::shared_ptr<const MapProgram> prog;
  int rc = LoadMapProgram(io, path, prog);
  SetCode(code, rc);
  if (rc) return nullptr;
  size_t n = prog->cards.size();
  auto* cards = static_cast<CARDINFO*>(std::calloc(n, sizeof(CARDINFO)));
  if (!cards) {
    SetCode(code, COREAPI_RC_NO_MEMORY);
    return nullptr;
  }
  for (size_t i = 0; i < n; ++i) cards[i] = prog->cards[i].info;
  if (opts) *opts = prog->options;
  if (count) *count = static_cast<uint16_t>(n);
  return cards;
}

void* LoadTavrMap(const char* path, LPFNTAVRSTATUS statusProc, MapOptionBlock* block, TavrIO* io,
                  LPFNTAVREXIT exitProc, int16_t* code) {
  // The delay comes before the map is read, so a load that fails is slowed as well.
  if (uint32_t ms = LoadDelayMs()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  std::shared_ptr<const MapProgram> prog;
  int rc = LoadMapProgram(io, path, prog);
  SetCode(code, rc);
  if (rc) return nullptr;
  auto map = std::make_shared<LoadedMap>();
  map->program = prog;
  map->path = path;
  map->statusProc = statusProc;
  map->exitProc = exitProc;
  // Defaults are taken now, with the cards and texts copied, so a later run can use them without
  // this block.
  map->defaults = DefaultsFrom(block, *prog);
  CountLoad();
  return RegisterHandle(std::move(map));
}

// The pointer is borrowed from the stored error text; unlike the results of GetDBInfo, it must not
// be freed.
const char* GetTavrMapError(void) { return LastLoadError().c_str(); }

uint16_t RunTavrMap(void* handle, CARDINFO* cards, uint16_t count, char* workPrefix, int32_t audit,
                    TavrIO* io, TavrMapResult* result, MapOptionBlock* block) {
  if (result) *result = TavrMapResult{nullptr, 0};
  std::shared_ptr<LoadedMap> map = FindHandle(handle);  // keeps the map alive for the run
  if (!map) return COREAPI_RC_BAD_MAP_HANDLE;
  const LoadDefaults& d = *map->defaults;
  std::vector<CARDINFO> own;
  RunArgs a;
  a.map = map.get();
  // Cards come from the first source that has some: the caller's array, the load's defaults, then
  // the map. An array with a count of 0 counts as not given.
  if (cards && count) {
    a.cards = cards, a.cardCount = count;
  } else if (!d.cards.empty()) {
    a.cards = d.cards.data(), a.cardCount = d.cards.size();
  } else {
    // The vector is declared outside this branch because a.cards points into it until ExecuteRun
    // returns.
    own = ProgramCards(*map->program);
    a.cards = own.data(), a.cardCount = own.size();
  }
  // A block replaces the load's defaults entirely for the settings below: with one, a null work
  // prefix or trace file stays null. Only a run without a block falls back.
  a.workPrefix = block ? workPrefix : TextOr(workPrefix, d.workPrefix);
  // Without a block, a negative audit means not given: with a default of 5, -1 yields 5 but 0
  // stays 0. With a block, even -1 is passed on unchanged.
  a.audit = block ? audit : (audit >= 0 ? audit : d.audit);
  a.tracePath = block ? block->lpszTraceFile : TextOr(nullptr, d.tracePath);
  a.traceFlags = block ? block->byTraceFlags : d.traceFlags;
  a.traceInCard = block ? block->wTraceInCard : d.traceInCard;
  a.traceOutCard = block ? block->wTraceOutCard : d.traceOutCard;
  a.io = io;
  a.result = result;
  return ExecuteRun(a);
}

uint16_t PerformMapping(const char* path, LPFNTAVRSTATUS statusProc, MapOptionBlock* block,
                        TavrIO* io, LPFNTAVREXIT exitProc, TavrMapResult* result) {
  if (result) *result = TavrMapResult{nullptr, 0};
  int16_t code = 0;
  void* map = LoadTavrMap(path, statusProc, block, io, exitProc, &code);
  // The load's return code, put in code by LoadTavrMap, becomes the result; nothing was
  // registered, so there is nothing to unload.
  if (!map) return static_cast<uint16_t>(code);
  // The block's values are passed again as arguments because a run with a block ignores the
  // defaults. Its cards reach the run even when their count kept DefaultsFrom from storing them.
  uint16_t rc = block ? RunTavrMap(map, block->lpCards, static_cast<uint16_t>(block->dwCardCount),
                                   block->lpszWorkPrefix, block->hAuditFile, io, result, block)
                      : RunTavrMap(map, nullptr, 0, nullptr, -1, io, result, nullptr);
  // Runs whatever the result was, so a failed run does not leave the handle registered.
  UnLoadTavrMap(map, io);
  return rc;
}

void UnLoadTavrMap(void* map, TavrIO*) { RemoveHandle(map, false); }

// Makes a second handle without reading the map again: program and defaults are shared through
// their shared pointers, so they outlive the original handle if need be. Breakpoints are not
// carried over.
void* GetInstance(void* handle, TavrIO*) {
  std::shared_ptr<LoadedMap> map = FindHandle(handle);
  if (!map) return nullptr;
  auto inst = std::make_shared<LoadedMap>();
  inst->program = map->program;
  inst->path = map->path;
  inst->statusProc = map->statusProc;
  inst->exitProc = map->exitProc;
  inst->defaults = map->defaults;
  inst->instance = true;
  CountInstance();
  return RegisterHandle(std::move(inst));
}

void FreeInstance(void* instance, TavrIO*) { RemoveHandle(instance, true); }

void SetBreakPoint(void* handle, TavrIO*, const void* record, int32_t further) {
  std::shared_ptr<LoadedMap> map = FindHandle(handle);
  if (!map || !record) return;
  // The record must have COREAPI_BREAKPOINT_SIZE readable bytes. It is copied, so the caller may
  // reuse its buffer at once.
  std::array<uint8_t, COREAPI_BREAKPOINT_SIZE> copy;
  std::memcpy(copy.data(), record, copy.size());
  std::lock_guard<std::mutex> lock(map->breakMutex);
  // A zero further starts a new list: calls with 0, 1, 1 leave three records, and another 0 leaves
  // one.
  if (!further) map->breakPoints.clear();
  map->breakPoints.push_back(copy);
}

char* GetDBInfoFromQMC(const char* path, const char* cardText, TavrIO* io) {
  if (!cardText) return nullptr;
  std::shared_ptr<const MapProgram> prog;
  if (LoadMapProgram(io, path, prog)) return nullptr;
  for (const MapCard& c : prog->cards) {
    if (c.info.wAdapterType != ADAPTER_DATABASE) continue;
    // strnlen bounds the read, since a name that fills its fixed field has no NUL.
    std::string name(c.info.szCardName, strnlen(c.info.szCardName, sizeof c.info.szCardName));
    std::string res(c.info.szResource, strnlen(c.info.szResource, sizeof c.info.szResource));
    // The first database card that matches by name or resource decides; without database info of
    // its own, its resource text is returned.
    if (name == cardText || res == cardText) return MallocText(c.hasDbInfo ? c.dbInfo : res);
  }
  return nullptr;
}

// Returns a malloc'd list: rules that run a, then b, give "a", NUL, "b", NUL, NUL. Repeated names
// stay. A map without run() gives a single NUL, while null means failure.
char* GetRunNamesFromQMC(const char* path, TavrIO* io) {
  std::shared_ptr<const MapProgram> prog;
  if (LoadMapProgram(io, path, prog)) return nullptr;
  std::string names;
  for (const MapCard& c : prog->cards)
    if (c.hasRule) AddRunNames(c.rule, &names);
  names.push_back('\0');  // the empty name that ends the list
  auto* p = static_cast<char*>(std::malloc(names.size()));
  // Copies by size, because a string copy would stop at the first name's NUL.
  if (p) std::memcpy(p, names.data(), names.size());
  return p;
}

char* GetDBInfo(const char* adapterText) {
  return adapterText ? MallocText(adapterText) : nullptr;
}

int CoreApiJournalEnable(const char* path) { return JournalEnable(path) ? 1 : 0; }

void CoreApiGetCounters(CoreApiCounters* out) {
  if (!out) return;
  Counters c = ReadCounters();
  *out = CoreApiCounters{c.loads, c.unloads, c.runs, c.instances, c.live};
}

// An unknown handle gives -1, which keeps it distinct from a map with no breakpoints. The lock is
// the one SetBreakPoint holds while it changes the list.
int32_t CoreApiBreakPointCount(void* handle) {
  std::shared_ptr<LoadedMap> map = FindHandle(handle);
  if (!map) return -1;
  std::lock_guard<std::mutex> lock(map->breakMutex);
  return static_cast<int32_t>(map->breakPoints.size());
}

void CoreApiSetDelays(uint32_t loadMs, uint32_t burstMs) { SetTestDelays(loadMs, burstMs); }

}  // extern "C"
