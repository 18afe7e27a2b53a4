// Critical sections over default-attribute pthread mutexes. The fallback lock
// for null pointers is statically initialised so it works before start-up.
#include "runtime/foundation/critsect.h"

namespace {

pthread_mutex_t localLock = PTHREAD_MUTEX_INITIALIZER;

pthread_mutex_t* Pick(CRITICAL_SECTION* cs) { return cs != nullptr ? cs : &localLock; }

}  // namespace

extern "C" {

int InitializeCriticalSection(CRITICAL_SECTION* cs) {
  return pthread_mutex_init(Pick(cs), nullptr) == 0 ? 0 : 1;
}

int EnterCriticalSection(CRITICAL_SECTION* cs) {
  return pthread_mutex_lock(Pick(cs)) == 0 ? 0 : 1;
}

int LeaveCriticalSection(CRITICAL_SECTION* cs) {
  return pthread_mutex_unlock(Pick(cs)) == 0 ? 0 : 1;
}

int DeleteCriticalSection(CRITICAL_SECTION* cs) {
  return pthread_mutex_destroy(Pick(cs)) == 0 ? 0 : 1;
}

}  // extern "C"
