// File-lock registry door: grants while no registry is joined (see header).
#include "runtime/maprun/filelock_gate.h"

#include "runtime/foundation/debuglog.h"
#include "runtime/maprun/maprun_services.h"

namespace qrx::maprun {

bool FileLockingActive() {
  return gnTavrDoFileLocks != 0 && GetMapRunServices()->FileAccessCheck != nullptr;
}

int FileLockRequest(int fd, int mode, int* result, const char* path) {
  if (!FileLockingActive()) {
    *result = mode == kLockRelease ? kLockReleased : kLockGranted;
    return 0;
  }
  return GetMapRunServices()->FileAccessCheck(fd, mode, result, path);
}

}  // namespace qrx::maprun
