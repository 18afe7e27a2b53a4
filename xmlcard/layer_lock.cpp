// The layer's lock and the XML library's start: see layer_lock.h.
#include "layer_lock.h"

#include <pthread.h>

#include <mutex>

#include <xercesc/util/PlatformUtils.hpp>

namespace xmlcard {

namespace {
// Statically initialised: usable before the library is initiated and after
// it is terminated, so no entry can meet a destroyed mutex.
pthread_mutex_t gLayerLock = PTHREAD_MUTEX_INITIALIZER;
std::mutex gStartLock;
bool gStarted = false;
bool gStopPending = false;  // guarded by gStartLock
int gUsers = 0;           // guarded by gStartLock

bool terminate() {
  try {
    xercesc::XMLPlatformUtils::Terminate();
    gStarted = false;
  } catch (...) {
    return false;
  }
  return true;
}
}  // namespace

int lockLayer() { return pthread_mutex_lock(&gLayerLock) == 0 ? 0 : 1; }
int unlockLayer() { return pthread_mutex_unlock(&gLayerLock) == 0 ? 0 : 1; }

bool ensureLibraryStarted() {
  std::lock_guard<std::mutex> g(gStartLock);
  gStopPending = false;
  if (gStarted) return true;
  try {
    xercesc::XMLPlatformUtils::Initialize();
    gStarted = true;
  } catch (...) {
    return false;
  }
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
