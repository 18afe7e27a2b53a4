// Kept inputs held back by another server's run in flight (see held_back.h).
#include "held_back.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace qrx::rm {
namespace {

// Inputs waiting, at most: past this the oldest file's wait ends at the
// next look, and its inputs are looked at again.
constexpr size_t kInputsKept = 65536;
// A file's waits that come back within this long of their last end count
// as one that did not help: its pace doubles.
constexpr auto kPaceWindow = std::chrono::seconds(60);
constexpr auto kFirstPace = std::chrono::milliseconds(250);
// Paces remembered, at most: past this the stale ones go.
constexpr size_t kPacesKept = 4096;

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

std::pair<uint64_t, uint64_t> IdOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

int Duplicate(int fd) { return fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1; }

}  // namespace

HeldBack::Wait* HeldBack::Find(bool forLock, const Id& id) {
  for (Wait& w : files_)
    if (w.forLock == forLock && w.id == id) return &w;
  return nullptr;
}

// A new wait on the file `id`, due at the file's pace: right away, unless
// an earlier wait on it ended within the pace window (its inputs ran and
// met the lock again).
HeldBack::Wait& HeldBack::Open(bool forLock, const Id& id, Clock::time_point now) {
  Wait w;
  w.forLock = forLock;
  w.id = id;
  w.notBefore = now;
  const auto p = paces_.find(id);
  if (p != paces_.end() && now - p->second.ended >= kPaceWindow) p->second.step = {};
  if (p != paces_.end() && now - p->second.ended < kPaceWindow) {
    p->second.step = std::clamp<Clock::duration>(p->second.step * 2, kFirstPace,
                                                  std::chrono::milliseconds(kLongestPaceMs));
    w.notBefore = now + p->second.step;
  }
  if (size() >= kInputsKept && !files_.empty()) files_.front().due = true;
  files_.push_back(std::move(w));
  return files_.back();
}

// A file that cannot be told (no descriptor was left for the run to give)
// is waited on by time alone, as one past the bound.
void HeldBack::Add(const std::string& path, int fd, Clock::time_point now) {
  struct stat st {};
  const bool known = fd >= 0 && fstat(fd, &st) == 0;
  const Id id = known ? IdOf(st) : Id{0, 0};
  Wait* w = Find(false, id);
  if (w == nullptr) {
    const bool withDescriptor = known && descriptors() + 1 <= 2 * kFilesWithDescriptors;
    w = &Open(false, id, now);
    w->fd = withDescriptor ? Duplicate(fd) : -1;
    if (w->fd < 0) w->notBefore = std::max(w->notBefore, now + std::chrono::milliseconds(kTimedLookMs));
  }
  w->paths.push_back(path);
}

void HeldBack::AddLockWait(const std::string& path, int fd, const LockPlace& place, Clock::time_point now) {
  struct stat st {};
  const bool known = fd >= 0 && place.folderFd >= 0 && fstat(fd, &st) == 0;
  const Id id = known ? IdOf(st) : Id{0, 0};
  Wait* w = Find(true, id);
  if (w == nullptr) {
    const bool withDescriptors = known && descriptors() + 2 <= 2 * kFilesWithDescriptors;
    w = &Open(true, id, now);
    w->place = place;
    w->place.folderFd = withDescriptors ? Duplicate(place.folderFd) : -1;
    w->fd = w->place.folderFd >= 0 ? Duplicate(fd) : -1;
    if (w->fd < 0) {
      CloseWait(w);
      w->notBefore = std::max(w->notBefore, now + std::chrono::milliseconds(kTimedLookMs));
    }
  }
  w->paths.push_back(path);
}

bool HeldBack::Holds(const Wait& w) {
  if (w.fd < 0) return false;  // a timed wait: its time is up
  if (!w.forLock) return WriteLocked(w.fd);
  if (!AnyLock(w.fd)) return false;
  struct stat st {};
  // A target rotated: its inputs append to the file at its name now.
  if (!w.place.targetName.empty() &&
      (fstatat(w.place.folderFd, w.place.targetName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || IdOf(st) != w.id))
    return false;
  const bool stands = fstatat(w.place.folderFd, w.place.lockName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (stands != w.place.stood) return false;
  return !stands || IdOf(st) == Id{w.place.dev, w.place.ino};
}

void HeldBack::CloseWait(Wait* w) {
  if (w->fd >= 0) (void)close(w->fd);  // nothing written through it
  if (w->place.folderFd >= 0) (void)close(w->place.folderFd);
  w->fd = w->place.folderFd = -1;
}

std::vector<std::string> HeldBack::Ended(const std::function<bool(const std::string&)>& booked,
                                         Clock::time_point now) {
  std::vector<std::string> ended;
  std::vector<Wait> still;
  for (Wait& w : files_) {
    if (!w.due && (now < w.notBefore || Holds(w))) {
      still.push_back(std::move(w));
      continue;
    }
    std::vector<std::string> waiting;
    for (std::string& p : w.paths) (booked(p) ? waiting : ended).push_back(std::move(p));
    if (w.forLock) {
      if (paces_.size() >= kPacesKept)
        std::erase_if(paces_, [&](const auto& e) { return now - e.second.ended >= kPaceWindow; });
      paces_[w.id].ended = now;
    }
    if (waiting.empty()) {
      CloseWait(&w);
      continue;
    }
    // Inputs whose run's booking still stands wait on, looked at again.
    w.paths = std::move(waiting);
    still.push_back(std::move(w));
  }
  files_.swap(still);
  return ended;
}

size_t HeldBack::size() const {
  size_t n = 0;
  for (const Wait& w : files_) n += w.paths.size();
  return n;
}

size_t HeldBack::descriptors() const {
  size_t n = 0;
  for (const Wait& w : files_) n += (w.fd >= 0 ? 1 : 0) + (w.place.folderFd >= 0 ? 1 : 0);
  return n;
}

void HeldBack::Clear() {
  for (Wait& w : files_) CloseWait(&w);
  files_.clear();
}

}  // namespace qrx::rm
