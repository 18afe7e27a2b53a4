// The lock a writer holds on a file it appends to (see appendlock.h).
#include "runtime/commandrun/appendlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "runtime/commandrun/lockwaits.h"
#include "runtime/foundation/debuglog.h"
#include "sysio/aside_book.h"
#include "sysio/placement.h"
#include "sysio/retry_pause.h"

namespace commandrun {
namespace {

// How long a writer waits for another process's lock: a server appending
// holds it from its first byte to its commit, seconds at most; one that
// holds it longer makes the run fail (its input stays).
constexpr int kWaitMs = 120 * 1000;
// A pooled worker's run waits this long, then gives the wait back to the
// server (lockwaits.h): long enough for another server's commit.
constexpr int kPutBackWaitMs = 2 * 1000;
constexpr char kPrefix[] = ".qrxlock-";
// Files whose readers were named, at most; past this the notes start anew.
constexpr size_t kReadersNoted = 4096;

// Files a run of this process that gives its waits back last found locked
// by another process. The next runs to such a file try its lock once and
// give their waits back at once: runs queued for one file that stays locked
// then hold no worker for a wait each. A lock taken there ends the note.
class LockedElsewhere {
 public:
  static LockedElsewhere& Get() {
    static LockedElsewhere& notes = *new LockedElsewhere;  // outlives detached threads
    return notes;
  }
  bool Has(const struct stat& st) {
    std::lock_guard<std::mutex> g(mu_);
    return files_.count({st.st_dev, st.st_ino}) != 0;
  }
  void Add(const struct stat& st) {
    std::lock_guard<std::mutex> g(mu_);
    if (files_.size() >= kReadersNoted) files_.clear();
    files_.insert({st.st_dev, st.st_ino});
  }
  void Drop(const struct stat& st) {
    std::lock_guard<std::mutex> g(mu_);
    files_.erase({st.st_dev, st.st_ino});
  }

 private:
  std::mutex mu_;
  std::set<std::pair<dev_t, ino_t>> files_;
};

// One bounded wait shared by both locks, in growing steps, cut by a stop.
struct Wait {
  int boundMs = kWaitMs;
  int waitedMs = 0, stepMs = 1;
  bool stopped = false;
  std::string Held(const std::string& who) const {
    std::string text = who + " holds a lock on it (waited ";
    text += waitedMs < 1000 && waitedMs > 0 ? std::to_string(waitedMs) + " ms)" : std::to_string(waitedMs / 1000) + " s)";
    return text;
  }
  // False with *why set once the bound is reached or the server stops.
  bool Pause(const std::string& who, std::string* why) {
    if (waitedMs >= boundMs) {
      *why = Held(who);
      return false;
    }
    if (!sysio::PauseBeforeRetry(std::chrono::milliseconds(stepMs))) {
      *why = Held(who) + "; " + sysio::kStopEndedRetries;
      stopped = true;
      return false;
    }
    waitedMs += stepMs;
    stepMs = std::min(stepMs * 2, 50);
    return true;
  }
};

bool LockAll(int fd) {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &l) == 0;
}

// Whether some open file description holds a write lock anywhere on the
// file. A read lock asked about conflicts with write locks only, so
// readers' locks are never seen; one that cannot be asked counts as held.
bool WriteLockOn(int fd) {
  struct flock l {};
  l.l_type = F_RDLCK;
  l.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_GETLK, &l) != 0) return true;
  return l.l_type != F_UNLCK;
}

bool Same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string LockName(uint64_t dev, uint64_t ino) { return kPrefix + std::to_string(dev) + "-" + std::to_string(ino); }

// The lock file opened for locking, made when missing.
sysio::Opened OpenLockFile(const sysio::Folder& folder, const std::string& name) {
  sysio::OpenSpec how;
  how.access = O_RDWR;
  how.create = true;
  how.mode = 0600;
  return folder.OpenFile(name, how);
}

// 0 once locked while still the file at the name with no other name;
// ESTALE when the file locked is no longer there (a holder that went
// removed it, and the next is made anew); EMLINK when it has another name
// too (a backup that copied the folder as hard links, or anyone where
// hard links to others' files are allowed): no holder's release can take
// it away, so it is never the lock file; else the lock's errno.
int LockAtName(const sysio::Folder& folder, const std::string& name, const sysio::Opened& o) {
  if (!LockAll(o.fd)) return errno;
  struct stat now {};
  if (folder.Status(name, &now) != 0 || !Same(now, o.st)) return ESTALE;
  return now.st_nlink == 1 ? 0 : EMLINK;
}

// Says once per file, in the report, that a reader's lock stands on it.
void NoteReader(const sysio::Folder& folder, const std::string& name, const std::string& lockName, int fd) {
  static std::mutex mu;
  static std::set<std::pair<dev_t, ino_t>> noted;
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  {
    std::lock_guard<std::mutex> g(mu);
    if (noted.size() >= kReadersNoted) noted.clear();
    if (!noted.insert({st.st_dev, st.st_ino}).second) return;
  }
  const std::string note = "A reader holds a lock on " + folder.PathOf(name) +
                           ": appends to it go on under the server's own lock file " + folder.PathOf(lockName) +
                           " (a server of an earlier version waits for that reader's lock)";
  TAVR_DEBUG(0, "INFO - ", note.c_str());
  sysio::NoteAside(note);
}

}  // namespace

AppendLock::AppendLock(AppendLock&& other) noexcept
    : folder_(other.folder_), name_(std::move(other.name_)), fd_(std::exchange(other.fd_, -1)) {}

AppendLock& AppendLock::operator=(AppendLock&& other) noexcept {
  if (this != &other) {
    Release();
    folder_ = other.folder_;
    name_ = std::move(other.name_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int AppendLock::Take(const sysio::Folder& folder, const std::string& name, int fd, std::string* reason) {
  Release();
  struct stat target {};
  if (fstat(fd, &target) != 0) {
    const int rc = errno;
    *reason = std::string("its status cannot be read: ") + std::strerror(rc);
    return rc;
  }
  const std::string lockName = LockName(static_cast<uint64_t>(target.st_dev), static_cast<uint64_t>(target.st_ino));
  const bool putBack = PuttingBackLockWaits();
  Wait wait;
  if (putBack) wait.boundMs = LockedElsewhere::Get().Has(target) ? 0 : kPutBackWaitMs;
  // A run that waited its bound gives the wait back, where its host runs
  // it again (lockwaits.h).
  auto giveUp = [&]() {
    if (putBack && !wait.stopped) {
      LockedElsewhere::Get().Add(target);
      NoteLockWait(folder, name, fd, lockName);
      *reason += "; the run's inputs are kept and run again once that lock may have gone";
    }
    return EAGAIN;
  };
  // The lock file first: the one lock no reader can keep from a server.
  for (;;) {
    sysio::Opened o = OpenLockFile(folder, lockName);
    if (!o.ok()) break;  // no place for one: the target's own lock is all there is
    const int rc = LockAtName(folder, lockName, o);
    if (rc == 0) {
      folder_ = &folder;
      name_ = lockName;
      fd_ = o.fd;
      break;
    }
    (void)close(o.fd);  // nothing written
    if (rc == ESTALE) continue;
    // A file system without locks, or a file at the name that is not the
    // lock file alone: as without a place.
    if (rc != EAGAIN && rc != EACCES && rc != EINTR) break;
    if (!wait.Pause("another event server", reason)) return giveUp();
  }
  bool markLooked = false;
  for (;;) {
    if (LockAll(fd)) {
      if (putBack) LockedElsewhere::Get().Drop(target);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) {
      const int rc = errno;
      *reason = std::string("it cannot be locked: ") + std::strerror(rc);
      Release();
      return rc;
    }
    // Another server's live log holds a mark that never goes while that
    // server runs: no wait would end, and the file is no output's to write.
    // Looked at once, when the lock is first refused: a lock taken proves
    // no mark stands.
    if (!markLooked) {
      markLooked = true;
      std::string mark = sysio::ForeignMarkProblem(fd, true, folder.fd());
      if (!mark.empty()) {
        *reason = std::move(mark);
        Release();
        return EPERM;
      }
    }
    // Readers only: the lock file excludes every server of this version.
    if (fd_ >= 0 && !WriteLockOn(fd)) {
      if (putBack) LockedElsewhere::Get().Drop(target);
      NoteReader(folder, name, lockName, fd);
      return 0;
    }
    if (!wait.Pause("another process", reason)) {
      if (fd_ < 0 && !WriteLockOn(fd))
        *reason += ", a read lock only, but no lock file of the server's own can be kept beside it (" +
                   folder.PathOf(lockName) + ")";
      Release();
      return giveUp();
    }
  }
}

void AppendLock::DropLeftOver(const sysio::Folder& folder, uint64_t dev, uint64_t ino) {
  AppendLock left;
  const std::string name = LockName(dev, ino);
  sysio::OpenSpec how;
  how.access = O_RDWR;
  sysio::Opened o = folder.OpenFile(name, how);
  if (!o.ok()) return;
  if (LockAtName(folder, name, o) != 0) {
    (void)close(o.fd);  // someone holds it, or it is gone already
    return;
  }
  left.folder_ = &folder;
  left.name_ = name;
  left.fd_ = o.fd;
}  // its release removes it

void AppendLock::Release() {
  if (fd_ < 0) return;
  // Only the file this lock is on: one at the name since is another
  // holder's.
  struct stat mine {}, named {};
  if (fstat(fd_, &mine) == 0 && folder_->Status(name_, &named) == 0 && Same(mine, named))
    (void)folder_->RemoveOwn(name_);
  (void)close(fd_);  // nothing written
  fd_ = -1;
  folder_ = nullptr;
  name_.clear();
}

}  // namespace commandrun
