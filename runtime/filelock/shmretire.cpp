// Retiring segments: a segment replaced by growth or found corrupt or stale
// is removed at once when nobody else registered with it lives, or listed in
// .tavrOldShm with a copy of its pid file until its last user has ended.
// Only a process of the owner uid removes a segment.
#include <errno.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/filelock/registry_internal.h"

using namespace qrx::filelock;

namespace {

// Closes a descriptor this module opened when the scope ends.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd != -1) (void)close(fd);
  }
};

// Re-reads .tavrShm and attaches the current segment after the process's own
// one grew away.
int FollowGrownSegment() {
  ShmIdInfo info;
  if (!tavrIOShm(1, &info)) {
    SHM_DEBUG(errno, "Error - tavrCheckOldShm(); Unable To Establish Shm Id Value From File: %s",
              RegistryPath(kShmFile).c_str());
    return 0;
  }
  gnShmID = info.nShmId;
  if (gnShmID == -1) {
    SHM_DEBUG(0, "Error - tavrCheckOldShm(); Invalid Shm Id of -1 From File: %s.",
              RegistryPath(kShmFile).c_str());
    return 0;
  }
  size_t size = 0;
  gpShm = AttachSegment(gnShmID, &size);
  if (gpShm == nullptr) {
    SHM_DEBUG(errno, "Error - tavrCheckOldShm() - Found nShmID: %ld, But Unable To Attach.",
              static_cast<long>(gnShmID));
    return 0;
  }
  gnShmAttachedSize = size;
  return 1;
}

}  // namespace

extern "C" {

int tavrRemoveShm(int slot, int shmId, int uid, int* removed) {
  *removed = 0;
  OwnedFd numbered;
  int fd = ghTavrPid;
  std::string file = RegistryPath(kPidFile);
  if (slot != -1) {
    const std::string name = std::string(kPidFile) + std::to_string(slot);
    file = RegistryPath(name.c_str());
    numbered.fd = fd = OpenRegistryFile(name.c_str());
    if (fd == -1) {
      SHM_DEBUG(errno, "Info - tavrRemoveShm(): Unable To Open File: %s.", file.c_str());
      return 0;
    }
  }
  struct stat st;
  if (fd == -1 || fstat(fd, &st) != 0) {
    SHM_DEBUG(errno, "Error - tavrRemoveShm(); Unable To Get Status For File: %s", file.c_str());
    return 0;
  }
  if (st.st_size == 0) {
    SHM_DEBUG(0, "Error - tavrRemoveShm(); Zero File Size For File: %s", file.c_str());
    return 0;
  }
  if (static_cast<uid_t>(uid) != gnUidNo) return 1;
  int alive = 0;
  if (!tavrPidsAreAlive(fd, slot, &alive)) {
    SHM_DEBUG(0, "Error - tavrRemoveShm(); Error Found In Checking For Live Pids For File: %s",
              file.c_str());
    return 0;
  }
  if (alive) return 1;
  struct shmid_ds ds;
  const int state = SegmentState(shmId, &ds);
  if (state == -1) return 0;
  if (state == 0) {
    SHM_DEBUG(0, "Info - tavrRemoveShm(); System Reboot?; Found Invalid Old ShmId With No Live Pids.");
  } else {
    if (ds.shm_perm.uid != gnUidNo) {
      SHM_DEBUG(0, "Error - tavrRemoveShm(): Not Shm Owner; Process Uid: %ld, Shm Uid: %ld.",
                static_cast<long>(gnUidNo), static_cast<long>(ds.shm_perm.uid));
      return 0;
    }
    if (shmctl(shmId, IPC_RMID, nullptr) != 0) return 0;
  }
  *removed = 1;
  if (slot != -1) {
    char record[TAVR_PID_RECORD];
    BuildPidRecord(record, -1, -1);
    if (ftruncate(fd, 0) != 0 || !WriteAt(fd, record, sizeof record, 0)) {
      SHM_DEBUG(errno, "Error - tavrRemoveShm(): Unable To Reset PID file: %s.", file.c_str());
      return 0;
    }
  }
  return 1;
}

int tavrCleanupShm(int shmId, int uid, int cleanupType) {
  if (shmId == -1) return 0;
  int removed = 0;
  if (!tavrRemoveShm(-1, shmId, uid, &removed)) {
    SHM_DEBUG(0, "Error - tavrCleanupShm(): Unable To Process Deletion Of Shmid: %ld, Uid: %ld.",
              static_cast<long>(shmId), static_cast<long>(uid));
    return 0;
  }
  if (removed) return 1;
  const ShmIdInfo info = {cleanupType, uid, shmId};
  const int slot = tavrSaveStaleInfo(&info);
  if (slot == -1) {
    SHM_DEBUG(0, "Error - tavrCleanupShm(): Unable To Save Stale Shm Info To File: %s.",
              RegistryPath(kOldShmFile).c_str());
    return 0;
  }
  if (!tavrMovePidInfo(slot)) {
    SHM_DEBUG(0, "Error - tavrCleanupShm(): Unable To Move Pid File To PidRecno With Recno Of: %d.",
              slot);
    return 0;
  }
  return 1;
}

int tavrCheckOldShm(int type, int* foundType) {
  *foundType = -1;
  if (type != 1 && type != 2) {
    SHM_DEBUG(0, "Error - tavrCheckOldShm(); Invalid Old Shm Cleanup Type.");
    return 0;
  }
  if (type == 2 && gnShmID == -1) {
    SHM_DEBUG(0, "Error - tavrCheckOldShm(); Attempting Shmid Cleanup For Shmid Of -1.");
    return 0;
  }
  const std::string file = RegistryPath(kOldShmFile);
  OwnedFd old;
  old.fd = OpenRegistryFile(kOldShmFile);
  if (old.fd == -1) {
    SHM_DEBUG(errno, "Error - tavrCheckOldShm(); Unable To Create/Open Old Shm File: %s.",
              file.c_str());
    return 0;
  }
  struct stat st;
  if (fstat(old.fd, &st) != 0) {
    SHM_DEBUG(errno, "Error - tavrCheckOldShm(): Unable To Stat File: %s.", file.c_str());
    return 0;
  }
  if (st.st_size == 0) {
    if (type == 1) return 1;
    SHM_DEBUG(0, "Error - tavrCheckOldShm(): Found Empty Old Shm File: %s", file.c_str());
    return 0;
  }
  std::vector<char> content(static_cast<size_t>(st.st_size));
  const ssize_t got = ReadAt(old.fd, content.data(), content.size(), 0);
  if (got < 0) return 0;
  const int slots = static_cast<int>(got / TAVR_SHM_ID_RECORD);
  bool matched = false;
  for (int slot = 0; slot < slots; ++slot) {
    const ShmIdInfo info = ParseIdRecord(content.data() + slot * TAVR_SHM_ID_RECORD,
                                         TAVR_SHM_ID_RECORD);
    if (info.nShmId == -1) continue;
    if (type == 2 && info.nShmId == gnShmID) {
      if (matched) return 0;  // two slots for one segment
      matched = true;
      *foundType = info.nCleanupType;
      if (info.nCleanupType == 1 && DetachCurrent() != 0) {
        SHM_DEBUG(errno, "Error - closeShm(); Unable To Detach From Shared Memory.");
        return 0;
      }
    }
    if (static_cast<uid_t>(info.nUid) != gnUidNo || (type == 2 && !matched)) continue;
    int removed = 0;
    if (!tavrRemoveShm(slot, info.nShmId, info.nUid, &removed)) return 0;
    if (removed && !tavrWriteStaleInfo(old.fd, &kEmptyIdInfo, slot)) {
      SHM_DEBUG(errno, "Error - tavrCheckOldShm; Unable To Write To File: %s.", file.c_str());
      return 0;
    }
    if (type == 2) break;
  }
  if (type == 2 && matched) {
    if (*foundType == 1) return FollowGrownSegment();
    // The process's segment was retired as corrupt or stale: give it up.
    DetachCurrent();
    gnShmID = -1;
  }
  return 1;
}

}  // extern "C"
