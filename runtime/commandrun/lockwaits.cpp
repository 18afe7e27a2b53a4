// Lock waits of event runs handed to the server (see lockwaits.h).
#include "runtime/commandrun/lockwaits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace commandrun {
namespace {

// A run gives up one wait per appended file at most; a thread whose waits
// are never taken keeps the latest few.
constexpr size_t kWaitsKept = 16;

thread_local bool tlsPutBack = false;
thread_local std::vector<LockWait> tlsWaits;

}  // namespace

PutBackLockWaits::PutBackLockWaits(bool putBack) : before_(tlsPutBack) { tlsPutBack = putBack; }
PutBackLockWaits::~PutBackLockWaits() { tlsPutBack = before_; }

bool PuttingBackLockWaits() { return tlsPutBack; }

void NoteLockWait(const sysio::Folder& folder, const std::string& name, int fd, const std::string& lockName) {
  LockWait w;
  // Descriptors of their own: the run's go with its placement.
  w.target = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  w.folder = fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (w.target < 0 || w.folder < 0) CloseLockWait(&w);
  w.targetName = name;
  w.lockName = lockName;
  struct stat st {};
  if (folder.Status(lockName, &st) == 0) {
    w.lockStood = true;
    w.lockDev = static_cast<uint64_t>(st.st_dev);
    w.lockIno = static_cast<uint64_t>(st.st_ino);
  }
  if (tlsWaits.size() >= kWaitsKept) {
    CloseLockWait(&tlsWaits.front());
    tlsWaits.erase(tlsWaits.begin());
  }
  tlsWaits.push_back(std::move(w));
}

std::vector<LockWait> TakeLockWaits() {
  std::vector<LockWait> taken;
  taken.swap(tlsWaits);
  return taken;
}

void CloseLockWait(LockWait* w) {
  if (w->target >= 0) (void)close(w->target);  // nothing written through it
  if (w->folder >= 0) (void)close(w->folder);
  w->target = w->folder = -1;
}

}  // namespace commandrun
