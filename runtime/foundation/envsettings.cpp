// Reads and checks the runtime's environment settings once per process, in a
// fixed order, and opens the process semaphores those settings call for.
// The first three settings fall back to an older variable name only when the
// new name is absent from the environment altogether.
#include "runtime/foundation/envsettings.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "runtime/foundation/crashfolders.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/procsem.h"
#include "runtime/foundation/resstrings.h"
#include "sysio/folder.h"

namespace {

constexpr int kDirSize = 260;

// Why the last folder looked at was refused along its path; start-up only.
std::string gFolderRefusal;

bool DirectoryExists(const char* path) {
  const sysio::Folder folder = sysio::Folder::Open(path);
  gFolderRefusal = folder.refused() ? folder.why() : std::string();
  return folder.ok();
}

// The value of name, or of the older name when name is not set at all.
int GetWithFallback(const char* name, const char* older, char* buffer, int size) {
  const int rc = tavrGetEnv(name, buffer, size);
  return rc == 1 ? tavrGetEnv(older, buffer, size) : rc;
}

int ReadSizeCap() {
  char value[9];
  // Unset or longer than 8 characters: the default.
  if (GetWithFallback("QRX_DBG_FILE_SIZE", "TAVR_DBG_FILE_SIZE", value, sizeof value) != 0)
    return TAVR_DEFAULT_DEBUG_FILE_SIZE;
  int cap = static_cast<int>(strtol(value, nullptr, 10));
  if (cap < TAVR_DEFAULT_DEBUG_FILE_SIZE) cap = TAVR_DEFAULT_DEBUG_FILE_SIZE;
  if (cap > TAVR_MAX_DEBUG_FILE_SIZE) cap = TAVR_MAX_DEBUG_FILE_SIZE;
  return cap;
}

// A switch is on when its value begins with T or t; a value of more than 5
// characters is an error (-1).
int ReadSwitch(const char* name, const char* older) {
  char value[6];
  const int rc = GetWithFallback(name, older, value, sizeof value);
  if (rc == -1) return -1;
  return (value[0] == 'T' || value[0] == 't') ? 1 : 0;
}

int Fail(int code, const char* key, int report) {
  if (report != 0) tavr_printf(GetStringFromResource(nullptr, key, szicuBuf, sizeof szicuBuf));
  return code;
}

}  // namespace

extern "C" {

int tavrGetEnv(const char* name, char* buffer, int size) {
  if (size == 0) size = kDirSize;
  memset(buffer, 0, static_cast<size_t>(size));
  const char* value = name ? getenv(name) : nullptr;
  if (value == nullptr) return 1;
  const size_t len = strlen(value);
  if (len > static_cast<size_t>(size - 1)) return -1;
  memcpy(buffer, value, len);
  return 0;
}

int tavrGetEnvTmpDir(const char* name, char* buffer) {
  if (tavrGetEnv(name, buffer, kDirSize) == -1) return -1;
  if (buffer[0] == '\0') strcpy(buffer, "/tmp");
  return DirectoryExists(buffer) ? 0 : -1;
}

const char* tavrEnvFolderRefusal(void) { return gFolderRefusal.c_str(); }

int tavrGetEnvHomeDir(const char* name, char* buffer) {
  if (tavrGetEnv(name, buffer, kDirSize) != 0 || buffer[0] == '\0') return -1;
  return DirectoryExists(buffer) ? 0 : -1;
}

int tavrEnvSetup(int report) {
  gpidNo = static_cast<int>(getpid());
  glMaxDebugFileSize = ReadSizeCap();
  const int debug = ReadSwitch("QRX_DEBUG", "TAVR_DEBUG");
  if (debug == -1) return Fail(kIoEnvDebug, "ErrorEnvTavrDebug", report);
  gnTavrDoDebug = debug;
  const int locks = ReadSwitch("QRX_FILE_LOCKING", "TAVR_FILE_LOCKING");
  if (locks == -1) return Fail(kIoEnvFileLock, "ErrorEnvFileLock", report);
  gnTavrDoFileLocks = locks;
  char dir[kDirSize];
  if (tavrGetEnvTmpDir("QRX_TMP_DIR", dir) != 0) return Fail(kIoEnvTmpDir, "ErrorTmpDir", report);
  memcpy(gszTavrTmpDir, dir, sizeof dir);
  if (tavrGetEnvHomeDir("QRX_HOME_DIR", dir) != 0)
    return Fail(kIoEnvHomeDir, "ErrorHomeDir", report);
  memcpy(gszTavrHomeDir, dir, sizeof dir);
  tavrHoldCrashFolders();
  return 0;
}

int tavrIPC_Setup(void) {
  if (gnTavrDoDebug != 0) {
    // A failure here is not reported: records on the channel are then refused.
    initProcCriticalSection(TAVR_SEM_DEBUG, &gnDebugSemID);
    initProcCriticalSection(TAVR_SEM_RMGR, &gnRmgrSemID);
  }
  if (gnTavrDoFileLocks != 0) {
    initProcCriticalSection(TAVR_SEM_SHM, &gnShmSemID);
    if (gpfnTavrRegistryJoin != nullptr && gpfnTavrRegistryJoin() != 0) return 1;
  }
  return 0;
}

void tavrIPC_Close(void) {
  for (int* semId : {&gnShmSemID, &gnDebugSemID, &gnRmgrSemID})
    if (*semId != -1) deleteProcCriticalSection(semId);
}

}  // extern "C"
