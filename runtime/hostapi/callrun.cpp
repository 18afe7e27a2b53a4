// Runs of the in-process API: a map set or an instance run once with the
// caller's options and cards, card data handed in as echo inputs and handed
// back as echo outputs (and the audit log) inside one echo buffer, which the
// output items point into until FreeEchoData. Also the in-process status
// procedure, which reports progress on the run's map object.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/entryguard.h"
#include "platform/coreapi.h"
#include "platform/qrixpi.h"
#include "platform/tavrrmgr.h"
#include "runtime/hostapi/hostapi.h"
#include "runtime/hostapi/papi_state.h"
#include "runtime/cardio/mapsettings.h"
#include "runtime/cardio/statuscodes.h"
#include "runtime/commandrun/cmdparser.h"
#include "runtime/commandrun/rundriver.h"
#include "runtime/foundation/debuglog.h"

namespace {

enum { kNoRun = 0xFFFF };

std::atomic<int> gnRunInstances{0};
std::atomic<int> gnDebugInstances{0};

bool IsInputCard(const CARDINFO& c) { return (c.byCardFlags & CARD_FLAG_INPUT) != 0; }

// One override record and one echo item, both appended to the run record.
bool AddEchoOverride(MAPSTORUN* m, bool input, uint16_t card, EchoEntry** item) {
  size_t n = size_t(m->nOverrides) + 1;
  void* p = UGlobalReAllocPtr(m->lpOverrides, n * sizeof(CARDINFO), 1);
  if (p == nullptr) return false;
  m->lpOverrides = static_cast<CARDINFO*>(p);
  CARDINFO& rec = m->lpOverrides[n - 1];
  std::memset(&rec, 0, sizeof rec);
  rec.wCardNumber = card;
  rec.wAdapterType = ADAPTER_ECHO;
  if (input) rec.byCardFlags = CARD_FLAG_INPUT;
  std::snprintf(rec.szResource, sizeof rec.szResource, "%s", ECHO_PLACEHOLDER);
  m->nOverrides = static_cast<int32_t>(n);
  size_t e = size_t(m->nEcho) + 1;
  p = UGlobalReAllocPtr(m->lpEcho, e * sizeof(EchoEntry), 1);
  if (p == nullptr) return false;
  m->lpEcho = static_cast<EchoEntry*>(p);
  *item = &m->lpEcho[e - 1];
  std::memset(*item, 0, sizeof(EchoEntry));
  m->nEcho = static_cast<int32_t>(e);
  (*item)->bInput = input ? 1 : 0;
  (*item)->wCard = card;
  return true;
}

// The card record of input n or output n becomes a memory card.
void MarkEchoCard(MAPSTORUN* m, bool input, uint16_t card) {
  int seen = 0;
  for (uint32_t i = 0; i < m->optBlock.dwCardCount; ++i) {
    CARDINFO& c = m->optBlock.lpCards[i];
    if (IsInputCard(c) != input) continue;
    if (++seen == card) {
      c.wAdapterType = ADAPTER_ECHO;
      std::snprintf(c.szResource, sizeof c.szResource, "%s", ECHO_PLACEHOLDER);
      return;
    }
  }
}

int CountOutputs(const CARDINFO* cards, uint16_t count) {
  int n = 0;
  for (uint16_t i = 0; i < count; ++i)
    if (!IsInputCard(cards[i])) ++n;
  return n;
}

bool AskedBefore(const PAPIDataList* out, uint16_t i) {
  for (uint16_t k = 0; k < i; ++k)
    if (out->lpItems[k].wCard == out->lpItems[i].wCard) return true;
  return false;
}

// Overrides for the caller's items; false when memory ran out.
bool BuildOverrides(MAPSTORUN* m, const PAPIDataList* in, const PAPIDataList* out) {
  int cards = int(m->optBlock.dwCardCount);
  int outputs = CountOutputs(m->optBlock.lpCards, uint16_t(cards));
  for (uint16_t i = 0; in && i < in->wCount; ++i) {
    const PAPIDataItem& it = in->lpItems[i];
    // Echo inputs are taken in order by the cards that open them: data for a
    // card the map does not have, or a second item for a card, would be
    // taken by the next one.
    if (it.wCard == 0 || it.wCard > cards - outputs || AskedBefore(in, i)) continue;
    EchoEntry* e = nullptr;
    if (!AddEchoOverride(m, true, it.wCard, &e)) return false;
    e->lpData = it.lpData;
    e->dwSize = it.lpData ? it.dwLen : 0;
    e->bNotOwned = 1;  // the caller's memory
    MarkEchoCard(m, true, it.wCard);
  }
  for (uint16_t i = 0; out && i < out->wCount; ++i) {
    const PAPIDataItem& it = out->lpItems[i];
    // One piece per output card the map has: the walk reads the buffer by
    // the map's card numbers, so a piece for any other card would shift it.
    if (it.wCard > outputs || AskedBefore(out, i)) continue;
    if (it.wCard == 0) {
      m->bAuditInMemory = m->exeOpts.bAuditInMemory = 1;
      m->bAuditSizePrefix = m->exeOpts.bAuditSizePrefix = 1;
      continue;
    }
    EchoEntry* e = nullptr;
    if (!AddEchoOverride(m, false, it.wCard, &e)) return false;
    // Always sized: the walk below can only find each piece by its length.
    e->bSizePrefix = 1;
    m->bEchoOutWanted = 1;
    MarkEchoCard(m, false, it.wCard);
  }
  return true;
}

// Reads one "<len><sep><data>" piece at pos; false when the buffer does not
// hold a whole piece there.
bool ReadPiece(const char* buf, size_t size, size_t* pos, char** data, uint32_t* len) {
  size_t p = *pos;
  uint64_t n = 0;
  size_t digits = 0;
  while (p < size && buf[p] >= '0' && buf[p] <= '9' && digits < 10) {
    n = n * 10 + uint64_t(buf[p] - '0');
    ++p, ++digits;
  }
  if (digits == 0 || p >= size) return false;
  ++p;  // the separator
  if (n > size - p) return false;
  *data = const_cast<char*>(buf + p);
  *len = static_cast<uint32_t>(n);
  *pos = p + n;
  return true;
}

// Points the output items at their pieces of the echo buffer: outputs in
// card order, then the audit log. After a failed run the buffer holds no
// outputs, only the audit log when it was asked for.
void WalkEcho(PAPIDataList* out, const char* buf, size_t size, int outputs, bool success,
              bool auditAsked) {
  for (uint16_t i = 0; i < out->wCount; ++i) {
    out->lpItems[i].lpData = nullptr;
    out->lpItems[i].dwLen = 0;
  }
  if (buf == nullptr) return;
  size_t pos = 0;
  for (int card = success ? 1 : 0;; card = card >= outputs ? 0 : card + 1) {
    bool asked = false;
    for (uint16_t i = 0; i < out->wCount; ++i)
      if (out->lpItems[i].wCard == card) asked = true;
    if (asked && (card != 0 || auditAsked)) {
      char* data = nullptr;
      uint32_t len = 0;
      if (!ReadPiece(buf, size, &pos, &data, &len)) return;
      for (uint16_t i = 0; i < out->wCount; ++i)
        if (out->lpItems[i].wCard == card) {
          out->lpItems[i].lpData = data;
          out->lpItems[i].dwLen = len;
        }
    }
    if (card == 0 || pos >= size) return;
  }
}

void StatusText(int code, char* text, uint16_t len) {
  if (text != nullptr && len > 0) GetStatusString(code, text, len);
}

}  // namespace

extern "C" int PAPIStatusProc(void* state, char*, void* record) {
  if (state == nullptr || record == nullptr) return 1;
  auto* st = static_cast<TavrIOState*>(state);
  RunRequest* req = st->lpRequest;
  if (req == nullptr || req->lpStatusCtx == nullptr) return 1;
  auto* ctx = static_cast<PAPIStatusContext*>(req->lpStatusCtx);
  auto* map = static_cast<VPIOBJ>(ctx->hMapObj);
  if (map == nullptr && st->lpMapsToRun != nullptr) map = static_cast<VPIOBJ>(st->lpMapsToRun->hMapObj);
  if (map == nullptr) return 1;
  const auto* rec = static_cast<const TavrMapStatus*>(record);
  int card = ctx->nCardIndex + 1;
  if (ctx->dwLastValue == 0) vpiMapReportEvent(map, 16, card, 1);
  if (rec->dwPhase != 0) {
    if (rec->dwInputValue != ctx->dwLastValue || ctx->nLastPhase != 1) {
      vpiMapReportEvent(map, 1, card, static_cast<int>(rec->dwInputValue));
      ctx->dwLastValue = rec->dwInputValue;
      ctx->nLastPhase = 1;
    }
  } else if (rec->dwOutputValue != ctx->dwLastValue || ctx->nLastPhase != 0) {
    vpiMapReportEvent(map, 4, card, static_cast<int>(rec->dwOutputValue));
    ctx->dwLastValue = rec->dwOutputValue;
    ctx->nLastPhase = 0;
  }
  return vpiMapStatusProcedure(map);
}

namespace {

// A copy of a shared entry for one run. Other threads load and free
// instances of the same entry meanwhile, changing its instance count: that
// field is read atomically, the others stay as they were loaded.
// Every field is named below: a field added to the entry must be added here.
static_assert(sizeof(RunSubMapEntry) == 1536, "RunSubMapEntry changed: copy its new fields");
RunSubMapEntry CopyOfEntry(const RunSubMapEntry& from) {
  RunSubMapEntry e;
  e.lpCards = from.lpCards;
  e.exeOpts = from.exeOpts;
  e.hLoadedMap = from.hLoadedMap;
  e.hInstance = from.hInstance;
  e.nInstances = __atomic_load_n(&from.nInstances, __ATOMIC_SEQ_CST);
  e.hMapObj = from.hMapObj;
  e.nCards = from.nCards;
  e.nCacheSlot = from.nCacheSlot;
  std::memcpy(e.szMapPath, from.szMapPath, sizeof e.szMapPath);
  return e;
}

}  // namespace

namespace {

uint16_t CallRunMapBody(void* mapObj, RUNPARENT* set, PAPIMapInstance* inst, const EXEOPTS* opts,
                        CARDINFO* cards, uint16_t count, PAPIDataList* inputs,
                        PAPIDataList* outputs, char* text, uint16_t textLen) {
  RunSubMapEntry* source = set ? set->lpSubMap : inst ? inst->lpEntry : nullptr;
  if (source == nullptr) return kNoRun;
  // Released with the request (FreeRunRequest), like a parsed map array.
  auto* m = static_cast<MAPSTORUN*>(std::calloc(1, sizeof(MAPSTORUN)));
  if (m == nullptr) {
    StatusText(kMapNoMemory, text, textLen);
    return kMapNoMemory;
  }
  RunRequest req{};
  RUNPARENT block{};
  req.lpRunParent = &block;
  req.lpObjList = &req.objList;
  // The entry this run uses: a copy, so that the map object a run makes and
  // the instance's engine handle stay with this run.
  RunSubMapEntry entry = CopyOfEntry(*source);
  entry.nCacheSlot = -1;
  entry.hMapObj = mapObj;
  PAPIStatusContext own{};
  PAPIStatusContext* ctx = &own;
  if (set == nullptr) {
    entry.hLoadedMap = inst->hInstance;
    ctx = &inst->status;
  }
  ctx->hMapObj = mapObj;
  req.lpfnStatusProc = PAPIStatusProc;
  req.lpStatusCtx = ctx;
  void* table = PAPIStarted() ? PAPITable() : nullptr;
  HRMTABLE ownTable = nullptr;
  if (table == nullptr) {
    ownTable = InitTable(nullptr, nullptr);
    InitVThreadStuff();
    table = ownTable;
  }
  req.hTable = table;
  req.hAlias = PAPIAliasTable();
  req.lpSubMap = &entry;
  req.lpMaps = m;
  req.wMapCount = 1;
  m->lpRunRequest = &req;
  std::snprintf(m->szMapPath, sizeof m->szMapPath, "%s", entry.szMapPath);
  m->exeOpts = opts ? *opts : source->exeOpts;
  const CARDINFO* from = cards ? cards : source->lpCards;
  uint16_t n = cards ? count : static_cast<uint16_t>(source->nCards);
  int code = 0;
  int outputsOfMap = CountOutputs(from, n);
  m->optBlock.lpCards = static_cast<CARDINFO*>(std::malloc(size_t(n) * sizeof(CARDINFO) + 1));
  if (m->optBlock.lpCards == nullptr) code = kMapNoMemory;
  if (code == 0) {
    std::memcpy(m->optBlock.lpCards, from, size_t(n) * sizeof(CARDINFO));
    m->optBlock.dwCardCount = n;
    InitStuff(m, 0);
    if (!BuildOverrides(m, inputs, outputs)) code = kMapCmdLineMemFail;
  }
  bool auditAsked = m->bAuditInMemory != 0 && m->exeOpts.bAudit != 0;
  CARDINFO* saved = nullptr;
  if (code == 0 && cards != nullptr) {
    saved = static_cast<CARDINFO*>(std::malloc(size_t(count) * sizeof(CARDINFO) + 1));
    if (saved == nullptr) code = kMapNoMemory;
    else std::memcpy(saved, cards, size_t(count) * sizeof(CARDINFO));
  }
  if (code == 0) {
    code = static_cast<uint16_t>(RunAllMaps(&req));
    if (saved) std::memcpy(cards, saved, size_t(count) * sizeof(CARDINFO));
  }
  std::free(saved);
  // A map object the run made for itself goes with the run.
  if (entry.hMapObj != nullptr && entry.hMapObj != mapObj)
    vpiObjectDestroy(static_cast<VPIOBJ>(entry.hMapObj));
  int16_t shown = static_cast<int16_t>(code);
  bool success = shown == 0 || (shown > 0 && IsSuccess(&shown, m->dwFailMask, shown));
  if (outputs != nullptr && outputs->wCount > 0) {
    outputs->lpEcho = req.lpEchoOut;
    WalkEcho(outputs, req.lpEchoOut, req.dwEchoOut, outputsOfMap, success, auditAsked);
  } else {
    std::free(req.lpEchoOut);
  }
  req.lpEchoOut = nullptr;
  FreeRunRequest(&req);
  if (ownTable != nullptr) {
    DestroyTable(ownTable);
    TerminateVThreadStuff();
  }
  std::free(req.lpszTraceFile);
  StatusText(static_cast<int16_t>(code), text, textLen);
  return static_cast<uint16_t>(code);
}

}  // namespace

// Every run of the API comes through here: an exception from the run fails
// it as an internal error, its reason in the status text and the debug log,
// and never reaches the host program.
extern "C" uint16_t CallRunMap(void* mapObj, RUNPARENT* set, PAPIMapInstance* inst,
                               const EXEOPTS* opts, CARDINFO* cards, uint16_t count,
                               PAPIDataList* inputs, PAPIDataList* outputs, char* text,
                               uint16_t textLen) {
  return base::GuardEntry(
      "CallRunMap",
      [&] { return CallRunMapBody(mapObj, set, inst, opts, cards, count, inputs, outputs, text, textLen); },
      [&](const std::string& reason) {
        TAVR_DEBUG(0, "CallRunMap(): run failed by an exception: ", reason.c_str());
        base::TellEntryFailure(reason);
        if (text != nullptr && textLen > 0) std::snprintf(text, textLen, "%s", reason.c_str());
        return static_cast<uint16_t>(kMapInternalError);
      });
}

extern "C" uint16_t RunMapSet(RUNPARENT* set, const EXEOPTS* opts, CARDINFO* cards,
                              uint16_t count, PAPIDataList* inputs, PAPIDataList* outputs,
                              char* text, uint16_t textLen) {
  return CallRunMap(nullptr, set, nullptr, opts, cards, count, inputs, outputs, text, textLen);
}

namespace {

// Gives a map object without an instance number the counter's next value.
void NumberMapObject(void* mapObj, std::atomic<int>* counter) {
  if (mapObj == nullptr) return;
  int value = -1;
  auto* obj = static_cast<VPIOBJ>(mapObj);
  if (vpiPropertyGetInteger(obj, VPI_P_MAP_INSTANCE, 0, &value) == 0 && value == 0)
    vpiPropertySetInteger(obj, VPI_P_MAP_INSTANCE, 0, counter->fetch_add(1) + 1);
}

}  // namespace

extern "C" uint16_t RunMapInstance(PAPIMapInstance* inst, void* mapObj, const EXEOPTS* opts,
                                   CARDINFO* cards, uint16_t count, PAPIDataList* inputs,
                                   PAPIDataList* outputs, char* text, uint16_t textLen) {
  NumberMapObject(mapObj, &gnRunInstances);
  return CallRunMap(mapObj, nullptr, inst, opts, cards, count, inputs, outputs, text, textLen);
}

extern "C" uint16_t DebugMapInstance(PAPIMapInstance* inst, void* mapObj, const EXEOPTS* opts,
                                     CARDINFO* cards, uint16_t count, PAPIDataList* inputs,
                                     PAPIDataList* outputs, char* text, uint16_t textLen,
                                     void* debugCallbacks) {
  NumberMapObject(mapObj, &gnDebugInstances);
  lpGlobalDebugCallBacks = debugCallbacks;
  uint16_t code =
      CallRunMap(mapObj, nullptr, inst, opts, cards, count, inputs, outputs, text, textLen);
  lpGlobalDebugCallBacks = nullptr;
  return code;
}

extern "C" int FreeEchoData(PAPIDataList* outputs) {
  if (outputs == nullptr || outputs->wCount == 0 || outputs->lpEcho == nullptr) return 1;
  std::free(outputs->lpEcho);
  outputs->lpEcho = nullptr;
  for (uint16_t i = 0; i < outputs->wCount; ++i) {
    outputs->lpItems[i].lpData = nullptr;
    outputs->lpItems[i].dwLen = 0;
  }
  outputs->wCount = 0;
  return 1;
}
