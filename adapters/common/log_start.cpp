// Opening lines of an adapter trace and of its audit log.
#include <string.h>

#include "instance.h"
#include "jobs.h"
#include "log.h"
#include "paths.h"
#include "timeutil.h"
#include "version.h"

extern "C" {

// Fills the start of logs that the option pass has already opened; on an errors-only trace still
// waiting for its first error, these msg lines are dropped. The trace becomes the thread's global
// log before anything is written to it. Its settings come from the call record when there is one,
// otherwise from the adapter object's properties. The audit hook runs last, after the heading, and
// its result goes back to the caller.
QRX_EXPORT void StartDebugLog(AdapterInstance* inst, TraceHook hook) {
  if (inst == nullptr) return;
  LogInfo* log = &inst->trace;
  SetGlobalLog(log);
  PostVersionInfo(nullptr, log);
  if (hook != nullptr) hook(log);
  const EXITPARAM* r = inst->record;
  char clock[16], date[16];
  GetDateAndTime(clock, sizeof clock, date, sizeof date);
  if (r != nullptr) {
    msg(log, "Retry Count is %d. Retry Interval is %d. OnFailure is %s.",
        static_cast<int>(inst->retryCount), static_cast<int>(inst->retryInterval),
        r->bRollback ? "Rollback" : "Commit");
    // bBurst is read only from a full-size record; with any other dwSize the line says Integral.
    msg(log, "Fetch Unit is %d.  Card Mode is %s.", inst->fetchUnit,
        (r->dwSize == EXITPARAM_SIZE && r->bBurst) ? "Burst" : "Integral");
    if (r->dwToLen != 0) msg(log, "Will process %d bytes of data.", static_cast<int>(r->dwToLen));
  } else {
    void* obj = inst->adapterObject;
    msg(log, "Retry Count is %d. Retry Interval is %d. OnFailure is %s.",
        doGetPropInt(obj, PROP_RETRY_COUNT), doGetPropInt(obj, PROP_RETRY_INTERVAL),
        doGetPropInt(obj, PROP_ONFAILURE) == 1 ? "Rollback" : "Commit");
    // The property runs opposite to bBurst: here nonzero means Integral and 0 means Burst.
    msg(log, "Fetch Unit is %d.  Card Mode is %s.", doGetPropInt(obj, PROP_FETCH_UNIT),
        doGetPropInt(obj, PROP_CARD_MODE) != 0 ? "Integral" : "Burst");
    const long size = doStreamGetSize(doGetPropPtr(obj, PROP_INPUT_STREAM));
    if (size > 0) msg(log, "Will process %d bytes of data.", static_cast<int>(size));
  }
  msg(log, "Run Started at %s on %s.", clock, date);
}

QRX_EXPORT int StartAuditLog(AdapterInstance* inst, const char* adapterType, AuditHook hook) {
  if (inst == nullptr) return 0;
  LogInfo* log = &inst->audit;
  char version[32], clock[16], date[16];
  if (adapterType == nullptr || adapterType[0] == '\0') adapterType = GetAdapterType(nullptr);
  GetFileVersion(nullptr, version, sizeof version);
  // The text " AUDIT - VERSION " is one of the marks by which logfile.cpp recognises an earlier
  // adapter log, so change both together.
  msg(log, "BEGIN %s AUDIT - VERSION %s [%s]", adapterType, szVersion, version);
  GetDateAndTime(clock, sizeof clock, date, sizeof date);
  msg(log, "%s %s", clock, date);
  msg(log, "%s", "");
  return hook != nullptr ? hook(inst) : 0;
}

}  // extern "C"
