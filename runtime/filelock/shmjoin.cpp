// Joining and leaving the registry: a join finds (repairing or creating it
// when needed) the segment named by .tavrShm, attaches and registers the
// process; a leave unregisters it, removes the segment when it was the last
// user, or hands the segment to another uid when its owner's last process
// leaves. Both run under the registry pair and report registry codes.
#include <errno.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "runtime/filelock/registry_internal.h"
#include "runtime/foundation/envsettings.h"
#include "runtime/foundation/procsem.h"

extern "C" {
int gnTavrShmExist = 0;
CRITICAL_SECTION gmtShm = PTHREAD_MUTEX_INITIALIZER;
// The join tavrIPC_Setup runs at start-up. The settings below the registry
// only declare the hook; the registry fills it with its own join, so that
// the foundation never includes the registry that is built on it.
TavrRegistryJoinFn gpfnTavrRegistryJoin = openShm;
}

namespace qrx::filelock {
int gbShmJoinedOnce = 0;
}

using namespace qrx::filelock;

namespace {

// Writes the InUse byte and keeps gbShmIsLocked in step; true when written.
bool SetInUse(int on) {
  int flag = on;
  if (!tavrIOShmUpdate(0, &flag)) return false;
  gbShmIsLocked = on;
  return true;
}

void ResetFilesOrLog(const char* failure) {
  if (!tavrResetCurrShmFiles())
    SHM_DEBUG(0, failure, RegistryPath(kShmFile).c_str(), RegistryPath(kPidFile).c_str());
}

int ReadIdRecord(ShmIdInfo* info) {
  if (tavrIOShm(1, info)) return 1;
  SHM_DEBUG(errno, "Error - doOpenShm(); Unable To Establish Shm Id Value From File: %s",
            RegistryPath(kShmFile).c_str());
  return 0;
}

// Step 2 of a join: a recorded segment that is gone, or owned by another uid
// than the record says. 0 to go on, else the code.
int CheckRecordedSegment(ShmIdInfo* info) {
  const std::string file = RegistryPath(kShmFile);
  if (info->nShmId == -1) {
    if (info->nUid == -1) return 0;
    SHM_DEBUG(0, "Error - doOpenShm(); Missing Shm Id or Bad Uid In File: %s", file.c_str());
    return kIoTavrShm;
  }
  struct shmid_ds ds;
  const int state = SegmentState(info->nShmId, &ds);
  if (state == 1) {
    const int32_t owner = static_cast<int32_t>(ds.shm_perm.uid);
    if (owner == info->nUid) return 0;
    // A leave hands the segment to another user in two writes, the
    // segment's owner and then this record: killed in between, it leaves
    // them apart for good. The system's owner is the one that counts (only
    // it may remove the segment), so the record follows it.
    if (!tavrUpdUidInShmFile(owner)) {
      SHM_DEBUG(0, "Error - doOpenShm(); Invalid Uid In File: %s", file.c_str());
      return kIoInvUid;
    }
    SHM_DEBUG(0, "Info - doOpenShm(); Owner Uid In File: %s Set To The Segment's Owner: %ld.",
              file.c_str(), static_cast<long>(owner));
    info->nUid = owner;
    return 0;
  }
  if (state == -1) {
    SHM_DEBUG(errno, "Error - doOpenShm(); Unable To IPC_STAT Shm.");
    return kIoShmVer;
  }
  SHM_DEBUG(0, "Info - doOpenShm(); Reboot?; Invalid Shm ID In File: %s.", file.c_str());
  int alive = 0;
  if (!tavrPidsAreAlive(ghTavrPid, -1, &alive)) {
    SHM_DEBUG(0, "Error - doOpenShm(): Checking For Live Pids Against Invalid ShmId.");
    return kIoInvShmId;
  }
  if (alive) {
    SHM_DEBUG(0, "Error - doOpenShm(): Found Invalid ShmId With Live Pids.");
    return kIoInvShmId;
  }
  ResetFilesOrLog("Error - doOpenShm(): Unable To Reset One Or Both Files: %s and %s.");
  *info = kEmptyIdInfo;
  return 0;
}

// Step 6: a new segment holding the own pid, named in .tavrShm. It is
// noted as a growth is (intent, then id), so that a kill before .tavrShm
// names it leaves a segment the next join finds and removes.
int CreateSegment() {
  if (!NoteGrowthIntent(SegmentSize(gnShmPidSlots, gnShmLockSlots))) return kIoShmCreate;
  int size = 0;
  if (!tavrMakeShm(&size)) {
    SHM_DEBUG(errno, "Error - doOpenShm(); Unable Create Shared Memory.");
    EndGrowth();
    return kIoShmCreate;
  }
  ReachedGrowthStep(GrowthStep::kFirstSegmentCreated);
  if (!NoteGrowth(gnShmID) || !tavrInitShm(size)) {
    SHM_DEBUG(0, "Error - doOpenShm(); Unable To Initialize Shared Memory.");
    DetachCurrent();
    shmctl(gnShmID, IPC_RMID, nullptr);  // named only by the note, cleared below
    gnShmID = -1;
    EndGrowth();
    return kIoShmInit;
  }
  ReachedGrowthStep(GrowthStep::kFirstSegmentLaidOut);
  ShmIdInfo info = {0, static_cast<int32_t>(gnUidNo), gnShmID};
  if (tavrIOShm(0, &info)) {
    EndGrowth();  // left noted, it names the current segment: nobody removes it
    return 0;
  }
  SHM_DEBUG(errno, "Error - doOpenShm(); Unable To Write SHMID: %d To File: %s", gnShmID,
            RegistryPath(kShmFile).c_str());
  if (shmdt(gpShm) != 0) SHM_DEBUG(errno, "Error - tavrMakeShm(); shmdt");
  if (shmctl(gnShmID, IPC_RMID, nullptr) != 0)
    SHM_DEBUG(errno, "Error - tavrMakeShm() - shmctl(IPC_RMID)");
  gpShm = nullptr;
  gnShmAttachedSize = 0;
  gnShmID = -1;
  EndGrowth();
  ResetFilesOrLog("Error - doOpenShm(): Unable To Reset One Or Both Files: %s and %s.");
  return kIoWriteShmid;
}

// Step 7: attach (first join), drop dead processes, list the own pid.
int AttachAndRegister(bool firstJoin) {
  if (firstJoin || gpShm == nullptr) {
    size_t size = 0;
    gpShm = AttachSegment(gnShmID, &size);
    if (gpShm == nullptr) {
      SHM_DEBUG(0, "Error - doOpenShm(): Found Shm ID Of: %ld, But Unable To Attach.",
                static_cast<long>(gnShmID));
      SHM_DEBUG(errno, "Error - doOpenShm() - shmat");
      return kIoShmAttach;
    }
    gnShmAttachedSize = size;
  }
  tavrDeleteOldPIDs();
  if (tavrUpdateShmList(1) != 0) {
    SHM_DEBUG(0, "Error - doOpenShm(); Problem With Updating Shm List, Exiting.");
    if (!SetInUse(0))
      SHM_DEBUG(errno, "Error - doOpenShm(): Unable To Reset File: %s, Exiting.",
                RegistryPath(kShmFile).c_str());
    return kIoShmUpd;
  }
  return 0;
}

// The status of the process's segment, which must belong to its uid; 0 or
// the code of the leave.
int StatOwnSegment(struct shmid_ds* ds) {
  if (shmctl(gnShmID, IPC_STAT, ds) != 0) {
    SHM_DEBUG(errno, "Error - doCloseShm(); Unable To IPC_STAT Shm.");
    return kIoShmStat;
  }
  if (ds->shm_perm.uid != gnUidNo) {
    SHM_DEBUG(0, "Error - doCloseShm(); Shm Owner Uid: %ld, Proc Uid: %ld.",
              static_cast<long>(ds->shm_perm.uid), static_cast<long>(gnUidNo));
    return kIoShmInvUsr;
  }
  return 0;
}

// The owner's last process leaves while other users remain: the segment and
// .tavrShm get the uid of a live process of another user. 0 or the code.
int HandOverOwnership() {
  int same = 0, other = -1;
  if (!tavrCheckPidFileSameUid(&same, &other)) {
    SHM_DEBUG(0, "Error - doCloseShm(); Error In Processing PID File: %s.",
              RegistryPath(kPidFile).c_str());
    return kIoPidRead;
  }
  if (same || other == -1) return 0;  // another of ours remains, or nobody alive to take it
  struct shmid_ds ds;
  if (const int rc = StatOwnSegment(&ds)) return rc;
  ds.shm_perm.uid = static_cast<uid_t>(other);
  if (shmctl(gnShmID, IPC_SET, &ds) != 0) {
    SHM_DEBUG(errno, "doCloseShm(): Unable To Update Shared Memory Uid.");
    SHM_DEBUG(0, "doCloseShm(): Shm Uid: %ld, Process Uid: %ld.", static_cast<long>(other),
              static_cast<long>(gnUidNo));
    return kIoUPdShmUid;
  }
  if (!tavrUpdUidInShmFile(other)) {
    SHM_DEBUG(0, "Error- doCloseShm(): Unable To Update Uid In File: %s",
              RegistryPath(kShmFile).c_str());
    return kIoUpdateShmUid;
  }
  return 0;
}

// The last user removes the segment and resets both files.
int RemoveAsLastUser(int recordedUid) {
  if (DetachCurrent() != 0) SHM_DEBUG(errno, "Error - doCloseShm(); Detaching From Shared Memory");
  if (static_cast<uid_t>(recordedUid) != gnUidNo) {
    SHM_DEBUG(0, "Error - doCloseShm(): Last Entry; Shm Owner Uid: %ld, Proc Uid: %ld.",
              static_cast<long>(recordedUid), static_cast<long>(gnUidNo));
    return kIoShmDelete;
  }
  struct shmid_ds ds;
  if (const int rc = StatOwnSegment(&ds)) return rc;
  if (shmctl(gnShmID, IPC_RMID, nullptr) != 0) {
    SHM_DEBUG(errno, "Error - closeShm() - Unable To Remove Shared Memory.");
    return kIoShmDelete;
  }
  gnShmID = -1;
  if (!tavrResetCurrShmFiles()) {
    SHM_DEBUG(0, "Error - doCloseShm(): Unable To Reset One Or Both Files: %s and %s.",
              RegistryPath(kShmFile).c_str(), RegistryPath(kPidFile).c_str());
    return kIoShmUpdFile;
  }
  gnTavrShmExist = 0;
  return 0;
}

// A process that left while others stay detaches too: an attachment kept
// until the process ends would keep the segment alive after its last user
// removes it, and a later join starts afresh either way.
void LetGoOfSegment() {
  if (DetachCurrent() != 0) SHM_DEBUG(errno, "Error - doCloseShm(); Detaching From Shared Memory");
  gnShmID = -1;
  gnTavrShmExist = 0;
}

// A final leave also frees retired segments whose listed processes have all
// ended: without it a segment retired by growth would outlive every process
// until some later first join.
void FreeRetiredSegments() {
  int found = -1;
  if (!tavrCheckOldShm(1, &found))
    SHM_DEBUG(0, "Error - doCloseShm(); In Doing Old Shm Cleanup");
}

}  // namespace

extern "C" {

int openShm(void) {
  if (lockProcessResource(&gmtShm, &gnShmSemID) != 0) return kIoOshmGetLock;
  const int rc = doOpenShm();
  if (rc != 0) SHM_DEBUG(0, "Error - openShm(); Unable To Process Shared Memory, Exiting.");
  const int released = unlockProcessResource(&gmtShm, &gnShmSemID);
  if (rc != 0) return rc;
  return released != 0 ? kIoOshmRelLock : 0;
}

int doOpenShm(void) {
  gnTavrShmExist = 0;
  ShmIdInfo info;
  if (!ReadIdRecord(&info)) return kIoShmVer;
  if (const int rc = CheckRecordedSegment(&info)) return rc;
  // A registry reset under the process (its segment is gone): give the old
  // segment up and join as if for the first time.
  if (gnShmID != -1 && info.nShmId == -1) {
    DetachCurrent();
    gnShmID = -1;
  }
  const bool firstJoin = gnShmID == -1;
  int found = -1;
  if (firstJoin && !tavrCheckOldShm(1, &found)) {
    SHM_DEBUG(0, "Error - doOpenShm(); In Doing Old Shm Cleanup");
    return kIoOldShmClean;
  }
  if (info.nShmId != -1) {
    int id = -1, uid = -1;
    if (!tavrVerifyShm(&id, &uid)) {
      SHM_DEBUG(0, "Error - doOpenShm(); Shared Memory Verification, Aborting.");
      return kIoShmVer;
    }
  }
  // A re-join (a host's check-in before each call) frees retired segments
  // nobody is attached to any more, once the verification has moved this
  // process onto the current one: a process that followed a growth through
  // a lock request let go of the old segment without freeing it, and
  // long-lived processes would otherwise keep it until one of them
  // restarts. The process is registered already, so a failure here is only
  // written down.
  if (!firstJoin && gnShmID != -1 && !tavrCheckOldShm(1, &found))
    SHM_DEBUG(0, "Error - doOpenShm(); In Doing Old Shm Cleanup");
  if (!ReadIdRecord(&info)) return kIoShmVer;
  if (!SetInUse(1)) {
    SHM_DEBUG(errno, "Error - Unable To Reset .tavrShm File, Exiting.");
    return kIoShmUpdFile;
  }
  if (firstJoin) gnShmID = info.nShmId;
  int rc = gnShmID == -1 ? CreateSegment() : AttachAndRegister(firstJoin);
  if (rc != 0) return rc;
  if (firstJoin && !tavrPidFileIO(1)) {
    SHM_DEBUG(0, "Error - doOpenShm(): Unable To Update Pid File: %s, Exiting.",
              RegistryPath(kPidFile).c_str());
    return kIoPidUpd;
  }
  if (!SetInUse(0)) {
    SHM_DEBUG(errno, "Error - Unable To Reset .tavrShm File, Exiting.");
    return kIoShmUpdFile;
  }
  gnTavrShmExist = 1;
  gbShmJoinedOnce = 1;
  return 0;
}

int closeShm(int mode) {
  if (lockProcessResource(&gmtShm, &gnShmSemID) != 0) return kIoCshmGetLock;
  const int rc = doCloseShm(mode);
  const bool cleared = SetInUse(0);
  if (!cleared) SHM_DEBUG(errno, "Error - closeShm(); Unable To Reset .tavrShmUpdate File, Exiting.");
  const int released = unlockProcessResource(&gmtShm, &gnShmSemID);
  if (rc != 0) return rc;
  if (!cleared) return kIoShmUpdFile;
  return released != 0 ? kIoCshmRelLock : 0;
}

int doCloseShm(int mode) {
  int recordedId = -1, recordedUid = -1;
  if (!tavrVerifyShm(&recordedId, &recordedUid)) {
    SHM_DEBUG(0, "Error - doCloseShm(); Shared Memory Verification, Aborting.");
    return kIoShmVer;
  }
  if (!SetInUse(1)) {
    SHM_DEBUG(errno, "Error - closeShm(); Unable To Set .tavrShmUpdate File, Exiting.");
    return kIoShmUpdFile;
  }
  if (gnShmID == -1) {
    SHM_DEBUG(errno, "Error - closeShm(); Read empty SHMID From File .tavrShm ");
    return kIoEmptyShmid;
  }
  if (gpShm == nullptr) {
    // A recovery step left the process without an attachment: take it again.
    gpShm = AttachSegment(gnShmID, &gnShmAttachedSize);
    if (gpShm == nullptr) {
      SHM_DEBUG(errno, "Error - doCloseShm(); Unable To Attach To Shared Memory.");
      return kIoShmVer;
    }
  }
  // Processes that died registered go first, with their locks: a leave then
  // sees whether it really is the last user, instead of leaving a segment
  // behind that only dead processes still name.
  tavrDeleteOldPIDs();
  if (mode != 1) return 0;
  gbShmJoinedOnce = 0;  // left for good: no re-join at a later lock request
  RegistryView v{gpShm};
  int removed = 0;
  tavrCleanShmPIDList(v.pids(), &v.pidCount(), &removed);
  // A process that followed its grown segment into a registry rebuilt since
  // (after a crash left it marked in use) is not registered there: it has
  // no record to drop, only the segment to let go of.
  const bool registered = removed != 0;
  if (v.pidCount() == 0) {
    const int rc = RemoveAsLastUser(recordedUid);
    if (rc == 0) FreeRetiredSegments();
    return rc;
  }
  removeShmFilesForOldPID(v.locks(), &v.lockCount(), gpidNo, &removed);
  if (removed > 0)
    SHM_DEBUG(0, "Warning - doCloseShm(): Detected Remaining Files For This Process In File List.");
  if (static_cast<uid_t>(recordedUid) == gnUidNo) {
    if (const int rc = HandOverOwnership()) return rc;
  }
  if (registered && !tavrPidFileIO(2)) {
    SHM_DEBUG(0, "Error- doCloseShm(): Unable To Remove My Pid From File: %s",
              RegistryPath(kPidFile).c_str());
    return kIoPidUpd;
  }
  FreeRetiredSegments();
  LetGoOfSegment();
  return 0;
}

}  // extern "C"
