// System V process semaphores: a three-semaphore set per purpose (lock,
// opener counter starting at 10000, create/close guard). Every change carries
// SEM_UNDO so that a process that dies frees the lock and unregisters itself.
// A set is the server's user's alone (mode 0600, made and owned by it): one
// that another user made is refused, since whoever may change a set can take
// its lock and keep it. Every wait is bounded (QRX_IPC_WAIT_SECONDS) and ends
// soon after the host program stops.
// The critical sections of the temporary folder are made with IPC_PRIVATE
// and found through their id files (semidfile.h), never under a key derived
// from the folder: any local user who can see the folder could compute such
// a key and make a set under it first, and the server would then refuse to
// start.
#include "runtime/foundation/procsem.h"

#include <errno.h>
#include <pthread.h>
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
#include "runtime/foundation/semidfile.h"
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

void GiveGuardBack(int semId) {
  struct sembuf opUnlock[1] = {{2, -1, SEM_UNDO}};
  const int e = errno;
  (void)SemopRetry(semId, opUnlock, 1);
  errno = e;
}

// Counts this process among the set's openers, first making a new set ready
// (lock free, counter at its base). 0; -2 when the set vanished meanwhile.
int JoinSet(int semId, int initialValue) {
  const int guard = TakeGuard(semId);
  if (guard != 0) return guard;
  const int counter = semctl(semId, 1, GETVAL, 0);
  if (counter == -1) return GiveGuardBack(semId), -1;
  if (counter == 0) {  // a new set: nobody has initialised it yet
    if (SetValue(semId, 0, initialValue) == -1 || SetValue(semId, 1, kCounterBase) == -1)
      return GiveGuardBack(semId), -1;
  }
  struct sembuf opEndCreate[2] = {{1, -1, SEM_UNDO}, {2, -1, SEM_UNDO}};
  if (SemopRetry(semId, opEndCreate, 2) == -1) return GiveGuardBack(semId), -1;
  return 0;
}

// Leaves the set; the last opener removes it (*removed set then). 0 or -1.
int LeaveSet(int semId, bool* removed) {
  *removed = false;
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
  if (counter == kCounterBase) {
    if (semctl(semId, 0, IPC_RMID, 0) == -1) return -1;
    *removed = true;
    return 0;
  }
  return SemopRetry(semId, opUnlock, 1) == -1 ? -1 : 0;
}

// The sets this process joined through their id files, by project, with
// how many times, so that the close that removes a set removes its file too.
// Plain data under a plain mutex: closes also run from exit handlers.
constexpr int kProjects = TAVR_SEM_RMGR - TAVR_SEM_SHM + 1;
struct Joined {
  int semId = -1;
  int times = 0;
};
pthread_mutex_t gJoinedMutex = PTHREAD_MUTEX_INITIALIZER;
Joined gJoined[kProjects];

void NoteJoined(int project, int semId) {
  pthread_mutex_lock(&gJoinedMutex);
  Joined& j = gJoined[project - TAVR_SEM_SHM];
  if (j.semId != semId) j = Joined{semId, 0};
  ++j.times;
  pthread_mutex_unlock(&gJoinedMutex);
}

int ProjectOfSet(int semId) {
  int project = -1;
  pthread_mutex_lock(&gJoinedMutex);
  for (int i = 0; i < kProjects; ++i)
    if (gJoined[i].semId == semId && semId != -1) project = TAVR_SEM_SHM + i;
  pthread_mutex_unlock(&gJoinedMutex);
  return project;
}

void NoteLeft(int project) {
  pthread_mutex_lock(&gJoinedMutex);
  Joined& j = gJoined[project - TAVR_SEM_SHM];
  if (--j.times <= 0) j = Joined{};
  pthread_mutex_unlock(&gJoinedMutex);
}

std::string FileName(const qrx::foundation::SemIdFile& file) { return "'" + file.Path() + "'"; }

// The recorded set when it is still the one the file's writer made ready:
// there, the server's user's alone, three semaphores, with the change time
// it had when made ready (an id is given again once its set is gone, here
// or after a restart of the system, maybe to a set of another user or of
// another temporary folder). -1 when not; a set its maker was killed in the
// middle of making ready, never used since, is removed.
int RecordedSet(const qrx::foundation::SemIdFile& file, const qrx::foundation::SemRecord& record) {
  struct semid_ds ds;
  SemctlArg arg;
  arg.buf = &ds;
  if (semctl(record.semId, 0, IPC_STAT, arg) == -1) {
    if (errno == EACCES)
      Say("The process semaphore set " + std::to_string(record.semId) + " that " + FileName(file) +
          " names belongs to another user: a set of the server's own is made");
    return -1;
  }
  const std::string problem = qrx::foundation::IpcPermProblem(ds.sem_perm);
  if (!problem.empty()) {
    Say("The process semaphore set " + std::to_string(record.semId) + " that " + FileName(file) +
        " names is not the server's (" + problem + "): a set of the server's own is made");
    return -1;
  }
  if (ds.sem_nsems != 3) return -1;
  if (record.readyTime == 0) {
    if (ds.sem_otime == 0) (void)semctl(record.semId, 0, IPC_RMID, 0);
    return -1;
  }
  return static_cast<int64_t>(ds.sem_ctime) == record.readyTime ? record.semId : -1;
}

// A new set, made ready and named in the file before anyone joins it; the
// file names it from its first moment, so that a kill while it is made
// ready leaves no set nobody knows of. The set id or -1.
int MakeSet(qrx::foundation::SemIdFile& file, int initialValue) {
  const int semId = semget(IPC_PRIVATE, 3, 0600 | IPC_CREAT);
  if (semId == -1) {
    Say(std::string("No process semaphore set could be made for ") + FileName(file) + ": " + strerror(errno));
    return -1;
  }
  struct semid_ds ds;
  SemctlArg arg;
  arg.buf = &ds;
  bool ok = file.Write({semId, 0}) && SetValue(semId, 0, initialValue) != -1 &&
            SetValue(semId, 1, kCounterBase) != -1 && semctl(semId, 0, IPC_STAT, arg) != -1;
  ok = ok && file.Write({semId, static_cast<int64_t>(ds.sem_ctime)});
  if (ok) return semId;
  const int e = errno;
  (void)semctl(semId, 0, IPC_RMID, 0);  // nobody joined it: the file's lock is ours
  Say("The process semaphore set for " + FileName(file) + " could not be made ready or named there: " +
      strerror(e));
  errno = e;
  return -1;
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
    const int joined = JoinSet(semId, initialValue);
    if (joined == -2) continue;  // removed between semget and the guard: get it again
    if (joined != 0) return -1;
    return semId;
  }
}

int tavrSemRemove(int semId) {
  return semctl(semId, 0, IPC_RMID, 0) == -1 ? -1 : 0;
}

int tavrSemClose(int semId) {
  const int project = ProjectOfSet(semId);
  bool removed = false;
  if (project == -1) return LeaveSet(semId, &removed);
  // Under the file's lock, so that nobody joins the set between its removal
  // and the file's emptying. Without the file the set is still left.
  qrx::foundation::SemIdFile file = qrx::foundation::SemIdFile::OpenLocked(project, false);
  qrx::foundation::SemRecord record;
  const bool named = file.ok() && file.Read(&record) && record.semId == semId;
  const int rc = LeaveSet(semId, &removed);
  if (rc == 0) NoteLeft(project);
  if (removed && named && !file.Clear())
    Say("The file " + FileName(file) + " of a removed process semaphore set could not be emptied: " +
        strerror(errno));
  return rc;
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
  *semId = -1;
  qrx::foundation::SemIdFile file = qrx::foundation::SemIdFile::OpenLocked(id, true);
  if (!file.ok()) {
    Say("The process semaphore set of QRX_TMP_DIR " + std::string(gszTavrTmpDir) + " cannot be found: " + file.why() +
        "; give the server a QRX_TMP_DIR of its own");
    return -1;
  }
  // A set that vanishes between the look and the join is looked for again.
  for (int round = 0; round < 10; ++round) {
    qrx::foundation::SemRecord record;
    int set = file.Read(&record) ? RecordedSet(file, record) : -1;
    if (set == -1 && (set = MakeSet(file, 1)) == -1) return -1;
    const int joined = JoinSet(set, 1);
    if (joined == -2) continue;
    if (joined != 0) return -1;
    NoteJoined(id, set);
    *semId = set;
    return 0;
  }
  return -1;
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
