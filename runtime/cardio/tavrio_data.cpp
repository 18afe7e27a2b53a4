// Seek, read and write callbacks over the four handle kinds. Positions are
// 64-bit inside; the 32-bit seek slot reports a position it cannot carry as
// -1 (EOVERFLOW) instead of a wrapped number.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/qrixpi.h"
#include "runtime/cardio/maprun_services.h"
#include "runtime/cardio/memcard.h"
#include "runtime/cardio/runprogress.h"
#include "runtime/cardio/tavrio_internal.h"
#include "runtime/foundation/resstrings.h"
#include "runtime/foundation/sysreason.h"

using namespace qrx::cardio;

namespace {

int64_t SeekRegion(TavrIOHandle& h, int64_t offset, int whence) {
  uint64_t v;
  switch (whence) {
    case SEEK_SET: v = uint64_t(std::max<int64_t>(offset, 0)) + (h.bSpansBursts ? h.dwBurstBase : 0); break;
    case SEEK_CUR: v = uint64_t(std::max<int64_t>(int64_t(h.dwDataPos) + offset, 0)); break;
    case SEEK_END: v = uint64_t(std::max<int64_t>(int64_t(h.dwRegionLen) + offset, 0)); break;
    default: return 0;
  }
  h.dwDataPos = std::min(v, h.dwRegionLen);
  if (Seek64(h.lpParentState, h.nParentHandle, int64_t(h.dwRegionStart + h.dwDataPos), SEEK_SET) < 0)
    return -1;
  return int64_t(h.dwDataPos);
}

// Memory positions never pass the data's end and never move back through a
// relative seek.
int64_t SeekMemory(TavrIOHandle& h, int64_t offset, int whence) {
  uint64_t base = (h.bSpansBursts && h.bKeepsData) ? h.dwBurstBase : 0;
  uint64_t pos;
  switch (whence) {
    case SEEK_SET: pos = base; break;
    case SEEK_CUR: pos = h.dwDataPos; break;
    case SEEK_END: pos = h.dwDataSize; break;
    default: errno = EINVAL; return -1;
  }
  pos = std::min(pos, h.dwDataSize);
  uint64_t step = offset < 0 ? 0 : std::min(uint64_t(offset), h.dwDataSize - pos);
  h.dwDataPos = pos + step;
  return int64_t(h.dwDataPos);
}

// A burst-spanning file is seen from its current burst's base. The base
// applies to absolute seeks only: a relative seek is already relative.
int64_t SeekDescriptor(TavrIOHandle& h, int64_t offset, int whence) {
  if (!h.bSpansBursts) return lseek(h.fd, off_t(offset), whence);
  int64_t base = int64_t(h.dwBurstBase);
  off_t r = lseek(h.fd, off_t(whence == SEEK_SET ? base + offset : offset), whence);
  return r < 0 ? -1 : int64_t(r) - base;
}

int64_t SeekItem(TavrIOState* st, int32_t handle, int64_t offset, int whence) {
  TavrIOHandle* h = HandleAt(st, handle);
  if (h == nullptr) return -1;
  if (h->wKind == TAVRIO_KIND_REGION) return SeekRegion(*h, offset, whence);
  if (h->bStream) return -1;
  if (IsMemoryHandle(*h)) return SeekMemory(*h, offset, whence);
  if (h->fd < 0) return -1;
  return SeekDescriptor(*h, offset, whence);
}

void BurstHeaderFirst(TavrIOState* st, const TavrIOHandle& h) {
  MAPSTORUN* m = MapOf(st);
  if (!st->bRunStarted || h.wCardIndex == TAVRIO_NO_INDEX || st->bBurstHeader || m == nullptr)
    return;
  if (!m->nDataAudit && !m->nBurstAudit) return;
  if (auto fn = GetMapRunServices()->DoBurstHeader) fn(st->lpTavrIO);
}

bool NeedsFetch(const TavrIOHandle& h) {
  uint16_t t = h.wIOType;
  bool adapter = t == TAVRIO_DATABASE || t == TAVRIO_APPLICATION || t == TAVRIO_FILLED_FILE ||
                 t >= TAVRIO_NAMED_ADAPTER;
  return adapter && h.bInputCard && !h.bFetched && !h.bEndOfData;
}

// An input read that may wait (an adapter's get or stream) shows in the
// run's progress before it starts.
void NoteWaitingRead(TavrIOState* st, const TavrIOHandle& h) {
  MAPSTORUN* m = MapOf(st);
  if (!h.bInputCard || h.wCardIndex == TAVRIO_NO_INDEX || !NoteInputRead(m, h.wCardIndex)) return;
  if (auto fn = GetMapRunServices()->RunProgress) fn(m);
}

// Gets an adapter input's data before its first read in a burst.
bool FetchAdapterInput(TavrIOState* st, int32_t handle) {
  TavrIOHandle* h = HandleAt(st, handle);
  NoteWaitingRead(st, *h);
  if (st->nBursts != 0 && h->bOwnsBuffer) {
    MemFreePieces(*h);
    MemFreeBuffer(*h);
  }
  auto get = GetMapRunServices()->GetInputBuffer;
  if (get == nullptr) {
    h->bFetched = 1;
    SetAdapterMessage(*h, kAdptNotFound, "AdptAdaptNotFound");
    return false;
  }
  int ok = get(h->lpszCommand, st, handle - 1);
  h = HandleAt(st, handle);  // the get may have opened handles of its own
  h->bFetched = 1;
  return ok != 0;
}

int32_t ReadDescriptor(TavrIOHandle& h, void* buffer, uint32_t length) {
  ssize_t r;
  do r = read(h.fd, buffer, length); while (r < 0 && errno == EINTR);
  if (r == 0) h.bEndOfData = 1;
  return int32_t(r);
}

int32_t ReadRegion(TavrIOHandle& h, void* buffer, uint32_t length) {
  uint64_t left = h.dwRegionLen - std::min(h.dwDataPos, h.dwRegionLen);
  uint32_t n = uint32_t(std::min<uint64_t>(length, left));
  if (n == 0) return 0;
  // The parent handle is shared with the parent run: position it on every
  // read, so the window never depends on where the parent was left.
  if (Seek64(h.lpParentState, h.nParentHandle, int64_t(h.dwRegionStart + h.dwDataPos), SEEK_SET) < 0)
    return -1;
  int32_t r = tavrRead(h.lpParentState, h.nParentHandle, buffer, n);
  if (r > 0) h.dwDataPos += uint64_t(r);
  return r;
}

// Echo output of a console run also goes to standard output.
bool EchoToConsole(TavrIOState* st, const TavrIOHandle& h, const void* data, uint32_t len) {
  MAPSTORUN* m = MapOf(st);
  RunRequest* rq = RequestOf(st);
  if (!rq || !rq->lpRunParent || rq->lpRunParent->bConsole != 1 || h.wIOType != TAVRIO_ECHO)
    return true;
  if (!m || !m->lpEcho || h.wEchoIndex >= uint32_t(m->nEcho)) return true;
  const EchoEntry& e = m->lpEcho[h.wEchoIndex];
  if (e.bNoReturn) return true;
  char prefix[32];
  int n = e.bSizePrefix ? std::snprintf(prefix, sizeof prefix, "%ld ", long(len)) : 0;
  auto writeAll = [](const char* p, size_t left) {
    while (left > 0) {
      ssize_t w = write(STDOUT_FILENO, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      left -= size_t(w);
    }
    return true;
  };
  if (writeAll(prefix, size_t(n)) && writeAll(static_cast<const char*>(data), len)) return true;
  IoDebug("Error Detected In Outputting Echo Data");
  return false;
}

void NoteWorkSize(TavrIOState* st, TavrIOHandle& h) {
  MAPSTORUN* m = MapOf(st);
  if (h.wIOType != TAVRIO_WORK_FILE || st->nBursts != 0) return;
  if (m && m->lpCardRun && h.wCardIndex < TotalCards(m))
    m->lpCardRun[h.wCardIndex].dwWorkSize = h.dwDataSize;
}

int32_t WriteMemory(TavrIOState* st, TavrIOHandle& h, const void* data, uint32_t length) {
  if (h.wAssembly == 1) h.wAssembly = 2;
  if (!MemWrite(h, data, length)) {
    SetAdapterMessage(h, kAdptMemError, "AdptMemError");
    return 0;
  }
  NoteWorkSize(st, h);
  if (h.wIOType == TAVRIO_WORK_FILE) return int32_t(length);
  return EchoToConsole(st, h, data, length) ? int32_t(length) : 0;
}

// The file a failed write was meant for, as the operator knows it: a card's
// own source or target, else the file the descriptor holds (a work or
// backup file).
std::string WrittenFileName(TavrIOState* st, int32_t handle, const TavrIOHandle& h) {
  MAPSTORUN* m = MapOf(st);
  if (const CardRunRecord* rec = RecordOfItem(st, uint32_t(handle - 1)); rec != nullptr && m != nullptr) {
    const CARDINFO& c = m->optBlock.lpCards[rec - m->lpCardRun];
    return std::string(c.szResource, strnlen(c.szResource, sizeof c.szResource));
  }
  char link[64], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", h.fd);
  const ssize_t n = readlink(link, path, sizeof path);
  if (n > 0 && size_t(n) < sizeof path) return std::string(path, size_t(n));
  return "descriptor " + std::to_string(h.fd);
}

// A write that failed (a full disk, a quota, a failing device) gives the
// run's report its reason: the file and what the system said. The card's
// own text says it too, for the report's line on the failed card.
void NoteWriteFailure(TavrIOState* st, int32_t handle, TavrIOHandle& h, int error) {
  const std::string name = WrittenFileName(st, handle, h);
  qrx::runtime::NoteSystemReason(name, error);
  const CardRunRecord* rec = RecordOfItem(st, uint32_t(handle - 1));
  if (rec == nullptr || rec->bInputSide) return;
  char text[2000] = "";
  GetStringFromResource(nullptr, "AdptShadowSyncFail", text, sizeof text);
  char buf[128];
  const std::string why = std::string(text) + ": " + name + ": " + strerror_r(error, buf, sizeof buf);
  TavrIOSetMessage(&h, why.c_str());
}

int32_t WriteDescriptor(TavrIOState* st, int32_t handle, TavrIOHandle& h, const void* data,
                        uint32_t length) {
  const char* p = static_cast<const char*>(data);
  uint32_t left = length;
  ssize_t w = 0;
  while (left > 0) {
    w = write(h.fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    left -= uint32_t(w);
  }
  if (left > 0) {
    const int error = w < 0 ? errno : ENOSPC;  // no room for a byte more
    IoDebug("tavrWrite- write failed", nullptr, error);
    NoteWriteFailure(st, handle, h, error);
    errno = error;
  }
  if (h.wIOType == TAVRIO_WORK_FILE && st->nBursts == 0) {
    int64_t here = Seek64(st, handle, 0, SEEK_CUR);
    int64_t end = Seek64(st, handle, 0, SEEK_END);
    if (here >= 0 && end >= 0) {
      Seek64(st, handle, here, SEEK_SET);
      h.dwDataSize = uint64_t(end);
      NoteWorkSize(st, h);
    }
  }
  return left == 0 ? int32_t(length) : int32_t(w < 0 ? -1 : 0);
}

// Stream cards: the data lies in the platform stream of the card's adapter.
int32_t ReadStream(TavrIOHandle& h, void* buffer, uint32_t length) {
  uint32_t got = 0;
  if (vpiStreamRead(static_cast<VPIOBJ>(h.lpStream), buffer, length, &got) != 0) return -1;
  h.dwDataPos += got;
  return int32_t(got);
}

int32_t WriteStream(TavrIOHandle& h, const void* data, uint32_t length) {
  if (vpiStreamWrite(static_cast<VPIOBJ>(h.lpStream), data, length) != 0) {
    SetAdapterMessage(h, kAdptMemError, "AdptMemError");
    return -1;
  }
  h.dwDataSize += length;
  h.dwDataPos += length;
  return int32_t(length);
}

}  // namespace

extern "C" int64_t Seek64(TavrIOState* st, int32_t h, int64_t offset, int32_t whence) {
  return SeekItem(st, h, offset, whence);
}

extern "C" int32_t tavrSeek(TavrIOState* st, int32_t h, uint32_t offset, int32_t whence) {
  int64_t r = SeekItem(st, h, int64_t(offset), whence);
  if (r > INT32_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  return int32_t(r);
}

extern "C" int32_t tavrRead(TavrIOState* st, int32_t handle, void* buffer, uint32_t length) {
  TavrIOHandle* h = HandleAt(st, handle);
  if (h == nullptr || (buffer == nullptr && length > 0)) return -1;
  length = std::min<uint32_t>(length, INT32_MAX);
  BurstHeaderFirst(st, *h);
  h = HandleAt(st, handle);
  if (h->wKind == TAVRIO_KIND_REGION) return ReadRegion(*h, buffer, length);
  if (NeedsFetch(*h)) {
    if (!FetchAdapterInput(st, handle)) return -1;
    h = HandleAt(st, handle);
  }
  if (h->bStream) {
    NoteWaitingRead(st, *h);
    return ReadStream(*h, buffer, length);
  }
  if (IsMemoryHandle(*h)) return int32_t(MemRead(*h, buffer, length));
  if (h->fd < 0) return -1;
  return ReadDescriptor(*h, buffer, length);
}

extern "C" int32_t tavrWrite(TavrIOState* st, int32_t handle, const void* data, uint32_t length) {
  TavrIOHandle* h = HandleAt(st, handle);
  if (h == nullptr || h->wKind == TAVRIO_KIND_REGION || (data == nullptr && length > 0)) return -1;
  length = std::min<uint32_t>(length, INT32_MAX);
  BurstHeaderFirst(st, *h);
  h = HandleAt(st, handle);
  if (h->bStream) return WriteStream(*h, data, length);
  if (IsMemoryHandle(*h)) return WriteMemory(st, *h, data, length);
  if (h->fd < 0) return -1;
  return WriteDescriptor(st, handle, *h, data, length);
}
