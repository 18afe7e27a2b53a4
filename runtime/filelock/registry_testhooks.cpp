// The test-only controls of registry_testhooks.h and the sizes the segment
// code reads; the defaults are the registry's own.
#include "runtime/filelock/registry_testhooks.h"

#include "runtime/filelock/registry_internal.h"

namespace qrx::filelock {

namespace {
GrowthHook gGrowthHook = nullptr;
}

int gnShmPidSlots = TAVR_SHM_PID_SLOTS;
int gnShmLockSlots = TAVR_SHM_LOCK_SLOTS;

void SetGrowthHook(GrowthHook hook) { gGrowthHook = hook; }

void SetListSizes(int pidSlots, int lockSlots) {
  if (pidSlots >= 1) gnShmPidSlots = pidSlots;
  if (lockSlots >= 1) gnShmLockSlots = lockSlots;
}

void ReachedGrowthStep(GrowthStep step) {
  if (gGrowthHook != nullptr) gGrowthHook(step);
}

}  // namespace qrx::filelock
