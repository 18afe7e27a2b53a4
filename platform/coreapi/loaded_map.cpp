// Table of live map and instance handles (see loaded_map.h).
#include "loaded_map.h"

#include <atomic>
#include <unordered_map>

namespace qrx::coreapi {

namespace {

std::mutex gMutex;
std::unordered_map<void*, std::shared_ptr<LoadedMap>> gLive;  // guarded by gMutex
Counters gCounters;                                            // guarded by gMutex
std::atomic<uint32_t> gLoadDelayMs{0};
std::atomic<uint32_t> gBurstDelayMs{0};

}  // namespace

void* RegisterHandle(std::shared_ptr<LoadedMap> map) {
  // The key is taken before the move below empties the pointer; the handle is thus the map's own
  // address, unique while the table owns it.
  void* key = map.get();
  std::lock_guard<std::mutex> lock(gMutex);
  gLive.emplace(key, std::move(map));
  return key;
}

std::shared_ptr<LoadedMap> FindHandle(void* handle) {
  if (!handle) return nullptr;
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gLive.find(handle);
  // The copy is made under the lock, so the caller shares ownership and the map outlives a later
  // RemoveHandle.
  return it == gLive.end() ? nullptr : it->second;
}

std::shared_ptr<LoadedMap> RemoveHandle(void* handle, bool instance) {
  if (!handle) return nullptr;
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gLive.find(handle);
  // A handle of the other kind is treated like an unknown one and stays in the table.
  if (it == gLive.end() || it->second->instance != instance) return nullptr;
  // Moving the owner out before the erase leaves any destruction to the caller, after the lock is
  // released.
  auto map = std::move(it->second);
  gLive.erase(it);
  if (!instance) ++gCounters.unloads;
  return map;
}

Counters ReadCounters() {
  std::lock_guard<std::mutex> lock(gMutex);
  Counters c = gCounters;
  // Derived from the table, not counted: one map and two instances in it give 3.
  c.live = gLive.size();
  return c;
}

void CountLoad() {
  std::lock_guard<std::mutex> lock(gMutex);
  ++gCounters.loads;
}

void CountRun() {
  std::lock_guard<std::mutex> lock(gMutex);
  ++gCounters.runs;
}

void CountInstance() {
  std::lock_guard<std::mutex> lock(gMutex);
  ++gCounters.instances;
}

void SetTestDelays(uint32_t loadMs, uint32_t burstMs) {
  gLoadDelayMs.store(loadMs);
  gBurstDelayMs.store(burstMs);
}

uint32_t LoadDelayMs() { return gLoadDelayMs.load(); }
uint32_t BurstDelayMs() { return gBurstDelayMs.load(); }

}  // namespace qrx::coreapi
