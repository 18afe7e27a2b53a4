// Syncs shared by the callers that ask at the same moment (see
// include/sysio/group_sync.h).
#include "sysio/group_sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace sysio {
namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the turn word is slept on as a plain 32-bit word");

uint32_t* Word(std::atomic<uint32_t>* a) { return reinterpret_cast<uint32_t*>(a); }

}  // namespace

int GroupSync::SyncEntered(int fd, uint64_t entered) {
  struct Call {
    SyncFn fn;
    int fd;
  } call{sync_, fd};
  return Share([](void* c) { return static_cast<Call*>(c)->fn(static_cast<Call*>(c)->fd); }, &call, entered);
}

int GroupSync::Share(int (*sync)(void* arg), void* arg, uint64_t mine) {
  for (;;) {
    if (mine <= failedThrough_.load() && mine >= failedFrom_.load()) return failure_.load();
    if (mine <= synced_.load()) return 0;
    uint32_t turn = turn_.load();
    if ((turn & 1) != 0) {
      Sleep(turn);
      continue;
    }
    if (!turn_.compare_exchange_strong(turn, turn + 1)) continue;
    // A sync that ended between the looks above and this start may cover it.
    if (mine <= synced_.load() || mine <= failedThrough_.load()) {
      End();
      continue;
    }
    // Everyone who asked by now made their entry before this sync begins.
    const uint64_t covers = asked_.load();
    const int rc = sync(arg);
    made_.fetch_add(1);
    if (rc == 0) {
      if (covers > synced_.load()) synced_.store(covers);  // one maker at a time writes it
    } else {
      // Every entry made since the last sync that ended well may be lost:
      // its caller hears the failure, however late it asks.
      uint64_t from = synced_.load() + 1, seen = failedFrom_.load();
      while (from < seen && !failedFrom_.compare_exchange_weak(seen, from)) {
      }
      failure_.store(rc);
      failedThrough_.store(asked_.load());
    }
    End();
    return rc;  // its own entry was made before its own sync began
  }
}

// A raw futex rather than atomic wait: the library's wait spins with
// sched_yield before it sleeps, a few system calls per booking for nothing
// while a sync takes milliseconds.
void GroupSync::End() {
  turn_.fetch_add(1);
  if (sleepers_.load() > 0) (void)syscall(SYS_futex, Word(&turn_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void GroupSync::Sleep(uint32_t turn) {
  sleepers_.fetch_add(1);
  // Returns at once when the turn moved on since it was read.
  (void)syscall(SYS_futex, Word(&turn_), FUTEX_WAIT_PRIVATE, turn, nullptr, nullptr, 0);
  sleepers_.fetch_sub(1);
}

int SyncWhole(int fd) { return fsync(fd) == 0 ? 0 : errno; }

int SyncData(int fd) { return fdatasync(fd) == 0 ? 0 : errno; }

}  // namespace sysio
