// Helpers shared by the registry's source files: the segment's variable
// layout, the fixed-width text records, liveness probes and the debug
// records. Everything here runs under the registry pair.
#pragma once

#include <stdint.h>
#include <sys/shm.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "runtime/filelock/registry_testhooks.h"
#include "runtime/filelock/shmregistry.h"
#include "runtime/foundation/debuglog.h"

namespace qrx::filelock {

inline constexpr char kGuard[16] = "SHM_GUARD_ZONE_";
inline constexpr const char* kShmFile = ".tavrShm";
inline constexpr const char* kPidFile = ".tavrPid";
inline constexpr const char* kOldShmFile = ".tavrOldShm";
inline constexpr const char* kNewShmFile = ".tavrNewShm";

// Size in bytes of a segment with P pid slots and F lock entries.
inline size_t SegmentSize(int64_t pids, int64_t locks) {
  return static_cast<size_t>(48 + 4 * pids + 32 * locks);
}

// A view of a segment's lists; the offsets follow from the pid list size.
struct RegistryView {
  ShmRegistry* shm;
  int32_t& pidSize() const { return shm->nPidSize; }
  int32_t& pidCount() const { return shm->nPidCount; }
  int32_t* pids() const { return shm->anPids; }
  char* base() const { return reinterpret_cast<char*>(shm); }
  int32_t& lockSize() const {
    return *reinterpret_cast<int32_t*>(base() + 24 + 4 * static_cast<size_t>(pidSize()));
  }
  int32_t& lockCount() const {
    return *reinterpret_cast<int32_t*>(base() + 28 + 4 * static_cast<size_t>(pidSize()));
  }
  ShmFileLock* locks() const {
    return reinterpret_cast<ShmFileLock*>(base() + 32 + 4 * static_cast<size_t>(pidSize()));
  }
  char* tailGuard() const {
    return base() + 32 + 4 * static_cast<size_t>(pidSize()) +
           32 * static_cast<size_t>(lockSize());
  }
};

// Pid slots and lock entries of a new segment and of each growth step
// (TAVR_SHM_PID_SLOTS and TAVR_SHM_LOCK_SLOTS unless a test sets them).
extern int gnShmPidSlots;
extern int gnShmLockSlots;
// Calls the test hook of registry_testhooks.h, when one is set.
void ReachedGrowthStep(GrowthStep step);

// Lists a segment in .tavrOldShm (the slot that names it already, else a
// free one) with the pid file pidFd copied beside it. The slot, or -1.
int ListRetired(const ShmIdInfo& info, int pidFd);
// A segment being made (a growth, or the first segment of an empty registry
// at a join): .tavrNewShm names it until .tavrShm does. NoteGrowth is false when the note cannot be written.
// NoteGrowthIntent comes first, before the segment exists, so that a kill
// between its making and NoteGrowth still leaves it findable.
bool NoteGrowthIntent(size_t size);
bool NoteGrowth(int shmId);
void EndGrowth();
// A segment left noted by a growth that was cut short (its maker died before
// publishing it) is removed, and the note cleared; false on a failure.
bool FreeUnpublishedSegment();

// Size of the segment attached at gpShm (taken from the system at attach).
extern size_t gnShmAttachedSize;
// 1 once this process joined; a process whose registry vanished under it
// joins again at its next lock request instead of failing every open.
extern int gbShmJoinedOnce;

// Attaches a segment and records its size; null on failure (errno kept).
ShmRegistry* AttachSegment(int shmId, size_t* size);
// 1 the segment exists (ds filled), 0 it is gone, -1 its status cannot be read.
int SegmentState(int shmId, struct shmid_ds* ds);
// Detaches gpShm (when set) and clears it; 0 or -1.
int DetachCurrent();
// Whether both guard texts are intact and the list sizes and counts fit the
// segment's size (a smashed count would otherwise send a scan out of it).
bool SegmentIsSound(ShmRegistry* shm, size_t size);

// Id records (30 bytes) and pid records (24 bytes).
void BuildIdRecord(char out[TAVR_SHM_ID_RECORD], char inUse, const ShmIdInfo& info);
ShmIdInfo ParseIdRecord(const char* record, size_t length);
// Whether 30 bytes have the shape of an id record (InUse byte, separators).
bool IsIdRecord(const char record[TAVR_SHM_ID_RECORD]);
void BuildPidRecord(char out[TAVR_PID_RECORD], long uid, long pid);
void ParsePidRecord(const char* record, long* uid, long* pid);
extern const ShmIdInfo kEmptyIdInfo;
// Writes this process made to .tavrShm (under the registry pair). Other
// processes change the file only while they hold the pair, so a record read
// under the pair stays current while this count stands.
extern uint64_t gnIdFileWrites;

// Reads up to length bytes at offset, repeating reads a signal interrupts.
ssize_t ReadAt(int fd, void* data, size_t length, off_t offset);
// Writes the whole buffer at offset; true when all of it went out.
bool WriteAt(int fd, const void* data, size_t length, off_t offset);

// Alive: a null signal reaches it, or it exists under another user.
bool ProcessAlive(long pid);

// Opens a registry file of the temporary directory (no symbolic link is
// followed; the server's user's alone, created with mode 0600, one of
// another user refused); -1 on failure.
int OpenRegistryFile(const char* name);
// "<tmp>/<name>" for messages.
std::string RegistryPath(const char* name);

}  // namespace qrx::filelock

// A debug record with a printf-style message.
#define SHM_DEBUG(err, ...)                                           \
  do {                                                                \
    char shmDebugLine_[512];                                          \
    std::snprintf(shmDebugLine_, sizeof shmDebugLine_, __VA_ARGS__);  \
    fnDoDebug(__FILE__, __LINE__, (err), shmDebugLine_, nullptr, 1);  \
  } while (0)
