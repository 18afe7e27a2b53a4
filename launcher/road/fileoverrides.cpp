// Card overrides of event runs (see fileoverrides.h). The run driver later
// derives each card's run record from the card array, so the watch's settings
// are written into the card records themselves.
#include "launcher/road/fileoverrides.h"

#include <cstring>

#include "launcher/core/boundedcopy.h"
#include "launcher/config/qslfile.h"
#include "launcher/road/triggers.h"

namespace {

uint16_t OnSuccessFor(uint16_t deleteSetting, uint16_t current) {
  switch (deleteSetting) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    default: return current;
  }
}

// Settings common to inputs and outputs.
template <typename Card>
void Settle(CARDINFO& k, const Card& c) {
  k.dwFetchUnit = c.dwCardFetchUnit;
  k.bIntegral = c.dwCardMode == 0 ? 1 : 0;
  k.bIgnoreWarnings = c.bWarningsFail == 0 ? 1 : 0;
  k.bRollback = static_cast<int32_t>(c.dwRollback);
  k.wScopeSetting = c.wScope;
  k.byOverrideE = static_cast<uint8_t>(c.wEValue & 0xff);
  k.wOnSuccess = OnSuccessFor(c.wDelete, k.wOnSuccess);
  k.wRetryCount = static_cast<uint16_t>(c.dwRetries);
  k.wRetryInterval = static_cast<uint16_t>(c.dwRetrySecs);
  k.bRetry = c.dwRetries != 0;
}

}  // namespace

extern "C" int DoFileOverrides(THREADPARAM* tp, TavrIO*) {
  MAPSTORUN* m = tp->lpRun;
  const EVENT_TRIGGER& e = (*se.lpWatches)[tp->dwWatch];
  CARDINFO* cards = m->optBlock.lpCards;
  uint32_t n = m->optBlock.dwCardCount;
  if (cards == nullptr || tp->lpIO == nullptr || n != static_cast<uint32_t>(e.wInputCount) + e.wOutputCount)
    return 0;
  for (uint16_t i = 0; i < e.wInputCount; ++i) {
    const MAPINPUTCARDS& c = e.lpInputCards[i];
    CARDINFO& k = cards[i];
    Settle(k, c);
    k.byCardFlags = static_cast<uint8_t>(k.byCardFlags & ~CARD_FLAG_REUSE_WORK);
    if (c.bReuseWork && !m->bWorkInMemory) k.byCardFlags |= CARD_FLAG_REUSE_WORK;
  }
  for (uint16_t o = 0; o < e.wOutputCount; ++o) {
    const MAPOUTPUTCARDS& c = e.lpOutputCards[o];
    CARDINFO& k = cards[e.wInputCount + o];
    Settle(k, c);
    k.byCardFlags = static_cast<uint8_t>(k.byCardFlags & ~CARD_FLAG_APPEND);
    if (c.bAppend && tp->lpIO[e.wInputCount + o].wType == ADAPTER_FILE) k.byCardFlags |= CARD_FLAG_APPEND;
  }
  // The names the events gave (or the configured ones) become the card texts;
  // a database card keeps the map's own text.
  for (uint32_t c = 0; c < n; ++c) {
    const THREADIO& io = tp->lpIO[c];
    if (io.wType == ADAPTER_DATABASE) continue;
    // A name that does not fit is refused rather than cut: a shortened file
    // name would make the run read or write another file than the event named.
    if (!CopyBounded(cards[c].szResource, io.szName)) return 0;
    cards[c].wAdapterType = io.wType;
  }
  return 1;
}
