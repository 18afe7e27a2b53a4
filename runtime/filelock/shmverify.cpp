// Verification of the registry at every join and leave: a segment missing
// (reboot), an InUse byte left set or a damaged segment (corruption), a
// segment nobody alive uses (stale), or one replaced by another process
// (growth). What is found is repaired here, before the join or leave goes on.
#include <errno.h>
#include <sys/shm.h>

#include "runtime/filelock/registry_internal.h"

using namespace qrx::filelock;

namespace {

int ResetFiles(const char* failure) {
  if (tavrResetCurrShmFiles()) return 1;
  SHM_DEBUG(0, failure, RegistryPath(kShmFile).c_str(), RegistryPath(kPidFile).c_str());
  return 0;
}

// The process gives up a segment the registry no longer names.
void GiveUpSegment() {
  DetachCurrent();
  gnShmID = -1;
}

}  // namespace

extern "C" {

int tavrVerifyShm(int* shmId, int* uid) {
  if (shmId == nullptr || uid == nullptr) {
    SHM_DEBUG(0, "Error - tavrVerifyShm(); Invalid Argument #%d.", shmId == nullptr ? 1 : 2);
    return 0;
  }
  int corrupt = 0;
  if (!tavrCheckForInvalidShm(&corrupt, shmId, uid)) {
    SHM_DEBUG(0, "Error - tavrVerifyShm(); In Checking For Invalid Shared Memory.");
    return 0;
  }
  if (gnShmID != -1) {
    if (!tavrVerifyShmRuntime(corrupt, *shmId, *uid)) {
      SHM_DEBUG(0, "Error - tavrVerifyShm(); In Verifying Shm At Runtime");
      return 0;
    }
    return 1;
  }
  const std::string file = RegistryPath(kShmFile);
  if (corrupt) {
    SHM_DEBUG(0, "Error - tavrVerifyShm(); Doing Shm Cleanup For Id In File: %s", file.c_str());
    if (!tavrCleanupCorruptedShm(*shmId, *uid)) {
      SHM_DEBUG(0, "Error - tavrVerifyShm(); Unable To Do Shm Cleanup For Id In File: %s",
                file.c_str());
      return 0;
    }
    if (*shmId != -1) *shmId = *uid = -1;
    return 1;
  }
  if (*shmId == -1) return 1;  // an empty registry: nothing to check
  int alive = 0;
  if (!tavrPidsAreAlive(ghTavrPid, -1, &alive)) {
    SHM_DEBUG(0, "Error - doOpenShm(): Checking For Live Pids Against Invalid ShmId.");
    return 0;
  }
  if (alive) return 1;
  if (!tavrCleanupShm(*shmId, *uid, 2)) {
    SHM_DEBUG(0, "Error - doOpenShm(): Unable To Save Old Shm Info.");
    return 0;
  }
  if (!ResetFiles("Error - doOpenShm(): Unable To Reset One Or Both Files: %s and %s.")) return 0;
  *shmId = *uid = -1;
  return 1;
}

int tavrCheckForInvalidShm(int* corrupt, int* shmId, int* uid) {
  if (corrupt == nullptr || shmId == nullptr || uid == nullptr) {
    SHM_DEBUG(0, "Error - tavrCheckForInvalidShm(); Invalid Argument.");
    return 0;
  }
  ShmIdInfo info;
  if (!tavrIOShm(1, &info)) {
    SHM_DEBUG(errno,
              "Error - tavrCheckForInvalidShm(); Unable To Establish Shm Id Value From File: %s",
              RegistryPath(kShmFile).c_str());
    return 0;
  }
  *shmId = info.nShmId;
  *uid = info.nUid;
  // Only a byte left at 'Y' marks corruption.
  if (info.nShmId == -1 || gbShmIsLocked) {
    *corrupt = gbShmIsLocked;
    return 1;
  }
  int damaged = 1;
  if (!tavrCheckForShmCorruption(shmId, uid, &damaged)) {
    SHM_DEBUG(0, "Error - tavrCheckForInvalidShm(); In Checking For Shm Overwrites.");
    return 0;
  }
  *corrupt = damaged;
  return 1;
}

int tavrCheckForShmCorruption(int* shmId, int* uid, int* damaged) {
  if (shmId == nullptr || uid == nullptr || damaged == nullptr || *shmId == -1) return 0;
  *damaged = 1;
  struct shmid_ds ds;
  const int state = SegmentState(*shmId, &ds);
  if (state != 1) {
    SHM_DEBUG(errno, "Info - tavrCheckForShmCorruption(); Unable To IPC_STAT Shm.");
    if (state == -1) return 0;
    *shmId = *uid = -1;
    if (!ResetFiles(
            "Error - tavrCheckForShmCorruption(): Unable To Reset One Or Both Files: %s and %s."))
      return 0;
    *damaged = 0;
    return 1;
  }
  if (gpShm != nullptr && gnShmID == *shmId) {
    *damaged = SegmentIsSound(gpShm, gnShmAttachedSize) ? 0 : 1;
    return 1;
  }
  size_t size = 0;
  ShmRegistry* at = AttachSegment(*shmId, &size);
  if (at == nullptr) {
    SHM_DEBUG(errno, "Error - tavrCheckForShmCorruption() - Unable To Attach To ShmID: %ld.",
              static_cast<long>(*shmId));
    return 0;
  }
  *damaged = SegmentIsSound(at, size) ? 0 : 1;
  if (shmdt(at) != 0) {
    SHM_DEBUG(errno, "Error - tavrCheckForShmCorruption() - Unable To Detach From ShmID: %ld.",
              static_cast<long>(*shmId));
    return 0;
  }
  return 1;
}

int tavrVerifyShmRuntime(int corrupt, int shmId, int uid) {
  if (corrupt) {
    SHM_DEBUG(0, "Error - tavrVerifyShmRuntime(): Corrupt Shm Detected.");
    int found = -1;
    if (shmId != gnShmID && !tavrCheckOldShm(2, &found)) {
      SHM_DEBUG(0, "Error - tavrVerifyShmRuntime(): Detected In Old Shared Memory Cleanup.");
      return 0;
    }
    // The process gives up the retired segment: its next join starts anew.
    if (shmId == gnShmID) GiveUpSegment();
    if (shmId != -1 && !tavrCleanupShm(shmId, uid, 2)) {
      SHM_DEBUG(0, "Error - tavrVerifyShmRuntime(): Detected In Shared Memory Cleanup.");
      return 0;
    }
    SHM_DEBUG(0, "Info - tavrVerifyShmRuntime(): Doing Reset On Files: %s and %s.",
              RegistryPath(kShmFile).c_str(), RegistryPath(kPidFile).c_str());
    ResetFiles("Error - tavrVerifyShmRuntime(): Unable To Reset One Or Both Files: %s and %s.");
    return 0;
  }
  if (shmId == gnShmID) return 1;
  int found = -1;
  if (!tavrCheckOldShm(2, &found)) {
    SHM_DEBUG(0, "Error - tavrVerifyShmRunTime(): Detected In Stale Shared Memory Cleanup.");
    return 0;
  }
  if (found == 2) {
    SHM_DEBUG(0, "Error - tavrVerifyShmRuntime(): Suspect Shared Memory Detected.");
    return 0;
  }
  if (found == -1) {
    // The process's segment is neither current nor listed as retired: it was
    // removed under the process (a reboot-style removal or a reset). Give it
    // up so that the next join starts from the current registry.
    SHM_DEBUG(0, "Error - tavrVerifyShmRuntime(): Suspect Shared Memory Detected.");
    GiveUpSegment();
    return 0;
  }
  return 1;
}

int tavrCleanupCorruptedShm(int shmId, int uid) {
  if (shmId == -1) {
    SHM_DEBUG(0, "Error - tavrCleanupCorruptedShm(); Internal Error #1.");
    int flag = 0;
    if (!tavrIOShmUpdate(0, &flag)) {
      SHM_DEBUG(errno, "Error - tavrCleanupCorruptedShm(); Unable To Reset Shm 'InUse' Status.");
      return 0;
    }
    gbShmIsLocked = 0;
    return 1;
  }
  if (!tavrCleanupShm(shmId, uid, 2)) {
    SHM_DEBUG(0, "Error - tavrCleanupCorruptedShm(); Unable To Cleanup Old Shm.");
    return 0;
  }
  return ResetFiles(
      "Error - tavrCleanupCorruptedShm(): Unable To Reset One Or Both Files: %s and %s.");
}

}  // extern "C"
