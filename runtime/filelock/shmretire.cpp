// Retiring segments: a segment replaced by growth or found corrupt or stale
// is removed at once when nobody else registered with it lives and no other
// process is attached to it, or listed in .tavrOldShm with a copy of its pid
// file until no other process is attached to it any more. Only a process of
// the owner uid removes a segment.
#include <errno.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The id of the segment .tavrShm names, read without touching the InUse
// state this process keeps; -1 when none or unreadable.
int CurrentSegmentId() {
  char record[TAVR_SHM_ID_RECORD];
  const ssize_t n = ghTavrShm == -1 ? -1 : ReadAt(ghTavrShm, record, sizeof record, 0);
  if (n <= 0) return -1;
  return ParseIdRecord(record, static_cast<size_t>(n)).nShmId;
}

// The slot of .tavrOldShm that names shmId: its number, -1 when none, -2
// when the file cannot be read.
int ListedSlot(int oldFd, int shmId) {
  struct stat st;
  if (fstat(oldFd, &st) != 0) return -2;
  std::string content(static_cast<size_t>(st.st_size), '\0');
  const ssize_t got = content.empty() ? 0 : ReadAt(oldFd, content.data(), content.size(), 0);
  if (got < 0) return -2;
  for (ssize_t at = 0; at + TAVR_SHM_ID_RECORD <= got; at += TAVR_SHM_ID_RECORD)
    if (ParseIdRecord(content.data() + at, TAVR_SHM_ID_RECORD).nShmId == shmId)
      return static_cast<int>(at / TAVR_SHM_ID_RECORD);
  return -1;
}

// Attachments to a segment by other processes: the system's count less this
// process's own. The system detaches a process that ends, killed or not, and
// a process that left or followed its segment's growth has detached itself:
// whoever is still counted may still come back to the segment, and whoever
// is not never will, whatever the registry files (rebuilt since, or cut
// short by a kill) say of it.
long OthersAttached(int shmId, const struct shmid_ds& ds) {
  const long own = gpShm != nullptr && gnShmID == shmId ? 1 : 0;
  return static_cast<long>(ds.shm_nattch) - own;
}

// .tavrPid can be read and is not empty.
bool PidFileUsable() {
  const std::string file = RegistryPath(kPidFile);
  struct stat st;
  if (ghTavrPid == -1 || fstat(ghTavrPid, &st) != 0) {
    SHM_DEBUG(errno, "Error - tavrRemoveShm(); Unable To Get Status For File: %s", file.c_str());
    return false;
  }
  if (st.st_size == 0) {
    SHM_DEBUG(0, "Error - tavrRemoveShm(); Zero File Size For File: %s", file.c_str());
    return false;
  }
  return true;
}

// A freed slot's pid file back to the placeholder record. The record goes in
// before the rest is cut off, so that a kill in between never leaves the
// file empty.
bool ResetSlotCopy(int slot) {
  const std::string name = std::string(kPidFile) + std::to_string(slot);
  OwnedFd copy;
  copy.fd = OpenRegistryFile(name.c_str());
  char record[TAVR_PID_RECORD];
  BuildPidRecord(record, -1, -1);
  if (copy.fd != -1 && WriteAt(copy.fd, record, sizeof record, 0) &&
      ftruncate(copy.fd, TAVR_PID_RECORD) == 0)
    return true;
  SHM_DEBUG(errno, "Error - tavrRemoveShm(): Unable To Reset PID file: %s.",
            RegistryPath(name.c_str()).c_str());
  return false;
}

bool ListedAsRetired(int shmId) {
  OwnedFd old;
  old.fd = OpenRegistryFile(kOldShmFile);
  return old.fd != -1 && ListedSlot(old.fd, shmId) >= 0;
}

// The slot of .tavrOldShm that already names shmId, else a free one; -1 on
// failure. A segment listed twice would make its users' verification fail.
int SlotFor(int oldFd, int shmId) {
  const int listed = ListedSlot(oldFd, shmId);
  if (listed != -1) return listed < 0 ? -1 : listed;
  int slot = -1;
  return tavrNewSlotOldShm(oldFd, &slot) ? slot : -1;
}

}  // namespace

namespace qrx::filelock {

int ListRetired(const ShmIdInfo& info, int pidFd) {
  OwnedFd old;
  old.fd = OpenRegistryFile(kOldShmFile);
  if (old.fd == -1) {
    SHM_DEBUG(errno, "Error - tavrSaveStaleInfo; Unable To Open Old Shm File: %s.",
              RegistryPath(kOldShmFile).c_str());
    return -1;
  }
  const int slot = SlotFor(old.fd, info.nShmId);
  if (slot == -1) {
    SHM_DEBUG(0, "Error - tavrSaveStaleInfo; Unable To Read Old Shm File: %s.",
              RegistryPath(kOldShmFile).c_str());
    return -1;
  }
  OwnedFd copy;
  if (!tavrOpenPidRecno(slot, &copy.fd)) return -1;
  if (tavrIOCopyFile(pidFd, copy.fd, 0) != 1) {
    SHM_DEBUG(errno, "Error - tavrCleanupShm(): Unable To Move Pid File To PidRecno With Recno Of: %d.",
              slot);
    return -1;
  }
  if (info.nCleanupType == 1) ReachedGrowthStep(GrowthStep::kOldPidsCopied);
  return tavrWriteStaleInfo(old.fd, &info, slot) ? slot : -1;
}

namespace {

bool WriteGrowthNote(const ShmIdInfo& info) {
  OwnedFd note;
  note.fd = OpenRegistryFile(kNewShmFile);
  char record[TAVR_SHM_ID_RECORD];
  BuildIdRecord(record, 'N', info);
  if (note.fd != -1 && WriteAt(note.fd, record, sizeof record, 0)) return true;
  SHM_DEBUG(errno, "Error - growShm(): Unable To Write File: %s.", RegistryPath(kNewShmFile).c_str());
  return false;
}

// The second record of .tavrNewShm: a growth about to make its segment
// ("I|<pid>|<size>"), written before the segment exists. A kill between the
// making and the note of its id leaves this to find the segment by: made by
// that process, of that size, never attached. Pid -1 when none.
constexpr off_t kIntentOffset = TAVR_SHM_ID_RECORD;

bool WriteIntent(long pid, size_t size) {
  OwnedFd note;
  note.fd = OpenRegistryFile(kNewShmFile);
  char record[TAVR_SHM_ID_RECORD + 1];
  std::snprintf(record, sizeof record, "I|%11ld|%15zu\n", pid, size);
  if (note.fd != -1 && WriteAt(note.fd, record, TAVR_SHM_ID_RECORD, kIntentOffset)) return true;
  SHM_DEBUG(errno, "Error - growShm(): Unable To Write File: %s.", RegistryPath(kNewShmFile).c_str());
  return false;
}

// The id record of .tavrNewShm. The intent may be written before any id
// record (the first growth of a directory): the bytes before it then read as
// zeros, which name no segment (and never segment 0).
ShmIdInfo ReadGrowthNote(int fd) {
  char record[TAVR_SHM_ID_RECORD];
  if (ReadAt(fd, record, sizeof record, 0) != TAVR_SHM_ID_RECORD || !IsIdRecord(record))
    return kEmptyIdInfo;
  return ParseIdRecord(record, sizeof record);
}

struct Intent {
  long pid = -1;
  size_t size = 0;
};

Intent ReadIntent(int fd) {
  char record[TAVR_SHM_ID_RECORD + 1] = {};
  Intent intent;
  if (ReadAt(fd, record, TAVR_SHM_ID_RECORD, kIntentOffset) != TAVR_SHM_ID_RECORD || record[0] != 'I')
    return intent;
  record[TAVR_SHM_ID_RECORD] = '\0';
  intent.pid = std::strtol(record + 2, nullptr, 10);
  intent.size = static_cast<size_t>(std::strtoull(record + 14, nullptr, 10));
  return intent;
}

// What a segment holds where a registry starts: kBlank (never laid out),
// kRegistry (the guard text) or kOther (anything else, or unreadable).
enum class Head { kBlank, kRegistry, kOther };

Head SegmentHead(int shmId) {
  void* at = shmat(shmId, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void*>(-1)) return Head::kOther;
  static const char kZero[sizeof kGuard] = {};
  Head head = Head::kOther;
  if (memcmp(at, kZero, sizeof kZero) == 0) head = Head::kBlank;
  else if (memcmp(at, kGuard, sizeof kGuard) == 0) head = Head::kRegistry;
  (void)shmdt(at);  // a read-only look: nothing to lose
  return head;
}

// Whether a segment is all zero where a registry starts: never laid out.
bool NeverLaidOut(int shmId) { return SegmentHead(shmId) == Head::kBlank; }

// A noted segment is the note's to free only when the maker named in the
// intent made it and it holds nothing but a registry or zeros: a segment
// with the noted id that anybody else made, or that holds anything else,
// came after (an id used again) or was never this registry's (a note
// written by hand). Its attach count is no guide: a killed maker's mapping
// can outlive the release of the registry pair for a moment (while another
// process reads its memory through /proc, say).
bool LeftByItsMaker(int shmId, const struct shmid_ds& ds, long maker) {
  if (maker > 0 && ds.shm_cpid != static_cast<pid_t>(maker)) return false;
  return SegmentHead(shmId) != Head::kOther;
}

// Removes the segment an intent's maker made before it could note its id:
// made by that process, of the intended size, owned here, attached by nobody
// and never laid out, and neither current nor listed as retired.
bool FreeIntendedSegment(const Intent& intent) {
  if (intent.pid <= 0) return true;
  struct shm_info sysInfo;
  const int maxIndex = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds*>(&sysInfo));
  if (maxIndex < 0) return false;
  bool ok = true;
  for (int index = 0; index <= maxIndex; ++index) {
    struct shmid_ds ds;
    const int id = shmctl(index, SHM_STAT, &ds);
    if (id < 0 || ds.shm_cpid != intent.pid || ds.shm_segsz != intent.size || ds.shm_nattch != 0 ||
        ds.shm_perm.uid != gnUidNo || (ds.shm_perm.mode & SHM_DEST) != 0)
      continue;
    if (id == CurrentSegmentId() || ListedAsRetired(id) || !NeverLaidOut(id)) continue;
    if (shmctl(id, IPC_RMID, nullptr) != 0) {
      ok = false;
      continue;
    }
    SHM_DEBUG(0, "Info - tavrCheckOldShm(): Removed Shm ID: %ld Of A Growth Cut Short Before Its Note.",
              static_cast<long>(id));
  }
  return ok;
}

}  // namespace

// The id the system records as the segment's maker (shm_cpid).
bool NoteGrowthIntent(size_t size) { return WriteIntent(static_cast<long>(getpid()), size); }

bool NoteGrowth(int shmId) { return WriteGrowthNote({1, static_cast<int32_t>(gnUidNo), shmId}); }

void EndGrowth() {
  WriteGrowthNote(kEmptyIdInfo);
  WriteIntent(-1, 0);
}

bool FreeUnpublishedSegment() {
  OwnedFd note;
  note.fd = OpenRegistryFile(kNewShmFile);
  if (note.fd == -1) return false;
  const ShmIdInfo info = ReadGrowthNote(note.fd);
  const Intent intent = ReadIntent(note.fd);
  if (info.nShmId == -1 && intent.pid <= 0) return true;
  // Only the holder of the registry pair grows, so a note seen under the
  // pair is a growth whose maker died. Its segment was published when it is
  // current, or listed as retired since: then it is not the note's to free.
  struct shmid_ds ds;
  if (info.nShmId != -1 && info.nShmId != CurrentSegmentId() && !ListedAsRetired(info.nShmId) &&
      SegmentState(info.nShmId, &ds) == 1) {
    if (ds.shm_perm.uid != gnUidNo) return true;  // its owner's processes remove it
    if (LeftByItsMaker(info.nShmId, ds, intent.pid)) {
      if (shmctl(info.nShmId, IPC_RMID, nullptr) != 0) return false;
      SHM_DEBUG(0, "Info - tavrCheckOldShm(): Removed Shm ID: %ld Of A Growth Cut Short.",
                static_cast<long>(info.nShmId));
    }
  }
  // Killed after making its segment and before noting the id: only the
  // intent tells of it.
  if (info.nShmId == -1 && !FreeIntendedSegment(intent)) return false;
  EndGrowth();
  return true;
}

}  // namespace qrx::filelock

extern "C" {

int tavrRemoveShm(int slot, int shmId, int uid, int* removed) {
  *removed = 0;
  if (slot == -1 && !PidFileUsable()) return 0;
  if (static_cast<uid_t>(uid) != gnUidNo) return 1;
  struct shmid_ds ds;
  const int state = SegmentState(shmId, &ds);
  if (state == -1) return 0;
  if (state == 1 && OthersAttached(shmId, ds) > 0) return 1;
  if (slot == -1) {
    // The current segment also waits for its registered processes.
    int alive = 0;
    if (!tavrPidsAreAlive(ghTavrPid, -1, &alive)) {
      SHM_DEBUG(0, "Error - tavrRemoveShm(); Error Found In Checking For Live Pids For File: %s",
                RegistryPath(kPidFile).c_str());
      return 0;
    }
    if (alive) return 1;
  }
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
  return slot == -1 || ResetSlotCopy(slot) ? 1 : 0;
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
  // The pid file is copied before the slot names the segment: a process
  // killed in between leaves a stray copy beside a free slot (overwritten by
  // the next retire there), never a slot whose users cannot be told.
  const ShmIdInfo info = {cleanupType, uid, shmId};
  if (ListRetired(info, ghTavrPid) == -1) {
    SHM_DEBUG(0, "Error - tavrCleanupShm(): Unable To Save Stale Shm Info To File: %s.",
              RegistryPath(kOldShmFile).c_str());
    return 0;
  }
  if (cleanupType == 1) ReachedGrowthStep(GrowthStep::kOldSegmentRetired);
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
  if (type == 1 && !FreeUnpublishedSegment())
    SHM_DEBUG(errno, "Error - tavrCheckOldShm(); Unable To Check File: %s.",
              RegistryPath(kNewShmFile).c_str());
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
  const int current = CurrentSegmentId();
  bool matched = false;
  for (int slot = 0; slot < slots; ++slot) {
    const ShmIdInfo info = ParseIdRecord(content.data() + slot * TAVR_SHM_ID_RECORD,
                                         TAVR_SHM_ID_RECORD);
    if (info.nShmId == -1) continue;
    // A slot naming the current segment was left by a growth cut short
    // after the old segment was listed and before the new one was
    // published: the segment never stopped being current. The slot goes,
    // the segment stays.
    if (info.nShmId == current) {
      if (!tavrWriteStaleInfo(old.fd, &kEmptyIdInfo, slot)) return 0;
      continue;
    }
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
