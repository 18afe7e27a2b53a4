// The installed service table of the map-run I/O layer (see the header).
// The table is published whole: each install builds a new table under one
// lock and swaps the published pointer, so a run that loaded the pointer
// keeps reading one consistent table while a host installs its slots on
// another thread. Tables once published are kept for the life of the process
// (installs are few, and an identical table is reused), so a reader's pointer
// never dangles.
#include "runtime/cardio/maprun_services.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

namespace {
const MapRunServices kEmpty{};
std::atomic<const MapRunServices*> gServices{&kEmpty};
std::mutex gInstallLock;
// Every table ever published; a deque keeps its elements in place.
auto& gTables = *new std::deque<MapRunServices>;

// Publishes `next` (gInstallLock held): an identical kept table is reused.
void PublishLocked(const MapRunServices& next) {
  if (std::memcmp(&next, &kEmpty, sizeof next) == 0) {
    gServices.store(&kEmpty, std::memory_order_release);
    return;
  }
  for (const MapRunServices& kept : gTables)
    if (std::memcmp(&next, &kept, sizeof next) == 0) {
      gServices.store(&kept, std::memory_order_release);
      return;
    }
  gTables.push_back(next);
  gServices.store(&gTables.back(), std::memory_order_release);
}
}  // namespace

extern "C" void SetMapRunServices(const MapRunServices* services) {
  std::lock_guard<std::mutex> hold(gInstallLock);
  PublishLocked(services ? *services : kEmpty);
}

extern "C" void EditMapRunServices(void (*edit)(MapRunServices* services, void* context), void* context) {
  std::lock_guard<std::mutex> hold(gInstallLock);
  MapRunServices next = *gServices.load(std::memory_order_acquire);
  if (edit != nullptr) edit(&next, context);
  PublishLocked(next);
}

extern "C" const MapRunServices* GetMapRunServices(void) { return gServices.load(std::memory_order_acquire); }
