// Shared helpers of the card I/O callbacks (see tavrio_internal.h).
#include "runtime/cardio/tavrio_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/tavradpt.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/resstrings.h"
#include "runtime/cardio/maprun_services.h"

namespace qrx::cardio {

// Handle 1 is lpHandles[0], so 0 and negative numbers fail. The pointer goes stale once
// PrepareItem grows the array; look it up again after any call that may open a handle.
TavrIOHandle* HandleAt(TavrIOState* st, int32_t h) {
  if (st == nullptr || h < 1 || h > st->wHandles || st->lpHandles == nullptr) return nullptr;
  return &st->lpHandles[h - 1];
}

TavrIOHandle* PrepareItem(TavrIOState* st) {
  if (st->wHandles >= TAVRIO_MAX_HANDLES) return nullptr;
  uint32_t need = uint32_t(st->wHandles) + 1;
  if (need > st->dwHandleCap) {
    // Geometric growth: a run with many handles never copies quadratically.
    uint32_t cap = st->dwHandleCap ? st->dwHandleCap * 2 : 8;
    // Capacity runs 8, 16, 32 and so on; the clamp keeps the last doubling within the handle
    // limit.
    if (cap > TAVRIO_MAX_HANDLES) cap = TAVRIO_MAX_HANDLES;
    void* p = std::realloc(st->lpHandles, size_t(cap) * sizeof(TavrIOHandle));
    // A failed realloc leaves the old block valid, so existing handles and the recorded capacity
    // stay untouched.
    if (p == nullptr) return nullptr;
    st->lpHandles = static_cast<TavrIOHandle*>(p);
    st->dwHandleCap = cap;
  }
  TavrIOHandle* item = &st->lpHandles[st->wHandles];
  // The slot may hold fresh realloc memory or remains of a prepared item that was never committed.
  std::memset(item, 0, sizeof *item);
  // Descriptor 0 is valid, so zero-filling alone could not mark "no file".
  item->fd = -1;
  item->wCardIndex = TAVRIO_NO_INDEX;
  item->wEchoIndex = TAVRIO_NO_INDEX;
  return item;
}

// The raised count is also the handle number: the item at index 4 becomes handle 5. Call it only
// after PrepareItem has made that slot.
int32_t CommitItem(TavrIOState* st) { return ++st->wHandles; }

MAPSTORUN* MapOf(TavrIOState* st) { return st ? st->lpMapsToRun : nullptr; }

RunRequest* RequestOf(TavrIOState* st) {
  if (st == nullptr) return nullptr;
  if (st->lpRequest) return st->lpRequest;
  return st->lpMapsToRun ? st->lpMapsToRun->lpRunRequest : nullptr;
}

uint32_t TotalCards(const MAPSTORUN* m) { return m ? m->optBlock.dwCardCount : 0; }

bool IsMemoryHandle(const TavrIOHandle& h) {
  return h.wKind == TAVRIO_KIND_MEMORY || h.wKind == TAVRIO_KIND_MEMORY2;
}

bool IsCardKind(uint16_t t) {
  return t == TAVRIO_CARD_FILE || t == TAVRIO_ECHO || t == TAVRIO_DATABASE ||
         t == TAVRIO_APPLICATION || t == TAVRIO_STREAM_CARD || t == TAVRIO_FILLED_FILE ||
         t >= TAVRIO_NAMED_ADAPTER;
}

bool IsAdapterMemoryType(uint16_t t) {
  return t == TAVRIO_DATABASE || t == TAVRIO_APPLICATION || t >= TAVRIO_NAMED_ADAPTER;
}

int AdapterCondition(uint16_t ioType, int condition) {
  auto fn = GetMapRunServices()->AdptTestCondition;
  return fn ? fn(ioType, condition) : AdptTestCondition(ioType, condition);
}

CardRunRecord* RecordOfItem(TavrIOState* st, uint32_t item) {
  MAPSTORUN* m = MapOf(st);
  if (m == nullptr || m->lpCardRun == nullptr) return nullptr;
  // A negative count becomes 0, and 5 opened of 3 cards scans 3, so the loop stays within the
  // map's card count.
  uint32_t opened = std::min<uint32_t>(uint32_t(std::max(m->nCardsOpened, 0)), TotalCards(m));
  // Index 0 is a real item, so bOpened must confirm that dwHandleItem was registered.
  for (uint32_t i = 0; i < opened; ++i)
    if (m->lpCardRun[i].bOpened && m->lpCardRun[i].dwHandleItem == item) return &m->lpCardRun[i];
  return nullptr;
}

void SetAdapterMessage(TavrIOHandle& h, int32_t rc, const char* key) {
  h.nAdapterRC = rc;
  char text[2000] = "";
  GetStringFromResource(nullptr, key, text, sizeof text);
  TavrIOSetMessage(&h, text);
}

void IoDebug(const char* msg, const char* extra, long err) {
  fnDoDebug("tavrio", 0, err, msg, extra ? extra : "", 1);
}

}  // namespace qrx::cardio
