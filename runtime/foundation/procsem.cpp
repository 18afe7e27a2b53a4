// System V process semaphores: a three-semaphore set per purpose (lock,
// opener counter starting at 10000, create/close guard). Every change carries
// SEM_UNDO so that a process that dies frees the lock and unregisters itself.
// A set is the server's user's alone (mode 0600, made and owned by it): one
// that another user made under the same key is refused, since whoever may
// change a set can take its lock and keep it. Every wait is bounded
// (QRX_IPC_WAIT_SECONDS) and ends soon after the host program stops.
#include "runtime/foundation/procsem.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <string>

#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/ipcowner.h"
#include "sysio/peer_reader.h"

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

constexpr long kSliceNs = 100L * 1000 * 1000;
// Once the host stops, a wait goes on this much longer at most: a process
// holding the lock for a moment still lets the stop leave the registry.
// The grace is counted from the first wait of the process that saw the
// stop, so that threads queued behind one another on the paired mutex do
// not each wait it out in turn.
constexpr std::chrono::seconds kStopGrace{2};
std::atomic<int64_t> gStopSeenNs{0};  // steady clock; 0 while no wait saw the stop

std::chrono::steady_clock::time_point StopGraceEnd(std::chrono::steady_clock::time_point now) {
  int64_t seen = gStopSeenNs.load();
  if (seen == 0) {
    const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    if (gStopSeenNs.compare_exchange_strong(seen, nowNs)) seen = nowNs;
  }
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(seen)) + kStopGrace;
}

void Say(const std::string& text) { tavr_printf((text + "\n").c_str()); }

// Runs a semop table, repeating it while a signal interrupts it. The wait
// is cut into slices so that the host's stop is seen; it ends (errno
// ETIMEDOUT, or ECANCELED after a stop) when the lock stays taken past the
// bound, whoever holds it.
int SemopRetry(int semId, struct sembuf* ops, size_t count) {
  using Clock = std::chrono::steady_clock;
  const int boundSecs = qrx::foundation::IpcWaitBoundSeconds();
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(boundSecs);
  sysio::StopSignal stop;
  bool askedForStop = false, stopping = false;
  for (;;) {
    struct timespec slice = {0, kSliceNs};
    if (semtimedop(semId, ops, count, &slice) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;
    const Clock::time_point now = Clock::now();
    if (!askedForStop) {
      stop = sysio::HostStop();
      askedForStop = true;
    }
    if (!stopping && stop.stopping && stop.stopping()) {
      stopping = true;
      deadline = std::min(deadline, StopGraceEnd(now));
    }
    if (now < deadline) continue;
    Say("The process semaphore set " + std::to_string(semId) + " of QRX_TMP_DIR " + gszTavrTmpDir +
        (stopping ? " was still held by another process when the server stopped: the wait is given up"
                  : " was held by another process for over " + std::to_string(boundSecs) +
                        " s (QRX_IPC_WAIT_SECONDS): the wait is given up"));
    errno = stopping ? ECANCELED : ETIMEDOUT;
    return -1;
  }
}

// 0 when the set is ours alone; 1 when it is ours but open to others (left
// by an older version): it is removed and made again; -1 when it is
// another user's, refused with the reason on standard error.
int CheckOwnSet(int semId) {
  struct semid_ds ds;
  SemctlArg arg;
  arg.buf = &ds;
  if (semctl(semId, 0, IPC_STAT, arg) == -1) return -1;
  const std::string problem = qrx::foundation::IpcPermProblem(ds.sem_perm);
  if (problem.empty()) return 0;
  if (qrx::foundation::IpcPermOursButOpen(ds.sem_perm)) {
    if (semctl(semId, 0, IPC_RMID, 0) == 0 || errno == EINVAL || errno == EIDRM) return 1;
    return -1;
  }
  Say("The process semaphore set " + std::to_string(semId) + " keyed on QRX_TMP_DIR " + gszTavrTmpDir +
      " is refused: " + problem + "; give the server a QRX_TMP_DIR of its own");
  errno = EPERM;
  return -1;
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
    const int semId = semget(key, 3, 0600 | IPC_CREAT);
    if (semId == -1) {
      // Refused (another user's set) or of another shape (another
      // program's set under the same key): either way not ours to use.
      const int e = errno;
      Say(std::string("The process semaphore set keyed on QRX_TMP_DIR ") + gszTavrTmpDir + " is refused: " +
          (e == EACCES ? std::string("it belongs to another user") : std::string(strerror(e))) +
          "; give the server a QRX_TMP_DIR of its own");
      errno = e;
      return -1;
    }
    const int own = CheckOwnSet(semId);
    if (own == 1) continue;
    if (own != 0) return -1;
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
