// Syncs of one file or folder shared by the callers that need one at the
// same moment, as a database's group commit shares its log's sync: the
// bookings of inputs moved aside share the sync of their log, and the
// records made in one folder share the sync of its names.
//
// A caller makes its entry first (a line written, a name created), then
// asks; it returns once a sync that began after it asked has ended. Whoever
// asks while no sync runs makes one at once, so a lone caller pays one sync
// and waits for nothing (there is no timer); whoever asks while one runs
// waits for it to end, since it may have begun before the entry was made,
// and then for the next, which a single one of the waiters makes for all.
//
// A failed sync is the answer of every entry it may have lost, however
// late its caller asks: the kernel reports a write-back error once, so a
// later sync of the same file could answer 0 over an entry that was lost.
// An entry may be lost to the first sync that failed after its caller
// began making it, unless a sync that ended well before that failure
// carried it; an entry begun after the failure gets a sync of its own.
//
// Threads: safe from any thread; callers arriving while a sync runs sleep
// until it ends.
// Layer: sysio; the C library and the standard library only.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

namespace sysio {

class GroupSync {
 public:
  // The sync itself: 0 or the errno.
  using SyncFn = int (*)(int fd);
  // Without a sync, only SyncWith may be used.
  explicit GroupSync(SyncFn sync = nullptr) : sync_(sync) {}
  GroupSync(const GroupSync&) = delete;
  GroupSync& operator=(const GroupSync&) = delete;

  // Returns once a sync of `fd` that began after this call has ended: 0, or
  // the errno of the sync that failed (see above).
  int Sync(int fd) {
    Entry e = Begin();
    Enter(&e);
    return SyncEntered(fd, e);
  }
  // The same in steps, for a caller that makes its entry well before it
  // needs it on disk: Begin before the entry is made, Enter right after;
  // SyncEntered returns once a sync that began after Enter has ended, so
  // any sync made meanwhile (another caller's) may serve it.
  struct Entry {
    uint64_t failuresBefore = 0;  // failed syncs seen before the entry was begun
    uint64_t number = 0;          // its number among the entries, once made
  };
  Entry Begin() const { return Entry{failures_.load(), 0}; }
  void Enter(Entry* e) { e->number = asked_.fetch_add(1) + 1; }
  int SyncEntered(int fd, const Entry& e);
  // The same, where the sync is `sync()` (0 or an errno): for a caller that
  // opens what it syncs only when it is the one to sync it.
  template <class Fn>
  int SyncWith(Fn& sync) {
    Entry e = Begin();
    Enter(&e);
    return Share([](void* fn) { return (*static_cast<Fn*>(fn))(); }, &sync, e);
  }

  // How many callers have asked, and how many syncs were made for them.
  uint64_t Asked() const { return asked_.load(); }
  uint64_t Made() const { return made_.load(); }

 private:
  // The shared road of the syncs for the entry `e`: `sync(arg)` makes the
  // sync.
  int Share(int (*sync)(void* arg), void* arg, const Entry& e);
  // What the first failure after the entry was begun says of it: 0 when a
  // sync that ended well before it carried the entry, else its errno.
  int FailureFor(const Entry& e);
  void NoteFailure(int error);
  // Ends the sync this caller made, and wakes whoever sleeps on it.
  void End();
  // Sleeps while the sync under way at `turn` runs.
  void Sleep(uint32_t turn);

  SyncFn sync_;
  // Every step is an atomic, and a caller sleeps on the turn word alone (a
  // futex): a burst of callers costs one wait each and one wake per sync,
  // with no lock to fight over once woken.
  std::atomic<uint64_t> asked_{0};          // callers so far, each numbered in turn
  std::atomic<uint64_t> synced_{0};         // every caller up to this number is covered
  // The failed syncs, rare: for each, the number every entry up to which a
  // sync that ended well had carried, and its errno. The oldest go past a
  // bound; an entry begun before those hears the last failure.
  struct Failure {
    uint64_t syncedBefore;
    int error;
  };
  std::atomic<uint64_t> failures_{0};
  std::mutex failureMu_;
  std::deque<Failure> failed_;  // failures number forgotten_ + 1 onwards
  uint64_t forgotten_ = 0;
  std::atomic<uint64_t> made_{0};
  std::atomic<uint32_t> turn_{0};           // odd while a sync runs; up by one at each start and end
  std::atomic<uint32_t> sleepers_{0};
};
// The syncs GroupSync is made with: the whole file (fsync: a folder's
// names, a new file), or its data and length (fdatasync: lines appended to
// a log whose other attributes do not matter).
int SyncWhole(int fd);
int SyncData(int fd);

}  // namespace sysio
