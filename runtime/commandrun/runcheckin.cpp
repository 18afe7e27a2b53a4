// The registry check-in and check-out around one RunMap call (runcheckin.h).
#include "runtime/commandrun/runcheckin.h"

#include "runtime/cardio/filelock_gate.h"
#include "runtime/cardio/runtime_start.h"
#include "runtime/filelock/shmregistry.h"
#include "runtime/foundation/debuglog.h"

namespace commandrun {
namespace {

constexpr const char* kCompleted = "Info - RunMap(): Map Completed Successfully.";

}  // namespace

int CheckInForRun() {
  if (!qrx::cardio::FileLockingActive()) return 0;
  // The calling thread's data, which the registry's debug records need, is
  // set up by the run driver before the check-in (once per thread).
  // A join of a process that is registered already re-validates the
  // segment, follows one grown or rebuilt since, drops dead processes with
  // their locks and lists this one again if a recovery dropped it.
  const int rc = openShm();
  if (rc != 0) TAVR_DEBUG(0, "Error - RunMap(); Unable To Open Shared Memory, Exiting.", "");
  return rc;
}

void CheckOutAfterRun(int code) {
  if (qrx::cardio::FileLockingActive()) {
    if (code == 0) TAVR_DEBUG(0, kCompleted, "");
    // The run's outcome stands whatever the check-out finds: its files are
    // placed already.
    if (closeShm(0) != 0)
      TAVR_DEBUG(0, "Error - RunMap(); Unable To Close Shared Memory, Exiting.", "");
  }
  TAVR_DEBUG(0, "API Closing Connection.", "");
}

void SubRunClosing(int code) {
  if (code == 0) TAVR_DEBUG(0, kCompleted, "");
  TAVR_DEBUG(0, "LAUNCHER Closing Connection.", "");
}

}  // namespace commandrun
