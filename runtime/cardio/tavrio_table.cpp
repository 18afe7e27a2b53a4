// The engine I/O callback table: building and freeing a run's table and
// state, the process-wide I/O section, the card-numbering reset, the audit
// truncation and the validation-pool slots (the pool's own, see
// runtime/exits/vthreadpool.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/entryguard.h"

#include "runtime/exits/vthreadpool.h"
#include "runtime/foundation/critsect.h"
#include "runtime/foundation/resstrings.h"
#include "runtime/cardio/memcard.h"
#include "runtime/cardio/runfiles.h"
#include "runtime/cardio/tavrio_internal.h"

using namespace qrx::cardio;

// The engine's I/O section, shared by every run of the process. Statically
// initialised so that runs never meet an uninitialised mutex.
extern "C" {
CRITICAL_SECTION gmtThreadIO = PTHREAD_MUTEX_INITIALIZER;
}

namespace {

// The engine calls every slot from C: each runs guarded, so that what a
// card's I/O throws fails that call (its failure value, the reason in the
// message log) and never ends the server.
template <auto Entry, auto Failure>
constexpr auto kGuarded = &base::Guarded<Entry, Failure>::Call;

void FillSlots(TavrIO* io, TavrIOState* st) {
  io->pfnOpen = kGuarded<tavrOpen, -1>;
  io->pfnCreat = kGuarded<tavrCreat, -1>;
  io->pfnSeek = kGuarded<tavrSeek, -1>;
  io->pfnRead = kGuarded<tavrRead, -1>;
  io->pfnWrite = kGuarded<tavrWrite, -1>;
  io->pfnClose = kGuarded<tavrClose, -1>;
  io->pfnRename = kGuarded<tavrRename, -1>;
  io->pfnRemove = kGuarded<tavrRemove, EIO>;
  io->pfnEndCard = kGuarded<tavrEndCard, -1>;
  io->pfnEndBurst = kGuarded<tavrEndBurst, -1>;
  io->pfnECS = tavrECS;  // a lock taken or left: nothing to throw
  io->pfnLCS = tavrLCS;
  io->lpState = st;
  io->lpCallerContext = nullptr;
  io->pfnSeek64 = kGuarded<Seek64, -1>;
  io->pfnThreadStart = kGuarded<ThreadStart, 0>;
  io->pfnThreadEnd = kGuarded<ThreadEnd, -1>;
  io->pfnResetIO = kGuarded<ResetIO, 0>;
  io->pfnThreadsWait = kGuarded<ThreadsWait, -1>;
  io->pfnGetString = kGuarded<GetStringFromResource, nullptr>;
}

}  // namespace

extern "C" TavrIO* InitTavrIO(void) {
  auto* io = static_cast<TavrIO*>(std::calloc(1, sizeof(TavrIO)));
  auto* st = static_cast<TavrIOState*>(std::calloc(1, sizeof(TavrIOState)));
  TavrIOHandle* reserved = st ? PrepareItem(st) : nullptr;
  if (io == nullptr || st == nullptr || reserved == nullptr) {
    IoDebug("InitTavrIO- allocation failure", "tavrioex", errno);
    if (st) std::free(st->lpHandles);
    std::free(st);
    std::free(io);
    return nullptr;
  }
  CommitItem(st);  // handle 1: the reserved map-image item
  st->lpTavrIO = io;
  FillSlots(io, st);
  return io;
}

extern "C" void FreeTavrIO(TavrIO** pp) {
  if (pp == nullptr || *pp == nullptr) return;
  TavrIOState* st = (*pp)->lpState;
  if (st) {
    // Every item: the handle's own buffers. Open descriptors are the engine's
    // to close before the run ends.
    for (uint32_t i = 0; i < st->wHandles; ++i) {
      TavrIOHandle& h = st->lpHandles[i];
      MemFreePieces(h);
      MemFreeBuffer(h);
      std::free(h.lpszCommand);
      std::free(h.lpszAdapterText);
    }
    std::free(st->lpHandles);
    std::free(st);
  }
  std::free(*pp);
  *pp = nullptr;
}

extern "C" void TavrIOSetMessage(TavrIOHandle* h, const char* text) {
  if (h == nullptr) return;
  if (text == nullptr) text = "";
  const size_t length = std::strlen(text);
  std::free(h->lpszAdapterText);
  h->lpszAdapterText = nullptr;
  std::snprintf(h->szAdapterMsg, sizeof h->szAdapterMsg, "%s", text);
  // Without room for the whole text the short field stays a prefix of it.
  if (length >= sizeof h->szAdapterMsg) h->lpszAdapterText = strdup(text);
}

extern "C" const char* TavrIOMessage(const TavrIOHandle* h) {
  if (h == nullptr) return "";
  // The short field may have been set on its own since (an adapter's
  // message): the whole text counts only while the field is its beginning.
  const size_t shown = strnlen(h->szAdapterMsg, sizeof h->szAdapterMsg);
  if (h->lpszAdapterText != nullptr && std::strncmp(h->lpszAdapterText, h->szAdapterMsg, shown) == 0 &&
      shown + 1 >= sizeof h->szAdapterMsg)
    return h->lpszAdapterText;
  return h->szAdapterMsg;
}

extern "C" void tavrECS(void) { EnterCriticalSection(&gmtThreadIO); }
extern "C" void tavrLCS(void) { LeaveCriticalSection(&gmtThreadIO); }

// Set-up and take-down hooks of the validation pool around a run: the pool
// is never created, so there is nothing to do.
extern "C" int InitVThreadStuff(void) { return 1; }
extern "C" void TerminateVThreadStuff(void) {}

extern "C" void ResetIO(TavrIOState* st) {
  if (MAPSTORUN* m = MapOf(st)) m->nCardsOpened = 0;
}

extern "C" int32_t tavrTruncate(TavrIOState* st, int32_t h, uint64_t length) {
  MAPSTORUN* m = MapOf(st);
  TavrIOHandle* item = HandleAt(st, h);
  // A log kept in memory is cut in its handle too, so that the close that
  // follows keeps the cut instead of restoring the discarded tail.
  if (item && IsMemoryHandle(*item)) MemTruncate(*item, length);
  if (m && m->bAuditInMemory) {
    m->dwAuditMem = length;
    return 0;
  }
  if (item == nullptr) return -1;
  if (IsMemoryHandle(*item)) return 0;
  if (item->fd >= 0 && ftruncate(item->fd, off_t(length)) != 0) {
    IoDebug("tavrTruncate- ftruncate failed", nullptr, errno);
    return -1;
  }
  return 0;
}

extern "C" int RunFileDescriptor(TavrIOState* st, int32_t h) {
  TavrIOHandle* item = HandleAt(st, h);
  if (item == nullptr || IsMemoryHandle(*item)) return -1;
  return item->fd;
}
