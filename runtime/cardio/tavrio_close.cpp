// Close, rename and remove callbacks. Closing a memory echo output hands its
// buffer to the run's echo list; closing an audit log kept in memory hands
// its text to the map record; closing a descriptor releases its lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "runtime/cardio/filelock_gate.h"
#include "runtime/cardio/maprun_services.h"
#include "runtime/cardio/memcard.h"
#include "runtime/cardio/runfiles.h"
#include "runtime/cardio/tavrio_internal.h"
#include "sysio/paths.h"

using namespace qrx::cardio;

namespace {

int32_t CloseRegion(TavrIOHandle& h) {
  Seek64(h.lpParentState, h.nParentHandle, int64_t(h.dwReportedSize), SEEK_SET);
  return 0;
}

// The audit log kept in memory becomes one block owned by the map record.
int32_t CloseMemoryAudit(MAPSTORUN* m, TavrIOHandle& h) {
  if (!MemAssemble(h)) return -1;
  if (m->lpAuditMem != h.lpBuffer) std::free(m->lpAuditMem);
  m->lpAuditMem = h.lpBuffer;
  m->dwAuditMem = h.dwDataSize;
  h.lpBuffer = nullptr;
  h.bOwnsBuffer = 0;
  MemFreePieces(h);
  return 0;
}

int32_t CloseMemory(TavrIOState* st, TavrIOHandle& h) {
  MAPSTORUN* m = MapOf(st);
  if (!h.bInputCard) h.tStamp = time(nullptr);
  if (h.wIOType == TAVRIO_ECHO) h.bEchoClosed = 1;
  if (h.wEchoIndex == TAVRIO_NO_INDEX || m == nullptr || m->lpEcho == nullptr ||
      h.wEchoIndex >= uint32_t(m->nEcho))
    return 0;
  // An echo output closed without its end of card is joined here, so that
  // nothing the engine wrote is lost.
  if (h.wAssembly != 1 && !MemAssemble(h)) return -1;
  EchoEntry& e = m->lpEcho[h.wEchoIndex];
  e.lpData = h.lpBuffer;
  e.dwSize = h.dwDataSize;
  h.bHandedOver = 1;
  h.dwReportedSize = h.dwDataSize;
  return 0;
}

// An output card file written under a shadow name is synced through the
// descriptor that wrote it: the clean-up places it only once its data is on
// disk, and needs no second open to know. That descriptor also tells which
// file the run wrote, for the note of what it placed, and it stays open for
// the placement itself (the record takes it over from the handle, which then
// has nothing to close). True when the record took it. The first failure
// stays recorded. An output card file of an instance that keeps a
// file-adapter journal is flushed before the journal can name it.
bool SyncOutput(TavrIOState* st, const TavrIOHandle& h, int32_t handle) {
  if (h.wKind != TAVRIO_CARD_FILE || h.bInputCard) return false;
  CardRunRecord* rec = RecordOfItem(st, uint32_t(handle - 1));
  if (rec != nullptr && !rec->bInputSide && rec->lpszActualName != nullptr) {
    int rc = fsync(h.fd) == 0 ? 1 : -errno;
    if (rec->nShadowSync >= 0) rec->nShadowSync = rc;
    struct stat sb;
    if (fstat(h.fd, &sb) != 0) return false;
    rec->bShadowWritten = 1;
    rec->dwShadowDev = uint64_t(sb.st_dev);
    rec->dwShadowIno = uint64_t(sb.st_ino);
    rec->dwShadowSize = uint64_t(sb.st_size);
    // Reached by this descriptor from now on, never by its name again.
    ReleaseShadowDescriptor(rec);
    rec->bShadowHeld = 1;
    rec->nShadowFd = h.fd;
    return true;
  }
  RunRequest* rq = RequestOf(st);
  auto journal = GetMapRunServices()->JournalActive;
  if (!rq || !rq->lpThreadParam || !journal) return false;
  if (journal(rq->lpThreadParam) && fsync(h.fd) != 0) IoDebug("tavrClose- sync failed", nullptr, errno);
  return false;
}

int32_t CloseDescriptor(TavrIOState* st, TavrIOHandle& h, int32_t mode, int32_t handle) {
  if (mode != 0) return 0;
  if (h.fd < 0) return 0;  // closed before: nothing left to release
  if (h.bLocked) {
    int result = 0;
    if (FileLockRequest(h.fd, kLockRelease, &result, nullptr) < 0)
      IoDebug("Error In Doing IO Lock Release.");
    h.bLocked = 0;
  }
  if (SyncOutput(st, h, handle)) {
    h.fd = -1;  // the run's record holds it now
    return 0;
  }
  int rc = close(h.fd);
  if (rc != 0) IoDebug("tavrClose- close failed", nullptr, errno);
  h.fd = -1;
  return rc;
}

}  // namespace

extern "C" int32_t tavrClose(TavrIOState* st, int32_t handle, int32_t mode) {
  if (handle == 0) return 0;
  TavrIOHandle* h = HandleAt(st, handle);
  if (h == nullptr) return -1;
  h->bClosed = 1;
  if (h->wKind == TAVRIO_KIND_REGION) return CloseRegion(*h);
  if (h->wIOType == TAVRIO_STREAM_CARD) {
    if (h->bInputCard) h->dwDataSize = h->dwBurstBase;
    else h->tStamp = time(nullptr);
  }
  MAPSTORUN* m = MapOf(st);
  if (h->wIOType == TAVRIO_AUDIT_LOG && IsMemoryHandle(*h) && m) return CloseMemoryAudit(m, *h);
  if (IsMemoryHandle(*h)) return CloseMemory(st, *h);
  return CloseDescriptor(st, *h, mode, handle);
}

extern "C" int32_t tavrRename(TavrIOState*, const char* from, const char* to, int32_t) {
  // Names the engine gives may lie in folders others can write: the move
  // follows no link and replaces no file of another user.
  const sysio::PathResult r = sysio::RenameFile(from ? from : "", to ? to : "");
  const int rc = r.ok ? 0 : -1;
  if (rc != 0) {
    int saved = r.error_number != 0 ? r.error_number : EPERM;
    if (r.error_number == 0) IoDebug("Rename refused: ", r.error.c_str());
    IoDebug("Unable To Rename Source File: ", from, saved);
    IoDebug("To Destination File: ", to, saved);
    errno = saved;
  }
  return rc;
}

extern "C" int32_t tavrRemove(TavrIOState*, const char* path, int32_t mode) {
  // A name only: a link or a pipe there is removed, never what it leads to.
  // The engine removes only names it made itself (shadows, audit shadows);
  // an entry of another user found at one is theirs and stays.
  const sysio::PathResult r = sysio::RemoveFile(path ? path : "");
  if (r.ok) return 0;
  int saved = r.error_number != 0 ? r.error_number : EPERM;
  if (saved != ENOENT && mode != 2) IoDebug("Unable To Remove File: ", path, saved);
  return saved;
}

extern "C" void ReleaseShadowDescriptor(CardRunRecord* r) {
  if (r == nullptr || !r->bShadowHeld) return;
  (void)close(r->nShadowFd);  // written and synced before it was held
  r->bShadowHeld = 0;
  r->nShadowFd = -1;
}
