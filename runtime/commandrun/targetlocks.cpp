// The targets runs of this process are placing onto (see targetlocks.h).
#include "runtime/commandrun/targetlocks.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>

namespace commandrun {
namespace {

// A run waiting for its keys; it lives on the waiting run's stack and is
// in the queue until it is given its keys.
struct Waiter {
  const std::vector<std::string>* keys = nullptr;
  std::condition_variable given;
  bool ready = false;
};

std::mutex g_mu;
std::set<std::string> g_held;     // GUARDED_BY(g_mu)
std::list<Waiter*> g_waiting;     // GUARDED_BY(g_mu), in the order they came

// REQUIRES g_mu.
bool AllFree(const std::vector<std::string>& keys) {
  return std::none_of(keys.begin(), keys.end(), [](const std::string& k) { return g_held.count(k) != 0; });
}

}  // namespace

void LockTargets(const std::vector<std::string>& keys) {
  std::unique_lock<std::mutex> lock(g_mu);
  if (AllFree(keys)) {
    g_held.insert(keys.begin(), keys.end());
    return;
  }
  Waiter me;
  me.keys = &keys;
  g_waiting.push_back(&me);
  // The releasing run holds the keys for this one before it wakes it.
  me.given.wait(lock, [&] { return me.ready; });
}

void UnlockTargets(const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (const std::string& k : keys) g_held.erase(k);
  // In the order they came, each waiting run whose keys are all free now
  // gets them; one that must still wait keeps its place. The wake comes
  // under the lock: once woken, the run may leave, and its entry with it.
  for (auto it = g_waiting.begin(); it != g_waiting.end();) {
    Waiter* w = *it;
    if (!AllFree(*w->keys)) {
      ++it;
      continue;
    }
    g_held.insert(w->keys->begin(), w->keys->end());
    w->ready = true;
    w->given.notify_one();
    it = g_waiting.erase(it);
  }
}

size_t TargetWaitersForTest() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_waiting.size();
}

}  // namespace commandrun
