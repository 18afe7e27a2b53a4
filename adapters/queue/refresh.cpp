// The listener's reported messages. A run triggered by a listener holds
// handles to them while the listener may free them at its next refresh, in
// another thread; so they live in one locked table, and a handle carries the
// slot's generation, which freeing the slot advances. A stale handle is
// refused instead of followed. The table also keeps, per message, how often
// failed runs gave it back, so that such a message waits longer each time
// before the listener reports it again.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "adapter.h"

namespace kxs {

namespace {

struct Slot {
  RefreshValues values{};
  int state = 0;
  uint32_t generation = 1;
  bool used = false;
};

using Clock = std::chrono::steady_clock;

// How long a message given back by a failed run waits before it is reported
// again: 1 s after its first failure, twice as long after each further one,
// at most 64 s. The history is the message's, so it outlives the entries
// freed and made again as the message is reported again.
constexpr auto kFirstWait = std::chrono::seconds(1);
constexpr int kMaxDoublings = 6;

struct BackOff {
  int failures = 0;
  Clock::time_point until;
};

struct Table {
  std::mutex lock;
  std::vector<Slot> slots;
  std::vector<uint32_t> freeSlots;
  std::map<std::string, BackOff> backOff;  // by the message's identifiers
};

std::string KeyOf(const RefreshValues& v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

// A history whose wait ended long ago belongs to a message gone meanwhile
// (taken by another reader): it goes, so the table stays small.
void DropStaleBackOffs(Table& t, Clock::time_point now) {
  const auto stale = kFirstWait * (2 << kMaxDoublings);
  for (auto it = t.backOff.begin(); it != t.backOff.end();)
    it = now - it->second.until > stale ? t.backOff.erase(it) : std::next(it);
}

Table& TheTable() {
  static Table table;  // goes with the library
  return table;
}

Slot* Find(Table& t, uint64_t h) {
  uint32_t index = uint32_t(h >> 32), generation = uint32_t(h);
  if (index == 0 || index > t.slots.size()) return nullptr;
  Slot& s = t.slots[index - 1];
  return s.used && s.generation == generation ? &s : nullptr;
}

}  // namespace

uint64_t RefreshNew(const RefreshValues& v) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> g(t.lock);
  try {
    uint32_t index;
    if (!t.freeSlots.empty()) {
      index = t.freeSlots.back();
      t.freeSlots.pop_back();
    } else {
      t.slots.emplace_back();
      index = uint32_t(t.slots.size());
    }
    Slot& s = t.slots[index - 1];
    s.values = v;
    s.state = 0;
    s.used = true;
    return uint64_t(index) << 32 | s.generation;
  } catch (...) {
    return 0;
  }
}

bool RefreshGet(uint64_t h, RefreshValues* v, int* state) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> g(t.lock);
  Slot* s = Find(t, h);
  if (s == nullptr) return false;
  if (v) *v = s->values;
  if (state) *state = s->state;
  return true;
}

bool RefreshSetState(uint64_t h, int state) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> g(t.lock);
  Slot* s = Find(t, h);
  if (s == nullptr) return false;
  s->state = state;
  return true;
}

void RefreshFree(uint64_t h) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> g(t.lock);
  Slot* s = Find(t, h);
  if (s == nullptr) return;
  s->used = false;
  ++s->generation;
  if (s->generation == 0) s->generation = 1;
  t.freeSlots.push_back(uint32_t(h >> 32));
}

bool RefreshGiveBack(uint64_t h) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> g(t.lock);
  Slot* s = Find(t, h);
  if (s == nullptr) return false;
  s->state = 1;
  const auto now = Clock::now();
  DropStaleBackOffs(t, now);
  try {
    BackOff& b = t.backOff[KeyOf(s->values)];
    b.until = now + kFirstWait * (1 << std::min(b.failures, kMaxDoublings));
    ++b.failures;
  } catch (...) {
    // Without memory for its history the message is retried at once.
  }
  return true;
}

void RefreshForgetBackOff(uint64_t h) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> g(t.lock);
  Slot* s = Find(t, h);
  if (s != nullptr) t.backOff.erase(KeyOf(s->values));
}

bool RefreshWaiting(uint64_t h) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> g(t.lock);
  Slot* s = Find(t, h);
  if (s == nullptr) return false;
  auto it = t.backOff.find(KeyOf(s->values));
  return it != t.backOff.end() && Clock::now() < it->second.until;
}

}  // namespace kxs
