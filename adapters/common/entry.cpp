// Client counting around every entry: StandardInit for the first client,
// StandardTerm after the last, clean-up pairs counted once.
#include "entry.h"

#include <pthread.h>

#include <functional>
#include <string>

#include "base/entryguard.h"
#include "flags.h"
#include "hooks.h"
#include "log.h"
#include "result.h"

namespace {

pthread_mutex_t initlock = PTHREAD_MUTEX_INITIALIZER;
int gClients[2] = {0, 0};
// Clients kept counted after a first call that announced its clean-up call.
// A clean-up call skips its increment only when such a client is pending:
// a host sends clean-up calls (MakeMailConn's, for one) whose first call kept
// no client, and skipping those would let the count reach 0 while other
// threads still run entries, stopping the library under them.
int gKept[2] = {0, 0};
// Entry nesting on this thread: the outermost entry leaves no global log
// behind, since the log it points to may belong to an instance that another
// call frees.
thread_local int tDepth = 0;
// Clients held outside entry calls (the child side of process mode).
int gHeld = 0;

bool NoClients() { return gClients[0] == 0 && gClients[1] == 0 && gHeld == 0; }

int Run(int which, EXITPARAM* record, const std::function<void()>& body) {
  const bool cleanupCall = record != nullptr && record->bCleanup != 0;
  pthread_mutex_lock(&initlock);
  if (NoClients()) {
    if (!StandardInit()) {
      if (record != nullptr) {
        ExitParamSetMessage(record, "Library Initialization Failed.");
        record->nReturn = -1;
      }
      pthread_mutex_unlock(&initlock);
      return 0;
    }
    ++g_nInits;
  }
  if (cleanupCall && gKept[which] > 0) --gKept[which];
  else ++gClients[which];
  pthread_mutex_unlock(&initlock);

  ++tDepth;
  // Every entry of the library runs here: what it throws is its card's
  // failure with the reason, never an exception that crosses into the host.
  // Whether the record's instance still lives after a throw is not known,
  // so the record stops naming it: the host never calls with it again
  // (it is lost, never used after a release).
  base::GuardEntry("adapter entry", body, [record](const std::string& reason) {
    if (record == nullptr) return;
    record->nReturn = EXITPARAM_RC_FAILED;
    record->bCleanup = 0;
    record->lpv = nullptr;
    if (record->dwSize == EXITPARAM_SIZE) record->lpAdaptParms = nullptr;
    ExitParamSetMessage(record, reason.c_str());
  });
  if (--tDepth == 0) {
    SetGlobalLog(nullptr);
    ReInitDebugLog();
  }

  if (!cleanupCall && record != nullptr && record->bCleanup != 0) {
    pthread_mutex_lock(&initlock);
    ++gKept[which];
    pthread_mutex_unlock(&initlock);
    return 1;
  }
  pthread_mutex_lock(&initlock);
  if (gClients[which] > 0) --gClients[which];
  if (NoClients()) StandardTerm();
  pthread_mutex_unlock(&initlock);
  return 1;
}

}  // namespace

int HoldLibrary() {
  pthread_mutex_lock(&initlock);
  if (NoClients()) {
    if (!StandardInit()) {
      pthread_mutex_unlock(&initlock);
      return 0;
    }
    ++g_nInits;
  }
  ++gHeld;
  pthread_mutex_unlock(&initlock);
  return 1;
}

void ReleaseLibrary() {
  pthread_mutex_lock(&initlock);
  if (gHeld > 0) --gHeld;
  if (NoClients()) StandardTerm();
  pthread_mutex_unlock(&initlock);
}

int AdapterClientCount(int which) {
  pthread_mutex_lock(&initlock);
  const int n = gClients[which & 1];
  pthread_mutex_unlock(&initlock);
  return n;
}

extern "C" {

QRX_EXPORT int g_nInits = 0;

QRX_EXPORT int UnixMain(UNIXENTRY entry, EXITPARAM* record) {
  return Run(0, record, [&] {
    if (entry) entry(record);
  });
}

// Both wrappers share the library's start and stop; it stops only when
// neither has a client left.
QRX_EXPORT int UnixMain2(UNIXENTRY2 entry, void* value, EXITPARAM* record) {
  return Run(1, record, [&] {
    if (entry) entry(value, record);
  });
}

QRX_EXPORT int StandardInit(void) {
  InitTavrinexResult();
  InitGlobalLog();
  InitDebugLog();
  return initlib();
}

QRX_EXPORT void StandardTerm(void) {
  termlib();
  TermDebugLog();
  TermGlobalLog();
  TermTavrinexResult();
}

QRX_EXPORT int SSInitializeLibrary(void) { return StandardInit() ? 0 : -1; }

QRX_EXPORT int SSDestroyLibrary(void) {
  StandardTerm();
  return 0;
}

QRX_EXPORT int WillGetCleanup(const EXITPARAM* record) {
  return record != nullptr && record->bCleanup != 0 ? 1 : 0;
}

}  // extern "C"
