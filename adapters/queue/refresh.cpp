// The listener's reported messages. A run triggered by a listener holds
// handles to them while the listener may free them at its next refresh, in
// another thread; so they live in one locked table, and a handle carries the
// slot's generation, which freeing the slot advances. A stale handle is
// refused instead of followed.
#include <mutex>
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

struct Table {
  std::mutex lock;
  std::vector<Slot> slots;
  std::vector<uint32_t> freeSlots;
};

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

}  // namespace kxs
