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
// Inputs that wait on one file share one wait: its descriptors (the file,
// and for a lock wait its folder) are held once, however many inputs wait
// there, and only for the first kFilesWithDescriptors files; inputs that
// wait on a file past those hold none and are looked at again on a timer
// (kTimedLookMs). A lock wait also ends once the target's name leads to
// another file (a log rotated: its inputs append to the new one). Another
// user can end a lock wait (dropping a reader's lock, renaming a file over
// the lock file's name), so a file whose waits keep coming back soon after
// they ended is looked at again no sooner than a pace that doubles each
// time, up to kLongestPaceMs: the server sets how often its inputs run
// again, never the one who keeps the lock.
// Not thread-safe: the resource manager's table lock guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qrx::rm {

class HeldBack {
 public:
  using Clock = std::chrono::steady_clock;
  // Files whose waits hold descriptors, at most (two each at most).
  static constexpr size_t kFilesWithDescriptors = 256;
  // How often inputs past those are looked at again.
  static constexpr int kTimedLookMs = 10 * 1000;
  static constexpr int kLongestPaceMs = 30 * 1000;

  HeldBack() = default;
  HeldBack(const HeldBack&) = delete;
  HeldBack& operator=(const HeldBack&) = delete;
  ~HeldBack() { Clear(); }

  // The input at `path` waits for the run holding the file of `fd` (the
  // caller's: it is duplicated where the wait needs a descriptor of its
  // own).
  void Add(const std::string& path, int fd, Clock::time_point now = Clock::now());
  // The input at `path` waits for a lock on the file of `fd` to go, for the
  // entry `lockName` of folder `folderFd` to change from what it was
  // (`stood`: the identity (dev, ino); else nothing), or for the entry
  // `targetName` there to lead to another file. Both descriptors stay the
  // caller's.
  struct LockPlace {
    int folderFd = -1;
    std::string lockName;
    bool stood = false;
    uint64_t dev = 0, ino = 0;
    std::string targetName;
  };
  void AddLockWait(const std::string& path, int fd, const LockPlace& place, Clock::time_point now = Clock::now());
  // The inputs whose wait ended since the last call (each once). One whose
  // run's booking still stands (`booked`) waits on: its claims are the
  // booking's until it ends.
  std::vector<std::string> Ended(const std::function<bool(const std::string&)>& booked,
                                 Clock::time_point now = Clock::now());
  bool empty() const { return files_.empty(); }
  // How many inputs wait, and how many descriptors their waits hold.
  size_t size() const;
  size_t descriptors() const;
  void Clear();

 private:
  using Id = std::pair<uint64_t, uint64_t>;
  struct Wait {
    bool forLock = false;  // waits for any lock to go, or the lock file's place to change
    Id id;                 // the file waited on
    int fd = -1;           // -1: no descriptor, looked at again by time alone
    LockPlace place;
    std::vector<std::string> paths;
    Clock::time_point notBefore;  // no look before
    bool due = false;             // ends at the next look, locked or not
  };
  struct Pace {
    Clock::time_point ended;
    Clock::duration step{};
  };
  Wait* Find(bool forLock, const Id& id);
  Wait& Open(bool forLock, const Id& id, Clock::time_point now);
  static bool Holds(const Wait& w);
  static void CloseWait(Wait* w);
  std::vector<Wait> files_;
  std::map<Id, Pace> paces_;
};

}  // namespace qrx::rm
