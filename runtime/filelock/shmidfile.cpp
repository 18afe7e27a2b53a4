// The id file .tavrShm (InUse byte, owner uid, current segment id), the text
// records of the registry files, and the low-level file I/O they share.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "runtime/filelock/registry_internal.h"
#include "runtime/foundation/logfiles.h"

extern "C" {
int ghTavrShm = -1;
int ghTavrPid = -1;
int gbShmIsLocked = 0;
}

namespace qrx::filelock {

const ShmIdInfo kEmptyIdInfo = {0, -1, -1};
uint64_t gnIdFileWrites = 0;

namespace {

// Writes a decimal number NUL-padded into a field of the given width.
void PutNumber(char* field, size_t width, long value) {
  char text[24];
  const int n = std::snprintf(text, sizeof text, "%ld", value);
  memcpy(field, text, std::min(static_cast<size_t>(n), width));
}

// The decimal number at the start of a field of the given width.
long GetNumber(const char* field, size_t width) {
  char text[24] = {};
  memcpy(text, field, std::min(width, sizeof text - 1));
  return strtol(text, nullptr, 10);
}

}  // namespace

void BuildIdRecord(char out[TAVR_SHM_ID_RECORD], char inUse, const ShmIdInfo& info) {
  memset(out, 0, TAVR_SHM_ID_RECORD);
  out[0] = inUse;
  out[2] = '|';
  PutNumber(out + 3, 2, info.nCleanupType);
  out[5] = '|';
  PutNumber(out + 6, 11, info.nUid);
  out[17] = '|';
  PutNumber(out + 18, 11, info.nShmId);
  out[29] = '\n';
}

bool IsIdRecord(const char record[TAVR_SHM_ID_RECORD]) {
  return (record[0] == 'N' || record[0] == 'Y') && record[2] == '|' && record[5] == '|' &&
         record[17] == '|' && record[29] == '\n';
}

ShmIdInfo ParseIdRecord(const char* record, size_t length) {
  char full[TAVR_SHM_ID_RECORD] = {};
  memcpy(full, record, std::min(length, sizeof full));
  ShmIdInfo info;
  info.nCleanupType = static_cast<int32_t>(GetNumber(full + 3, 2));
  info.nUid = static_cast<int32_t>(GetNumber(full + 6, 11));
  info.nShmId = static_cast<int32_t>(GetNumber(full + 18, 11));
  return info;
}

void BuildPidRecord(char out[TAVR_PID_RECORD], long uid, long pid) {
  memset(out, 0, TAVR_PID_RECORD);
  PutNumber(out, 11, uid);
  out[11] = '|';
  PutNumber(out + 12, 11, pid);
  out[23] = '\n';
}

void ParsePidRecord(const char* record, long* uid, long* pid) {
  *uid = GetNumber(record, 11);
  *pid = GetNumber(record + 12, 11);
}

ssize_t ReadAt(int fd, void* data, size_t length, off_t offset) {
  ssize_t n;
  do {
    n = pread(fd, data, length, offset);
  } while (n == -1 && errno == EINTR);
  return n;
}

// Positional, so that a record costs one system call and the descriptor's
// offset is left alone.
bool WriteAt(int fd, const void* data, size_t length, off_t offset) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pwrite(fd, p + done, length - done, offset + static_cast<off_t>(done));
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ProcessAlive(long pid) {
  if (pid <= 0) return false;
  errno = 0;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string RegistryPath(const char* name) {
  std::string path = gszTavrTmpDir;
  path += '/';
  path += name;
  return path;
}

int OpenRegistryFile(const char* name) {
  const std::string path = RegistryPath(name);
  if (path.size() > TAVR_MAX_PATH) return -1;
  return tavrOpenRuntimeFile(path.c_str());
}

}  // namespace qrx::filelock

using namespace qrx::filelock;

namespace {

// Every change this process makes to .tavrShm goes through these two, so
// that gnIdFileWrites tells a batch whether the record it read still holds.
bool WriteIdFile(const void* data, size_t length, off_t offset) {
  ++gnIdFileWrites;
  return WriteAt(ghTavrShm, data, length, offset);
}

bool TruncateIdFile() {
  ++gnIdFileWrites;
  return ftruncate(ghTavrShm, 0) == 0;
}

}  // namespace

extern "C" {

int tavrIOWrite(int fd, const void* data, int length) {
  const char* p = static_cast<const char*>(data);
  int total = 0;
  while (total < length) {
    const ssize_t n = write(fd, p + total, static_cast<size_t>(length - total));
    if (n == -1 && errno == EINTR) continue;
    if (n == -1) return -1;
    if (n == 0) break;
    total += static_cast<int>(n);
  }
  return total;
}

int getTavrTmpDirFile(char** path, const char* name) {
  if (path == nullptr || *path != nullptr || name == nullptr || gszTavrTmpDir[0] == '\0')
    return -1;
  const std::string full = RegistryPath(name[0] == '/' ? name + 1 : name);
  *path = strdup(full.c_str());
  return *path == nullptr ? -1 : 0;
}

namespace {

// The id record a thread read last and its fields: the record changes only
// when the registry moves to another segment, and its numbers need not be
// parsed again at every lock request while its bytes stay the same.
struct ParsedIdRecord {
  char bytes[TAVR_SHM_ID_RECORD];
  ssize_t length = -1;
  ShmIdInfo info;
};
thread_local ParsedIdRecord tLastRecord;

ShmIdInfo ParseIdRecordOnce(const char* record, ssize_t length) {
  ParsedIdRecord& last = tLastRecord;
  if (last.length == length && memcmp(last.bytes, record, static_cast<size_t>(length)) == 0)
    return last.info;
  last.info = ParseIdRecord(record, static_cast<size_t>(length));
  memcpy(last.bytes, record, static_cast<size_t>(length));
  last.length = length;
  return last.info;
}

}  // namespace

// Runs at every lock request: the empty file is told by a read of nothing
// rather than by a stat, and the path is only spelt out for a message.
int tavrIOShm(int mode, ShmIdInfo* info) {
  if (ghTavrShm == -1) {
    SHM_DEBUG(0, "Error - tavrIOShm(): Invalid Handle For Shm ID File: %s",
              RegistryPath(kShmFile).c_str());
    return 0;
  }
  char record[TAVR_SHM_ID_RECORD];
  ssize_t n = ReadAt(ghTavrShm, record, sizeof record, 0);
  if (n < 0) {
    SHM_DEBUG(errno, "Error - tavrIOShmID() - Read Error On File: %s",
              RegistryPath(kShmFile).c_str());
    return 0;
  }
  if (n == 0) {
    SHM_DEBUG(0, "Info - tavrIOShmID() - Initializing File: %s", RegistryPath(kShmFile).c_str());
    BuildIdRecord(record, 'N', kEmptyIdInfo);
    if (!WriteIdFile(record, sizeof record, 0)) {
      SHM_DEBUG(errno, "Error - tavrIOShmID() - Write Error On File: %s",
                RegistryPath(kShmFile).c_str());
      return 0;
    }
    n = sizeof record;
  }
  if (mode == 1) {
    gbShmIsLocked = record[0] == 'Y' ? 1 : 0;
    *info = ParseIdRecordOnce(record, n);
    return 1;
  }
  BuildIdRecord(record, gbShmIsLocked ? 'Y' : 'N', *info);
  if (!WriteIdFile(record, sizeof record, 0)) {
    SHM_DEBUG(errno, "Error - tavrIOShmID() - Write Error On File: %s",
              RegistryPath(kShmFile).c_str());
    return 0;
  }
  return 1;
}

int tavrIOShmUpdate(int mode, int* flag) {
  if (ghTavrShm == -1 || flag == nullptr) return 0;
  char byte;
  if (mode == 0) {
    byte = *flag ? 'Y' : 'N';
    return WriteIdFile(&byte, 1, 0) ? 1 : 0;
  }
  if (ReadAt(ghTavrShm, &byte, 1, 0) != 1) return 0;
  *flag = byte != 'N' ? 1 : 0;
  return 1;
}

int tavrResetCurrShmFiles(void) {
  if (ghTavrPid == -1) {
    SHM_DEBUG(0, "Error - tavrResetCurrShmFiles(): Invalid Handle For File: %s.",
              RegistryPath(kPidFile).c_str());
    return 0;
  }
  if (ghTavrShm == -1) {
    SHM_DEBUG(0, "Error - tavrResetCurrShmFiles(): Invalid Handle For File: %s",
              RegistryPath(kShmFile).c_str());
    return 0;
  }
  char idRecord[TAVR_SHM_ID_RECORD];
  BuildIdRecord(idRecord, 'N', kEmptyIdInfo);
  char pidRecord[TAVR_PID_RECORD];
  BuildPidRecord(pidRecord, -1, -1);
  int ok = 1;
  if (!TruncateIdFile() || !WriteIdFile(idRecord, sizeof idRecord, 0)) {
    SHM_DEBUG(errno, "Error - tavrResetCurrShmFiles; Unable To Write To File: %s.",
              RegistryPath(kShmFile).c_str());
    ok = 0;
  }
  if (ftruncate(ghTavrPid, 0) != 0 || !WriteAt(ghTavrPid, pidRecord, sizeof pidRecord, 0)) {
    SHM_DEBUG(errno, "Error - tavrResetCurrShmFiles; Unable To Write To File: %s.",
              RegistryPath(kPidFile).c_str());
    ok = 0;
  }
  if (ok) gbShmIsLocked = 0;
  return ok;
}

int tavrUpdUidInShmFile(int uid) {
  const std::string file = RegistryPath(kShmFile);
  if (uid == -1) {
    SHM_DEBUG(0, "Error - tavrUpdUidInShmFile(): Invalid Update Uid.");
    return 0;
  }
  struct stat st;
  if (ghTavrShm == -1 || fstat(ghTavrShm, &st) != 0) {
    SHM_DEBUG(errno, "Error - tavrUpdUidInShmFile(): Unable To Stat Shm ID File: %s",
              file.c_str());
    return 0;
  }
  if (st.st_size == 0) {
    SHM_DEBUG(0, "Error- tavrUpdUidInShmFile(): Attempting To Update Empty File: %s",
              file.c_str());
    return 0;
  }
  char record[TAVR_SHM_ID_RECORD] = {};
  if (ReadAt(ghTavrShm, record, sizeof record, 0) < 0) {
    SHM_DEBUG(errno, "Error - tavrUpdUidInShmFile() - Read Error On File: %s", file.c_str());
    return 0;
  }
  // The uid and its NUL go in at offset 6; the rest of the field stays.
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%d", uid);
  memcpy(record + 6, text, static_cast<size_t>(std::min(n + 1, 11)));
  if (!WriteIdFile(record, sizeof record, 0)) {
    SHM_DEBUG(errno, "Error - tavrUpdUidInShmFile() - Write Error On File: %s", file.c_str());
    return 0;
  }
  return 1;
}

}  // extern "C"
