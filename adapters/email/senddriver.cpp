// The send driver: turns an output card into one mail message through the
// instance's mail operations: the message text or an attachment file from
// the card data, the logon, the originator and recipients one by one, and
// the send. With rollback the message waits in the instance until the
// engine's clean-up call, and goes out only when the map succeeded.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "adapters/common/entry.h"
#include "adapters/common/jobs.h"
#include "adapters/common/paths.h"
#include "adapters/common/result.h"
#include "adapters/common/wsock.h"
#include "exitparam_text.h"
#include "linesafe.h"
#include "mailcore.h"
#include "memfile.h"
#include "sysio/paths.h"

const char kDefaultSubject[] = "Message Produced by Ornek Solvane Brevane";

namespace {

int Abs(int v) { return v < 0 ? -v : v; }

bool AsAttachment(const AdapterInstance* inst) { return inst->attachFound || inst->attach[0] != '\0'; }

// A context shared with another instance writes to its owner's trace again.
void HandLogBack(AdapterInstance* inst) {
  if (inst->session != nullptr && inst->sessionShared) inst->session->log = inst->session->ownLog;
}

// The ending after a failure the retry rule could not overcome. Without a
// text of its own, the reason the failing step already gave the record (the
// outbound checker's refusal, naming the header) stands in place of the
// general "Mail_Error", which would say nothing of what to mend.
void GiveUp(AdapterInstance* inst, EXITPARAM* r, int status, const char* text = nullptr) {
  std::string reason = text != nullptr ? text : "Mail_Error";
  if (text == nullptr && r->nReturn < 0 && r->szErrMsg[0] != '\0')
    reason = ExitParamMessageText(*r);
  MailCoreInfo* t = inst->mci;
  if (!inst->hostManaged && t->provider != nullptr && t->Logoff != nullptr) t->Logoff(t->provider);
  HandLogBack(inst);
  DoFreeMem(inst);
  EndMailJob(inst, r, LOGCLOSE_TERMINATED);
  HandleTavrinexResult(r, -Abs(status != 0 ? status : 1), reason.c_str());
}

// The answer of a send that went out: a warning recorded on the way (the
// outbound checker's 8-bit or long-line warning) becomes the result; a
// failure of an attempt that a later attempt overcame does not.
void AnswerSent(EXITPARAM* r) {
  AdapterResult recorded{};
  if (GetTavrinexResult(&recorded)) {
    if (recorded.auditLogName[0] != '\0') SetTavrinexAuditLogName(recorded.auditLogName);
    if (recorded.code > 0) {
      HandleTavrinexResult(r, recorded.code, recorded.text);
      return;
    }
  }
  HandleTavrinexResult(r, 0, "OK");
}

// Step 5: the card data as an attachment file or as the message text.
// False after answering the call.
bool TakeCardData(AdapterInstance* inst, EXITPARAM* r, tavriobuf* card) {
  MailApplication& a = inst->mci->app;
  LogInfo* log = &inst->trace;
  const int32_t n = tavriolenr(card);
  const char* data = static_cast<const char*>(tavriogetptrr(card));
  // A host-managed instance sends again: its text starts as the -text value.
  if (a.textJoined && inst->text != nullptr) inst->text[a.textOptionLength] = '\0';
  inst->textLength = inst->text != nullptr ? static_cast<int32_t>(strlen(inst->text)) : 0;
  if (AsAttachment(inst)) {
    if (!OpenWorkFile(inst)) {
      emsg(log, "Could not create a work file in '%s'.", GetAdapterPath());
      GiveUp(inst, r, -11);
      return false;
    }
    FILE* f = inst->workStream[0];
    if ((n > 0 && fwrite(data, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) || fflush(f) != 0) {
      emsg(log, "Disk error occurred.");
      GiveUp(inst, r, -11);
      return false;
    }
    tavrread(card, nullptr, n);
    a.auditSize = n;
    msg(log, "Wrote %d bytes to %s.", n, inst->workFile);
    char name[ADPT_PATH_MAX * 2];
    AttachmentFileName(inst, name, sizeof name);
    msg(log, "Filename '%s' will be used in the outbound message.", name);
    return true;
  }
  // The card data is bytes of its length: a NUL in it is data, which the
  // composer then encodes, never the end of the message.
  const size_t textLength = static_cast<size_t>(inst->textLength);
  const size_t cardLength = n > 0 ? static_cast<size_t>(n) : 0;
  auto* all = static_cast<char*>(calloc(textLength + cardLength + 1, 1));
  if (all == nullptr) {
    emsg(log, "Insufficient memory to continue.");
    GiveUp(inst, r, -5, "Memory_allocation_error");
    return false;
  }
  if (textLength > 0) memcpy(all, inst->text, textLength);
  free(inst->text);
  if (cardLength > 0) tavrread(card, all + textLength, n);
  inst->text = all;
  inst->textLength = static_cast<int32_t>(textLength + cardLength);
  a.textJoined = 1;
  a.textOptionLength = static_cast<int32_t>(textLength);
  vmsg(log, "Message text is %d bytes (%d + %d).", static_cast<int>(textLength + cardLength),
       static_cast<int>(textLength), static_cast<int>(cardLength));
  return true;
}

// Step 7: the originator and recipients, each under the retry rule. False
// after answering the call.
bool Register(AdapterInstance* inst, EXITPARAM* r) {
  MailCoreInfo* t = inst->mci;
  MailApplication& a = t->app;
  LogInfo* log = &inst->trace;
  static const int kGroups[4] = {GROUP_FROM, GROUP_TO, GROUP_CC, GROUP_BCC};
  int number = 0;
  for (int kind = 0; kind < 4; ++kind) {
    const MailAddressGroup& g = a.groups[kGroups[kind]];
    for (int i = 0; i < GROUP_SLOTS; ++i) {
      const char* name = g.names[i];
      const char* address = g.addrs[i];
      // A slot with an address but no name (the top-level -addr) is still a
      // recipient: it goes out under its address.
      if (name[0] == '\0' && address[0] == '\0') continue;
      const char* shown = name[0] != '\0' ? name : address;
      if (kind == 0) {
        if (t->capability & 1) {
          msg(log, "Originator '%s' ignored (originator cannot be specified).", shown);
          continue;
        }
        msg(log, "Originator is %s.", shown);
      } else {
        msg(log, "Recipient #%d is %s.", ++number, shown);
        if (name[0] != '\0' && address[0] != '\0')
          msg(log, "Custom recipient '%s' is '%s'.", name, address);
      }
      const int rc = MailRetry(inst, [&] { return t->AddRecipient(t->provider, kind, name, address); });
      if (rc != 0) {
        GiveUp(inst, r, rc);
        return false;
      }
    }
  }
  a.auditAddress = a.groups[GROUP_TO].names[0][0] != '\0' ? a.groups[GROUP_TO].names[0]
                                                           : a.groups[GROUP_TO].addrs[0];
  return true;
}

// Steps 10 to 12: discard after a failed map, or send, then end the call.
int Deliver(AdapterInstance* inst, EXITPARAM* r, bool cleanup) {
  MailCoreInfo* t = inst->mci;
  MailApplication& a = t->app;
  LogInfo* log = &inst->trace;
  if (cleanup && r->nReturn != 0) {
    emsg(log, "Map execution failed with %d, data not sent.", r->nReturn);
    if (!inst->hostManaged && t->provider != nullptr) t->Logoff(t->provider);
    HandLogBack(inst);
    DoFreeMem(inst);
    EndMailJob(inst, r, LOGCLOSE_TERMINATED);
    HandleTavrinexResult(r, 0, "OK");
    return 0;
  }
  StatusProcMessage(inst, "Sending message");
  a.auditStart = time(nullptr);
  a.auditRetry = 0;
  const bool attach = AsAttachment(inst);
  int attempts = 0;
  const int rc = MailRetry(inst, [&] {
    if (attempts++ > 0) ++a.auditRetry;
    return t->SendMessage(t->provider, inst->subject, attach ? nullptr : inst->text, inst->workFile,
                          inst->attach, inst->receiptFound);
  });
  if (rc != 0) {
    GiveUp(inst, r, rc);
    return 0;
  }
  msg(log, "Message sent successfully.");
  a.auditEnd = time(nullptr);
  a.auditSize = r->dwToLen;
  t4email_WriteAuditRec(inst);
  StatusProcMessage(inst, "Send completed");
  if (!inst->hostManaged) {
    t->Logoff(t->provider);
    DoFreeMem(inst);
    EndMailJob(inst, r, LOGCLOSE_COMPLETED);
  } else {
    HandLogBack(inst);
    if (inst->reusedConn) {
      DoFreeMem(inst);
      EndMailJob(inst, r, LOGCLOSE_COMPLETED);
    } else {
      EndMailJob(inst, r, LOGCLOSE_DEFERRED);
    }
  }
  AnswerSent(r);
  return 0;
}

int SendDriver(EXITPARAM* r) {
  // 1. The clean-up call of a rollback send.
  if (r->bCleanup) {
    AdapterInstance* inst = CleanupInstance(r);
    if (inst == nullptr) return 0;
    msg(&inst->trace, "Cleanup call from prior Rollback; re-initializing instance storage.");
    msg(&inst->trace, "Map return is %d.", r->nReturn);
    return Deliver(inst, r, true);
  }
  // 2. Create on content: no data, nothing sent.
  if (r->dwSize == EXITPARAM_SIZE && r->dwToLen == 0 && (r->wCleanupAction & EXITPARAM_ACTION_ONCONTENT)) {
    if (AdapterInstance* existing = InstanceOf(r)) HandLogBack(existing);
    HandleTavrinexResult(r, 1, "No_data_provided__create_on_content_specified__no_data_sent.");
    return 0;
  }
  // 3. The instance and the card buffer.
  const bool existed = InstanceOf(r) != nullptr;
  int flagsOk = 1;
  AdapterInstance* inst = DriverInstance(r, DIRECTION_SEND, &flagsOk);
  if (inst == nullptr) return 0;
  if (existed) _DebugInput(r);
  if (!flagsOk) {
    GiveUp(inst, r, -1);
    return 0;
  }
  if (inst->cardBuf == nullptr) inst->cardBuf = static_cast<tavriobuf*>(calloc(1, sizeof(tavriobuf)));
  tavriobuf* card = inst->cardBuf;
  if (card == nullptr) {
    emsg(&inst->trace, "Insufficient memory to continue.");
    GiveUp(inst, r, -5, "Memory_allocation_error");
    return 0;
  }
  tavriokillrw(card);
  _tavrio_init(card, r->lpDataToApp, r->lpDataToApp != nullptr ? static_cast<int32_t>(r->dwToLen) : 0);
  // 4. Audit heading, -echo, default subject.
  t4email_BeginAudit(inst, 1);
  if (inst->echo != nullptr) _tavrio_init(card, inst->echo, inst->echoLen);
  if (inst->subject[0] == '\0') snprintf(inst->subject, sizeof inst->subject, "%s", kDefaultSubject);
  // 5 to 8.
  if (!TakeCardData(inst, r, card)) return 0;
  MailCoreInfo* t = inst->mci;
  if (!inst->hostManaged) {
    const int rc = MailRetry(inst, [&] { return t->Logon(t->provider, inst->user, inst->pass); });
    if (rc != 0) {
      GiveUp(inst, r, rc);
      return 0;
    }
  }
  if (!Register(inst, r)) return 0;
  // 9. With rollback the clean-up call decides.
  if (inst->rollback) {
    msg(&inst->trace, "Rollback specified; returning to map engine.");
    r->bCleanup = 1;
    r->lpv = inst;
    HandleTavrinexResult(r, 0, "OK");
    return 0;
  }
  return Deliver(inst, r, false);
}

}  // namespace

void AttachmentFileName(const AdapterInstance* inst, char* out, size_t size) {
  char name[ADPT_PATH_MAX], ext[ADPT_PATH_MAX];
  _splitpath(inst->workFile, nullptr, nullptr, name, ext);
  if (inst->attach[0] == '.') snprintf(out, size, "%s%s", name, inst->attach);
  else if (inst->attach[0] == '\0') snprintf(out, size, "%s%s", name, ext);
  else snprintf(out, size, "%s", inst->attach);
  // The name goes into the part's Content-Type and Content-Disposition.
  BlankControls(out);
}

namespace {

// Makes `f` (named `path`) the instance's first work file, closing and
// deleting the one before.
void AdoptWorkFile(AdapterInstance* inst, FILE* f, const char* path, bool unnamed) {
  if (inst->workStream[0] != nullptr) (void)fclose(inst->workStream[0]);  // a work file is scratch: its data is not kept
  if (inst->workFile[0] != '\0' && !inst->workFileUnnamed) DeleteWorkfile(inst, inst->workFile);
  inst->workStream[0] = f;
  inst->workFileUnnamed = unnamed ? 1 : 0;
  snprintf(inst->workFile, sizeof inst->workFile, "%s", path);
}

}  // namespace

int OpenWorkFile(AdapterInstance* inst) {
  const std::string folder = GetAdapterPath();
  if (folder.size() + 11 >= ADPT_PATH_MAX) return 0;
  std::string path;
  sysio::PathResult why;
  const int fd = sysio::CreateTemporary(folder, "t4m", "", 0600, &path, &why);
  if (fd < 0) return 0;
  FILE* f = fdopen(fd, "wb+");
  if (f == nullptr) {
    (void)close(fd);
    (void)sysio::RemoveFile(path);  // the failed fdopen is what gets reported
    return 0;
  }
  AdoptWorkFile(inst, f, path.c_str(), false);
  return 1;
}

// A message file is written, checked and sent within one call and then
// dropped: a file in the work directory for it cost more system calls than
// the rest of preparing a small message. It goes there only when local
// copies are kept, so that the user finds it.
int OpenMessageFile(AdapterInstance* inst) {
  if (inst->keepLocal) return OpenWorkFile(inst);
  FILE* f = OpenMemoryStream();
  if (f == nullptr) return 0;
  static std::atomic<unsigned> made{0};
  char name[64];
  snprintf(name, sizeof name, "t4m-memory-%u", ++made);
  AdoptWorkFile(inst, f, name, true);
  return 1;
}

int mcPutMail(EXITPARAM* r) { return UnixMain(SendDriver, r); }
