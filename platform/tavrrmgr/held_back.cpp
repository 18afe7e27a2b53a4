// Kept inputs held back by another server's run in flight (see held_back.h).
#include "held_back.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace qrx::rm {
namespace {

// A wait bounded in number: one run adds one per kept input at most.
constexpr size_t kWaitsKept = 4096;

// Whether some open file description holds a write lock on the file. One
// that cannot be asked (a file system without locks) holds none: the run
// that made the file could not mark it either.
bool WriteLocked(int fd) {
  struct flock l {};
  l.l_type = F_RDLCK;
  l.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_GETLK, &l) != 0) return false;
  return l.l_type != F_UNLCK;
}

// Whether some open file description holds a lock of either kind on the
// file: one a writer's lock would meet. One that cannot be asked holds none
// (the run could not have met one either).
bool AnyLock(int fd) {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_GETLK, &l) != 0) return false;
  return l.l_type != F_UNLCK;
}

}  // namespace

void HeldBack::Add(const std::string& path, int fd) {
  if (fd < 0) return;
  // The oldest wait ends at the next look: its input is looked at again.
  if (waits_.size() >= kWaitsKept) waits_.front().due = true;
  waits_.push_back(Wait{path, fd, false, false, {}});
}

void HeldBack::AddLockWait(const std::string& path, int fd, LockPlace place) {
  if (fd < 0 || place.folderFd < 0) {
    if (fd >= 0) (void)close(fd);  // read only
    if (place.folderFd >= 0) (void)close(place.folderFd);
    return;
  }
  if (waits_.size() >= kWaitsKept) waits_.front().due = true;
  waits_.push_back(Wait{path, fd, false, true, std::move(place)});
}

bool HeldBack::Holds(const Wait& w) {
  if (!w.forLock) return WriteLocked(w.fd);
  if (!AnyLock(w.fd)) return false;
  struct stat st {};
  const bool stands = fstatat(w.place.folderFd, w.place.lockName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (stands != w.place.stood) return false;
  return !stands || (static_cast<uint64_t>(st.st_dev) == w.place.dev && static_cast<uint64_t>(st.st_ino) == w.place.ino);
}

void HeldBack::CloseWait(Wait* w) {
  if (w->fd >= 0) (void)close(w->fd);  // nothing written through it
  if (w->place.folderFd >= 0) (void)close(w->place.folderFd);
  w->fd = w->place.folderFd = -1;
}

std::vector<std::string> HeldBack::Ended(const std::function<bool(const std::string&)>& booked) {
  std::vector<std::string> ended;
  std::vector<Wait> still;
  for (Wait& w : waits_) {
    if (booked(w.path) || (!w.due && Holds(w))) {
      still.push_back(std::move(w));
      continue;
    }
    CloseWait(&w);
    ended.push_back(std::move(w.path));
  }
  waits_.swap(still);
  return ended;
}

void HeldBack::Clear() {
  for (Wait& w : waits_) CloseWait(&w);
  waits_.clear();
}

}  // namespace qrx::rm
