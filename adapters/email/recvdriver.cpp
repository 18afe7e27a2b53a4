// The receive driver: fills an input card with the qualifying messages of
// the instance's mail system (optional header block, then text and
// attachments), writes one audit line per message, and settles the messages
// on the server: removed after a successful run, left after a failed one,
// the decision deferred to the clean-up call with rollback.
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "adapters/common/entry.h"
#include "adapters/common/jobs.h"
#include "adapters/common/result.h"
#include "mailcore.h"
#include "qrx_export.h"
#include "platform/qrixpi_text.h"

namespace {

const char* const kPrefix[GROUP_COUNT] = {"From: ", "To: ", "cc: ", "bcc: "};
// Header operation group (From, To, cc, bcc) to storage group.
const int kStore[4] = {GROUP_FROM, GROUP_TO, GROUP_CC, GROUP_BCC};

int Abs(int v) { return v < 0 ? -v : v; }

char* Trim(char* text) { return vpi_strtrim(text, 0, 0); }

int WriteHeader(tavriobuf* card, const char* prefix, char* value) {
  int n = tavrwritestr(card, prefix);
  n += tavrwritestr(card, Trim(value));
  n += tavrwrite(card, "\r\n", 2);
  return n;
}

void WriteRecipHeader(tavriobuf* card, const char* prefix, char* name, char* address, int* first,
                      int* written) {
  Trim(name);
  Trim(address);
  if (name[0] == '\0' && address[0] == '\0') return;
  if (*first) {
    if (prefix[0]) tavrwritestr(card, prefix);
    *first = 0;
    *written = 1;
  } else {
    tavrwritestr(card, "; ");
  }
  tavrwritestr(card, name);
  if (address[0]) {
    if (name[0]) tavrwritestr(card, "[");
    tavrwritestr(card, address);
    if (name[0]) tavrwritestr(card, "]");
  }
}

int HasFilter(AdapterInstance* inst) {
  if (inst->subject[0]) return 1;
  for (const MailAddressGroup& g : inst->mci->app.groups)
    if (g.names[0][0]) return 1;
  return 0;
}

void ListFilters(AdapterInstance* inst) {
  LogInfo* log = &inst->trace;
  vmsg(log, "Subject Filter: %s.", inst->subject[0] ? inst->subject : "<none>");
  bool any = false;
  for (const MailAddressGroup& g : inst->mci->app.groups) any = any || g.names[0][0];
  if (!any) {
    vmsg(log, "Name Filters: <none>.");
    return;
  }
  vmsg(log, "Name Filters:");
  for (int h = 0; h < 4; ++h) {
    const MailAddressGroup& g = inst->mci->app.groups[kStore[h]];
    for (int i = 0; i < GROUP_SLOTS; ++i) {
      if (g.addrs[i][0])
        vmsg(log, "  %4s Filter #%d: %s [%s].", kPrefix[h], i + 1, g.names[i][0] ? g.names[i] : "<none>", g.addrs[i]);
      else if (g.names[i][0])
        vmsg(log, "  %4s Filter #%d: %s.", kPrefix[h], i + 1, g.names[i]);
    }
  }
}

bool Matches(const char* pattern, const char* text) {
  return pattern[0] && text[0] && vpiCompareWildcard(pattern, static_cast<long>(strlen(pattern)), text,
                                                     static_cast<long>(strlen(text))) == 0;
}

// One judgement of the current message: 0 qualifies, 1 does not, or the
// failing operation's status (negative).
int Judge(AdapterInstance* inst) {
  MailCoreInfo* t = inst->mci;
  void* p = t->provider;
  const bool all = t->app.andFlag != 0;
  bool subject = all, from = all, recips = all;
  int rc = t->GetHeaderInit(p);
  if (rc != 0) return rc < 0 ? rc : -rc;
  if (inst->subject[0]) {
    char text[512] = "";
    if ((rc = t->GetSubjectHeader(p, text, sizeof text)) != 0) return -Abs(rc);
    subject = vpiCompareWildcard(inst->subject, static_cast<long>(strlen(inst->subject)), text,
                                 static_cast<long>(strlen(text))) == 0;
  }
  if (subject == all) {
    bool recipientsTakePart = false, recipientMatched = false;
    for (int h = 0; h < 4; ++h) {
      const MailAddressGroup& g = t->app.groups[kStore[h]];
      if (!g.names[0][0]) continue;
      if (h > 0) recipientsTakePart = true;
      if ((rc = t->GetFirstAddrHeader(p, h)) != 0) return -Abs(rc);
      bool matched = false;
      for (;;) {
        char name[256] = "", addr[256] = "";
        int found = 0;
        if ((rc = t->GetNextAddrHeader(p, name, sizeof name, addr, sizeof addr, &found)) != 0) return -Abs(rc);
        if (!found) break;
        Trim(name);
        Trim(addr);
        for (int i = 0; i < GROUP_SLOTS && !matched; ++i)
          matched = Matches(g.names[i], name) || Matches(g.addrs[i], addr);
        if (matched) break;
      }
      if (h == 0) {
        from = matched;
        if (from != all) break;
      } else if (matched) {
        recips = true;
        recipientMatched = true;
        break;
      }
    }
    if (all && recipientsTakePart && !recipientMatched) recips = false;
  }
  t->GetHeaderTerm(p);
  const bool qualifies = all ? (subject && from && recips) : (subject || from || recips);
  return qualifies ? 0 : 1;
}

// Ends the job after a failure the retry rule could not overcome.
void GiveUp(AdapterInstance* inst, EXITPARAM* r, int status) {
  MailCoreInfo* t = inst->mci;
  if (!inst->hostManaged && t->provider) t->Logoff(t->provider);
  HandSessionBack(inst);
  DoFreeMem(inst);
  EndMailJob(inst, r, LOGCLOSE_TERMINATED);
  HandleTavrinexResult(r, -Abs(status ? status : 1), "Mail_Error");
}

// Removes the received messages that are not committed yet. 1 confirmed; 0
// failed (the job has ended).
int CommitMessageGet(AdapterInstance* inst, int* status) {
  if (inst->keepServer) return 1;
  MailCoreInfo* t = inst->mci;
  MailApplication& a = t->app;
  const int hnd = t->MsgHNDSize(t->provider);
  for (int i = 0; i < a.received; ++i) {
    if (!a.receivedFlags[i] || a.committedFlags[i]) continue;
    void* handle = static_cast<char*>(a.handles) + static_cast<size_t>(i) * static_cast<size_t>(hnd);
    const int rc = MailRetry(inst, [&] {
      return inst->anyFound ? t->DeleteMessage(t->provider, handle) : t->MarkMessageAsRead(t->provider, handle);
    });
    if (rc != 0) {
      *status = rc;
      return 0;
    }
    a.committedFlags[i] = 1;
  }
  return 1;
}

bool Grow(MailCoreInfo* t, int entries) {
  MailApplication& a = t->app;
  const size_t n = static_cast<size_t>(entries);
  void* ids = realloc(a.ids, n * static_cast<size_t>(t->MsgIDSize(t->provider)));
  if (ids) a.ids = ids;
  void* handles = realloc(a.handles, n * static_cast<size_t>(t->MsgHNDSize(t->provider)));
  if (handles) a.handles = handles;
  auto* rf = static_cast<int32_t*>(realloc(a.receivedFlags, n * sizeof(int32_t)));
  if (rf) a.receivedFlags = rf;
  auto* cf = static_cast<int32_t*>(realloc(a.committedFlags, n * sizeof(int32_t)));
  if (cf) a.committedFlags = cf;
  return ids && handles && rf && cf;
}

// The header block of the current message (and the audit's From text).
int HeaderBlock(AdapterInstance* inst, tavriobuf* card) {
  MailCoreInfo* t = inst->mci;
  void* p = t->provider;
  const bool header = inst->headerFound != 0;
  int rc = t->GetHeaderInit(p);
  if (rc != 0) return -Abs(rc);
  char name[256] = "", addr[256] = "";
  int found = 0;
  if ((rc = t->GetFirstAddrHeader(p, 0)) != 0 ||
      (rc = t->GetNextAddrHeader(p, name, sizeof name, addr, sizeof addr, &found)) != 0)
    return -Abs(rc);
  if (header) {
    int first = 1, written = 0;
    WriteRecipHeader(card, "From: ", name, addr, &first, &written);
    if (!written) tavrwritestr(card, "From: ");
    tavrwrite(card, "\r\n", 2);
  }
  snprintf(t->app.auditFrom, sizeof t->app.auditFrom, "%s", Trim(name[0] ? name : addr));
  if (header) {
    char text[512] = "";
    if ((rc = t->GetSubjectHeader(p, text, sizeof text)) != 0) return -Abs(rc);
    WriteHeader(card, "Subject: ", text);
    char date[128] = "";
    if ((rc = t->GetDateHeader(p, date, sizeof date)) != 0) return -Abs(rc);
    WriteHeader(card, "Date: ", date);
    for (int h = 1; h < 4; ++h) {
      if ((rc = t->GetFirstAddrHeader(p, h)) != 0) return -Abs(rc);
      int first = 1, written = 0;
      for (;;) {
        char n2[256] = "", a2[256] = "";
        found = 0;
        if ((rc = t->GetNextAddrHeader(p, n2, sizeof n2, a2, sizeof a2, &found)) != 0) return -Abs(rc);
        if (!found) break;
        WriteRecipHeader(card, kPrefix[h], n2, a2, &first, &written);
      }
      if (written) tavrwrite(card, "\r\n", 2);
    }
  }
  t->GetHeaderTerm(p);
  if (header && !inst->attnameFound) tavrwrite(card, "\r\n", 2);
  return 0;
}

// Step 12: the end of a call.
void Ending(AdapterInstance* inst, EXITPARAM* r, bool handData, int logoffStatus) {
  MailCoreInfo* t = inst->mci;
  tavriobuf* card = inst->cardBuf;
  if (handData && card != nullptr && logoffStatus == 0) {
    int32_t length = 0;
    r->lpDataFromApp = tavriodetachwl(card, &length);
    r->dwFromLen = static_cast<uint32_t>(length);
  }
  if (!inst->hostManaged) {
    DoFreeMem(inst);
    EndMailJob(inst, r, LOGCLOSE_COMPLETED);
  } else {
    if (inst->moreBursts || inst->burstCount) msg(&inst->trace, "Burst #%d Complete.", ++inst->burstCount);
    if (!inst->moreBursts) {
      HandSessionBack(inst);
      if (inst->reusedConn) {
        DoFreeMem(inst);
        EndMailJob(inst, r, LOGCLOSE_COMPLETED);
      } else {
        EndMailJob(inst, r, LOGCLOSE_DEFERRED);
      }
    }
  }
  (void)t;
  if (logoffStatus != 0) HandleTavrinexResult(r, -Abs(logoffStatus), "Mail_Error");
  else HandleTavrinexResult(r, 0, "OK");
}

// Logs off unless host-managed; a logoff that could not confirm the removal
// of taken messages is reported.
int LogoffStatus(AdapterInstance* inst) {
  MailCoreInfo* t = inst->mci;
  if (inst->hostManaged || t->provider == nullptr) return 0;
  return t->Logoff(t->provider);
}

int CleanupCall(EXITPARAM* r) {
  AdapterInstance* inst = CleanupInstance(r);
  if (inst == nullptr) return 0;
  MailCoreInfo* t = inst->mci;
  int logoff = 0;
  if (r->nReturn == 0) {
    int status = 0;
    if (!CommitMessageGet(inst, &status)) {
      GiveUp(inst, r, status);
      return 0;
    }
  } else {
    msg(&inst->trace, "The map did not succeed (%d): the messages stay on the server.", r->nReturn);
  }
  if (t->sessionFlag && t->provider) logoff = t->Logoff(t->provider);
  if (!inst->hostManaged) logoff = logoff ? logoff : 0;
  r->lpv = nullptr;
  Ending(inst, r, false, logoff);
  return 0;
}

int RecvDriver(EXITPARAM* r) {
  if (r->bCleanup) return CleanupCall(r);
  int flagsOk = 0;
  AdapterInstance* inst = DriverInstance(r, DIRECTION_RECEIVE, &flagsOk);
  if (inst == nullptr) return 0;
  if (!flagsOk) {
    DoFreeMem(inst);
    EndMailJob(inst, r, LOGCLOSE_TERMINATED);
    HandleTavrinexResult(r, -1, "Mail_Error");
    return 0;
  }
  MailCoreInfo* t = inst->mci;
  MailApplication& a = t->app;
  LogInfo* log = &inst->trace;
  if (inst->cardBuf == nullptr) inst->cardBuf = static_cast<tavriobuf*>(calloc(1, sizeof(tavriobuf)));
  tavriobuf* card = inst->cardBuf;
  tavriokillrw(card);
  if (inst->echo != nullptr) _tavrio_init(card, inst->echo, inst->echoLen);
  else _tavrio_init(card, r->lpDataToApp, static_cast<int32_t>(r->dwToLen));
  t4email_BeginAudit(inst, 0);

  // 4. Log on. A host-managed card's session was opened by the host, but
  // ends with the clean-up call of a rollback or with "No Messages"; its
  // next call opens it again (a logon of an open session does nothing).
  {
    const int rc = MailRetry(inst, [&] { return t->Logon(t->provider, inst->user, inst->pass); });
    if (rc != 0) {
      GiveUp(inst, r, rc);
      return 0;
    }
  }
  // 5. Filters.
  const bool filters = HasFilter(inst) != 0;
  msg(log, "Message filtering is %s.", filters ? "ON" : "OFF");
  if (filters) ListFilters(inst);
  // 6. Message state.
  // A call that continues no burst starts its message state afresh: the
  // messages of an earlier call were settled then (their numbers belong to
  // a session that may have ended), so no later commit may take them again.
  if (!inst->moreBursts) {
    a.received = 0;
    if (!Grow(t, 1)) {
      GiveUp(inst, r, -5);
      return 0;
    }
  }
  const int startCount = a.received;
  StatusProcMessage(inst, "Getting messages");
  const unsigned tries = inst->retryCount > 1 ? inst->retryCount : 1;
  unsigned attempt = 0;
  int unitCount = 0;
  long callBytes = 0;
  // A card on another's session lets it go; any other card logs off (the
  // POP3 commit) and a host-managed one keeps its instance for the next call.
  auto noMessages = [&]() {
    if (inst->reusedConn) {
      if (!inst->hostManaged && t->provider) t->Logoff(t->provider);
      HandSessionBack(inst);
      DoFreeMem(inst);
      EndMailJob(inst, r, LOGCLOSE_COMPLETED);
    } else {
      if ((t->sessionFlag || !inst->hostManaged) && t->provider) t->Logoff(t->provider);
      if (!inst->hostManaged) DoFreeMem(inst);
      EndMailJob(inst, r, inst->hostManaged ? LOGCLOSE_DEFERRED : LOGCLOSE_COMPLETED);
    }
    if (r->dwSize == EXITPARAM_SIZE) r->bBurst = 0;
    r->lpDataFromApp = nullptr;
    r->dwFromLen = 0;
    HandleTavrinexResult(r, 0, "No Messages");
  };
  // An operation that failed after its retries: in NoFind mode the end of
  // the messages, else the end of the call. True when the loop just ends.
  auto failedForGood = [&](int status) -> bool {
    if (t->noFind && a.received > startCount) {
      vmsg(log, "NoFind specified by mail system; end of messages assumed.");
      return true;
    }
    if (t->noFind) {
      msg(log, "No qualifying messages found.");
      noMessages();
      return false;
    }
    GiveUp(inst, r, status);
    return false;
  };
  const int hnd = t->MsgHNDSize(t->provider);
  for (;;) {
    const int slot = a.received;
    a.receivedFlags[slot] = a.committedFlags[slot] = 0;
    // Every pass after the first since the last received message waits one
    // retry interval and counts as a retry for the audit.
    if (attempt > 0) {
      if (inst->retryInterval > 0) sleep(inst->retryInterval);
      ++a.auditRetry;
    }
    ++attempt;
    a.auditStart = time(nullptr);
    int found = 0;
    int rc = MailRetry(inst, [&] { return t->FindNextMessage(t->provider, !inst->anyFound, &found); });
    if (rc != 0) {
      if (failedForGood(rc)) break;
      return 0;
    }
    if (!found) {
      if (a.received > startCount) break;
      msg(log, "No qualifying messages found.");
      if (attempt < tries) continue;
      emsg(log, "Attempt #%u failed, no more retries allowed.", attempt);
      noMessages();
      return 0;
    }
    void* handle = static_cast<char*>(a.handles) + static_cast<size_t>(slot) * static_cast<size_t>(hnd);
    int verdict = 0;
    rc = MailRetry(inst, [&] {
      const int h = t->GetMessageHnd(t->provider, handle);
      if (h != 0 || !filters) return h;
      verdict = Judge(inst);
      return verdict < 0 ? verdict : 0;
    });
    if (rc != 0) {
      if (failedForGood(rc)) break;
      return 0;
    }
    if (verdict == 1) continue;
    const int32_t before = tavriolenw(card);
    rc = MailRetry(inst, [&] {
      tavrunwrite(card, tavriolenw(card) - before);
      postmsg(log, inst->allFound ? MSG_VERBOSE : MSG_ALWAYS, "Message received successfully.");
      int s = 0;
      if (inst->headerFound || IsActiveLog(&inst->audit)) s = HeaderBlock(inst, card);
      int count = 0;
      if (s == 0 && (!inst->attachFound || inst->textFound)) s = t->GetMessageText(t->provider, &count, card);
      if (s == 0 && inst->attachFound) s = t->GetAttachments(t->provider, &count, card, inst->keepLocal);
      return s;
    });
    if (rc != 0) {
      tavrunwrite(card, tavriolenw(card) - before);
      if (failedForGood(rc)) break;
      return 0;
    }
    a.auditEnd = time(nullptr);
    const int32_t size = tavriolenw(card) - before;
    a.auditSize = size;
    a.auditAddress = a.auditFrom;
    t4email_WriteAuditRec(inst);
    postmsg(log, inst->allFound ? MSG_VERBOSE : MSG_ALWAYS, "Read %d bytes from %s.", size, "message");
    a.receivedFlags[slot] = 1;
    ++a.received;
    callBytes += size;
    attempt = 0;
    a.auditRetry = 0;
    if (!inst->allFound) break;
    if (!Grow(t, a.received + 1)) {
      GiveUp(inst, r, -5);
      return 0;
    }
    ++unitCount;
    if (inst->fetchUnit != 0 && unitCount >= inst->fetchUnit) break;
  }
  StatusProcMessage(inst, "Get completed");
  if (inst->allFound) {
    msg(log, "%d message(s) received successfully.", a.received - startCount);
    msg(log, "Read %ld bytes from %s.", callBytes, "message(s)");
  }
  // 10. Bursts.
  if (unitCount == 0 || unitCount < inst->fetchUnit) r->bBurst = 0;
  if (r->dwSize == EXITPARAM_SIZE) inst->moreBursts = r->bBurst;
  // 11. Commit now, or with rollback on the clean-up call.
  if (inst->rollback) {
    r->bCleanup = 1;
    r->lpv = inst;
    int32_t length = 0;
    r->lpDataFromApp = tavriodetachwl(card, &length);
    r->dwFromLen = static_cast<uint32_t>(length);
    HandleTavrinexResult(r, 0, "OK");
    return 0;
  }
  int status = 0;
  if (!CommitMessageGet(inst, &status)) {
    GiveUp(inst, r, status);
    return 0;
  }
  Ending(inst, r, true, LogoffStatus(inst));
  return 0;
}

}  // namespace

int mcGetMail(EXITPARAM* r) { return UnixMain(RecvDriver, r); }
