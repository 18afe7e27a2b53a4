// Per-thread data: the API reference number of each thread (a process-wide
// counter running 1..65535 and round again) in a heap slot kept under a
// thread-specific key, and a second key holding each thread's status holder
// for the abort report.
#include "runtime/foundation/threaddata.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "mapcodes.h"
#include "platform/qrixpi.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/fatalsignal.h"

extern "C" {
CRITICAL_SECTION gmtThreadData = PTHREAD_MUTEX_INITIALIZER;
int* gpnTsd = nullptr;
int* gpnOncePerKey = nullptr;
int gnInitTsdIsDone = 0;
}

namespace {

int snOncePerKey = 0;
int nMyRef = 0;
pthread_key_t gkeyNum;
pthread_key_t gkeyGenTsd;
bool gGenKeyMade = false;

}  // namespace

extern "C" {

void newApiRef(int* slot) {
  nMyRef = (nMyRef == 0 || nMyRef == 65535) ? 1 : nMyRef + 1;
  if (slot != nullptr) *slot = nMyRef;
}

int threadSetSpecificData(int* slot) { return pthread_setspecific(gkeyNum, slot); }

int threadGetSpecificData(int** slot) {
  // No key yet: nobody has a slot. The flag is read without the lock.
  if (__atomic_load_n(&snOncePerKey, __ATOMIC_ACQUIRE) == 0) return -1;
  auto* value = static_cast<int*>(pthread_getspecific(gkeyNum));
  if (slot != nullptr) *slot = value;
  return value == nullptr ? -1 : 0;
}

int tavrGetApiRef(void) {
  int* slot = nullptr;
  // The ready flag is read without the lock; before it is set every reader
  // uses reference 0.
  if (__atomic_load_n(&gnInitTsdIsDone, __ATOMIC_ACQUIRE) != 1) return 0;
  if (threadGetSpecificData(&slot) != 0) return 0;
  return *slot;
}

int initThreadSpecificData(int** slot) {
  // Every thread of the server sets up its data here first: its fatal
  // signals are reported even when its stack overflowed.
  tavrThreadSignalStack();
  EnterCriticalSection(&gmtThreadData);
  gpnOncePerKey = &snOncePerKey;
  if (snOncePerKey == 0) {
    if (pthread_key_create(&gkeyNum, free) != 0) {
      LeaveCriticalSection(&gmtThreadData);
      return -1;
    }
    __atomic_store_n(&snOncePerKey, 1, __ATOMIC_RELEASE);
  }
  auto* mine = static_cast<int*>(pthread_getspecific(gkeyNum));
  if (mine == nullptr) mine = static_cast<int*>(GlobalAllocPtr(1, sizeof(int)));
  if (mine == nullptr) {
    __atomic_store_n(&snOncePerKey, 0, __ATOMIC_RELEASE);
    LeaveCriticalSection(&gmtThreadData);
    return -1;
  }
  if (slot != nullptr) *slot = mine;
  newApiRef(mine);
  const bool stored = threadSetSpecificData(mine) == 0;
  if (!stored) __atomic_store_n(&snOncePerKey, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&gnInitTsdIsDone, 1, __ATOMIC_RELEASE);
  LeaveCriticalSection(&gmtThreadData);
  return stored ? 0 : -1;
}

int genTsdKeyCreate(void) {
  const int rc = pthread_key_create(&gkeyGenTsd, free);
  if (rc != 0) {
    char msg[128];
    snprintf(msg, sizeof msg, "Error - genTsdKeyCreate(): Key Create Failure; Error: %ld.",
             static_cast<long>(rc));
    TAVR_DEBUG(rc, msg, nullptr);
    return kIoKeyCreate;
  }
  gGenKeyMade = true;
  return 0;
}

int getGenTsd(TavrTsdHolder** holder) {
  if (!gGenKeyMade) return 0;
  auto* h = static_cast<TavrTsdHolder*>(pthread_getspecific(gkeyGenTsd));
  if (holder != nullptr) *holder = h;
  return h == nullptr ? 0 : 1;
}

int genTsdAlloc(TavrThreadStatus* record) {
  if (record == nullptr || !gGenKeyMade) return 0;
  TavrTsdHolder* holder = nullptr;
  if (getGenTsd(&holder) == 0) {
    holder = static_cast<TavrTsdHolder*>(GlobalAllocPtr(1, sizeof(TavrTsdHolder)));
    if (holder == nullptr) {
      TAVR_DEBUG(errno, "Error - genTsdAlloc(): Malloc failure.", nullptr);
      return 0;
    }
  }
  holder->pStatus = record;
  const int rc = pthread_setspecific(gkeyGenTsd, holder);
  if (rc != 0) {
    char msg[128];
    snprintf(msg, sizeof msg, "Error - genTsdAlloc(): THREAD_SET_SPECIFIC failure, Error Code: %ld.",
             static_cast<long>(rc));
    TAVR_DEBUG(0, msg, nullptr);
    return 0;
  }
  return 1;
}

int setGenTsd(TavrThreadStatus* record) {
  if (record == nullptr) return 0;
  TavrTsdHolder* holder = nullptr;
  if (getGenTsd(&holder) == 0) {
    TAVR_DEBUG(0, "Error - setGenTsd(): Unable To Get Tsd.", nullptr);
    return 0;
  }
  holder->pStatus = record;
  if (pthread_setspecific(gkeyGenTsd, holder) != 0) {
    TAVR_DEBUG(0, "Error - setGenTsd(): THREAD_SET_SPECIFIC failure.", nullptr);
    return 0;
  }
  return 1;
}

int genTsdDestructor(void) {
  TAVR_DEBUG(0, "Info - genTsdDestructor(): Freeing Tsd Key.", nullptr);
  gGenKeyMade = false;
  return pthread_key_delete(gkeyGenTsd);
}

}  // extern "C"
