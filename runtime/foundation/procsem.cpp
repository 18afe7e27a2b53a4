// System V process semaphores: a three-semaphore set per purpose (lock,
// opener counter starting at 10000, create/close guard). Every change carries
// SEM_UNDO so that a process that dies frees the lock and unregisters itself.
#include "runtime/foundation/procsem.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include "runtime/foundation/debuglog.h"

extern "C" {
// Ids start at -1 so that a never-opened semaphore is never taken for set 0.
int gnShmSemID = -1;
int gnDebugSemID = -1;
int gnDirMonSemID = -1;
int gnRmgrSemID = -1;
}

namespace {

constexpr int kCounterBase = 10000;

union SemctlArg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

// Runs a semop table, repeating it while a signal interrupts it.
int SemopRetry(int semId, struct sembuf* ops, size_t count) {
  int rc;
  do {
    rc = semop(semId, ops, count);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

int SetValue(int semId, int num, int value) {
  SemctlArg arg;
  arg.val = value;
  return semctl(semId, num, SETVAL, arg);
}

// Takes the create/close guard; -2 when the set vanished meanwhile.
int TakeGuard(int semId) {
  struct sembuf opLock[2] = {{2, 0, 0}, {2, 1, SEM_UNDO}};
  if (SemopRetry(semId, opLock, 2) == 0) return 0;
  return (errno == EINVAL || errno == EIDRM) ? -2 : -1;
}

}  // namespace

extern "C" {

int tavrSemCreate(int key, int initialValue) {
  if (key == 0 || key == -1) return -1;
  for (;;) {
    const int semId = semget(key, 3, 0666 | IPC_CREAT);
    if (semId == -1) return -1;
    const int guard = TakeGuard(semId);
    if (guard == -2) continue;  // removed between semget and the guard: get it again
    if (guard != 0) return -1;
    const int counter = semctl(semId, 1, GETVAL, 0);
    if (counter == -1) return -1;
    if (counter == 0) {  // a new set: nobody has initialised it yet
      if (SetValue(semId, 0, initialValue) == -1) return -1;
      if (SetValue(semId, 1, kCounterBase) == -1) return -1;
    }
    struct sembuf opEndCreate[2] = {{1, -1, SEM_UNDO}, {2, -1, SEM_UNDO}};
    if (SemopRetry(semId, opEndCreate, 2) == -1) return -1;
    return semId;
  }
}

int tavrSemRemove(int semId) {
  return semctl(semId, 0, IPC_RMID, 0) == -1 ? -1 : 0;
}

int tavrSemClose(int semId) {
  struct sembuf opClose[3] = {{2, 0, 0}, {2, 1, SEM_UNDO}, {1, 1, SEM_UNDO}};
  if (SemopRetry(semId, opClose, 3) == -1) return -1;
  struct sembuf opUnlock[1] = {{2, -1, SEM_UNDO}};
  const int counter = semctl(semId, 1, GETVAL, 0);
  if (counter == -1 || counter > kCounterBase) {
    // Free the guard even on this failure, so other processes' creates and
    // closes on the set do not block until this process ends.
    SemopRetry(semId, opUnlock, 1);
    return -1;
  }
  if (counter == kCounterBase) return tavrSemRemove(semId);
  return SemopRetry(semId, opUnlock, 1) == -1 ? -1 : 0;
}

int tavrSemOp(int semId, int value) {
  if ((value & 0xFFFF) == 0) return -1;
  struct sembuf op = {0, static_cast<short>(value), SEM_UNDO};
  return SemopRetry(semId, &op, 1) == -1 ? -1 : 0;
}

int tavrSemWait(int semId) { return tavrSemOp(semId, -1); }
int tavrSemSignal(int semId) { return tavrSemOp(semId, 1); }

int initProcCriticalSection(int id, int* semId) {
  if (id < TAVR_SEM_SHM || id > TAVR_SEM_RMGR || semId == nullptr) return -1;
  const key_t key = ftok(gszTavrTmpDir, id);
  if (key == -1) return -1;
  *semId = tavrSemCreate(static_cast<int>(key), 1);
  return *semId == -1 ? -1 : 0;
}

int enterProcCriticalSection(int* semId) {
  if (semId == nullptr) return -1;
  return tavrSemWait(*semId) == 0 ? 0 : -1;
}

int leaveProcCriticalSection(int* semId) {
  if (semId == nullptr) return -1;
  return tavrSemSignal(*semId);
}

int deleteProcCriticalSection(int* semId) {
  if (semId == nullptr) return -1;
  const int rc = tavrSemClose(*semId) == 0 ? 0 : -1;
  // A closed id may be given to another set later; never use it again.
  if (rc == 0) *semId = -1;
  return rc;
}

int lockProcessResource(CRITICAL_SECTION* mutex, int* semId) {
  const int rc = EnterCriticalSection(mutex);
  if (rc != 0) return rc;
  if (enterProcCriticalSection(semId) != 0) {
    LeaveCriticalSection(mutex);
    return -1;
  }
  return 0;
}

int unlockProcessResource(CRITICAL_SECTION* mutex, int* semId) {
  leaveProcCriticalSection(semId);
  return LeaveCriticalSection(mutex);
}

}  // extern "C"
