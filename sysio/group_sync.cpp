// Syncs shared by the callers that ask at the same moment (see
// include/sysio/group_sync.h).
#include "sysio/group_sync.h"

#include <unistd.h>

#include <cerrno>

namespace sysio {

int GroupSync::Sync(int fd) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t mine = ++asked_;
  for (;;) {
    if (mine <= failedThrough_) return failure_;
    if (mine <= synced_) return 0;
    if (running_) {
      done_.wait(lock);
      continue;
    }
    running_ = true;
    // Everyone who asked by now made their entry before this sync begins.
    const uint64_t covers = asked_;
    lock.unlock();
    const int rc = sync_(fd);
    lock.lock();
    running_ = false;
    ++made_;
    if (rc == 0) {
      if (covers > synced_) synced_ = covers;
    } else {
      // Every caller waiting now made its entry before the failure was seen.
      failedThrough_ = asked_;
      failure_ = rc;
    }
    done_.notify_all();
  }
}

uint64_t GroupSync::Asked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return asked_;
}

uint64_t GroupSync::Made() const {
  std::lock_guard<std::mutex> lock(mu_);
  return made_;
}

int SyncWhole(int fd) { return fsync(fd) == 0 ? 0 : errno; }

int SyncData(int fd) { return fdatasync(fd) == 0 ? 0 : errno; }

}  // namespace sysio
