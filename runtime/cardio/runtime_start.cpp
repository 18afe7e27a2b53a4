// Runtime process start and stop (see runtime_start.h). This file owns the
// process-wide names of the start (declared in runtime_start.h); the event
// server's own start-up sets the same names.
#include "runtime/cardio/runtime_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/entryguard.h"
#include "platform/qrixpi.h"
#include "runtime/filelock/shmregistry.h"
#include "runtime/foundation/critsect.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/envsettings.h"
#include "runtime/foundation/logfiles.h"
#include "runtime/foundation/msgids.h"
#include "runtime/foundation/msglog.h"
#include "runtime/foundation/procsem.h"
#include "runtime/foundation/resstrings.h"
#include "runtime/foundation/strutil.h"
#include "runtime/foundation/threaddata.h"
#include "runtime/cardio/maprun_services.h"
#include "runtime/cardio/runfiles.h"
#include "runtime/cardio/statuscodes.h"
#include "runtime/cardio/tavrio_internal.h"

extern "C" const char* qrxRuntimeVersion();

extern "C" {
int gbTavrAPIinited = 0;
uid_t gnUidNo = 0;
int gtidNo = 0;
HRMTABLE hpt = nullptr;
}

namespace {

pthread_mutex_t gmtInitAPI = PTHREAD_MUTEX_INITIALIZER;

// Holds gmtInitAPI for the whole start; released on every path.
struct InitLock {
  InitLock() { pthread_mutex_lock(&gmtInitAPI); }
  ~InitLock() { pthread_mutex_unlock(&gmtInitAPI); }
  InitLock(const InitLock&) = delete;
  InitLock& operator=(const InitLock&) = delete;
};

void CloseFd(int* fd) {
  if (*fd > 0) (void)close(*fd);
  *fd = -1;
}

// Opens one registry file (the server's user's alone, mode 0600).
int OpenRegistryFile(const char* name, int* fd) {
  *fd = fnOpenShmFile(name);
  return *fd;
}

int OpenLogs() {
  if (gnTavrDoDebug) {
    ghTavrDebugInfo = fnOpenDebug("/ioDebug.log");
    if (ghTavrDebugInfo == -1) return TAVR_START_DEBUG_FILE;
  }
  if (fnOpenAbortLog() == -1) return TAVR_START_ABORT_LOG;
  if (!gnTavrDoFileLocks) return 0;
  if (OpenRegistryFile("/.tavrShm", &ghTavrShm) == -1) {
    fnCloseAbortLog();
    fnCloseDebug(&ghTavrDebugInfo);
    return TAVR_START_SHM_ID_FILE;
  }
  if (OpenRegistryFile("/.tavrPid", &ghTavrPid) == -1) {
    CloseFd(&ghTavrShm);
    fnCloseDebug(&ghTavrDebugInfo);
    return TAVR_START_SHM_PID_FILE;
  }
  return 0;
}

void CloseLogsAfterIpcFailure() {
  tavrIPC_Close();  // a later start opens them again
  fnCloseAbortLog();
  CloseFd(&ghTavrShm);
  CloseFd(&ghTavrPid);
  fnCloseDebug(&ghTavrDebugInfo);
  ghTavrDebugInfo = -1;
}

void InitMutexes() {
  InitializeCriticalSection(&gmtTmpName);
  InitializeCriticalSection(&gmtThreadData);
  InitializeCriticalSection(&gmtThreadIO);
  InitializeCriticalSection(&gmtDebug);
}

void WriteRunMarker() {
  std::snprintf(szPIDandTIME, sizeof szPIDandTIME, "_%d%ld_", int(getpid()),
                long(time(nullptr)));
  uUniqueFile = 0;
}

// The 191 text goes to the console between newlines.
int TableFailure() {
  char text[100];
  GetMessage(TAVR_START_TABLE, text);
  char line[120];
  std::snprintf(line, sizeof line, "\n%s\n", text);
  tavr_printf(line);
  return TAVR_START_TABLE;
}

void FreeLibExitAtExit() {
  if (auto fn = GetMapRunServices()->FreeLibExit) fn();
}

// What a guarded entry of the runtime caught (base/entryguard.h): the call
// failed; the reason goes to the message log, where a failed card's other
// reasons are.
void TellCaughtException(const std::string& reason) {
  ZN_LOG_MSG(kMsgServerError, ("an exception ended the call: " + reason).c_str(), -1, "runtime");
}

int RunStartSteps(int createTable) {
  base::SetEntryFailureHook(TellCaughtException);
  gpidNo = getpid();
  gnUidNo = geteuid();
  gtidNo = vpiThreadId();
  int rc = tavrEnvSetup(1);
  if (rc != 0) return rc;
  if ((rc = OpenLogs()) != 0) return rc;
  InitMutexes();
  WriteRunMarker();
  int* slot = nullptr;
  if (gnTavrDoDebug) initThreadSpecificData(&slot);
  if (tavrIPC_Setup() != 0) {
    TAVR_DEBUG(0, "Error - tavrNewInitAPI(); Unable To Open Shared Memory, Exiting.", "");
    CloseLogsAfterIpcFailure();
    return TAVR_START_IPC;
  }
  char version[128];
  std::snprintf(version, sizeof version, "Brevane Product Version: %s", qrxRuntimeVersion());
  TAVR_DEBUG(0, version, "");
  if (createTable == 1 && (hpt = InitTable(nullptr, nullptr)) == nullptr) return TableFailure();
  if (auto fn = GetMapRunServices()->InitLibExit) fn();
  // Exit handlers run in reverse order: exit libraries go first, then the
  // runtime's files and locks.
  (void)std::atexit(tavrNewExitAPI);  // fails only past 32 handlers; the registry is then cleaned at the next start
  (void)std::atexit(FreeLibExitAtExit);  // fails only past 32 handlers; the registry is then cleaned at the next start
  return 0;
}

}  // namespace

extern "C" int tavrNewInitAPI(int createTable) {
  InitLock lock;
  if (gbTavrAPIinited == 1) return 0;
  // Without its texts the runtime cannot report anything: the start fails
  // (callers turn it into their own 179) and may be tried again.
  // A host may have opened the bundle itself; a failed start closes only a
  // bundle it opened, so the host keeps its texts.
  const bool hostBundle = dih != nullptr;
  if (!init_qrixICU()) return TAVR_START_BUNDLE;
  int rc = RunStartSteps(createTable);
  if (rc == 0) gbTavrAPIinited = 1;
  else if (!hostBundle) close_qrixICU();  // the next attempt opens it again
  return rc;
}

extern "C" void tavrNewExitAPI(void) {
  // Leave the file-lock registry for good: the last process removes it.
  if (gnTavrDoFileLocks && closeShm(1) != 0)
    TAVR_DEBUG(0, "Error - tavrNewExitAPI(); Shared Memory Closure.", "");
  fnCloseAbortLog();
  if (gnTavrDoFileLocks) {
    CloseFd(&ghTavrShm);
    CloseFd(&ghTavrPid);
  }
  if (gnTavrDoDebug) fnCloseDebug(&ghTavrDebugInfo);
  // The mutexes stay usable: a thread still finishing may enter them, and
  // destroying a statically initialised mutex gains nothing at exit.
  if (gnTavrDoDebug && gpnOncePerKey) *gpnOncePerKey = 0;
  gpnOncePerKey = nullptr;
  gnInitTsdIsDone = 0;
  if (gnTavrDoFileLocks) tavrSemClose(gnShmSemID);
  if (gnTavrDoDebug) tavrSemClose(gnDebugSemID);
  if (gnTavrDoDebug) tavrSemClose(gnRmgrSemID);
}
