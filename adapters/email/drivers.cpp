// Entry point of the send driver. The send itself (recipients, attachments,
// the SMTP dialogue) is not part of this library yet: a call sets its
// instance up, reports that the operation is not available, and ends the job
// as the instance's life cycle asks.
#include "adapters/common/entry.h"
#include "adapters/common/jobs.h"
#include "adapters/common/result.h"
#include "mailcore.h"

namespace {

int Unavailable(EXITPARAM* r, int direction, const char* what) {
  if (r->bCleanup && InstanceOf(r) == nullptr) {
    HandleTavrinexResult(r, 0, "OK");
    return 0;
  }
  int flagsOk = 0;
  AdapterInstance* inst = DriverInstance(r, direction, &flagsOk);
  if (inst == nullptr) return 0;
  emsg(&inst->trace, "%s is not available in this build.", what);
  const bool hostManaged = inst->hostManaged != 0;
  if (!hostManaged) DoFreeMem(inst);
  EOJ(inst, hostManaged ? LOGCLOSE_DEFERRED : LOGCLOSE_TERMINATED);
  HandleTavrinexResult(r, -1, "Mail_Error");
  return 0;
}

int SendDriver(EXITPARAM* r) { return Unavailable(r, DIRECTION_SEND, "Sending mail"); }

}  // namespace

int mcPutMail(EXITPARAM* r) { return UnixMain(SendDriver, r); }
