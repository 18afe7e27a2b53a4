// File-lock registry door (see header).
#include "runtime/cardio/filelock_gate.h"

#include "runtime/filelock/shmregistry.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/cardio/maprun_services.h"

namespace qrx::cardio {

// Modes and results cross to tavrFAC as plain ints with no translation, so the numbers must agree.
static_assert(int(kLockRead) == TAVR_FAC_READ && int(kLockWrite) == TAVR_FAC_WRITE &&
              int(kLockRelease) == TAVR_FAC_RELEASE, "lock commands are the registry's");
static_assert(int(kLockGranted) == TAVR_FAC_GRANTED && int(kLockReleased) == TAVR_FAC_RELEASED &&
              int(kLockBusy) == TAVR_FAC_INUSE, "lock results are the registry's");

bool FileLockingActive() { return gnTavrDoFileLocks != 0; }

int FileLockRequest(int fd, int mode, int* result, const char* path) {
  // The result is filled in here too, so callers can read it whether locking is on or off.
  if (!FileLockingActive()) {
    *result = mode == kLockRelease ? kLockReleased : kLockGranted;
    return 0;
  }
  // The table is fetched for each request, so a newly installed check applies from the next one.
  if (auto check = GetMapRunServices()->FileAccessCheck) return check(fd, mode, result, path);
  return tavrFAC(fd, mode, result, path);
}

}  // namespace qrx::cardio
