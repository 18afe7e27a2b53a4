// Building the trigger table at start-up and releasing it at shut-down. The
// first pass derives each watch's trigger flags from its system-file record;
// the second reads the map's card information from the engine, checks it
// against the watch, marks the trigger cards and preloads the map. Every
// faulty watch is reported before start-up fails.
// Messages of the trigger table and time triggers carry the source name
// operators know them by.
#define LAUNCHER_SOURCE_TAG "launchio"

#include "launcher/dispatch/triggers.h"

#include "runtime/exits/exitproc.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/config/aliases.h"
#include "launcher/core/cardtext.h"
#include "launcher/core/globals.h"
#include "launcher/config/settings.h"
#include "base/boundedcopy.h"
#include "launcher/core/support.h"
#include "launcher/record/reportlog.h"
#include "launcher/dispatch/runinfo.h"
#include "launcher/dispatch/timetrigger.h"
#include "launcher/dispatch/mapfilecheck.h"
#include "launcher/dispatch/submapnotes.h"
#include "platform/coreapi.h"
#include "platform/qrixpi.h"
#include "platform/tavradpt.h"
#include "runtime/exits/exitproc.h"
#include "runtime/cardio/maprun_records.h"
#include "tavrio.h"
#include "runtime/foundation/msgids.h"

extern "C" {
LPFNFILEDELETE lpfnFileDelete;
LPFNEXIT (*lpfnExitFn)(const char* library, const char* function) = GetExitFunction;
}

namespace {

// Option blocks handed to the engine when the watches' maps were preloaded;
// kept for the life of the maps.
std::vector<MapOptionBlock> gPreloadBlocks;
char gPreloadTag[] = "qel";

int32_t EngineMapStatus(void* ctx, char* text, void* record) { return SetMapStatus(ctx, text, nullptr, record); }

// The engine's status procedure for the watches' maps: the run's progress is
// kept for the running-map list, then the server says whether to go on.
int32_t EngineRunStatus(void* state, char* text, void* record) {
  qrx::launcher::NoteEngineProgress(state, record);
  return SetMapStatus(state, text, nullptr, record);
}

EVENT_TRIGGER& Watch(SYSTEM_EVENTS* s, uint32_t w) { return (*s->lpWatches)[w]; }

void FindWildCard(TIMETORUN& t, const MAPINPUTCARDS& c, uint16_t index) {
  const char* star = strchr(c.szSource, '*');
  if (!star) return;
  if (t.nWildCard != -1) {
    t.nWildCard = -2;  // several wildcard trigger cards
    return;
  }
  const char* last = star;
  for (const char* p = star; *p; ++p)
    if (*p == '*' || *p == '?') last = p;
  t.nWildCard = static_cast<int16_t>(index);
  t.wWildOffset = static_cast<uint16_t>(star - c.szSource);
  t.wWildLen = static_cast<uint16_t>(strlen(c.szSource));
  t.wWildSpan = static_cast<uint16_t>(last - star + 1);
}

// Only file, database and adapter cards (type 100 on) raise events; a
// trigger card of another type (an application card, or a type no adapter
// has) is never heard, so its watch would look healthy and never start
// from it. The resource manager names the adapter cards it cannot listen
// for; these are named here.
void WarnNeverHeard(uint32_t w, uint16_t card, uint16_t type) {
  if (type == 0 || type == ADAPTER_DATABASE || type >= 100) return;
  char display[64] = "";
  if (GetAdptString(display, type, ADPT_NAME_DISPLAY, sizeof display, nullptr) == nullptr || display[0] == '\0')
    snprintf(display, sizeof display, "unknown");
  const std::string text = "watch " + std::to_string(w + 1) + " (trigger card " + std::to_string(card + 1) +
                           ", adapter type " + std::to_string(type) + " " + display +
                           "): cards of this type raise no events: the watch never starts from this card";
  (void)fprintf(stderr, "warning: %s\n", text.c_str());
  (void)fflush(stderr);
  LLogAddWarningToStartup(text.c_str());
  LauncherLogMsg(kMsgAdapterTriggerCard, text.c_str());
}

// Says one thing wrong with a watch's settings (one that keeps it from ever
// running, or a limit that does not do what it reads as), where the operator
// looks (standard error, the start-up block, the message log).
void WarnWatch(uint32_t w, const EVENT_TRIGGER& e, const std::string& what) {
  const std::string text = "watch " + std::to_string(w + 1) + " (map " + e.szMapFile + "): " + what;
  (void)fprintf(stderr, "warning: %s\n", text.c_str());
  (void)fflush(stderr);
  LLogAddWarningToStartup(text.c_str());
  LauncherLogMsg(kMsgAdapterTriggerCard, text.c_str());
}

// A time trigger that was asked for but can never fire is named (turned
// off with an interval set, interval 0, no unit, every day or hour left
// out), and so is a watch that nothing starts at all: no input card marked
// as a trigger and no time trigger that comes due. Files would pile up in
// its folders without a word otherwise.
void WarnNeverRuns(uint32_t w, const EVENT_TRIGGER& e, const TIMETORUN& t) {
  const TIME_TRIGGER& tt = e.tt;
  const bool once = (tt.dwOptions & kTTOnceOnly) != 0;
  const char* const leftOut = TimeTriggerLeavesOutAll(tt);
  if (const std::string off = TimeTriggerTurnedOff(w); !off.empty())
    WarnWatch(w, e, off);
  else if (*leftOut != '\0')
    WarnWatch(w, e, std::string("its time trigger leaves out ") + leftOut + ": it never comes due");
  else if (!once && tt.wInterval != 0 && !TimeUnitIsKnown(tt.wIntervalUnit))
    WarnWatch(w, e, "its time trigger has interval " + std::to_string(tt.wInterval) + " with unit " +
                        std::to_string(tt.wIntervalUnit) +
                        ", which is no unit (1 minutes, 2 hours, 3 days, 4 seconds): it is no time trigger");
  else if (!once && tt.wInterval == 0 && tt.bOn)
    WarnWatch(w, e, "its time trigger is on with interval 0: it is no time trigger");
  if (e.nPendingHigh > 0 && e.nPendingLow > e.nPendingHigh)
    WarnWatch(w, e, "its pending limit's low mark " + std::to_string(e.nPendingLow) + " is above its high mark " +
                        std::to_string(e.nPendingHigh) + ": its trigger continues as soon as the pending count falls "
                        "below " + std::to_string(e.nPendingHigh) + ", as with a low mark of " +
                        std::to_string(e.nPendingHigh - 1));
  bool anyTrigger = false;
  for (uint16_t i = 0; i < e.wInputCount; ++i) anyTrigger = anyTrigger || e.lpInputCards[i].bTrigger != 0;
  if (!anyTrigger && !t.bTimeTrigger)
    WarnWatch(w, e, "no input card is a trigger and it has no time trigger: the watch never runs");
  else if (!anyTrigger && *leftOut != '\0')
    WarnWatch(w, e, "no input card is a trigger and its time trigger never comes due: the watch never runs");
}

void FirstPass(SYSTEM_EVENTS* s, uint32_t w) {
  EVENT_TRIGGER& e = Watch(s, w);
  TIMETORUN& t = ttr[w];
  e.dwWatchFlags &= 1;
  t.tNextRun = FindNextRunTime(&e.tt, 0, 1);
  t.bTimeTrigger = HasTimeTrigger(e.tt);
  t.dwMonitorCount = 0;
  t.dwMapDelay = e.dwMapDelayMS;
  uint32_t unit = e.wPendingExpiryUnit == 0 ? 3600 : e.wPendingExpiryUnit == 1 ? 60 : 1;
  t.dwPendingExpiry = e.wPendingExpiry * unit;
  t.wOnceState = (e.tt.dwOptions & kTTOnceOnly) ? 1 : 0;
  if (t.wOnceState) t.bTimeTrigger = 1;
  t.dwInstances = 0;
  t.bWftNormal = e.eo.nWorkFileMode == 0;
  t.nWildCard = -1;
  t.bAdapterTrigger = 0;
  t.bEventTrigger = 0;
  for (uint16_t i = 0; i < e.wInputCount; ++i) {
    MAPINPUTCARDS& c = e.lpInputCards[i];
    bool trigger = c.bTrigger != 0;
    if (trigger && c.wSourceType >= 100) {
      t.bAdapterTrigger = 1;
      LauncherLogMsg(kMsgAdapterTriggerCard, qrx::launcher::ShownCardText(c.wSourceType, c.szSource).c_str());
    }
    if (trigger) FindWildCard(t, c, i);
    if (trigger) WarnNeverHeard(w, i, c.wSourceType);
    c.dwRollback &= 1;
    if (trigger && (c.wSourceType == 0 || c.wSourceType == 5 || c.wSourceType >= 100)) t.bEventTrigger = 1;
  }
  WarnNeverRuns(w, e, t);
  if (!t.bEventTrigger)
    t.wTriggerMode = 2;
  else
    t.wTriggerMode = (e.tt.dwOptions & kTTAllOrNone) ? 1 : 0;
}

// Database cards whose command text is exactly 4 characters keep that text.
bool SaveDbNames(TIMETORUN& t) {
  std::vector<uint16_t> cards;
  for (uint16_t k = 0; k < t.wCards; ++k)
    if (t.lpCardInfo[k].wAdapterType == ADAPTER_DATABASE && strnlen(t.lpCardInfo[k].szResource, 5) == 4)
      cards.push_back(k);
  if (cards.empty()) return true;
  t.lpDbNames = static_cast<DbNameEntry*>(calloc(cards.size(), sizeof(DbNameEntry)));
  if (!t.lpDbNames) return false;
  for (size_t i = 0; i < cards.size(); ++i) {
    memcpy(t.lpDbNames[i].szName, t.lpCardInfo[cards[i]].szResource, 4);
    t.lpDbNames[i].wCard = cards[i];
  }
  t.wDbNames = static_cast<uint16_t>(cards.size());
  return true;
}

void ResolveTriggerAlias(uint32_t w, uint16_t c, MAPINPUTCARDS& card, CARDINFO& info) {
  char result[2050] = "";
  uint16_t kind = info.wAdapterType, failure = 0;
  ResolveAlias(ttr[w].szQslPath, card.szSource, sizeof card.szSource, result, sizeof result, &kind, &failure);
  info.wAdapterType = kind;
  CardNameEntry& names = ttr[w].lpCardNames[c];
  if (result[0] && !names.lpszName) names.lpszName = strdup(result);
  char line[120];
  int id = failure ? kMsgAliasNotResolved : kMsgAliasResolved;
  snprintf(line, sizeof line, failure ? "Failed to resolve alias for watch %u, card %d, IO %d"
                                      : "Resolved alias for watch %u, card %d, IO %d",
           w, c, kind);
  LauncherLogMsg(id, line);
  LauncherLogMsg(id, qrx::launcher::ShownCardText(card.wSourceType ? card.wSourceType : kind,
                                                  failure || !result[0] ? card.szSource : result)
                          .c_str());
}

// Marks the watch's trigger cards in the map's card information.
void MarkTriggerCards(uint32_t w, EVENT_TRIGGER& e, TavrIO* io) {
  TIMETORUN& t = ttr[w];
  for (uint16_t c = 0; c < e.wInputCount && c < t.wCards; ++c) {
    MAPINPUTCARDS& card = e.lpInputCards[c];
    if (!card.bTrigger) continue;
    CARDINFO& info = t.lpCardInfo[c];
    info.wAdapterType = card.wSourceType;
    info.lpMasked = card.wSourceType == ADAPTER_DATABASE ? GetDBInfoFromQMC(e.szMapFile, info.szResource, io) : nullptr;
    if (mrah && info.wAdapterType != ADAPTER_FILE) ResolveTriggerAlias(w, c, card, info);
    // The watch card's field is the smaller and ends with its zero.
    static_assert(sizeof card.szSource <= sizeof info.szResource);
    const bool fits = base::CopyBounded(info.szResource, sizeof info.szResource, card.szSource);
    assert(fits);
    (void)fits;
    info.nEngine2116 = 1;  // card set from the watch
  }
}

bool CardsMatchWatch(const TIMETORUN& t, const EVENT_TRIGGER& e) {
  if (t.wCards != e.wInputCount + e.wOutputCount) return false;
  uint16_t leading = 0;
  while (leading < t.wCards && (t.lpCardInfo[leading].byCardFlags & CARD_FLAG_INPUT)) ++leading;
  return leading == e.wInputCount;
}

// A watch's map the engine refused: the map in the start-up errors, and the
// engine's own reason (for a malformed map, its line) as their cause.
void MapLoadFailed(const char* mapFile) {
  LLogAddMapErrorToStartup(mapFile);
  const char* why = GetTavrMapError();
  if (why && *why) LLogAddCauseToStartup((std::string(mapFile) + ": " + why).c_str());
}

void Preload(SYSTEM_EVENTS* s, uint32_t w, TavrIO* io, bool* failed) {
  EVENT_TRIGGER& e = Watch(s, w);
  TIMETORUN& t = ttr[w];
  MapOptionBlock& block = gPreloadBlocks[w];
  memset(&block, 0, sizeof block);
  LauncherPreInitBlock(w, &block, nullptr);
  block.lpCards = t.lpCardInfo;
  block.dwCardCount = t.wCards;
  block.lpszWorkPrefix = nullptr;
  block.lpszTraceFile = gPreloadTag;
  int16_t code = 0;
  t.hMap = LoadTavrMap(e.szMapFile, EngineRunStatus, &block, io, TavrExitProc, &code);
  if (!t.hMap) {
    LauncherLogMsg(kMsgWatchMapNotLoaded, e.szMapFile);
    MapLoadFailed(e.szMapFile);
    *failed = true;
    return;
  }
  qrx::launcher::NoteRunSubMaps(e.szMapFile, w + 1, io);
}

// The watch's map object with its pending limits and trace mode; the
// resource manager pauses and continues the watch's trigger through it.
void MakeMapObject(const EVENT_TRIGGER& e, TIMETORUN& t, uint16_t traceMode, bool* failed) {
  VPIOBJ map = nullptr;
  int rc = vpiMapCreateAllObjects(&map, e.szMapFile, &t.MapOptions, t.lpCardInfo, t.wCards, EngineMapStatus, nullptr);
  t.hMapObject = map;
  if (rc != 0 || vpiPropertySetInteger(map, VPI_P_MAP_PENDING_HIGH, 0, e.nPendingHigh) != 0 ||
      vpiPropertySetInteger(map, VPI_P_MAP_PENDING_LOW, 0, e.nPendingLow) != 0 || vpiPropertySetInteger(map, VPI_P_MAP_TRACE_MODE, 0, traceMode) != 0) {
    LauncherLogMsg(kMsgWatchObjectsFailed, e.szMapFile);
    *failed = true;
  }
}

void SecondPass(SYSTEM_EVENTS* s, uint32_t w, TavrIO* io, bool* failed, bool* stop) {
  EVENT_TRIGGER& e = Watch(s, w);
  TIMETORUN& t = ttr[w];
  e.dwWatchFlags &= 1;
  int sources = t.bTimeTrigger ? 1 : 0;
  for (uint16_t i = 0; i < e.wInputCount; ++i) {
    e.lpInputCards[i].dwRollback &= 1;
    if (e.lpInputCards[i].bTrigger) ++sources;
  }
  t.bSingleTrigger = sources == 1;
  if (std::string why = qrx::launcher::MapFileProblem(e.szMapFile); !why.empty()) {
    LauncherLogMsg(kMsgWatchCardsUnreadable, e.szMapFile);
    LLogAddMapErrorToStartup(e.szMapFile);
    LLogAddCauseToStartup((std::string(e.szMapFile) + ": " + why).c_str());
    *failed = true;
    return;
  }
  int16_t code = 0;
  t.lpCardInfo = GetCardInfo(e.szMapFile, &t.wCards, io, &t.MapOptions, &code);
  if (!t.lpCardInfo) {
    LauncherLogMsg(kMsgWatchCardsUnreadable, e.szMapFile);
    MapLoadFailed(e.szMapFile);
    *failed = true;
    return;  // loading it would only fail again for the same reason
  }
  if (!*failed) {
    if (!SaveDbNames(t)) {
      *failed = *stop = true;
      return;
    }
    MarkTriggerCards(w, e, io);
    uint16_t mode = bMapAdapterTraceOff ? 2 : 1;
    t.trace.byMode = static_cast<uint8_t>(mode);
    t.MapOptions.wMapAdapterTraceMode = mode;
    MakeMapObject(e, t, mode, failed);
    t.bHiLoPaused = 0;
  }
  if (t.lpCardInfo && !CardsMatchWatch(t, e)) {
    LLogAddMapIOcountErrorToStartup(e.szMapFile);
    *failed = true;
  }
  Preload(s, w, io, failed);
}

// Binds the file adapter's delete entry: the library is the file adapter's
// (adapter type 0) library base name with "lib" and ".so" around it; it stays
// loaded for the life of the process.
void BindFileDelete() {
  char base[257] = "";
  if (!GetAdptString(base, 0, 5, sizeof base, nullptr) || !base[0]) return;
  std::string name = std::string("lib") + base + ".so";
  LPFNEXIT fn = lpfnExitFn ? lpfnExitFn(name.c_str(), "FileDelete") : nullptr;
  lpfnFileDelete = reinterpret_cast<LPFNFILEDELETE>(reinterpret_cast<void*>(fn));
}

}  // namespace

void LauncherPreInitBlock(uint32_t w, MapOptionBlock* b, uint32_t* warningMask) {
  const EXEOPTS& eo = (*se.lpWatches)[w].eo;
  b->byTraceFlags = 0;
  if (eo.bTrace) {
    if (eo.bTraceInputs) b->byTraceFlags |= MOB_TRACE_INPUTS;
    if (eo.bTraceOutputs) b->byTraceFlags |= MOB_TRACE_OUTPUTS;
    if (eo.bTraceSummary) b->byTraceFlags |= MOB_TRACE_SUMMARY;
  }
  b->byIgnoreFlags = 0;
  if (eo.bValidation) {
    if (eo.nRestrictions == 1) b->byIgnoreFlags |= MOB_IGNORE_RESTRICTIONS;
    if (eo.nRestrictions == 2) b->byIgnoreFlags |= MOB_IGNORE_T;
    if (eo.bIgnorePresentation) b->byIgnoreFlags |= MOB_IGNORE_PRESENTATION;
    if (eo.bIgnoreSize) b->byIgnoreFlags |= MOB_IGNORE_SIZE;
  }
  b->dwTraceFirst = b->dwTraceLast = 0;
  b->wTraceInCard = b->wTraceOutCard = 0;
  if (eo.bTraceInputs) {
    if (eo.wInputTraceMode == 2) b->wTraceInCard = eo.wTraceInCard;
    if (eo.wInputTraceMode == 3) {
      b->dwTraceFirst = eo.dwTraceFirst;
      b->dwTraceLast = eo.dwTraceLast;
    }
  }
  if (eo.bTraceOutputs && eo.wOutputTraceMode == 2) b->wTraceOutCard = eo.wTraceOutCard;
  b->dwPageSize = eo.wPageSizeKB * 1024u;
  b->wPageCount = eo.wPageCount;
  b->hAuditFile = -1;
  b->wValidate = eo.bValidation ? (eo.bValidateFirst ? 1 : 0) : 0;
  b->wCentury = eo.bCentury ? eo.wCentury : 0;
  if (warningMask) *warningMask = eo.dwWarningMask;
  b->lpCards = nullptr;
  b->dwCardCount = 0;
}

extern "C" int LoadTriggers(SYSTEM_EVENTS* s) {
  if (s->dwCount == 0) {
    ReportKeyError("NoSystemsToRun");
    return 0;
  }
  for (uint32_t w = 0; w < s->dwCount; ++w) FirstPass(s, w);
  TavrIO* io = InitTavrIO();
  if (!io) {
    LauncherLogMsg(kMsgThreadNotStarted, "initing IO");
    return 0;
  }
  RunRequest request{};
  MAPSTORUN map{};
  io->lpState->lpRequest = &request;
  io->lpState->lpMapsToRun = &map;
  gPreloadBlocks.assign(s->dwCount, MapOptionBlock{});
  bool failed = false, stop = false;
  for (uint32_t w = 0; w < s->dwCount && !stop; ++w) SecondPass(s, w, io, &failed, &stop);
  FreeTavrIO(&io);
  BindFileDelete();
  return failed ? 0 : 1;
}

extern "C" int DestroyTriggers() {
  TavrIO* io = InitTavrIO();
  for (uint32_t w = 0; w < se.dwCount && w < kMaxWatches; ++w) {
    TIMETORUN& t = ttr[w];
    if (t.lpCardInfo) {
      for (uint16_t k = 0; k < t.wCards; ++k)
        if (t.lpCardInfo[k].nEngine2116 == 1 && t.lpCardInfo[k].wAdapterType == ADAPTER_DATABASE)
          free(t.lpCardInfo[k].lpMasked);
      free(t.lpCardInfo);
      t.lpCardInfo = nullptr;
    }
    if (t.hMap) UnLoadTavrMap(t.hMap, io);
    t.hMap = nullptr;
    if (t.hMapObject) vpiObjectDestroy(static_cast<VPIOBJ>(t.hMapObject));
    t.hMapObject = nullptr;
    EVENT_TRIGGER& e = (*se.lpWatches)[w];
    if (t.lpCardNames) {
      for (size_t k = 0; k < size_t(e.wInputCount) + e.wOutputCount; ++k) {
        free(t.lpCardNames[k].lpszName);
        free(t.lpCardNames[k].lpszName2);
      }
      free(t.lpCardNames);
      t.lpCardNames = nullptr;
    }
    free(t.lpszAuditPath);
    free(t.lpszTracePath);
    free(t.lpszWorkPath);
    free(t.lpDbNames);
    t.lpszAuditPath = t.lpszTracePath = t.lpszWorkPath = nullptr;
    t.lpDbNames = nullptr;
  }
  if (io) FreeTavrIO(&io);
  gPreloadBlocks.clear();
  return 1;
}

extern "C" int DestroyCardSpace(EVENT_TRIGGER* watches, uint32_t count) {
  for (uint32_t w = 0; watches && w < count; ++w) {
    free(watches[w].lpInputCards);
    free(watches[w].lpOutputCards);
    watches[w].lpInputCards = nullptr;
    watches[w].lpOutputCards = nullptr;
    watches[w].wInputCount = watches[w].wOutputCount = 0;
  }
  return 1;
}

extern "C" int FreePET(EVENT_TRIGGER** handle, uint32_t count) {
  if (!handle) return 1;
  DestroyCardSpace(*handle, count);
  free(*handle);
  free(handle);
  return 1;
}

extern "C" int UpdateFileTimes() { return 1; }
extern "C" int AllocTrigger() { return 1; }
