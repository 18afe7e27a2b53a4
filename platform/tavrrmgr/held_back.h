// Kept inputs held back by another server's run in flight: a run that met,
// under a name it was about to make, a file another run had just made
// there failed and kept its inputs (runtime/commandrun/runmarks.h). Each
// such input waits here with a descriptor of that file until no write lock
// stands on it (the other run committed or was undone, or its server died,
// which drops its locks); its claims are then forgotten, so that the
// watcher reports it again if it is still there.
// A read lock asked for conflicts with write locks only: a reader's locks
// never hold an input back, and a write lock needs the file open for
// writing, which only its owner (the other server) has.
// Kept inputs of a run that gave up waiting for another process's lock on
// a file it appends to (runtime/commandrun/lockwaits.h) wait here too,
// until the lock may have gone: no lock of any kind stands on that file
// (the run must take a write lock, which a reader's lock keeps off), or the
// name of the server's own lock file beside it holds something else than
// at the give-up (a file another user put there went).
// Not thread-safe: the resource manager's table lock guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qrx::rm {

class HeldBack {
 public:
  HeldBack() = default;
  HeldBack(const HeldBack&) = delete;
  HeldBack& operator=(const HeldBack&) = delete;
  ~HeldBack() { Clear(); }

  // The input at `path` waits for the run holding the file of `fd`, which
  // this takes (and closes once the wait ends).
  void Add(const std::string& path, int fd);
  // The input at `path` waits for a lock on the file of `fd` to go, or for
  // the entry `lockName` of folder `folderFd` to change from what it was
  // (`stood`: the identity (dev, ino); else nothing). Both are taken.
  struct LockPlace {
    int folderFd = -1;
    std::string lockName;
    bool stood = false;
    uint64_t dev = 0, ino = 0;
  };
  void AddLockWait(const std::string& path, int fd, LockPlace place);
  // The inputs whose wait ended since the last call (each once). One whose
  // run's booking still stands (`booked`) waits on: its claims are the
  // booking's until it ends.
  std::vector<std::string> Ended(const std::function<bool(const std::string&)>& booked);
  bool empty() const { return waits_.empty(); }
  void Clear();

 private:
  struct Wait {
    std::string path;
    int fd = -1;
    bool due = false;  // ends at the next look, locked or not
    bool forLock = false;  // waits for any lock to go, or the lock file's place to change
    LockPlace place;
  };
  static bool Holds(const Wait& w);
  static void CloseWait(Wait* w);
  std::vector<Wait> waits_;
};

}  // namespace qrx::rm
