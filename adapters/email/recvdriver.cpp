// The receive driver: fills an input card with the qualifying messages of
// the instance's mail system (optional header block, then text and
// attachments), writes one audit line per message, and settles the messages
// on the server: removed after a successful run, left after a failed one,
// the decision deferred to the clean-up call with rollback.
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "adapters/common/entry.h"
#include "adapters/common/jobs.h"
#include "adapters/common/result.h"
#include "mailcore.h"
#include "qrx_export.h"
#include "platform/qrixpi_text.h"
#include "recvlimits.h"
#include "recvsettle.h"
#include "session.h"
#include "sysio/retry_pause.h"

namespace {

const char* const kPrefix[GROUP_COUNT] = {"From: ", "To: ", "cc: ", "bcc: "};
// Header operation group (From, To, cc, bcc) to storage group.
const int kStore[4] = {GROUP_FROM, GROUP_TO, GROUP_CC, GROUP_BCC};

int Abs(int v) { return v < 0 ? -v : v; }

int WriteHeader(tavriobuf* card, const char* prefix, char* value) {
  int n = tavrwritestr(card, prefix);
  n += tavrwritestr(card, vpi_strtrim(value, 0, 0));
  n += tavrwrite(card, "\r\n", 2);
  return n;
}

void WriteRecipHeader(tavriobuf* card, const char* prefix, char* name, char* address, int* first,
                      int* written) {
  vpi_strtrim(name, 0, 0);
  vpi_strtrim(address, 0, 0);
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
        vpi_strtrim(name, 0, 0);
        vpi_strtrim(addr, 0, 0);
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

// Every failing call ends here. A session holding deletions of messages
// whose data this call does not hand on is closed without QUIT, whoever
// would log it off (this call, or the host at the session's end): QUIT
// would commit them and the mail would be lost. The messages stay on the
// server for a later run.
void DropUnhandedMarks(AdapterInstance* inst) {
  MailApplication& a = inst->mci->app;
  if (!a.marksNotHandedOn) return;
  a.marksNotHandedOn = 0;
  emsg(&inst->trace, "Receive failed after deleting messages it did not hand on: closed without QUIT, the "
       "messages stay on the server.");
  if (inst->session != nullptr) _Disconnect2(inst->session, 1, 0, 0);
}

// Ends the job after a failure the retry rule could not overcome.
void GiveUp(AdapterInstance* inst, EXITPARAM* r, int status) {
  MailCoreInfo* t = inst->mci;
  DropUnhandedMarks(inst);
  if (!inst->hostManaged && t->provider) t->Logoff(t->provider);
  HandSessionBack(inst);
  DoFreeMem(inst);
  EndMailJob(inst, r, LOGCLOSE_TERMINATED);
  HandleTavrinexResult(r, -Abs(status ? status : 1), "Mail_Error");
}

// Removes the received messages that are not committed yet. 1 confirmed; 0
// failed (the job has ended). A removal the server refused counts as done,
// as the protocol side answers; it is named in `settle`, and the other
// removals go on, so that the closing QUIT commits them.
int CommitMessageGet(AdapterInstance* inst, int* status, ReceiveSettlement* settle) {
  if (inst->keepServer) return 1;
  MailCoreInfo* t = inst->mci;
  MailApplication& a = t->app;
  const int hnd = t->MsgHNDSize(t->provider);
  for (int i = 0; i < a.received; ++i) {
    if (!a.receivedFlags[i] || a.committedFlags[i]) continue;
    void* handle = static_cast<char*>(a.handles) + static_cast<size_t>(i) * static_cast<size_t>(hnd);
    const int rc = MailRetry(inst, [&] {
      a.deleteRefused = 0;
      return inst->anyFound ? t->DeleteMessage(t->provider, handle) : t->MarkMessageAsRead(t->provider, handle);
    });
    if (rc != 0) {
      *status = rc;
      return 0;
    }
    if (a.deleteRefused != 0) settle->refused.push_back(a.deleteRefused);
    a.deleteRefused = 0;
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
  snprintf(t->app.auditFrom, sizeof t->app.auditFrom, "%s", vpi_strtrim(name[0] ? name : addr, 0, 0));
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

// Releases the message state of a call that ends well; whether a QUIT this
// release sent (the last card on a shared session closes it) was not
// confirmed. Read before the job's end, which may free the instance.
bool FreeMessageState(AdapterInstance* inst) {
  MailApplication& a = inst->mci->app;
  a.quitUnconfirmed = 0;
  DoFreeMem(inst);
  const bool unconfirmed = a.quitUnconfirmed != 0;
  a.quitUnconfirmed = 0;
  return unconfirmed;
}

// The job's end of a call that ends well (step 12); whether a QUIT it sent
// was not confirmed.
bool EndCall(AdapterInstance* inst, EXITPARAM* r) {
  bool unconfirmed = false;
  if (!inst->hostManaged) {
    unconfirmed = FreeMessageState(inst);
    EndMailJob(inst, r, LOGCLOSE_COMPLETED);
    return unconfirmed;
  }
  if (inst->moreBursts || inst->burstCount) msg(&inst->trace, "Burst #%d Complete.", ++inst->burstCount);
  if (inst->moreBursts) return false;
  HandSessionBack(inst);
  if (inst->reusedConn) {
    unconfirmed = FreeMessageState(inst);
    EndMailJob(inst, r, LOGCLOSE_COMPLETED);
  } else {
    EndMailJob(inst, r, LOGCLOSE_DEFERRED);
  }
  return unconfirmed;
}

// Step 12: the end of a call that settled its messages (the data goes on
// now, or went on with the receive call before a clean-up call). It answers
// `code` and `text`, or the warning naming what the settlement left on the
// server: a refused deletion or a QUIT never confirmed (also the QUIT of a
// shared session this call's end closes) leaves mail that may come again,
// but the run's data went on, so the run stands.
void Ending(AdapterInstance* inst, EXITPARAM* r, bool handData, ReceiveSettlement settle, int code = 0,
            const char* text = "OK") {
  tavriobuf* card = inst->cardBuf;
  // The data goes on even when the closing QUIT was not confirmed: the
  // server may have removed the messages by then, so keeping the data back
  // could lose them; at worst they come again with a later run.
  if (handData && card != nullptr) {
    int32_t length = 0;
    r->lpDataFromApp = tavriodetachwl(card, &length);
    r->dwFromLen = static_cast<uint32_t>(length);
  }
  if (settle.quitUnconfirmed)
    emsg(&inst->trace, "The data of the messages is handed on: they may also stay on the server and be "
         "received again.");
  // A QUIT this call sent and found unconfirmed is in `settle`: this call
  // answers for it, so the card's logoff later does not again. (The job's
  // end may release the instance.)
  if (settle.quitUnconfirmed && inst->mci != nullptr) inst->mci->app.quitUnconfirmed = 0;
  // A QUIT the job's end sends is not in this call's trace any more.
  settle.quitUnconfirmed = EndCall(inst, r) || settle.quitUnconfirmed;
  const std::string warning = SettlementWarning(settle);
  if (warning.empty()) {
    HandleTavrinexResult(r, code, text);
  } else if (code > 0) {
    // The call's own warning (messages left unread) and this one, in one
    // text: the answer keeps a text longer than its field whole, so neither
    // is dropped for room.
    HandleTavrinexResult(r, code, (std::string(text) + "; " + warning).c_str());
  } else {
    HandleTavrinexResult(r, MAIL_NOT_SETTLED, warning.c_str());
  }
}

// Logs off unless host-managed; a logoff that could not confirm the removal
// of taken messages is reported.
int LogoffStatus(AdapterInstance* inst) {
  MailCoreInfo* t = inst->mci;
  if (inst->hostManaged || t->provider == nullptr) return 0;
  return t->Logoff(t->provider);
}

// The clean-up call of a rollback: the run's data went on with the receive
// call, so after a successful map whatever the settlement leaves on the
// server is a warning, not a failure of a run whose output stands.
int CleanupCall(EXITPARAM* r) {
  AdapterInstance* inst = CleanupInstance(r);
  if (inst == nullptr) return 0;
  MailCoreInfo* t = inst->mci;
  ReceiveSettlement settle;
  if (r->nReturn == 0) {
    int status = 0;
    if (!CommitMessageGet(inst, &status, &settle)) {
      if (WSCallBoundEnded()) {
        // Cut by the call's time bound: closed without QUIT, so that none
        // of the deletions this call asked for is committed.
        const std::string& why = WSCallBound::Current()->Reason();
        emsg(&inst->trace, "%s: the messages stay on the server.", why.c_str());
        CardTooLarge(inst->session, &inst->trace, why);
        status = MAIL_TOO_LARGE;
      }
      GiveUp(inst, r, status);
      return 0;
    }
  } else {
    msg(&inst->trace, "The map did not succeed (%d): the messages stay on the server.", r->nReturn);
  }
  if (t->sessionFlag && t->provider) settle.quitUnconfirmed = t->Logoff(t->provider) != 0;
  r->lpv = nullptr;
  Ending(inst, r, false, settle);
  return 0;
}

// One receive call's state, handed from step to step.
struct ReceiveCall {
  ReceiveCall(EXITPARAM* record, AdapterInstance* instance)
      : r(record), inst(instance), t(instance->mci), a(instance->mci->app), log(&instance->trace) {}
  EXITPARAM* r;
  AdapterInstance* inst;
  MailCoreInfo* t;
  MailApplication& a;
  LogInfo* log;
  tavriobuf* card = nullptr;
  bool filters = false;
  int startCount = 0;  // messages received before this call
  unsigned tries = 1, attempt = 0;
  int unitCount = 0;
  long callBytes = 0;
  int hnd = 0;  // size of one message handle
  // Messages this call could not read, by number, with the reason; they
  // stay on the server.
  std::vector<std::pair<int, std::string>> left;
  int64_t looked = 0;   // messages this call found, taken or not
  std::string walkCut;  // why the walk stopped before the mailbox's end
};

// The answer text of a call that left messages unread: each by its number
// and reason while that fits the answer (99 characters), else as many
// numbers as fit with the first reason; the trace names every one.
std::string LeftUnreadText(const std::vector<std::pair<int, std::string>>& left) {
  constexpr size_t kRoom = 99;
  const auto& [first, why] = left.front();
  if (left.size() == 1) return "Message " + std::to_string(first) + " left unread: " + why;
  std::string all = "Messages left unread:";
  for (size_t i = 0; i < left.size(); ++i)
    all += (i ? "; " : " ") + std::to_string(left[i].first) + " (" + left[i].second + ")";
  if (all.size() <= kRoom) return all;
  std::string numbers;
  for (const auto& m : left) numbers += (numbers.empty() ? "" : ", ") + std::to_string(m.first);
  all = "Messages left unread: " + numbers + " (" + std::to_string(first) + ": " + why + ")";
  if (all.size() <= kRoom) return all;
  return std::to_string(left.size()) + " messages left unread (trace); first " + std::to_string(first) + ": " +
         why;
}

// The answer of a call that ends well: the warning naming what it left.
std::pair<int, std::string> CallAnswer(const ReceiveCall& c, const char* text) {
  if (!c.walkCut.empty()) return {MAIL_LEFT_UNREAD, c.walkCut + ": the rest stay on the server"};
  if (c.left.empty()) return {0, text};
  return {MAIL_LEFT_UNREAD, LeftUnreadText(c.left)};
}

// How a step of the message loop leaves it: go on with the step after it,
// start the next pass, end the loop (the call goes on), or the call has ended.
enum class Pass { kGoOn, kAgain, kStop, kEnded };

// The current message cannot be read: it stays on the server (it is never
// marked received, so nothing removes it), and the loop goes on with the
// next message at once, as after a message read.
Pass LeaveUnread(ReceiveCall& c) {
  c.left.emplace_back(c.a.unreadableNumber, c.a.unreadable);
  emsg(c.log, "Message %d left on the server: %s.", c.a.unreadableNumber, c.a.unreadable);
  c.attempt = 0;
  c.a.auditRetry = 0;
  return Pass::kAgain;
}

// The instance of a call whose flags are sound; null when there is none or
// the call has ended.
AdapterInstance* OpenCall(EXITPARAM* r) {
  int flagsOk = 0;
  AdapterInstance* inst = DriverInstance(r, DIRECTION_RECEIVE, &flagsOk);
  if (inst == nullptr || flagsOk) return inst;
  DoFreeMem(inst);
  EndMailJob(inst, r, LOGCLOSE_TERMINATED);
  HandleTavrinexResult(r, -1, "Mail_Error");
  return nullptr;
}

// The card buffer reads from the echo, else from the data handed in.
void PrepareCard(ReceiveCall& c) {
  AdapterInstance* inst = c.inst;
  if (inst->cardBuf == nullptr) inst->cardBuf = static_cast<tavriobuf*>(calloc(1, sizeof(tavriobuf)));
  c.card = inst->cardBuf;
  tavriokillrw(c.card);
  if (inst->echo != nullptr) _tavrio_init(c.card, inst->echo, inst->echoLen);
  else _tavrio_init(c.card, c.r->lpDataToApp, static_cast<int32_t>(c.r->dwToLen));
}

// The card passed one of its bounds (`why` names it and its setting): the
// call fails, the card's data is let go, and the connection is closed
// without QUIT, so that every message of the session stays on the server
// for a later run.
Pass OverCardBound(ReceiveCall& c, const std::string& why) {
  emsg(c.log, "%s: the messages stay on the server.", why.c_str());
  tavriokillrw(c.card);
  CardTooLarge(c.inst->session, c.log, why);
  GiveUp(c.inst, c.r, MAIL_TOO_LARGE);
  return Pass::kEnded;
}

// The call passed its time bound (wscallbound.h): it fails as at a card
// bound, without QUIT, so that nothing it took is deleted.
Pass OverCallTime(ReceiveCall& c) { return OverCardBound(c, WSCallBound::Current()->Reason()); }

// Whether the call's time bound leaves room for a pause of `pause` (none:
// whether it has not passed yet); true while no bound is armed.
bool CallTimeLeaves(std::chrono::seconds pause) {
  const WSCallBound* call = WSCallBound::Current();
  return call == nullptr || call->Leaves(pause);
}

// 4. Log on. A host-managed card's session was opened by the host, but
// ends with the clean-up call of a rollback or with "No Messages"; its
// next call opens it again (a logon of an open session does nothing).
bool LogOn(ReceiveCall& c) {
  const int rc = MailRetry(c.inst, [&] { return c.t->Logon(c.t->provider, c.inst->user, c.inst->pass); });
  if (rc == 0) return true;
  if (WSCallBoundEnded()) OverCallTime(c);
  else GiveUp(c.inst, c.r, rc);
  return false;
}

// 5. Filters.
bool ReportFilters(AdapterInstance* inst) {
  const bool filters = HasFilter(inst) != 0;
  msg(&inst->trace, "Message filtering is %s.", filters ? "ON" : "OFF");
  if (filters) ListFilters(inst);
  return filters;
}

// 6. Message state.
// A call that continues no burst starts its message state afresh: the
// messages of an earlier call were settled then (their numbers belong to
// a session that may have ended), so no later commit may take them again.
bool ResetMessageState(ReceiveCall& c) {
  if (c.inst->moreBursts) return true;
  c.a.received = 0;
  if (Grow(c.t, 1)) return true;
  GiveUp(c.inst, c.r, -5);
  return false;
}

// A card on another's session lets it go; any other card logs off (the
// POP3 commit) and a host-managed one keeps its instance for the next call.
void NoMessages(ReceiveCall& c) {
  AdapterInstance* inst = c.inst;
  MailCoreInfo* t = c.t;
  EXITPARAM* r = c.r;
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
  const auto [code, text] = CallAnswer(c, "No Messages");
  HandleTavrinexResult(r, code, text.c_str());
}

// Messages this instance holds from this call or from earlier bursts of a
// card read in bursts. Once there are some, finding no further message ends
// the loop: the call then answers with what it has, and a rollback's
// clean-up call still finds the session it needs to delete them. ("No
// Messages" would log off first.)
bool HoldsMessages(const ReceiveCall& c) { return c.a.received > 0; }

// An operation that failed after its retries: in NoFind mode the end of
// the messages, else the end of the call.
Pass FailedForGood(ReceiveCall& c, int status) {
  if (WSCallBoundEnded()) return OverCallTime(c);
  if (c.t->noFind && HoldsMessages(c)) {
    vmsg(c.log, "NoFind specified by mail system; end of messages assumed.");
    return Pass::kStop;
  }
  if (c.t->noFind) {
    msg(c.log, "No qualifying messages found.");
    NoMessages(c);
    return Pass::kEnded;
  }
  GiveUp(c.inst, c.r, status);
  return Pass::kEnded;
}

// Every pass after the first since the last received message waits one
// retry interval and counts as a retry for the audit. False when a stop of
// the server cut that wait: no further pass is made.
bool StartAttempt(ReceiveCall& c) {
  if (c.attempt > 0) {
    if (!sysio::PauseBeforeRetrySeconds(c.inst->retryInterval)) return false;
    ++c.a.auditRetry;
  }
  ++c.attempt;
  c.a.auditStart = time(nullptr);
  return true;
}

Pass FindNext(ReceiveCall& c) {
  int found = 0;
  const int rc = MailRetry(c.inst, [&] { return c.t->FindNextMessage(c.t->provider, !c.inst->anyFound, &found); });
  if (rc != 0) return FailedForGood(c, rc);
  if (found) return Pass::kGoOn;
  if (HoldsMessages(c)) return Pass::kStop;
  msg(c.log, "No qualifying messages found.");
  if (c.attempt < c.tries) return Pass::kAgain;
  emsg(c.log, "Attempt #%u failed, no more retries allowed.", c.attempt);
  NoMessages(c);
  return Pass::kEnded;
}

// Takes the message's handle and, with filters, judges it; a message that
// does not qualify starts the next pass.
Pass Qualify(ReceiveCall& c, void* handle) {
  int verdict = 0;
  const int rc = MailRetry(c.inst, [&] {
    const int h = c.t->GetMessageHnd(c.t->provider, handle);
    if (h != 0 || !c.filters) return h;
    verdict = Judge(c.inst);
    // A header that cannot be read is no failure of the call.
    if (verdict == MAIL_UNREADABLE) return 0;
    return verdict < 0 ? verdict : 0;
  });
  if (rc != 0) return FailedForGood(c, rc);
  if (verdict == MAIL_UNREADABLE) return LeaveUnread(c);
  return verdict == 1 ? Pass::kAgain : Pass::kGoOn;
}

// The message into the card: header block, text and attachments. A retry
// starts again from what the card held before; size gets what was added.
Pass ReadIntoCard(ReceiveCall& c, int32_t* size) {
  AdapterInstance* inst = c.inst;
  MailCoreInfo* t = c.t;
  tavriobuf* card = c.card;
  const int32_t before = tavriolenw(card);
  bool unreadable = false;
  const int rc = MailRetry(inst, [&] {
    tavrunwrite(card, tavriolenw(card) - before);
    int s = 0;
    if (inst->headerFound || IsActiveLog(&inst->audit)) s = HeaderBlock(inst, card);
    int count = 0;
    if (s == 0 && (!inst->attachFound || inst->textFound)) s = t->GetMessageText(t->provider, &count, card);
    if (s == 0 && inst->attachFound) s = t->GetAttachments(t->provider, &count, card, inst->keepLocal);
    // A message that cannot be read is read no better by another try.
    unreadable = s == MAIL_UNREADABLE;
    if (unreadable) return 0;
    // Said only once what was asked for is in the card.
    if (s == 0) postmsg(c.log, inst->allFound ? MSG_VERBOSE : MSG_ALWAYS, "Message received successfully.");
    return s;
  });
  if (rc != 0 || unreadable) tavrunwrite(card, tavriolenw(card) - before);
  if (rc != 0) return FailedForGood(c, rc);
  if (unreadable) return LeaveUnread(c);
  *size = tavriolenw(card) - before;
  return Pass::kGoOn;
}

// The audit line and the counts of a message read whole; the loop ends
// after one message unless the card takes all, or when its fetch unit is full.
Pass NoteReceived(ReceiveCall& c, int slot, int32_t size) {
  MailApplication& a = c.a;
  a.auditEnd = time(nullptr);
  a.auditSize = size;
  a.auditAddress = a.auditFrom;
  t4email_WriteAuditRec(c.inst);
  postmsg(c.log, c.inst->allFound ? MSG_VERBOSE : MSG_ALWAYS, "Read %d bytes from %s.", size, "message");
  a.receivedFlags[slot] = 1;
  ++a.received;
  c.callBytes += size;
  c.attempt = 0;
  a.auditRetry = 0;
  if (!c.inst->allFound) return Pass::kStop;
  if (!Grow(c.t, a.received + 1)) {
    GiveUp(c.inst, c.r, -5);
    return Pass::kEnded;
  }
  ++c.unitCount;
  if (c.inst->fetchUnit != 0 && c.unitCount >= c.inst->fetchUnit) return Pass::kStop;
  return Pass::kAgain;
}

// Every message read passes here, whatever the family, the burst or the
// caller: a message more than the card may take is not read, and a card
// whose data grew past its bound is not handed on.
Pass RoomForAnother(ReceiveCall& c) {
  const std::string why = CardMessagesOver(c.a.received);
  return why.empty() ? Pass::kGoOn : OverCardBound(c, why);
}

Pass WithinCardBytes(ReceiveCall& c) {
  const std::string why = CardBytesOver(tavriolenw(c.card));
  return why.empty() ? Pass::kGoOn : OverCardBound(c, why);
}

// Every message the call finds passes here, before anything of it is read:
// past the walk bound the call ends with what it took (the messages it did
// not look at stay on the server, and its answer says so), or with no
// messages when it took none.
Pass WithinWalk(ReceiveCall& c) {
  const std::string why = CardWalkOver(c.looked++);
  if (why.empty()) return Pass::kGoOn;
  c.walkCut = why;
  emsg(c.log, "%s: the messages not looked at stay on the server.", why.c_str());
  if (HoldsMessages(c)) return Pass::kStop;
  NoMessages(c);
  return Pass::kEnded;
}

// One pass: find the next message, judge it, read it into the card.
Pass ReceiveOne(ReceiveCall& c) {
  const int slot = c.a.received;
  c.a.receivedFlags[slot] = c.a.committedFlags[slot] = 0;
  c.a.unreadable[0] = '\0';
  // Each pass, and the pause before a pass that retries, within the call's time.
  if (!CallTimeLeaves(std::chrono::seconds(c.attempt > 0 ? c.inst->retryInterval : 0))) return OverCallTime(c);
  if (!StartAttempt(c)) {
    // The call fails: the messages it may have read stay on the server,
    // and the run that asked is cut short.
    emsg(c.log, "Attempt #%u not made: %s.", c.attempt + 1, sysio::kStopEndedRetries);
    GiveUp(c.inst, c.r, -1);
    return Pass::kEnded;
  }
  Pass p = FindNext(c);
  if (p != Pass::kGoOn) return p;
  if ((p = WithinWalk(c)) != Pass::kGoOn) return p;
  void* handle = static_cast<char*>(c.a.handles) + static_cast<size_t>(slot) * static_cast<size_t>(c.hnd);
  if ((p = Qualify(c, handle)) != Pass::kGoOn) return p;
  if ((p = RoomForAnother(c)) != Pass::kGoOn) return p;
  int32_t size = 0;
  if ((p = ReadIntoCard(c, &size)) != Pass::kGoOn) return p;
  if ((p = WithinCardBytes(c)) != Pass::kGoOn) return p;
  return NoteReceived(c, slot, size);
}

// The message loop; false when the call has ended inside it.
bool ReceiveMessages(ReceiveCall& c) {
  for (;;) {
    const Pass p = ReceiveOne(c);
    if (p == Pass::kStop) return true;
    if (p == Pass::kEnded) return false;
  }
}

// 10. Bursts.
void SetBursts(ReceiveCall& c) {
  if (c.unitCount == 0 || c.unitCount < c.inst->fetchUnit) c.r->bBurst = 0;
  if (c.r->dwSize == EXITPARAM_SIZE) c.inst->moreBursts = c.r->bBurst;
}

// With rollback the card's data goes back now and the commit waits for the
// clean-up call, which gets the instance.
void HandOverForRollback(ReceiveCall& c) {
  EXITPARAM* r = c.r;
  r->bCleanup = 1;
  r->lpv = c.inst;
  int32_t length = 0;
  r->lpDataFromApp = tavriodetachwl(c.card, &length);
  r->dwFromLen = static_cast<uint32_t>(length);
  const auto [code, text] = CallAnswer(c, "OK");
  HandleTavrinexResult(r, code, text.c_str());
}

// The end of a call that read its messages: totals, bursts, then the
// commit now or on the clean-up call (11).
void FinishCall(ReceiveCall& c) {
  AdapterInstance* inst = c.inst;
  StatusProcMessage(inst, "Get completed");
  if (inst->allFound) {
    msg(c.log, "%d message(s) received successfully.", c.a.received - c.startCount);
    msg(c.log, "Read %ld bytes from %s.", c.callBytes, "message(s)");
  }
  SetBursts(c);
  if (inst->rollback) {
    HandOverForRollback(c);
    return;
  }
  int status = 0;
  ReceiveSettlement settle;
  // From the first deletion until the data is handed on, a failing end of
  // the call must not commit the deletions (DropUnhandedMarks).
  c.a.marksNotHandedOn = 1;
  if (!CommitMessageGet(inst, &status, &settle)) {
    if (WSCallBoundEnded()) OverCallTime(c);
    else GiveUp(inst, c.r, status);
    return;
  }
  c.a.marksNotHandedOn = 0;
  const auto [code, text] = CallAnswer(c, "OK");
  settle.quitUnconfirmed = LogoffStatus(inst) != 0;
  Ending(inst, c.r, true, settle, code, text.c_str());
}

// The time the host's logon call for this read took, once: the first
// receive call after that logon has that much less of its bound.
std::chrono::milliseconds TakeLogonSpent(AdapterInstance* inst) {
  MailApplication& a = inst->mci->app;
  const std::chrono::milliseconds spent(a.logonSpentMs);
  a.logonSpentMs = 0;
  return spent;
}

// A receive call after its instance is known (making it talks to no server).
int ReceiveCallBody(EXITPARAM* r) {
  AdapterInstance* inst = OpenCall(r);
  if (inst == nullptr) return 0;
  // Every wait of the call ends by this bound, the logon the host made for
  // this read counted in.
  const WSCallBound bound = ArmReceiveBound(TakeLogonSpent(inst));
  ReceiveCall c(r, inst);
  PrepareCard(c);
  t4email_BeginAudit(inst, 0);
  if (!LogOn(c)) return 0;
  c.filters = ReportFilters(inst);
  if (!ResetMessageState(c)) return 0;
  c.startCount = c.a.received;
  StatusProcMessage(inst, "Getting messages");
  c.tries = inst->retryCount > 1 ? inst->retryCount : 1;
  c.hnd = c.t->MsgHNDSize(c.t->provider);
  if (ReceiveMessages(c)) FinishCall(c);
  return 0;
}

int RecvDriver(EXITPARAM* r) {
  if (!r->bCleanup) return ReceiveCallBody(r);
  // Every wait of the clean-up call ends by a bound of its own.
  const WSCallBound bound = ArmReceiveBound();
  return CleanupCall(r);
}

}  // namespace

int mcGetMail(EXITPARAM* r) { return UnixMain(RecvDriver, r); }
