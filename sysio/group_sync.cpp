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

int GroupSync::SyncEntered(int fd, const Entry& e) {
  struct Call {
    SyncFn fn;
    int fd;
  } call{sync_, fd};
  return Share([](void* c) { return static_cast<Call*>(c)->fn(static_cast<Call*>(c)->fd); }, &call, e);
}

int GroupSync::Share(int (*sync)(void* arg), void* arg, const Entry& e) {
  const uint64_t mine = e.number;
  for (;;) {
    // A failure since the entry was begun is looked at before any sync
    // that ended well since: one after the failure could answer 0 over it.
    if (failures_.load() > e.failuresBefore) return FailureFor(e);
    if (mine <= synced_.load()) return 0;
    uint32_t turn = turn_.load();
    if ((turn & 1) != 0) {
      Sleep(turn);
      continue;
    }
    if (!turn_.compare_exchange_strong(turn, turn + 1)) continue;
    // A sync that ended between the looks above and this start may cover it.
    if (mine <= synced_.load() || failures_.load() > e.failuresBefore) {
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
      NoteFailure(rc);
    }
    End();
    // Its own entry was made before its own sync began; after a failure,
    // the rule above says what it means for this entry.
    if (rc != 0) return FailureFor(e);
    return 0;
  }
}

namespace {
constexpr size_t kFailuresKept = 256;
}  // namespace

void GroupSync::NoteFailure(int error) {
  std::lock_guard<std::mutex> lock(failureMu_);
  failed_.push_back(Failure{synced_.load(), error});
  if (failed_.size() > kFailuresKept) {
    failed_.pop_front();
    ++forgotten_;
  }
  failures_.fetch_add(1);
}

int GroupSync::FailureFor(const Entry& e) {
  std::lock_guard<std::mutex> lock(failureMu_);
  if (failed_.empty()) return EIO;  // cannot be: a failure was counted
  if (e.failuresBefore < forgotten_) return failed_.back().error;
  const Failure& first = failed_[e.failuresBefore - forgotten_];
  return e.number <= first.syncedBefore ? 0 : first.error;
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
