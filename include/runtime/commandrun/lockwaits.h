// Event runs that meet another process's lock on a file they append to. A
// pooled worker waits for such a lock only briefly: past that its run fails
// with its inputs kept, and the wait is handed to the server, which runs
// those inputs again once the lock may have gone. So a lock that another
// process keeps (a reader that never lets go, beside a lock file another
// user put under the server's name) holds no worker that other runs need.
// Runs outside the event server (a command run, the recovery at start) have
// no one to run them again, and wait the full bound as before; so does the
// append of an audit log, which no later run would make.
// Threads: the scope and the waits met are per thread (a run's placement is
// made on its own thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sysio/folder.h"

namespace commandrun {

// While one lives on a thread, its runs give lock waits back (see above),
// or, made with false, wait the full bound again until it goes.
class PutBackLockWaits {
 public:
  explicit PutBackLockWaits(bool putBack = true);
  ~PutBackLockWaits();
  PutBackLockWaits(const PutBackLockWaits&) = delete;
  PutBackLockWaits& operator=(const PutBackLockWaits&) = delete;

 private:
  bool before_;
};

// Whether runs of this thread give their lock waits back.
bool PuttingBackLockWaits();

// A lock wait a run gave up: the target (a descriptor of its own), and its
// folder (another) with the name of the server's own lock file beside it
// and what stood under that name then (nothing, or a file's identity): the
// lock may have gone once the target holds no lock or that name changes.
struct LockWait {
  int target = -1;
  int folder = -1;
  std::string targetName;
  std::string lockName;
  bool lockStood = false;
  uint64_t lockDev = 0, lockIno = 0;
};

// Notes, for this thread's host, that the run gave up waiting for the lock
// on the file open at `fd` (the entry `name` of `folder`). Noted also where
// no descriptor is left to keep: the host then looks by time alone.
void NoteLockWait(const sysio::Folder& folder, const std::string& name, int fd, const std::string& lockName);

// The waits this thread's runs gave up since the last call: the caller's,
// descriptors and all.
std::vector<LockWait> TakeLockWaits();

// Closes what a wait holds.
void CloseLockWait(LockWait* w);

}  // namespace commandrun
