// End-of-card and end-of-burst callbacks: the engine reports each card done
// for the burst, then the burst. Memory data is joined here, adapter outputs
// are put, card-scope clean-ups run, and per-burst state is reset.
#include <cstdlib>

#include "runtime/cardio/maprun_services.h"
#include "runtime/cardio/memcard.h"
#include "runtime/cardio/runfiles.h"
#include "runtime/cardio/statuscodes.h"
#include "runtime/cardio/tavrio_internal.h"

using namespace qrx::cardio;

namespace {

void ReportEvent(MAPSTORUN* m, int event, int a, int b) {
  auto fn = GetMapRunServices()->MapReportEvent;
  if (m && m->hMapObj && fn) fn(m->hMapObj, event, a, b);
}

void CountEnded(TavrIOState* st, MAPSTORUN* m, const TavrIOHandle& h) {
  if (m == nullptr) return;
  if (++m->nCardsEnded >= int32_t(TotalCards(m))) m->nCardsEnded = 0;
  m->nCardPhase = m->nCardsEnded < m->nInputCards ? 2 : 4;
  int n = h.bInputCard ? m->nCardsOpened : m->nCardsOpened - m->nInputCards;
  ReportEvent(m, h.bInputCard ? 2 : 8, st->nBursts + 1, n);
}

bool IsAdapterCheckedInput(uint16_t t) {
  return t == TAVRIO_DATABASE || t == TAVRIO_APPLICATION || t > 99;
}

bool IsPutOutput(uint16_t t) {
  return t == TAVRIO_DATABASE || t == TAVRIO_APPLICATION || t == TAVRIO_FILLED_FILE || t > 99;
}

int32_t EndInput(TavrIOState* st, TavrIOHandle& h, uint32_t bytes, int32_t cut) {
  if (cut != 0) {
    st->bInputCut = 1;
    h.bSpansBursts = cut;
  }
  if (uint64_t(bytes) != h.dwDataSize && IsAdapterCheckedInput(h.wIOType)) return -1;
  return h.bEndOfData ? 1 : 0;
}

int32_t EndOutput(TavrIOState* st, int32_t handle, uint16_t status) {
  TavrIOHandle* h = HandleAt(st, handle);
  if (st->bInputCut) h->bSpansBursts = 1;
  else if (h->bOutputEnded) return 0;
  if (IsPutOutput(h->wIOType)) {
    auto put = GetMapRunServices()->SetOutputBuffer;
    int ok = put ? put(h->lpszCommand, st, handle - 1) : 0;
    h = HandleAt(st, handle);
    if (!put) SetAdapterMessage(*h, kAdptNotFound, "AdptAdaptNotFound");
    if (!ok) return -1;
  }
  MAPSTORUN* m = MapOf(st);
  const CardRunRecord* rec = RecordOfItem(st, uint32_t(handle - 1));
  if (m && rec && rec->wCardScope == 4) {
    if (auto cleanup = GetMapRunServices()->DoCleanup)
      cleanup(m, st->lpTavrIO, status, 0, int(rec - m->lpCardRun));
    h = HandleAt(st, handle);
  }
  h->bOutputEnded = 1;
  return 0;
}

// The item of card j (its run record's handle item), or nullptr.
TavrIOHandle* CardItem(TavrIOState* st, uint32_t j) {
  int32_t item = FindIOindex(st->lpTavrIO, int32_t(j));
  if (item <= 0 || uint32_t(item) >= st->wHandles) return nullptr;
  return &st->lpHandles[item];
}

// Per-card reset at the end of a burst. False when data could not be joined.
bool ResetCardForBurst(TavrIOHandle& h) {
  h.dwBurstBase += h.dwBurstBytes;
  h.bOutputEnded = 0;  // every burst puts its output again
  bool memory = IsMemoryHandle(h);
  if (h.bSpansBursts) {
    h.bFetched = 0;
    // This burst's data is used up: outputs were put at end of card, inputs
    // that do not keep data are fetched again.
    if (memory && h.wIOType != TAVRIO_ECHO && (!h.bInputCard || !h.bKeepsData)) {
      MemFreePieces(h);
      if (!h.bEchoClosed) MemFreeBuffer(h);
      h.dwDataSize = 0;
      h.dwDataPos = 0;
      h.wAssembly = 0;
      return true;
    }
  }
  if (memory && h.dwSegments > 0) {
    // Join whatever is held (also data never ended as a card, such as a work
    // file kept in memory) into one piece over lpBuffer.
    bool single = h.dwSegments == 1 && h.lpSegments[0].lpPiece == h.lpBuffer;
    if (!single && !MemAssemble(h)) return false;
    h.wAssembly = 0;
  }
  return true;
}

}  // namespace

extern "C" int32_t tavrEndCard(TavrIOState* st, int32_t handle, uint32_t bytes, int32_t cut,
                               uint16_t status) {
  TavrIOHandle* h = HandleAt(st, handle);
  if (h == nullptr) return -1;
  h->dwBurstBytes = bytes;
  h->wCardStatus = status;
  MAPSTORUN* m = MapOf(st);
  CountEnded(st, m, *h);
  if (IsMemoryHandle(*h)) {
    h->wAssembly = 1;
    if (!MemAssemble(*h)) {
      SetAdapterMessage(*h, kAdptMemError, "AdptMemError");
      return -1;
    }
  }
  if (h->bInputCard) return EndInput(st, *h, bytes, cut);
  return EndOutput(st, handle, status);
}

extern "C" int32_t tavrEndBurst(TavrIOState* st, int32_t status, int32_t flag) {
  if (st == nullptr) return -1;
  MAPSTORUN* m = MapOf(st);
  st->nBursts++;
  ReportEvent(m, 32, st->nBursts, int(TotalCards(m)));
  auto svc = GetMapRunServices();
  if (flag != 0 && m && m->hMapObj && svc->MapSetIntProperty)
    svc->MapSetIntProperty(m->hMapObj, 149, 0, -1);
  int code = svc->DoCleanup && m ? svc->DoCleanup(m, st->lpTavrIO, status, 0, -1) : status;
  st->bInputCut = 0;  // a cut belongs to the burst that just ended
  if (m) {
    m->nCardPhase = 2;
    m->nCardsEnded = 0;
    m->nBurstField0 = 0;
    m->nBurstField1 = -1;
    m->wResult = int16_t(code);
    if ((m->nBurstAudit || m->nDataAudit) && svc->DoBurstStatus) svc->DoBurstStatus(st->lpTavrIO, code);
    st->bBurstHeader = 0;
    for (uint32_t j = 0; j < TotalCards(m); ++j) {
      TavrIOHandle* h = CardItem(st, j);
      if (h && !ResetCardForBurst(*h)) return kMapNoMemory;
    }
  }
  int16_t shown = 0;
  return IsSuccess(&shown, m ? m->dwFailMask : 0, int16_t(code)) ? 0 : code;
}
