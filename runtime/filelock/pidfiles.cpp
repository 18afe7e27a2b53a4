// The pid files (.tavrPid and the numbered copies of retired segments) and
// the slots of .tavrOldShm: who is registered with a segment, and which
// retired segments still wait for their last user to end.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/filelock/registry_internal.h"

using namespace qrx::filelock;

namespace {

// The whole content of a file from offset 0; false on a read failure.
bool ReadWhole(int fd, std::string* out) {
  out->clear();
  char block[4096];
  off_t at = 0;
  for (;;) {
    // Reads go by explicit offset, so the descriptor's own file position plays no part and
    // repeated calls on one descriptor all start from the beginning.
    const ssize_t n = ReadAt(fd, block, sizeof block, at);
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(block, static_cast<size_t>(n));
    at += n;
  }
}

// Slot -1 stands for the current pid file, .tavrPid; slot 3 gives .tavrPid3, the copy kept for
// slot 3 of .tavrOldShm.
std::string PidFileName(int slot) {
  return slot == -1 ? std::string(kPidFile) : std::string(kPidFile) + std::to_string(slot);
}

// The record goes in before the rest is cut off: a kill in between leaves
// a file that still begins with a record, never an empty one (which every
// later liveness check would refuse).
bool WritePlaceholder(int fd) {
  char record[TAVR_PID_RECORD];
  // Uid and pid -1 mean that nobody is listed; the scans of pid files below skip such a record.
  BuildPidRecord(record, -1, -1);
  return WriteAt(fd, record, sizeof record, 0) && ftruncate(fd, TAVR_PID_RECORD) == 0;
}

// The index of the first record of pid among `records`, or `records`.
size_t FindRecord(const std::string& content, size_t records, long pid) {
  // The caller must pass the number of whole records in content, since nothing here checks the
  // bounds. A result equal to records means not found.
  for (size_t i = 0; i < records; ++i) {
    long uid, listed;
    ParsePidRecord(content.data() + i * TAVR_PID_RECORD, &uid, &listed);
    if (listed == pid) return i;
  }
  return records;
}

// Writes this process's record at the end of the file, or over the placeholder when that is all
// the file holds. It does not look for an earlier record of the same pid, so two calls list the
// process twice; RemoveOwnRecord takes out both.
int AddOwnRecord(const std::string& file) {
  struct stat st;
  if (fstat(ghTavrPid, &st) != 0) {
    SHM_DEBUG(errno, "Error - tavrPidFileIO(): Unable To Stat File: %s.", file.c_str());
    return 0;
  }
  off_t at = st.st_size;
  if (st.st_size == 0) at = 0;
  // Only a file of exactly one record is checked for the placeholder. With two records (48 bytes)
  // the new one goes to offset 48; with a lone placeholder it goes to 0.
  if (st.st_size == TAVR_PID_RECORD) {
    char record[TAVR_PID_RECORD];
    if (ReadAt(ghTavrPid, record, sizeof record, 0) != TAVR_PID_RECORD) {
      SHM_DEBUG(errno, "Error - tavrPidFileIO(): Unable To Read File: %s", file.c_str());
      return 0;
    }
    long uid, pid;
    ParsePidRecord(record, &uid, &pid);
    if (pid == -1) at = 0;
  }
  char record[TAVR_PID_RECORD];
  BuildPidRecord(record, static_cast<long>(gnUidNo), gpidNo);
  if (!WriteAt(ghTavrPid, record, sizeof record, at)) {
    SHM_DEBUG(errno, "Error - tavrPidFileIO(): Unable To Write To File: %s.", file.c_str());
    return 0;
  }
  return 1;
}

int RemoveOwnRecord(const std::string& file) {
  std::string content;
  if (!ReadWhole(ghTavrPid, &content)) {
    SHM_DEBUG(errno, "Error - tavrPidFileIO(): Unable To Read File: %s", file.c_str());
    return 0;
  }
  // The placeholder is put back so that later readers do not refuse the file, but the call still
  // fails because there was no own record to remove.
  if (content.empty()) {
    SHM_DEBUG(0, "Error - tavrPidFileIO(): .tavrPid File Has Size Of Zero.");
    WritePlaceholder(ghTavrPid);
    return 0;
  }
  // Division drops a cut-off tail: 50 bytes count as two records.
  size_t records = content.size() / TAVR_PID_RECORD;
  size_t found = FindRecord(content, records, gpidNo);
  if (found == records) {
    SHM_DEBUG(0, "Error - tavrPidFileIO(): Process Pid Number Not Found In File: %s",
              file.c_str());
    return 0;
  }
  // The last record moves into the freed place before the file is cut: a
  // kill in between leaves that record twice, never another process's
  // record lost. Every record of this process goes, so such a twin goes with
  // its own process's leave.
  bool ok = true;
  while (ok && found < records) {
    // The last remaining record is replaced by the placeholder instead of being cut off, so the
    // file never becomes empty.
    if (records == 1) {
      ok = WritePlaceholder(ghTavrPid);
      break;
    }
    // With the records A, own, B (72 bytes), last is 2 and lastAt is 48: B is written to offset 24
    // and the file is cut to 48 bytes. The next search sees A and B, returns 2, and the loop ends.
    const size_t last = records - 1;
    const off_t lastAt = static_cast<off_t>(last * TAVR_PID_RECORD);
    if (found != last) {
      ok = WriteAt(ghTavrPid, content.data() + lastAt, TAVR_PID_RECORD,
                   static_cast<off_t>(found * TAVR_PID_RECORD));
      // The copy in memory follows each change to the file, because the next FindRecord searches
      // it and not the file.
      const std::string moved = content.substr(static_cast<size_t>(lastAt), TAVR_PID_RECORD);
      content.replace(found * TAVR_PID_RECORD, TAVR_PID_RECORD, moved);
    }
    // The cut depends on the move having succeeded; otherwise the last record would be lost while
    // the own one stayed.
    ok = ok && ftruncate(ghTavrPid, lastAt) == 0;
    content.resize(static_cast<size_t>(lastAt));
    records = last;
    found = FindRecord(content, records, gpidNo);
  }
  if (!ok) SHM_DEBUG(errno, "Error - tavrPidFileIO(): Unable To Write To File: %s.", file.c_str());
  return ok ? 1 : 0;
}

}  // namespace

extern "C" {

// Mode 1 adds this process's record, mode 2 removes it; 1 on success, else 0. The work is done on
// ghTavrPid, which must already be open.
int tavrPidFileIO(int mode) {
  const std::string file = RegistryPath(kPidFile);
  if (ghTavrPid == -1) {
    SHM_DEBUG(0, "Error - tavrPidFileIO(): Invalid Handle for File: %s.", file.c_str());
    return 0;
  }
  if (mode == 1) return AddOwnRecord(file);
  if (mode == 2) return RemoveOwnRecord(file);
  SHM_DEBUG(0, "Error - tavrPidFileIO(): Invalid Argument Type");
  return 0;
}

// The return value tells whether the file could be examined, *alive whether another listed process
// lives. Check the return value first, since *alive is also 0 after a failure. The slot only
// serves to name the file in messages; the records come from fd.
int tavrPidsAreAlive(int fd, int slot, int* alive) {
  *alive = 0;
  const std::string file = RegistryPath(PidFileName(slot).c_str());
  struct stat st;
  if (fd == -1) {
    SHM_DEBUG(0, "Error - tavrPidsAreAlive(): Invalid Handle for File: %s.", file.c_str());
    return 0;
  }
  if (fstat(fd, &st) != 0) {
    SHM_DEBUG(errno, "Error - tavrPidsAreAlive(): Unable To Stat File: %s.", file.c_str());
    return 0;
  }
  std::string content;
  if (st.st_size == 0 || !ReadWhole(fd, &content) || content.empty()) {
    SHM_DEBUG(0, "Error - tavrPidsAreAlive(): .tavrPid File Has Size Of Zero.");
    return 0;
  }
  for (size_t at = 0; at + TAVR_PID_RECORD <= content.size(); at += TAVR_PID_RECORD) {
    long uid, pid;
    ParsePidRecord(content.data() + at, &uid, &pid);
    // The question is whether anyone else is left, so the caller's own record and the placeholder
    // do not count.
    if (pid == gpidNo || pid == -1) continue;
    if (ProcessAlive(pid)) {
      *alive = 1;
      break;
    }
  }
  return 1;
}

// Another user's uid is taken only from a live process: handing the segment
// to the uid of a dead process (or to the placeholder's -1) would leave it
// with an owner that never comes back to remove it.
int tavrCheckPidFileSameUid(int* sameUid, int* otherUid) {
  *sameUid = 0;
  *otherUid = -1;
  std::string content;
  if (ghTavrPid == -1 || !ReadWhole(ghTavrPid, &content)) return 0;
  if (content.empty()) {
    SHM_DEBUG(0, "Error - tavrCheckPidFileSameUid(): .tavrPid File Has Size Of Zero.");
    return 0;
  }
  for (size_t at = 0; at + TAVR_PID_RECORD <= content.size(); at += TAVR_PID_RECORD) {
    long uid, pid;
    ParsePidRecord(content.data() + at, &uid, &pid);
    // A record of the same user under another pid counts without a liveness probe and ends the
    // scan. *otherUid may already be set by then from an earlier record, so test *sameUid first.
    if (uid == static_cast<long>(gnUidNo) && pid != gpidNo && pid != -1) {
      *sameUid = 1;
      break;
    }
    if (uid != static_cast<long>(gnUidNo) && pid != -1 && ProcessAlive(pid))
      *otherUid = static_cast<int>(uid);
  }
  // Finding neither is logged but still returns 1, because the file itself was readable. A file
  // listing only this process ends here.
  if (*sameUid == 0 && *otherUid == -1)
    SHM_DEBUG(0, "Error - tavrCheckPidFileSameUid(): Process Uid: %ld, Not Found In Pid File.",
              static_cast<long>(gnUidNo));
  return 1;
}

int tavrOpenPidRecno(int slot, int* fd) {
  if (fd == nullptr) {
    SHM_DEBUG(0, "Error - tavrOpenPidRecno(): Pid Recno Handle Is NULL.");
    return 0;
  }
  // Slot -1 would name the current pid file, which must not be opened as a retired copy.
  if (slot == -1) {
    SHM_DEBUG(0, "Error - tavrOpenPidRecno(): Invalid Recno Value.");
    return 0;
  }
  const std::string name = PidFileName(slot);
  *fd = OpenRegistryFile(name.c_str());
  if (*fd == -1) {
    SHM_DEBUG(errno, "Error - tavrOpenPidRecno(): Unable To Open File: %s with Recno of %d.",
              RegistryPath(name.c_str()).c_str(), slot);
    return 0;
  }
  return 1;
}

// Copies the current pid file into the numbered one of slot; .tavrPid itself stays as it is.
int tavrMovePidInfo(int slot) {
  if (slot == -1) {
    SHM_DEBUG(0, "Error - tavrMovePidInfo(): Invalid Recno Value.");
    return 0;
  }
  int fd = -1;
  if (!tavrOpenPidRecno(slot, &fd)) {
    SHM_DEBUG(0, "Error - tavrMovePidInfo(): Unable To Open Pid Recno File: %s",
              RegistryPath(PidFileName(slot).c_str()).c_str());
    return 0;
  }
  char record[TAVR_PID_RECORD];
  const ssize_t n = ReadAt(fd, record, sizeof record, 0);
  // The slot's file may be taken when it is empty or begins with the placeholder. A failed read or
  // a first record cut short leaves ok false, so the content is not overwritten.
  bool ok = n == 0;
  if (n == TAVR_PID_RECORD) {
    long uid, pid;
    ParsePidRecord(record, &uid, &pid);
    ok = pid == -1;  // a real pid: the slot is still in use
  }
  if (ok) ok = tavrIOCopyFile(ghTavrPid, fd, 0) == 1;
  (void)close(fd);
  return ok ? 1 : 0;
}

int tavrIOCopyFile(int source, int destination, int append) {
  if (source == -1) {
    SHM_DEBUG(0, "Error, tavrIOCopyFile(): Invalid Source Handle.");
    return 0;
  }
  if (destination == -1) {
    SHM_DEBUG(0, "Error, tavrIOCopyFile(): Invalid Destination Handle.");
    return 0;
  }
  // Any append value but 1 empties the destination first, so a copy that fails later leaves it
  // empty or partly filled.
  if (append != 1 && ftruncate(destination, 0) != 0) return 0;
  off_t to = lseek(destination, 0, SEEK_END);
  if (to == -1) return 0;
  char block[512];
  // A source of 1000 bytes goes over as 512 and 488 bytes; the third read returns 0 and ends the
  // copy with success.
  for (off_t from = 0;;) {
    const ssize_t n = ReadAt(source, block, sizeof block, from);
    if (n < 0) return 0;
    if (n == 0) return 1;
    if (!WriteAt(destination, block, static_cast<size_t>(n), to)) return 0;
    from += n;
    to += n;
  }
}

// Picks the first slot whose segment id is -1, else the one after the last record. Nothing is
// written here, so the slot is not reserved until tavrWriteStaleInfo fills it.
int tavrNewSlotOldShm(int fd, int* slot) {
  const std::string file = RegistryPath(kOldShmFile);
  if (slot == nullptr) {
    SHM_DEBUG(0, "Error - tavrNewSlotOldShm(): Recno Arg Is Null.");
    return 0;
  }
  *slot = -1;
  if (fd == -1) {
    SHM_DEBUG(0, "Error - tavrNewSlotOldShm(): Invalid Handle For File: .tavrOldShm.");
    return 0;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    SHM_DEBUG(errno, "Info - tavrNewSlotOldShm(): Unable To Stat File: %s.", file.c_str());
    return 0;
  }
  if (st.st_size == 0) {
    SHM_DEBUG(0, "Info - tavrNewSlotOldShm(): new %s File Detected.", file.c_str());
    *slot = 0;
    return 1;
  }
  std::string content;
  if (!ReadWhole(fd, &content)) {
    SHM_DEBUG(errno, "Error - tavrNewSlotOldShm(): Unable To Read File: %s", file.c_str());
    return 0;
  }
  // With 90 bytes there are three records: if none is free the answer is slot 3, at offset 90. A
  // cut-off tail is not counted, so a new record placed there overwrites it.
  const size_t records = content.size() / TAVR_SHM_ID_RECORD;
  for (size_t i = 0; i < records; ++i) {
    const ShmIdInfo info =
        ParseIdRecord(content.data() + i * TAVR_SHM_ID_RECORD, TAVR_SHM_ID_RECORD);
    if (info.nShmId == -1) {
      *slot = static_cast<int>(i);
      return 1;
    }
  }
  *slot = static_cast<int>(records);
  return 1;
}

int tavrWriteStaleInfo(int fd, const ShmIdInfo* info, int slot) {
  char record[TAVR_SHM_ID_RECORD];
  BuildIdRecord(record, 'N', *info);
  // Slots are fixed-width: with 30-byte records, slot 2 starts at offset 60. The slot must not be
  // negative.
  if (!WriteAt(fd, record, sizeof record, static_cast<off_t>(slot) * TAVR_SHM_ID_RECORD)) {
    SHM_DEBUG(errno, "Error - tavrWriteStaleInfo; Unable To Save Stale Shm Info To To File: %s.",
              RegistryPath(kOldShmFile).c_str());
    return 0;
  }
  return 1;
}

// Returns the slot used, or -1 on failure. Slot 0 is a success, so the result cannot be tested as
// true or false like that of the neighbouring functions.
int tavrSaveStaleInfo(const ShmIdInfo* info) {
  const std::string file = RegistryPath(kOldShmFile);
  const int fd = OpenRegistryFile(kOldShmFile);
  if (fd == -1) {
    SHM_DEBUG(errno, "Error - tavrSaveStaleInfo; Unable To Open Old Shm File: %s.", file.c_str());
    return -1;
  }
  int slot = -1;
  if (!tavrNewSlotOldShm(fd, &slot)) {
    SHM_DEBUG(0, "Error - tavrSaveStaleInfo; Unable To Read Old Shm File: %s.", file.c_str());
    slot = -1;
  } else if (!tavrWriteStaleInfo(fd, info, slot)) {
    SHM_DEBUG(0, "Error - tavrSaveStaleInfo; Unable To Update Old Shm File: %s.", file.c_str());
    slot = -1;
  }
  (void)close(fd);
  return slot;
}

}  // extern "C"
