// The registry segment: creating, attaching and growing it, and the upkeep
// of its two compact lists (registered pids and lock entries).
#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>

#include "runtime/filelock/registry_internal.h"
#include "runtime/foundation/ipcowner.h"

extern "C" {
// Null while the process has no registry attached. It belongs with gnShmID and gnShmAttachedSize:
// a successful attach or growth sets all three for the same segment.
ShmRegistry* gpShm = nullptr;
// -1 stands for no segment. DetachCurrent() leaves this id as it is, so a caller that gives the
// segment up for good has to reset it too.
int gnShmID = -1;
}

namespace qrx::filelock {

// The size the kernel reported at attach, not one read from the segment, so SegmentIsSound() can
// bound the stored capacities with a number that damage inside the segment cannot alter.
size_t gnShmAttachedSize = 0;

// A segment is the registry's only when it is the server's user's alone:
// an id is used again once its segment is gone, and a segment that others
// could attach (or that another user made) may hold anything, or be written
// under the registry's feet.
bool SegmentIsOurs(int shmId, const struct shmid_ds& ds) {
  const std::string problem = qrx::foundation::IpcPermProblem(ds.shm_perm);
  if (problem.empty()) return true;
  SHM_DEBUG(0, "Error - Shm ID: %ld Is Not This Registry's: %s.", static_cast<long>(shmId), problem.c_str());
  return false;
}

// The result is a new attachment that the caller must detach or store in gpShm; the globals are
// not touched here. size may be null.
ShmRegistry* AttachSegment(int shmId, size_t* size) {
  struct shmid_ds ds;
  if (shmId < 0 || shmctl(shmId, IPC_STAT, &ds) != 0) return nullptr;
  if (!SegmentIsOurs(shmId, ds)) {
    // The ownership check is no failed system call, so errno is set here for the callers that log
    // it.
    errno = EPERM;
    return nullptr;
  }
  void* at = shmat(shmId, nullptr, 0);
  // shmat() reports failure with the address -1, not with null.
  if (at == reinterpret_cast<void*>(-1)) return nullptr;
  if (size) *size = ds.shm_segsz;
  return static_cast<ShmRegistry*>(at);
}

// Returns 1 for a usable segment, 0 for one that is gone and -1 when the kernel's answer leaves it
// open. The difference matters to tavrCheckForShmCorruption(), which resets the registry files on
// 0 but only fails on -1.
int SegmentState(int shmId, struct shmid_ds* ds) {
  // A segment that is not ours alone is no segment of this registry: the
  // one the registry named is gone.
  if (shmId >= 0 && shmctl(shmId, IPC_STAT, ds) == 0) return SegmentIsOurs(shmId, *ds) ? 1 : 0;
  // EINVAL and EIDRM say that the id names no segment. Another error, such as EACCES, proves
  // nothing about it.
  return (shmId < 0 || errno == EINVAL || errno == EIDRM) ? 0 : -1;
}

int DetachCurrent() {
  if (gpShm == nullptr) return 0;
  if (shmdt(gpShm) != 0) return -1;
  gpShm = nullptr;
  gnShmAttachedSize = 0;
  return 0;
}

// The order of the checks counts: each capacity must fit the real size before anything that lies
// behind it is read, and the tail guard comes last because its place depends on both capacities. A
// count equal to its capacity is a full list and still sound.
bool SegmentIsSound(ShmRegistry* shm, size_t size) {
  if (shm == nullptr || size < SegmentSize(0, 0)) return false;
  if (memcmp(shm->szGuard, kGuard, sizeof kGuard) != 0) return false;
  RegistryView v{shm};
  const int64_t pidSize = v.pidSize();
  if (pidSize < 0 || SegmentSize(pidSize, 0) > size) return false;
  const int64_t lockSize = v.lockSize();
  if (lockSize < 0 || SegmentSize(pidSize, lockSize) > size) return false;
  if (v.pidCount() < 0 || v.pidCount() > pidSize) return false;
  if (v.lockCount() < 0 || v.lockCount() > lockSize) return false;
  return memcmp(v.tailGuard(), kGuard, sizeof kGuard) == 0;
}

}  // namespace qrx::filelock

using namespace qrx::filelock;

namespace {

void LayOut(ShmRegistry* shm, size_t size, int32_t pidSize, int32_t lockSize) {
  // Zeroing first also sets both counts to 0, so a new registry starts with empty lists.
  memset(shm, 0, size);
  memcpy(shm->szGuard, kGuard, sizeof kGuard);
  RegistryView v{shm};
  // Both capacities have to be stored before tailGuard() is asked for the end of the lists.
  v.pidSize() = pidSize;
  v.lockSize() = lockSize;
  memcpy(v.tailGuard(), kGuard, sizeof kGuard);
}

// A failure is only logged. The kernel destroys a removed segment once its last attachment is
// gone.
void RemoveSegment(int shmId, const char* what) {
  if (shmctl(shmId, IPC_RMID, nullptr) != 0) SHM_DEBUG(errno, "%s", what);
}

}  // namespace

extern "C" {

// Returns 1 on success and 0 on failure, as tavrInitShm() does, while attaching and growing return
// 0 and -1. The size handed back is meant for tavrInitShm(), and the slot settings must not change
// between the two calls.
int tavrMakeShm(int* size) {
  *size = static_cast<int>(SegmentSize(gnShmPidSlots, gnShmLockSlots));
  // IPC_PRIVATE makes a new segment each time, so other processes can find it only through the id
  // published in the registry file. Mode 0600 keeps other users out.
  gnShmID = shmget(IPC_PRIVATE, static_cast<size_t>(*size), IPC_CREAT | 0600);
  if (gnShmID == -1) {
    SHM_DEBUG(errno, "Error - tavrMakeShm() - shmget");
    return 0;
  }
  return 1;
}

int tavrInitShm(int size) {
  size_t actual = 0;
  gpShm = AttachSegment(gnShmID, &actual);
  if (gpShm == nullptr) {
    SHM_DEBUG(errno, "Error - tavrInitShm() - Found Shm ID: %ld, But Unable To Attach.",
              static_cast<long>(gnShmID));
    return 0;
  }
  gnShmAttachedSize = actual;
  LayOut(gpShm, static_cast<size_t>(size), gnShmPidSlots, gnShmLockSlots);
  RegistryView v{gpShm};
  // The creating process takes the first slot itself, so the list is not empty when others join.
  v.pids()[0] = gpidNo;
  v.pidCount() = 1;
  return 1;
}

int tavrAttachToShm(void) {
  ShmIdInfo info;
  if (!tavrIOShm(1, &info)) {
    SHM_DEBUG(errno, "Error - tavrAttachToShm(); Unable To Establish Shm Id Value From File: %s",
              RegistryPath(kShmFile).c_str());
    return -1;
  }
  if (info.nShmId == -1) return -1;
  size_t size = 0;
  ShmRegistry* at = AttachSegment(info.nShmId, &size);
  if (at == nullptr) {
    SHM_DEBUG(errno, "Note - tavrAttachToShm() - Found nShmID: %ld, But Unable To Attach.",
              static_cast<long>(info.nShmId));
    return -1;
  }
  // The globals change only after the attach has succeeded; a failed call leaves them as they
  // were.
  gpShm = at;
  gnShmAttachedSize = size;
  gnShmID = info.nShmId;
  return 0;
}

// Kind 7 enlarges the pid list, 8 the lock list and 9 both, each by one configured step. The lists
// are copied into a larger segment, the old one is retired and the new id published. Returns 0, or
// -1 on failure.
int growShm(int kind, int addOwnPid, const ShmFileLock* entry) {
  if (gpShm == nullptr) return -1;
  RegistryView old{gpShm};
  const bool morePids = kind == 7 || kind == 9;
  const bool moreLocks = kind == 8 || kind == 9;
  const int32_t pidSize = old.pidSize() + (morePids ? gnShmPidSlots : 0);
  const int32_t lockSize = old.lockSize() + (moreLocks ? gnShmLockSlots : 0);
  const size_t size = SegmentSize(pidSize, lockSize);

  // The note holds one growth: one cut short before is settled first.
  if (!FreeUnpublishedSegment())
    SHM_DEBUG(errno, "Error - growShm(): Unable To Check File: %s.", RegistryPath(kNewShmFile).c_str());
  // Nothing has been created yet, so a failure here can return without any cleanup.
  if (!NoteGrowthIntent(size)) return -1;
  const int newId = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (newId == -1) {
    SHM_DEBUG(errno, "Error - growShmID() - shmget");
    EndGrowth();
    return -1;
  }
  ReachedGrowthStep(GrowthStep::kNewSegmentCreated);
  // Noted as a growth under way until .tavrShm names it, so that a growth
  // cut short leaves no segment that nothing names: the next first join or
  // last leave removes it.
  if (!NoteGrowth(newId)) {
    RemoveSegment(newId, "Error - growShmID() - shmctl(IPC_RMID)");
    return -1;
  }
  ReachedGrowthStep(GrowthStep::kNewSegmentMade);
  size_t actual = 0;
  ShmRegistry* grown = AttachSegment(newId, &actual);
  if (grown == nullptr) {
    SHM_DEBUG(errno, "Error - growShmID() - shmat");
    RemoveSegment(newId, "Error - growShmID() - shmctl(IPC_RMID)");
    EndGrowth();
    return -1;
  }
  LayOut(grown, size, pidSize, lockSize);
  RegistryView v{grown};
  v.pidCount() = old.pidCount();
  // The whole old capacity is copied, not just the used part. The new list is at least as long,
  // and its added slots stay zero from LayOut().
  memcpy(v.pids(), old.pids(), sizeof(int32_t) * static_cast<size_t>(old.pidSize()));
  // With a full list of 50 pids the new one lands at index 50 and the count becomes 51.
  if (morePids && addOwnPid) v.pids()[v.pidCount()++] = gpidNo;
  v.lockCount() = old.lockCount();
  memcpy(v.locks(), old.locks(), sizeof(ShmFileLock) * static_cast<size_t>(old.lockSize()));
  if (moreLocks && entry) v.locks()[v.lockCount()++] = *entry;
  ReachedGrowthStep(GrowthStep::kNewSegmentFilled);

  const int oldId = gnShmID;
  // Everything needed from the old segment must be copied by now: the view named old points into
  // memory that this call unmaps.
  if (DetachCurrent() != 0) {
    SHM_DEBUG(errno, "Error - growShm(); Unable To Detach From Shared Memory.");
    gpShm = nullptr;
  }
  ShmIdInfo info;
  // Read for the uid recorded with the old segment, which the cleanup below needs.
  if (!tavrIOShm(1, &info)) {
    SHM_DEBUG(errno, "Error - doOpenShm(); Unable To Establish Shm Id Value From File: %s",
              RegistryPath(kShmFile).c_str());
    shmdt(grown);
    RemoveSegment(newId, "Error - growShmID() - shmctl(IPC_RMID)");
    EndGrowth();
    return -1;
  }
  if (!tavrCleanupShm(oldId, info.nUid, 1)) {
    SHM_DEBUG(0, "Error - growShm(): Unable To Process Cleanup Of Shmid: %ld, Uid: %ld.",
              static_cast<long>(oldId), static_cast<long>(gnUidNo));
    if (shmdt(grown) != 0)
      SHM_DEBUG(errno, "Error - growShm(); Unable To Detach From New Shared Memory.");
    RemoveSegment(newId, "Error - growShmID() - shmctl(IPC_RMID)");
    EndGrowth();
    if (!tavrResetCurrShmFiles())
      SHM_DEBUG(0, "Error - growShm(): Unable To Reset One Or Both Files: %s and %s.",
                RegistryPath(kShmFile).c_str(), RegistryPath(kPidFile).c_str());
    return -1;
  }
  gpShm = grown;
  gnShmAttachedSize = actual;
  gnShmID = newId;
  const ShmIdInfo current = {0, static_cast<int32_t>(gnUidNo), newId};
  // Other processes find the new segment only from this write on. If it fails, the process ends up
  // with no segment at all and the files are reset.
  if (!tavrIOShm(0, const_cast<ShmIdInfo*>(&current))) {
    SHM_DEBUG(errno, "Error - growShm(); Unable To Write SHMID: %d To File: %s", newId,
              RegistryPath(kShmFile).c_str());
    if (shmdt(grown) != 0) SHM_DEBUG(errno, "Error - growShm(); shmdt");
    RemoveSegment(newId, "Error - growShm() - shmctl(IPC_RMID)");
    gpShm = nullptr;
    gnShmAttachedSize = 0;
    gnShmID = -1;
    EndGrowth();
    tavrResetCurrShmFiles();
    return -1;
  }
  ReachedGrowthStep(GrowthStep::kNewSegmentPublished);
  // Left noted (this write failing, or a kill here), it names the current
  // segment, which the next look at the retired ones leaves alone.
  EndGrowth();
  return 0;
}

int tavrUpdateShmList(int) {
  RegistryView v{gpShm};
  if (v.pidCount() == 0) {
    v.pids()[0] = gpidNo;
    v.pidCount() = 1;
    return 0;
  }
  int32_t* end = v.pids() + v.pidCount();
  // A pid is listed once, however often its process joins.
  if (std::find(v.pids(), end, gpidNo) != end) return 0;
  if (v.pidCount() < v.pidSize()) {
    v.pids()[v.pidCount()++] = gpidNo;
    return 0;
  }
  // growShm() adds the pid itself. Afterwards v refers to the retired segment and must not be used
  // again.
  if (growShm(7, 1, nullptr) != 0) {
    SHM_DEBUG(errno, "Note - tavrUpdateShmList() - Unable To Grow PIDList");
    return -1;
  }
  return 0;
}

int tavrDeleteOldPIDs(void) {
  RegistryView v{gpShm};
  int32_t* pids = v.pids();
  for (int i = 0; i <= v.pidCount() - 1;) {
    if (ProcessAlive(pids[i])) {
      ++i;
      continue;
    }
    int removed = 0;
    // The lock entries go before the pid: a process killed in between leaves the pid listed, so a
    // later pass can finish the work.
    removeShmFilesForOldPID(v.locks(), &v.lockCount(), pids[i], &removed);
    const int last = v.pidCount() - 1;
    // The last pid fills the gap and i stays put, because the moved pid is still unchecked. If 10
    // is dead in {10, 20, 30}, the list becomes {30, 20, 0} with count 2, and 30 is tested next.
    if (i != last) pids[i] = pids[last];
    pids[last] = 0;
    v.pidCount() = last;
  }
  return 0;
}

void removeShmFilesForOldPID(ShmFileLock* entries, int* count, int pid, int* removed) {
  *removed = 0;
  if (*count <= 0) return;
  int last = *count - 1;
  for (int i = 0; i <= last; ++i) {
    // A loop, since the entry moved in may belong to the same pid. For owners 5, 7, 5 and pid 5,
    // the first pass moves the last 5 to the front, the second moves 7 there, leaving one entry
    // and *removed at 2. The bound stops it once the list is empty.
    while (i <= last && entries[i].nPid == pid) {
      ++*removed;
      if (i < last) entries[i] = entries[last];
      memset(&entries[last], 0, sizeof entries[last]);
      --*count;
      last = *count - 1;
    }
  }
}

void tavrCleanShmPIDList(int32_t* pids, int* count, int* removed) {
  if (removed == nullptr) {
    SHM_DEBUG(0, "Error - tavrCleanShmPID/IDList(): Invalid Argument #4");
    return;
  }
  *removed = 0;
  if (*count <= 0) {
    SHM_DEBUG(0, "Info - tavrCleanShmPIDList(): File List Is Empty.");
    return;
  }
  const int last = *count - 1;
  for (int i = 0; i <= last; ++i) {
    // Only the process's own pid is taken out, and the search ends at the first match. If it is
    // not listed, *removed stays 0 and the list is unchanged.
    if (pids[i] != gpidNo) continue;
    if (i != last) pids[i] = pids[last];
    pids[last] = 0;
    --*count;
    *removed = 1;
    return;
  }
}

}  // extern "C"
