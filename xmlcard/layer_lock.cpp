// The layer's lock and the XML library's start: see layer_lock.h.
#include "layer_lock.h"

#include <pthread.h>

#include <mutex>

#include "xml_start.h"

namespace xmlcard {

namespace {
// Statically initialised: usable before the library is initiated and after
// it is terminated, so no entry can meet a destroyed mutex.
pthread_mutex_t gLayerLock = PTHREAD_MUTEX_INITIALIZER;
std::mutex gStartLock;
bool gStarted = false;
bool gStopPending = false;  // guarded by gStartLock
int gUsers = 0;           // guarded by gStartLock

// The library's start and stop go through the process-wide lock that the
// other users of the library share (xml_start.h).
bool terminate() {
  if (qrxXmlStop() != 0) return false;
  gStarted = false;
  return true;
}
}  // namespace

int lockLayer() { return pthread_mutex_lock(&gLayerLock) == 0 ? 0 : 1; }
int unlockLayer() { return pthread_mutex_unlock(&gLayerLock) == 0 ? 0 : 1; }

bool ensureLibraryStarted() {
  std::lock_guard<std::mutex> g(gStartLock);
  gStopPending = false;
  if (gStarted) return true;
  if (qrxXmlStart() != 0) return false;
  gStarted = true;
  return true;
}

bool stopLibrary() {
  std::lock_guard<std::mutex> g(gStartLock);
  if (!gStarted) return true;
  if (gUsers > 0) {
    gStopPending = true;
    return true;
  }
  return terminate();
}

void libraryUserMade() {
  std::lock_guard<std::mutex> g(gStartLock);
  ++gUsers;
  gStopPending = false;
}

void libraryUserGone() {
  std::lock_guard<std::mutex> g(gStartLock);
  if (--gUsers == 0 && gStopPending && gStarted) {
    gStopPending = false;
    terminate();
  }
}

}  // namespace xmlcard
