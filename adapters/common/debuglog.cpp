// The per-thread global log and the process-wide debug log (SS_DEBUG_FILE,
// SS_DEBUG_FILE_X), with WriteDebug and the call-record dump.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "base/secrets.h"
#include "log.h"
#include "platform/qrixpi.h"

namespace {

// Holds a borrowed pointer per thread; nothing here frees the log it names. The slot outlives
// TermGlobalLog and goes only with the library.
VPITLS gGlobalSlot = nullptr;
bool gGlobalExists = false;

// Not recursive: nothing called while it is held may start or stop the debug log.
pthread_mutex_t gDebugLock = PTHREAD_MUTEX_INITIALIZER;
LogInfo gDebugLog;
bool gDebugStarted = false;
// Sends the debug text of all threads to gDebugLog, even from a thread with another global log or
// none.
bool gDebugAlways = false;

// Without gDebugAlways a thread writes only to its own global log: under SS_DEBUG_FILE, a thread
// whose slot is empty writes nothing.
LogInfo* DebugTarget() {
  if (gDebugAlways && gDebugStarted) return &gDebugLog;
  return GetGlobalLog();
}

// A host may unload the library (exit libraries go at the server's stop):
// the slot's record goes with it instead of being lost.
__attribute__((destructor)) void ReleaseGlobalSlot() {
  if (gGlobalSlot != nullptr) vpiTlsDestroy(gGlobalSlot);
  gGlobalSlot = nullptr;
  gGlobalExists = false;
}

}  // namespace

extern "C" {

// A repeated call keeps the slot and empties only this thread's value. It must run before
// InitDebugLogEx, whose SetGlobalLog does nothing without a slot.
QRX_EXPORT int InitGlobalLog(void) {
  if (gGlobalSlot == nullptr) gGlobalSlot = vpiTlsCreate(0);
  gGlobalExists = gGlobalSlot != nullptr;
  if (gGlobalExists) vpiTlsSetValue(gGlobalSlot, nullptr);
  return gGlobalExists ? 1 : 0;
}

QRX_EXPORT void TermGlobalLog(void) {
  if (gGlobalExists) vpiTlsSetValue(gGlobalSlot, nullptr);
}

QRX_EXPORT void SetGlobalLog(LogInfo* log) {
  if (!gGlobalExists) return;
  // A log without LOG_PGMR empties the slot, so the previous log is dropped too.
  vpiTlsSetValue(gGlobalSlot, (log != nullptr && (log->flags & LOG_PGMR)) ? log : nullptr);
}

QRX_EXPORT LogInfo* GetGlobalLog(void) {
  if (!gGlobalExists) return nullptr;
  auto* log = static_cast<LogInfo*>(vpiTlsGetValue(gGlobalSlot));
  // Reads the log's current flags, so a log must leave the slot before it is freed.
  return (log != nullptr && (log->flags & LOG_PGMR)) ? log : nullptr;
}

// Compares pointers only, so unlike GetGlobalLog it does not look at LOG_PGMR.
QRX_EXPORT int IsGlobalLog(const LogInfo* log) {
  return gGlobalExists && log != nullptr && vpiTlsGetValue(gGlobalSlot) == log ? 1 : 0;
}

QRX_EXPORT int InitDebugLogEx(const char* path, int always) {
  pthread_mutex_lock(&gDebugLock);
  // Set before the started test, so a later call can still widen a running log to all threads.
  if (always) gDebugAlways = true;
  if (gDebugStarted) {
    pthread_mutex_unlock(&gDebugLock);
    return 1;
  }
  const char* name = path;
  // Only a null path consults the environment; an empty one opens nothing and returns 0. With both
  // variables set, SS_DEBUG_FILE wins and gDebugAlways stays as it was.
  if (name == nullptr) {
    name = getenv("SS_DEBUG_FILE");
    if (name == nullptr || *name == '\0') {
      name = getenv("SS_DEBUG_FILE_X");
      if (name != nullptr && *name != '\0') gDebugAlways = true;
    }
  }
  int ok = 0;
  if (name != nullptr && *name != '\0') {
    memset(&gDebugLog, 0, sizeof gDebugLog);
    if (loOpenLog(&gDebugLog, name, LOG_PGMR | LOG_SHOWDATE | LOG_SHOWTIME, nullptr, nullptr)) {
      // Reaches the opening thread only; others get the log through ReInitDebugLog.
      SetGlobalLog(&gDebugLog);
      gDebugStarted = true;
      ok = 1;
    }
  }
  pthread_mutex_unlock(&gDebugLock);
  return ok;
}

QRX_EXPORT int InitDebugLog(void) { return InitDebugLogEx(nullptr, 0); }

// Run calls this after clearing the slot at the outermost entry's end, so the thread falls back to
// the debug log.
QRX_EXPORT void ReInitDebugLog(void) {
  if (gDebugStarted) SetGlobalLog(&gDebugLog);
}

QRX_EXPORT void TermDebugLog(void) {
  pthread_mutex_lock(&gDebugLock);
  if (gDebugStarted) CloseLog(&gDebugLog, LOGCLOSE_NONE);
  // Lets the next InitDebugLogEx open a log again, with its path looked up afresh.
  gDebugStarted = false;
  gDebugAlways = false;
  pthread_mutex_unlock(&gDebugLock);
}

QRX_EXPORT void WriteDebug(const char* format, ...) {
  LogInfo* log = DebugTarget();
  if (log == nullptr) return;
  va_list a;
  va_start(a, format);
  postmsgV(log, MSG_PGMR, format, a);
  va_end(a);
}

QRX_EXPORT void WriteDebugX(const char* format, ...) {
  LogInfo* log = DebugTarget();
  if (log == nullptr || !(log->flags & LOG_HOLDX)) return;
  va_list a;
  va_start(a, format);
  postmsgV(log, MSG_PGMR, format, a);
  va_end(a);
}

// Secrets on the command line are masked: the dump goes to files that more
// people read than the map's author.
QRX_EXPORT void _DebugInput(const EXITPARAM* r) {
  // Without a target the dump stops here, before any masking work.
  if (r == nullptr || DebugTarget() == nullptr) return;
  WriteDebug("Dumping EXITPARAM...");
  WriteDebug("  lpInput->dwSize = %d", r->dwSize);
  WriteDebug("  lpInput->dwToLen = %d", r->dwToLen);
  WriteDebug("  lpInput->dwFromLen = %d", r->dwFromLen);
  WriteDebug("  lpInput->dwMapInstance = %d", r->dwMapInstance);
  WriteDebug("  lpInput->lpv = %p", r->lpv);
  // The masked string is a temporary that lives until the call returns, long enough for its
  // c_str().
  if (r->lpszCmdLine) WriteDebug("  lpInput->lpszCmdLine = %s", base::MaskSecrets(r->lpszCmdLine).c_str());
  else WriteDebug("  lpInput->lpszCmdLine = (null)");
  WriteDebug("  lpInput->lpDataToApp = %p", r->lpDataToApp);
  WriteDebug("  lpInput->lpDataFromApp = %p", r->lpDataFromApp);
  WriteDebug("  lpInput->uRetryCount = %d", r->uRetryCount);
  WriteDebug("  lpInput->uRetryInterval = %d", r->uRetryInterval);
  WriteDebug("  lpInput->bRollback = %d", r->bRollback);
  WriteDebug("  lpInput->bCleanup = %d", r->bCleanup);
  WriteDebug("  lpInput->nReturn = %d", r->nReturn);
  // The precision bounds the read: at most 100 bytes are taken, even with no terminator.
  WriteDebug("  lpInput->szErrMsg = %.100s", r->szErrMsg);
  WriteDebug("  lpInput->szFile = %.260s", r->szFile);
  // The fields below are read only when dwSize matches the full record, since a caller's shorter
  // one may end before them.
  if (r->dwSize == EXITPARAM_SIZE) {
    WriteDebug("  lpInput->lpMapHandle = %p", r->lpMapHandle);
    WriteDebug("  lpInput->lpInternal = %p", r->lpInternal);
    WriteDebug("  lpInput->lpCmdStruct = %p", r->lpCmdStruct);
    WriteDebug("  lpInput->lpAdaptParms = %p", r->lpAdaptParms);
    WriteDebug("  lpInput->lpContext = %p", r->lpContext);
    WriteDebug("  lpInput->lpWildcard = %p", r->lpWildcard);
    WriteDebug("  lpInput->lpfnMS = %p", reinterpret_cast<void*>(r->lpfnMS));
    WriteDebug("  lpInput->lpMS = %p", r->lpMS);
    WriteDebug("  lpInput->dwWildcardSize = %d", r->dwWildcardSize);
    WriteDebug("  lpInput->lpszMapDirectory = %s",
               r->lpszMapDirectory ? r->lpszMapDirectory : "(null)");
    WriteDebug("  lpInput->wCardNum = %d", r->wCardNum);
    WriteDebug("  lpInput->wCleanupAction = %2.2x", r->wCleanupAction);
    WriteDebug("  lpInput->wScope = %2.2x", r->wScope);
    WriteDebug("  lpInput->uUnitSize = %d", r->uUnitSize);
    WriteDebug("  lpInput->bBurst = %d", r->bBurst);
    WriteDebug("  lpInput->bFromRule = %d", r->bFromRule);
    WriteDebug("  lpInput->bSource = %d", r->bSource);
    WriteDebug("  lpInput->dwRecords = %d", r->dwRecords);
  }
  WriteDebug("End Dump");
}

}  // extern "C"
