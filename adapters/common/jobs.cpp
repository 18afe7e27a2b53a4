// Work files and the end of a job: closing logs, freeing the instance, and
// the failure and status reports an adapter makes to its caller.
#include "jobs.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include <mutex>
#include <set>

#include "flags.h"
#include "spare_blocks.h"
#include "vpiobject.h"
#include "wsock.h"
#include "sysio/paths.h"

namespace {

// Guards gLive, the registered instances; the set holds addresses only and owns none of them.
std::mutex gLiveLock;
std::set<AdapterInstance*> gLive;

void UnregisterInstance(AdapterInstance* instance) {
  std::lock_guard<std::mutex> hold(gLiveLock);
  gLive.erase(instance);
}

}  // namespace

void RegisterInstance(AdapterInstance* instance) {
  std::lock_guard<std::mutex> hold(gLiveLock);
  gLive.insert(instance);
}

// Compares addresses and never reads through the given pointer, so a trace whose instance has
// already been freed can still be asked about.
bool IsLiveTrace(const LogInfo* trace) {
  std::lock_guard<std::mutex> hold(gLiveLock);
  for (AdapterInstance* i : gLive)
    if (&i->trace == trace) return true;
  return false;
}

extern "C" {

QRX_EXPORT void DeleteWorkfile(AdapterInstance* instance, const char* path) {
  DeleteWorkfileEx(instance, path, MSG_ALWAYS);
}

QRX_EXPORT void DeleteWorkfileEx(AdapterInstance* instance, const char* path, int kind) {
  if (instance == nullptr) return;
  DeleteWorkfileCondLog(&instance->trace, instance->keepLocal, path, kind);
}

// A null or empty path is ignored. A nonzero `keep` leaves the file in place and only reports it;
// a failed removal is logged whatever `kind` says.
QRX_EXPORT void DeleteWorkfileCondLog(LogInfo* log, int keep, const char* path, int kind) {
  if (path == nullptr || path[0] == '\0') return;
  if (keep) {
    postmsg(log, kind, "Data in %s kept.", path);
  } else if (sysio::RemoveFile(path).ok) {
    postmsg(log, kind, "Data in %s deleted.", path);
  } else {
    msg(log, "Could not delete data in %s.", path);
  }
}

QRX_EXPORT void EOJ(AdapterInstance* instance, int code) {
  if (instance == nullptr) return;
  if (!instance->eojDone) {
    // The streams are closed before the files they belong to are deleted, and each pointer is
    // nulled so that another pass does not close it twice.
    for (int i = 0; i < 2; ++i) {
      if (instance->workStream[i] != nullptr) {
        (void)fclose(instance->workStream[i]);  // a work file is scratch: its data is not kept
        instance->workStream[i] = nullptr;
      }
    }
    for (char* name : {instance->workFile, instance->workFile2}) {
      if (name[0] != '\0') {
        // This compares addresses, not names: workFileUnnamed exempts only the first work file,
        // while the second is still handed to DeleteWorkfile.
        if (name != instance->workFile || !instance->workFileUnnamed) DeleteWorkfile(instance, name);
        name[0] = '\0';
      }
    }
    instance->workFileUnnamed = 0;
    CloseLog(&instance->audit, LOGCLOSE_AUDITEND);
  }
  if (instance->sharedTrace != nullptr && IsLiveTrace(instance->sharedTrace))
    instance->sharedTrace->lastMsgNum = code;
  // An instance with an adapter object is not released here. Otherwise LOGCLOSE_COMPLETED releases
  // it and LOGCLOSE_DEFERRED keeps it; with another code, hostManaged 1 and reusedConn 0 keep it,
  // while reusedConn 1 releases it.
  const bool release =
      instance->adapterObject == nullptr &&
      (code == LOGCLOSE_COMPLETED ||
       (code != LOGCLOSE_DEFERRED && (!instance->hostManaged || instance->reusedConn)));
  if (release) {
    // The trace lives inside the instance, so a copy is taken to be closed after _terminst has
    // freed the memory around it.
    LogInfo trace = instance->trace;
    AdapterInstance* doomed = instance;
    _terminst(&doomed);
    CloseLog(&trace, code);
  } else {
    CloseLog(&instance->trace, code);
  }
  if (code != LOGCLOSE_DEFERRED) ReInitDebugLog();
}

QRX_EXPORT void _terminst(AdapterInstance** pinstance) {
  if (pinstance == nullptr || *pinstance == nullptr) return;
  AdapterInstance* inst = *pinstance;
  // The messages below go through this copy, because the last one is written after the instance
  // itself is gone.
  LogInfo trace = inst->trace;
  // The global log would otherwise keep pointing into freed memory.
  if (IsGlobalLog(&inst->trace)) SetGlobalLog(nullptr);
  auto freed = [&trace](void* p, const char* word) {
    if (p == nullptr) return;
    ReturnBlock(p);
    pmsg(&trace, "terminst: %s data freed.", word);
  };
  if (inst->session != nullptr) {
    // A shared session belongs to another instance, so it is neither ended nor freed here.
    if (inst->sessionShared) {
      pmsg(&trace, "terminst: %s data freed.", "no wsinfo");
    } else {
      WSAEndContext(inst->session);
      freed(inst->session, "wsinfo");
    }
  }
  freed(inst->app, "application");
  freed(inst->echo, "echo");
  freed(inst->cmdText, "cmd");
  freed(inst->envText, "env");
  freed(inst->intText, "intfl");
  if (inst->iniText2 != nullptr) free(inst->iniText2);
  freed(inst->iniText, "ini");
  free(inst->helpText);
  free(inst->optionNotes);
  free(inst->optionFileRefusal);
  ForgetOptionFiles(inst);
  free(inst->text);
  if (inst->cardBuf != nullptr) {
    tavriokillrw(inst->cardBuf);
    freed(inst->cardBuf, "tavrbuf");
  }
  // Leaves the set before the memory goes, so that IsLiveTrace no longer matches this trace.
  UnregisterInstance(inst);
  freed(inst, "instance");
  *pinstance = nullptr;
}

// With a call record the failure goes into the record as -1 and the text; without one it goes to
// the adapter object. A null text is reported as empty.
QRX_EXPORT void HandleError(AdapterInstance* instance, const char* text) {
  if (instance == nullptr) return;
  msg(&instance->trace, "%s", text ? text : "");
  if (instance->record != nullptr) {
    instance->record->nReturn = -1;
    ExitParamSetMessage(instance->record, text ? text : "");
  } else {
    VpiObjectSetError(instance->adapterObject, -1, text ? text : "");
  }
}

// Text beyond 1023 bytes is cut off, and an empty result is not reported.
QRX_EXPORT void StatusProcMessage(AdapterInstance* instance, const char* format, ...) {
  if (instance == nullptr || format == nullptr) return;
  char text[1024];
  va_list a;
  va_start(a, format);
  vsnprintf(text, sizeof text, format, a);
  va_end(a);
  if (text[0] == '\0') return;
  EXITPARAM* r = instance->record;
  if (r != nullptr) {
    // The size is tested first, so the callback fields are read only from a record of the expected
    // layout. Without a callback the status is dropped, not sent to the map.
    if (r->dwSize == EXITPARAM_SIZE && r->lpfnMS != nullptr && r->lpMS != nullptr)
      r->lpfnMS(nullptr, text, r->lpMS, r);
    return;
  }
  // Climbs two owners, from adapter object to card to map.
  void* card = doGetPropObj(instance->adapterObject, PROP_OWNER);
  void* map = doGetPropObj(card, PROP_OWNER);
  int32_t out = 0;
  if (map != nullptr) VpiMapReportStatus(map, text, &out);
}

}  // extern "C"
