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
// A failed sync is the answer of every caller whose entry was made after
// the last sync that ended well and before the failure was seen, whenever
// it asks: the kernel reports a write-back error once, so a later sync of
// the same file could answer 0 over an entry that was lost. Entries made
// after it get a sync of their own.
//
// Threads: safe from any thread; callers arriving while a sync runs sleep
// until it ends.
// Layer: sysio; the C library and the standard library only.
#pragma once

#include <atomic>
#include <cstdint>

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
  int Sync(int fd) { return SyncEntered(fd, Enter()); }
  // The same in two steps, for a caller that makes its entry well before
  // it needs it on disk: Enter, right after the entry is made, gives its
  // number; SyncEntered returns once a sync that began after Enter has
  // ended, so any sync made meanwhile (another caller's) may serve it.
  uint64_t Enter() { return asked_.fetch_add(1) + 1; }
  int SyncEntered(int fd, uint64_t entered);
  // The same, where the sync is `sync()` (0 or an errno): for a caller that
  // opens what it syncs only when it is the one to sync it.
  template <class Fn>
  int SyncWith(Fn& sync) {
    return Share([](void* fn) { return (*static_cast<Fn*>(fn))(); }, &sync, Enter());
  }

  // How many callers have asked, and how many syncs were made for them.
  uint64_t Asked() const { return asked_.load(); }
  uint64_t Made() const { return made_.load(); }

 private:
  // The shared road of the syncs for the entry numbered `mine`:
  // `sync(arg)` makes the sync.
  int Share(int (*sync)(void* arg), void* arg, uint64_t mine);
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
  std::atomic<uint64_t> failedFrom_{UINT64_MAX};  // callers from this number
  std::atomic<uint64_t> failedThrough_{0};         // up to this one hear the failure
  std::atomic<int> failure_{0};             // the errno of the last failed sync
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
