// The validation thread pool (see vthreadpool.h). The slot array grows by
// 20 slots when it is nearly full; the threads find their slot by index, and
// read its job under the pool's lock, since the array may move.
#include "runtime/exits/vthreadpool.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/commandrun/runchain.h"

namespace {

// An auto-reset event: one Set wakes one Wait.
struct Event {
  std::mutex m;
  std::condition_variable cv;
  // A Set that comes before its Wait is kept here, so the waiter returns at once; two Sets before
  // a Wait count as one.
  bool set = false;
  void Set() {
    std::lock_guard<std::mutex> g(m);
    set = true;
    cv.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return set; });
    set = false;
  }
};

// Slots are copied field by field when the array moves, so code that drops the pool's lock must
// look its slot up again by index. The events live on the heap, so their pointers outlast a move.
struct ValidationSlot {
  TAVRIO_THREADFN fn;
  Event* start;
  Event* done;
  void* data;
  int32_t bJobRunning;
  // Set when a job is handed out and cleared by ThreadsWait, not by ThreadEnd: a finished job
  // keeps its slot until someone has waited for it.
  std::atomic<int32_t> bSlotBusy;
  std::atomic<int32_t> bThreadStarted;
  int32_t nSlotIndex;
};

struct ValidationPoolRecord {
  std::mutex cs;
  ValidationSlot* slots = nullptr;
  int32_t nUsed = 0;
  int32_t nCap = 0;
  std::vector<std::thread> threads;
  // Each slot's job works for a run on the thread that started it: the
  // chain of that run's callers, which the job's own map runs are judged
  // against (a slot's index).
  std::vector<commandrun::CarriedChain> chains;
};

constexpr int32_t kGrowBy = 20;
ValidationPoolRecord* prvt = nullptr;
std::atomic<int32_t> bvthreadAlive{0};

// The loop of one pool thread. The job itself must call ThreadEnd; nothing here signals that it is
// done, and a job with null data is not run.
void CallValidationRoutine(int32_t index) {
  ValidationPoolRecord* pool = prvt;
  Event* start;
  {
    std::lock_guard<std::mutex> g(pool->cs);
    start = pool->slots[index].start;
    pool->slots[index].bThreadStarted.store(1);
  }
  while (bvthreadAlive.load()) {
    start->Wait();
    // DestroyValidationPool clears the flag and then sets the start event, so a thread woken for
    // shutdown leaves here without reading a job.
    if (!bvthreadAlive.load()) break;
    TAVRIO_THREADFN fn;
    void* data;
    commandrun::CarriedChain chain;
    {
      std::lock_guard<std::mutex> g(pool->cs);
      fn = pool->slots[index].fn;
      data = pool->slots[index].data;
      chain = pool->chains[size_t(index)];
    }
    // Lives until the end of this pass, so the chain covers the whole call of the job and is
    // replaced for the next one.
    const commandrun::AdoptedRunChain adopted(chain);
    if (fn && data) fn(data);
  }
}

// Called with the pool's lock held. On failure the old array stays in place and usable.
bool Grow(ValidationPoolRecord* pool) {
  int32_t cap = pool->nCap + kGrowBy;
  // Zeroed memory gives the unused slots null events and clear flags.
  auto* grown = static_cast<ValidationSlot*>(std::calloc(size_t(cap), sizeof(ValidationSlot)));
  if (grown == nullptr) return false;
  for (int32_t i = 0; i < pool->nUsed; ++i) {
    ValidationSlot& from = pool->slots[i];
    ValidationSlot& to = grown[i];
    to.fn = from.fn, to.start = from.start, to.done = from.done, to.data = from.data;
    to.bJobRunning = from.bJobRunning, to.nSlotIndex = from.nSlotIndex;
    to.bSlotBusy.store(from.bSlotBusy.load());
    to.bThreadStarted.store(from.bThreadStarted.load());
  }
  std::free(pool->slots);
  pool->slots = grown;
  pool->nCap = cap;
  return true;
}

// Slot numbers are index + 1, which leaves 0 to mean failure. With nUsed 2, slots 1 and 2 are
// found, while 0 and 3 give null.
ValidationSlot* SlotOf(ValidationPoolRecord* pool, int32_t slot) {
  return slot >= 1 && slot <= pool->nUsed ? &pool->slots[slot - 1] : nullptr;
}

}  // namespace

extern "C" void* ValidationPool(void) { return prvt; }

extern "C" int CreateValidationPool(void) {
  if (prvt != nullptr) return 0;
  prvt = new (std::nothrow) ValidationPoolRecord;
  if (prvt == nullptr) return 0;
  bvthreadAlive.store(1);
  return 1;
}

extern "C" void DestroyValidationPool(void) {
  ValidationPoolRecord* pool = prvt;
  if (pool == nullptr) return;
  // The order matters: clear the flag, wake the threads, join them, and only then delete the
  // events they wait on. A job already running is finished before its join returns.
  bvthreadAlive.store(0);
  for (int32_t i = 0; i < pool->nUsed; ++i)
    if (pool->slots[i].start) pool->slots[i].start->Set();
  for (std::thread& t : pool->threads)
    if (t.joinable()) t.join();
  for (int32_t i = 0; i < pool->nUsed; ++i) {
    delete pool->slots[i].start;
    delete pool->slots[i].done;
  }
  std::free(pool->slots);
  prvt = nullptr;
  delete pool;
}

extern "C" int32_t ThreadStart(void*, TAVRIO_THREADFN fn, void* data) {
  ValidationPoolRecord* pool = prvt;
  if (pool == nullptr) return 0;
  std::unique_lock<std::mutex> g(pool->cs);
  for (int32_t i = 0; i < pool->nUsed; ++i) {
    ValidationSlot& s = pool->slots[i];
    if (s.bSlotBusy.load() || !s.bThreadStarted.load()) continue;
    s.fn = fn;
    s.data = data;
    // Must be taken here, on the caller's thread, because the pool thread cannot see the chain of
    // the run it will work for.
    pool->chains[size_t(i)] = commandrun::CarryRunChain();
    s.bJobRunning = 1;
    s.bSlotBusy.store(1);
    s.start->Set();
    return i + 1;
  }
  if (!bvthreadAlive.load()) return 0;
  // Grows while one slot is still spare: the first call has 0 >= -1 and makes 20 slots, and the
  // call that finds 19 used makes 40.
  if (pool->nUsed >= pool->nCap - 1 && !Grow(pool)) return 0;
  int32_t index = pool->nUsed;
  try {
    pool->chains.resize(size_t(index) + 1);
    pool->chains[size_t(index)] = commandrun::CarryRunChain();
  } catch (...) {
    return 0;
  }
  ValidationSlot& s = pool->slots[index];
  s.start = new (std::nothrow) Event;
  s.done = new (std::nothrow) Event;
  if (s.start == nullptr || s.done == nullptr) {
    delete s.start;
    delete s.done;
    s.start = s.done = nullptr;
    return 0;
  }
  s.nSlotIndex = index;
  s.bThreadStarted.store(0);
  s.fn = fn;
  s.data = data;
  s.bJobRunning = 1;
  s.bSlotBusy.store(1);
  // Counted before the lock is released below, since a concurrent Grow copies only the first nUsed
  // slots.
  pool->nUsed++;
  try {
    pool->threads.emplace_back(CallValidationRoutine, index);
  } catch (...) {
    // A slot without a thread stays busy for ever, so it is never handed a
    // job that nobody would run.
    s.bJobRunning = 0;
    return 0;
  }
  // The new thread marks its start under the lock: wait for it.
  for (;;) {
    g.unlock();
    std::this_thread::yield();
    g.lock();
    // Read through the pool again, as another caller may have moved the array while the lock was
    // free.
    if (pool->slots[index].bThreadStarted.load()) break;
  }
  pool->slots[index].start->Set();
  return index + 1;
}

extern "C" int32_t ThreadEnd(void*, int32_t slot) {
  ValidationPoolRecord* pool = prvt;
  if (pool == nullptr) return 0;
  std::lock_guard<std::mutex> g(pool->cs);
  ValidationSlot* s = SlotOf(pool, slot);
  if (s == nullptr) return 0;
  s->bJobRunning = 0;
  s->done->Set();
  return slot;
}

extern "C" int32_t ThreadsWait(void*, int32_t* slots, int32_t count) {
  ValidationPoolRecord* pool = prvt;
  if (pool == nullptr || (count > 0 && slots == nullptr)) return 0;
  std::vector<Event*> done;
  std::vector<int32_t> index;
  {
    // All numbers are checked before any wait, so one invalid slot returns 0 with nothing
    // consumed. The events are copied out because waiting under the lock would block ThreadEnd,
    // which needs it to signal.
    std::lock_guard<std::mutex> g(pool->cs);
    for (int32_t i = 0; i < count; ++i)
      if (SlotOf(pool, slots[i]) == nullptr) return 0;
    for (int32_t i = 0; i < count; ++i) {
      done.push_back(pool->slots[slots[i] - 1].done);
      index.push_back(slots[i] - 1);
    }
  }
  for (size_t i = 0; i < done.size(); ++i) {
    // Consumes the event, so a slot may be listed only once per job; a second wait would block
    // until another ThreadEnd.
    done[i]->Wait();
    std::lock_guard<std::mutex> g(pool->cs);
    pool->slots[index[i]].bSlotBusy.store(0);
  }
  return 1;
}
