// The mail instance and the three host entries that manage it: command
// validation (ParseMailCmd), logon and logoff (MakeMailConn) and the question
// whether two instances may share one server session (CompareMailConn); the
// release of message state and the audit table.
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>

#include "adapters/common/entry.h"
#include "adapters/common/jobs.h"
#include "adapters/common/log.h"
#include "adapters/common/result.h"
#include "adapters/common/spare_blocks.h"
#include "adapters/common/wsock.h"
#include "mailcore.h"
#include "qrx_export.h"
#include "recvlimits.h"
#include "recvsettle.h"

namespace {

const char kNoMemory[] = "Mail: Insufficient memory to continue.";

int Abs(int v) { return v < 0 ? -v : v; }

// A value scaled down while above `step`, through `units`: "%3.3d %cBytes"
// for sizes (with a tail), "%3.3d%c" for times.
void Scaled(char* out, size_t size, int64_t value, int step, const char* units, const char* tail) {
  int unit = 0;
  const int last = static_cast<int>(strlen(units)) - 1;
  while (value > step && unit < last) {
    value /= step;
    ++unit;
  }
  snprintf(out, size, tail[0] ? "%3.3d %c%s" : "%3.3d%c%s", static_cast<int>(value), units[unit], tail);
}

int ParseMailCmdBody(EXITPARAM* r) {
  int code = 0;
  const char* text = nullptr;
  AdapterInstance* inst = NewMailInstance(r, &code, &text);
  if (inst == nullptr) {
    HandleTavrinexResult(r, code, text);
    return 0;
  }
  inst->mci->Flags(inst, inst->mci);
  r->lpv = inst;
  if (r->dwSize == EXITPARAM_SIZE) r->lpAdaptParms = inst;
  inst->hostManaged = 1;
  HandleTavrinexResult(r, 0, "OK");
  return 0;
}

int MakeMailConnBody(EXITPARAM* r) {
  AdapterInstance* inst = InstanceOf(r);
  if (inst == nullptr) {
    HandleTavrinexResult(r, -1, "No mail instance: the command was not validated.");
    return 0;
  }
  inst->record = r;
  if (r->bCleanup) {
    inst->hostManaged = 0;
    MailCoreInfo* core = inst->mci;
    // The logoff of a receiving card sends the QUIT that commits its
    // deletions (those of a card that deleted as it read, under OnFailure
    // Commit, too): one the server never confirmed is answered as a
    // warning, as the receive's own end answers it.
    if (core != nullptr && core->provider != nullptr && core->Logoff != nullptr) core->Logoff(core->provider);
    HandSessionBack(inst);
    DoFreeMem(inst);  // may close a shared session this card used last
    bool unconfirmed = false;
    if (core != nullptr) {
      unconfirmed = core->app.quitUnconfirmed != 0;
      core->app.quitUnconfirmed = 0;
    }
    const bool receiving = inst->direction == DIRECTION_RECEIVE;
    r->lpv = nullptr;
    if (r->dwSize == EXITPARAM_SIZE) r->lpAdaptParms = nullptr;
    EOJ(inst, LOGCLOSE_COMPLETED);
    ReceiveSettlement settle;
    settle.quitUnconfirmed = unconfirmed && receiving;
    const std::string warning = SettlementWarning(settle);
    if (warning.empty()) HandleTavrinexResult(r, 0, "OK");
    else HandleTavrinexResult(r, MAIL_NOT_SETTLED, warning.c_str());
    return 0;
  }
  CopyCallFields(inst, r);
  MailCoreInfo* t = inst->mci;
  const auto logon = [&] {
    return MailRetry(inst, [&] {
      return (t != nullptr && t->Logon != nullptr) ? t->Logon(t->provider, inst->user, inst->pass) : -1;
    });
  };
  int status = 0;
  std::string why;  // the bound that cut the logon
  if (inst->direction == DIRECTION_RECEIVE && t != nullptr) {
    // The logon of a receiving card counts towards its receive's time
    // bound: the bound cuts its waits too, and the receive call after it
    // has what is left.
    const auto started = std::chrono::steady_clock::now();
    const WSCallBound bound = ArmReceiveBound();
    status = logon();
    if (status != 0 && WSCallBoundEnded()) why = bound.Reason();
    t->app.logonSpentMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  } else {
    status = logon();
  }
  if (status != 0) {
    // Cut by the bound: closed at once, and the answer names the bound.
    if (!why.empty()) CardTooLarge(inst->session, &inst->trace, why);
    if (!inst->hostManaged && t != nullptr && t->Logoff != nullptr && t->provider != nullptr)
      t->Logoff(t->provider);
    HandSessionBack(inst);
    DoFreeMem(inst);
    EOJ(inst, LOGCLOSE_TERMINATED);
    if (why.empty()) HandleTavrinexResult(r, -Abs(status), "Mail_Error");
    else HandleTavrinexResult(r, MAIL_TOO_LARGE, (why + ": receive stopped.").c_str());
    return 0;
  }
  HandleTavrinexResult(r, 0, "OK");
  return 0;
}

int CompareMailConnBody(EXITPARAM* r) {
  AdapterInstance* asking = nullptr;
  AdapterInstance* candidate = nullptr;
  if (r->dwSize == EXITPARAM_SIZE) {
    asking = static_cast<AdapterInstance*>(r->lpAdaptParms);
    candidate = static_cast<AdapterInstance*>(r->lpv);
  } else if (r->dwSize == EXITPARAM_BASE_SIZE) {
    auto** pair = static_cast<AdapterInstance**>(r->lpv);
    if (pair != nullptr) {
      asking = pair[0];
      candidate = pair[1];
    }
  } else {
    return 0;
  }
  r->nReturn = 0;
  if (asking == nullptr || candidate == nullptr || asking == candidate || asking->mci == nullptr ||
      candidate->mci == nullptr)
    return 0;
  MailCoreInfo* a = asking->mci;
  MailCoreInfo* b = candidate->mci;
  if (a->QueryReuse == nullptr || a->QueryReuse != b->QueryReuse) return 0;
  if (GetLastMsgNum(&asking->trace) == LOGCLOSE_TERMINATED) return 0;
  r->nReturn = a->QueryReuse(a->provider, b->provider);
  if (r->nReturn != 0) {
    r->nReturn = 1;
    candidate->reusedConn = 1;
    candidate->sharedTrace = &asking->trace;
  }
  return 0;
}

}  // namespace

AdapterInstance* InstanceOf(const EXITPARAM* r) {
  if (r == nullptr) return nullptr;
  return static_cast<AdapterInstance*>(r->dwSize == EXITPARAM_SIZE ? r->lpAdaptParms : r->lpv);
}

AdapterInstance* CleanupInstance(EXITPARAM* r) {
  auto* inst = static_cast<AdapterInstance*>(r->lpv);
  if (inst == nullptr) inst = InstanceOf(r);
  if (inst == nullptr) {
    HandleTavrinexResult(r, 0, "OK");
    return nullptr;
  }
  inst->record = r;
  return inst;
}

void CopyCallFields(AdapterInstance* inst, EXITPARAM* r) {
  inst->record = r;
  inst->retryCount = r->uRetryCount;
  inst->retryInterval = r->uRetryInterval;
  inst->rollback = static_cast<uint32_t>(r->bRollback);
  if (r->dwSize == EXITPARAM_SIZE) {
    inst->fetchUnit = static_cast<int32_t>(r->uUnitSize);
    inst->burst = r->bBurst;
    inst->fromRule = r->bFromRule;
    inst->source = r->bSource;
  } else {
    inst->fetchUnit = inst->burst = inst->fromRule = inst->source = 0;
  }
}

// Steps 1-4 of ParseMailCmd: the instance with its table, filled by the
// generic provider, and its direction. Null with a code and text on failure.
const char* ProviderFailureText(const char* message, int direction) {
  if (message != nullptr) return message;
  return direction == DIRECTION_SEND ? "Initialization _failure." : "Initialization_failure.";
}

AdapterInstance* NewMailInstance(EXITPARAM* r, int* code, const char** text, int direction) {
  auto* inst = static_cast<AdapterInstance*>(TakeZeroedBlock(sizeof(AdapterInstance)));
  auto* table = static_cast<MailCoreInfo*>(TakeZeroedBlock(sizeof(MailCoreInfo)));
  if (inst == nullptr || table == nullptr) {
    ReturnBlock(inst);
    ReturnBlock(table);
    *code = -5;
    *text = kNoMemory;
    return nullptr;
  }
  inst->app = inst->mci = table;
  RegisterInstance(inst);
  CopyCallFields(inst, r);
  _DebugInput(r);
  table->version = MAILCORE_VERSION;
  const char* message = nullptr;
  if (!GetMailCoreInfo(table, &inst->trace, &message)) {
    *code = -5;
    *text = ProviderFailureText(message, direction);
    _terminst(&inst);
    return nullptr;
  }
  inst->direction = r->dwSize == EXITPARAM_SIZE ? (r->bSource ? DIRECTION_RECEIVE : DIRECTION_SEND)
                                                : (r->bCleanup ? DIRECTION_RECEIVE : DIRECTION_SEND);
  return inst;
}

AdapterInstance* DriverInstance(EXITPARAM* r, int direction, int* flagsOk) {
  *flagsOk = 1;
  AdapterInstance* inst = InstanceOf(r);
  if (inst != nullptr) {
    CopyCallFields(inst, r);
    return inst;
  }
  int code = 0;
  const char* text = nullptr;
  inst = NewMailInstance(r, &code, &text, direction);
  if (inst == nullptr) {
    HandleTavrinexResult(r, code, text);
    return nullptr;
  }
  inst->direction = direction;
  *flagsOk = inst->mci->Flags(inst, inst->mci);
  return inst;
}

void EndMailJob(AdapterInstance* inst, EXITPARAM* r, int code) {
  // The release rule of EOJ for an instance driven through a call record.
  const bool released = code == LOGCLOSE_COMPLETED || (code != LOGCLOSE_DEFERRED &&
                                                       (!inst->hostManaged || inst->reusedConn));
  if (released && r != nullptr) {
    if (r->lpv == inst) r->lpv = nullptr;
    if (r->dwSize == EXITPARAM_SIZE && r->lpAdaptParms == inst) r->lpAdaptParms = nullptr;
  }
  EOJ(inst, code);
}

void HandSessionBack(AdapterInstance* inst) {
  if (inst == nullptr || !inst->sessionShared || inst->session == nullptr) return;
  if (inst->session->log == &inst->trace) inst->session->log = inst->session->ownLog;
}

void DoFreeMem(AdapterInstance* inst) {
  if (inst == nullptr) return;
  MailCoreInfo* t = inst->mci;
  if (t != nullptr) {
    free(t->app.receivedFlags);
    free(t->app.committedFlags);
    free(t->app.ids);
    free(t->app.handles);
    t->app.receivedFlags = t->app.committedFlags = nullptr;
    t->app.ids = t->app.handles = nullptr;
  }
  free(inst->text);
  inst->text = nullptr;
  inst->textLength = 0;
  if (t != nullptr && t->provider != nullptr) {
    if (t->FreeMemory != nullptr) t->FreeMemory(t->provider);
    t->provider = nullptr;
  }
}

int t4email_BeginAudit(AdapterInstance* inst, int sending) {
  if (inst == nullptr) return 0;
  static const char kFormat[] = "%-32.32s  %-10.10s  %-4.4s  %5.5s";
  static const char kDashes[] = "--------------------------------";
  msg(&inst->audit, kFormat, sending ? "To" : "From", " Size", "Time", "Retry");
  msg(&inst->audit, kFormat, kDashes, kDashes, kDashes, kDashes);
  return 0;
}

int t4email_WriteAuditRec(AdapterInstance* inst) {
  if (inst == nullptr || inst->mci == nullptr) return 0;
  const MailApplication& a = inst->mci->app;
  char size[32], elapsed[16], retry[16];
  Scaled(size, sizeof size, a.auditSize, 1024, " KMG", "Bytes");
  Scaled(elapsed, sizeof elapsed, static_cast<int64_t>(a.auditEnd - a.auditStart), 60, "smh", "");
  snprintf(retry, sizeof retry, "%d  ", a.auditRetry);
  msg(&inst->audit, "%-32.32s  %-10.10s  %-4.4s  %5.5s", a.auditAddress ? a.auditAddress : "", size,
      elapsed, retry);
  return 0;
}

extern "C" {
QRX_EXPORT int ParseMailCmd(EXITPARAM* r) { return UnixMain(ParseMailCmdBody, r); }
QRX_EXPORT int MakeMailConn(EXITPARAM* r) { return UnixMain(MakeMailConnBody, r); }
QRX_EXPORT int CompareMailConn(EXITPARAM* r) { return UnixMain(CompareMailConnBody, r); }
}
