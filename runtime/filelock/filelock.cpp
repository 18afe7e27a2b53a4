// The lock operation of the registry: read locks shared by readers, write
// locks exclusive, keyed by the device and inode of an open descriptor so
// that two paths to one file meet in one entry.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/filelock/registry_internal.h"
#include "runtime/foundation/procsem.h"

using namespace qrx::filelock;

namespace {

bool OwnPidListed() {
  RegistryView v{gpShm};
  int32_t* end = v.pids() + v.pidCount();
  return std::find(v.pids(), end, gpidNo) != end;
}

// The registry this process joined vanished or was rebuilt without it
// (another process reset it after a crash, or removed it as stale): join
// again inside the lock window instead of failing every request until the
// process restarts. The InUse byte is cleared for the join's own
// verification and set again afterwards. On failure the byte is left as the
// join left it (set when the join failed half-way).
bool Rejoin(ShmIdInfo* info) {
  DetachCurrent();
  gnShmID = -1;
  int flag = 0;
  if (!tavrIOShmUpdate(0, &flag)) return false;
  gbShmIsLocked = 0;
  const int rc = doOpenShm();
  if (rc != 0) {
    SHM_DEBUG(0, "Error - tavrFAC(); Unable To Join The Rebuilt Registry: %d.", rc);
    return false;
  }
  flag = 1;
  if (!tavrIOShmUpdate(0, &flag) || !tavrIOShm(1, info)) return false;
  SHM_DEBUG(0, "Info - tavrFAC(); Joined The Rebuilt Registry, Shm ID: %ld.",
            static_cast<long>(gnShmID));
  return true;
}

// Follows .tavrShm to the current segment; false (with a record) on failure.
// *keepInUse is set when a failed re-join must leave the InUse byte alone.
bool FollowCurrentSegment(ShmIdInfo* info, bool* keepInUse) {
  if (info->nShmId == -1) {
    if (!gbShmJoinedOnce) {
      SHM_DEBUG(0, "Error - tavrFAC(); .tavrShm Found To Be Empty.");
      return false;
    }
    if (!Rejoin(info)) {
      *keepInUse = true;
      return false;
    }
  }
  if (info->nShmId != gnShmID || gpShm == nullptr) {
    if (DetachCurrent() != 0) {
      SHM_DEBUG(errno, "Error - tavrFAC(); shmdt");
      return false;
    }
    size_t size = 0;
    ShmRegistry* at = AttachSegment(info->nShmId, &size);
    if (at == nullptr) {
      SHM_DEBUG(errno, "Error - tavrFAC() - Cannot Attach To New Shared Memory.");
      return false;
    }
    gpShm = at;
    gnShmAttachedSize = size;
    gnShmID = info->nShmId;
    // A segment grown by another process lists this one; a rebuilt one does
    // not, and locks kept there would never be purged if this process died.
    if (gbShmJoinedOnce && SegmentIsSound(gpShm, gnShmAttachedSize) && !OwnPidListed() &&
        !Rejoin(info)) {
      *keepInUse = true;
      return false;
    }
  }
  return true;
}

// A process that died holding locks (killed, say) never releases them, and
// joins purge it only when some process joins: before a lock is refused
// because of an entry, its holder must be alive. A dead holder's pid and
// all its entries go, as a join would remove them.
bool PurgedDeadHolder(int32_t pid) {
  if (pid == gpidNo || ProcessAlive(pid)) return false;
  SHM_DEBUG(0, "Info - tavrFAC(); Lock Holder %ld Is Gone, Its Locks Are Released.", static_cast<long>(pid));
  RegistryView v{gpShm};
  int removed = 0;
  removeShmFilesForOldPID(v.locks(), &v.lockCount(), pid, &removed);
  tavrDeleteOldPIDs();
  return true;
}

// Commands 1 and 2: shared readers, exclusive writers.
int Acquire(const struct stat& st, int command, int* result) {
  RegistryView v{gpShm};
  const uint64_t dev = static_cast<uint64_t>(st.st_dev), ino = static_cast<uint64_t>(st.st_ino);
  ShmFileLock* locks = v.locks();
  int answer = 0;
  for (int i = 0; i < v.lockCount(); ++i) {
    if (locks[i].dev != dev || locks[i].ino != ino) continue;
    if (command == TAVR_FAC_WRITE || locks[i].nMode == TAVR_FAC_WRITE) {
      // The purge moves other entries into the freed slots: scan again.
      if (PurgedDeadHolder(locks[i].nPid)) {
        answer = 0;
        i = -1;
        continue;
      }
      answer = TAVR_FAC_INUSE;
      break;
    }
    if (locks[i].nPid == gpidNo) {
      ++locks[i].nUseCount;
      answer = TAVR_FAC_GRANTED;
    }
  }
  if (answer != 0) {
    *result = answer;
    return 0;
  }
  ShmFileLock entry = {};
  entry.nPid = gpidNo;
  entry.dev = dev;
  entry.ino = ino;
  entry.nUseCount = command == TAVR_FAC_READ ? 1 : 0;
  entry.nMode = command;
  if (v.lockCount() < v.lockSize()) {
    locks[v.lockCount()] = entry;
    ++v.lockCount();
  } else if (v.lockCount() == v.lockSize()) {
    if (growShm(8, 0, &entry) != 0) {
      SHM_DEBUG(errno, "Error - tavrFAC(); Unable To Grow Shared Memory.");
      return -1;
    }
  } else {
    SHM_DEBUG(0, "Error - tavrFAC(); File List Count: %ld, is greater than Size: %ld.",
              static_cast<long>(v.lockCount()), static_cast<long>(v.lockSize()));
    return -1;
  }
  *result = TAVR_FAC_GRANTED;
  return 0;
}

// Command 3: one read lock less, or the entry goes.
int Release(const struct stat& st, int* result) {
  RegistryView v{gpShm};
  const uint64_t dev = static_cast<uint64_t>(st.st_dev), ino = static_cast<uint64_t>(st.st_ino);
  ShmFileLock* locks = v.locks();
  *result = TAVR_FAC_GRANTED;
  for (int i = 0; i < v.lockCount(); ++i) {
    if (locks[i].dev != dev || locks[i].ino != ino || locks[i].nPid != gpidNo) continue;
    *result = TAVR_FAC_RELEASED;
    if (locks[i].nMode == TAVR_FAC_READ && --locks[i].nUseCount > 0) return 0;
    const int last = v.lockCount() - 1;
    if (i != last) locks[i] = locks[last];
    memset(&locks[last], 0, sizeof locks[last]);
    v.lockCount() = last;
    return 0;
  }
  SHM_DEBUG(0, "Error - tavrFAC(); File Not Deleted From List.");
  SHM_DEBUG(0, "Error - tavrFAC(); File - Device: [%llx], Inode: [%llx].",
            static_cast<unsigned long long>(dev), static_cast<unsigned long long>(ino));
  return 0;
}

// The file's identity needs nothing shared, so it is taken before the
// registry pair and kept out of the time the pair is held.
bool StatFile(int fd, struct stat* st) {
  if (fstat(fd, st) == 0) return true;
  SHM_DEBUG(errno, "Error - tavrFAC(); Unable To Stat File.");
  return false;
}

// The id record as the last request of a batch left it. No other process
// writes .tavrShm while this one holds the registry pair, so the record read
// for one request serves the next ones until this process writes the file
// itself (growth, a re-join), which gnIdFileWrites counts.
struct KnownIdRecord {
  ShmIdInfo info;
  uint64_t writes = 0;
  bool valid = false;
};

int FacWork(const struct stat& st, int command, int* result, bool* keepInUse,
            KnownIdRecord* known = nullptr) {
  ShmIdInfo info;
  if (known != nullptr && known->valid && known->writes == gnIdFileWrites) {
    info = known->info;
  } else if (!tavrIOShm(1, &info)) {
    SHM_DEBUG(errno, "Error - tavrFAC(); Unable To Read Shm ID File: %s",
              RegistryPath(kShmFile).c_str());
    return -1;
  }
  if (known != nullptr) known->valid = false;
  if (!FollowCurrentSegment(&info, keepInUse)) return -1;
  if (known != nullptr) *known = {info, gnIdFileWrites, true};
  if (!SegmentIsSound(gpShm, gnShmAttachedSize)) {
    SHM_DEBUG(0, "Error - tavrFAC(): Detected Corrupted Shared Memory.");
    return -1;
  }
  switch (command) {
    case TAVR_FAC_READ:
    case TAVR_FAC_WRITE:
      return Acquire(st, command, result);
    case TAVR_FAC_RELEASE:
      return Release(st, result);
    default:
      SHM_DEBUG(0, "Error - tavrFAC(); Invalid Command: %ld", static_cast<long>(command));
      return -1;
  }
}

// One lock request of a thread, waiting for whichever thread takes the
// registry pair next.
struct FacRequest {
  const struct stat* st;
  int command;
  int* result;
  int rc = -1;
  bool done = false;
};

// Requests of this process's threads queue here. The thread that finds no
// other serving takes the registry pair once and serves every request queued
// by then, each exactly as a lone request would be served: the semaphore
// handoffs and InUse writes are paid once per batch instead of once per
// request, which is what many threads locking at once were waiting on.
std::mutex gFacQueueLock;
std::condition_variable gFacServed;
std::vector<FacRequest*> gFacQueue;
bool gFacServing = false;

bool SetInUse(int on, const char* failure) {
  int flag = on;
  if (tavrIOShmUpdate(0, &flag)) {
    gbShmIsLocked = on;
    return true;
  }
  SHM_DEBUG(errno, "%s", failure);
  return false;
}

// Serves one batch under the registry pair; the requests get their codes.
void ServeBatch(std::vector<FacRequest*>* batch) {
  if (lockProcessResource(&gmtShm, &gnShmSemID) != 0) return;  // every rc stays -1
  {
    std::lock_guard<std::mutex> hold(gFacQueueLock);
    batch->swap(gFacQueue);
  }
  // A request whose re-join failed leaves the InUse byte as the join left
  // it; the next one sets it again, as its own call would have.
  // Requests left unserved keep rc -1; a failed reset or release is the
  // last served request's failure, as it would have been its own call's.
  bool setInUse = true, keepInUse = false;
  FacRequest* last = nullptr;
  KnownIdRecord known;
  for (FacRequest* r : *batch) {
    if (setInUse && !SetInUse(1, "Error - tavrFAC(); Unable To Set Shm 'InUse' Status.")) break;
    keepInUse = false;
    r->rc = FacWork(*r->st, r->command, r->result, &keepInUse, &known);
    setInUse = keepInUse;
    last = r;
  }
  if (last != nullptr && !keepInUse &&
      !SetInUse(0, "Error - tavrFAC(); Unable To Reset Shm 'InUse' Status."))
    last->rc = -1;
  if (unlockProcessResource(&gmtShm, &gnShmSemID) != 0 && last != nullptr) last->rc = -1;
}

int RunBatched(FacRequest* request) {
  std::unique_lock<std::mutex> lock(gFacQueueLock);
  gFacQueue.push_back(request);
  while (!request->done && gFacServing) gFacServed.wait(lock);
  if (request->done) return request->rc;
  gFacServing = true;
  lock.unlock();
  std::vector<FacRequest*> batch;
  ServeBatch(&batch);
  lock.lock();
  // A failed take of the pair left the queue alone: this request (and the
  // others queued) fail as a lone request would have.
  if (batch.empty()) batch.swap(gFacQueue);
  for (FacRequest* r : batch) r->done = true;
  gFacServing = false;
  lock.unlock();
  gFacServed.notify_all();
  return request->rc;
}

}  // namespace

extern "C" {

int doTavrFAC(int fd, int command, int* result, const char*) {
  struct stat st;
  if (!StatFile(fd, &st)) return -1;
  bool keepInUse = false;
  return FacWork(st, command, result, &keepInUse);
}

int tavrFAC(int fd, int command, int* result, const char*) {
  struct stat st;
  if (!StatFile(fd, &st)) return -1;
  FacRequest request{&st, command, result};
  return RunBatched(&request);
}

}  // extern "C"
