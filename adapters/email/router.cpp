// The generic operation table: the first option pass picks the protocol
// family from -proto and has it fill a nested table; every operation is then
// routed to that nested table with the family's own provider instance.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <utility>

#include "adapters/common/flags.h"
#include "adapters/common/log.h"
#include "adapters/common/spare_blocks.h"
#include "option_tables.h"

namespace {

// Runs one nested operation with the instance pointed at the nested table.
template <typename Op, typename... Args>
int Route(void* self, Op MailCoreInfo::*op, Args... args) {
  // `self` is the outer table's provider, which GetMailCoreInfo set to the router; the family's
  // own provider is passed only further down.
  auto* r = static_cast<EMailRouter*>(self);
  // An operation the family left null answers -1, just as a router whose option pass has not
  // loaded a family does.
  if (r == nullptr || !r->loaded || r->instance == nullptr || r->nested.*op == nullptr) return -1;
  AdapterInstance* inst = r->instance;
  MailCoreInfo* saved = inst->mci;
  r->saved = saved;
  // Code that reaches its table through the instance must find the family's table during the
  // operation, not the outer one.
  inst->mci = &r->nested;
  // The shared fields go in before the operation and come back after it. Only what mciCopyUser
  // lists returns to the outer table: a nested read that sets unreadableNumber is seen by the
  // caller, while a change to another field of `app` stays in the nested table.
  if (saved != nullptr) mciCopyUser(&r->nested, saved);
  const int rc = (r->nested.*op)(r->nested.provider, args...);
  inst->mci = saved;
  if (saved != nullptr) mciCopyUser(saved, &r->nested);
  r->saved = nullptr;
  return rc;
}

// From here on the entries only adapt a signature to Route. They share its -1, so a caller cannot
// tell a missing operation from a family's own -1.
int EMailMsgIDSize(void* s) { return Route(s, &MailCoreInfo::MsgIDSize); }
int EMailMsgHNDSize(void* s) { return Route(s, &MailCoreInfo::MsgHNDSize); }
int EMailDBEntTyp(void* s) { return Route(s, &MailCoreInfo::DBEntTyp); }
int EMailLogon(void* s, const char* u, const char* p) { return Route(s, &MailCoreInfo::Logon, u, p); }
int EMailLogoff(void* s) { return Route(s, &MailCoreInfo::Logoff); }
int EMailFindNextMessage(void* s, int unread, int* found) {
  return Route(s, &MailCoreInfo::FindNextMessage, unread, found);
}
int EMailGetMessageHnd(void* s, void* h) { return Route(s, &MailCoreInfo::GetMessageHnd, h); }
int EMailGetMessageUID(void* s, void* id) { return Route(s, &MailCoreInfo::GetMessageUID, id); }
int EMailGetHeaderInit(void* s) { return Route(s, &MailCoreInfo::GetHeaderInit); }
int EMailGetSubjectHeader(void* s, char* o, int n) { return Route(s, &MailCoreInfo::GetSubjectHeader, o, n); }
int EMailGetDateHeader(void* s, char* o, int n) { return Route(s, &MailCoreInfo::GetDateHeader, o, n); }
int EMailGetFirstAddrHeader(void* s, int g) { return Route(s, &MailCoreInfo::GetFirstAddrHeader, g); }
int EMailGetNextAddrHeader(void* s, char* name, int ns, char* addr, int as, int* found) {
  return Route(s, &MailCoreInfo::GetNextAddrHeader, name, ns, addr, as, found);
}
int EMailGetHeaderTerm(void* s) { return Route(s, &MailCoreInfo::GetHeaderTerm); }
int EMailGetMessageText(void* s, int* count, tavriobuf* card) {
  return Route(s, &MailCoreInfo::GetMessageText, count, card);
}
int EMailGetAttachments(void* s, int* count, tavriobuf* card, int keep) {
  return Route(s, &MailCoreInfo::GetAttachments, count, card, keep);
}
int EMailMarkMessageAsRead(void* s, void* h) { return Route(s, &MailCoreInfo::MarkMessageAsRead, h); }
int EMailDeleteMessage(void* s, void* h) { return Route(s, &MailCoreInfo::DeleteMessage, h); }
int EMailAddRecipient(void* s, int g, const char* n, const char* a) {
  return Route(s, &MailCoreInfo::AddRecipient, g, n, a);
}
int EMailSendMessage(void* s, const char* subject, const char* text, const char* path,
                     const char* name, int receipt) {
  return Route(s, &MailCoreInfo::SendMessage, subject, text, path, name, receipt);
}

// Frees the family's instance, then the router itself.
int EMailFreeMemory(void* s) {
  auto* r = static_cast<EMailRouter*>(s);
  if (r == nullptr) return -1;
  // Route still writes to the router after the operation returns, so the block can be given back
  // only afterwards. It is given back even when Route answers -1 because no family was loaded; `s`
  // is invalid from then on.
  const int rc = Route(s, &MailCoreInfo::FreeMemory);
  ReturnBlock(r);
  return rc;
}

// Both instances are routed for the duration of the question.
int EMailQueryReuse(void* a, void* b) {
  auto* ra = static_cast<EMailRouter*>(a);
  auto* rb = static_cast<EMailRouter*>(b);
  if (ra == nullptr || rb == nullptr || !ra->loaded || !rb->loaded) return 0;
  // The same function pointer on both sides shows that one family filled both tables, so its
  // QueryReuse can read either provider. Different families answer 0, no reuse.
  if (ra->nested.QueryReuse == nullptr || ra->nested.QueryReuse != rb->nested.QueryReuse) return 0;
  AdapterInstance* ib = rb->instance;
  MailCoreInfo* savedB = ib ? ib->mci : nullptr;
  // Route repoints only the instance of `a`; that of `b` has to be switched and restored by hand
  // around it.
  if (ib) ib->mci = &rb->nested;
  const int rc = Route(a, &MailCoreInfo::QueryReuse, rb->nested.provider);
  if (ib) {
    ib->mci = savedB;
    if (savedB != nullptr) mciCopyUser(savedB, &rb->nested);
  }
  return rc;
}

struct Family {
  MailFamily family;
  const char* unavailable;
  MailCoreProvider provider;
};

// EMailFlags indexes this table with the result of FamilyOf, so each row must stand at the
// position of its own MailFamily value.
const Family kFamilies[FAMILY_COUNT] = {
    {FAMILY_INET, "INET services are not available.", GetMailCoreInfoINET},
    {FAMILY_VIM, "VIM services are not available.", GetMailCoreInfoVIM},
    {FAMILY_MAPI, "MAPI services are not available", GetMailCoreInfoMAPI},
    {FAMILY_QUIREN, "QUIREN services are not available.", GetMailCoreInfoQUIREN},
};

// Case does not matter, and a missing or unknown protocol falls to FAMILY_INET. The VIM names are
// listed again in RawConflict, so a new alias has to be added in both places.
MailFamily FamilyOf(const char* proto) {
  if (strcasecmp(proto, "MAPI") == 0) return FAMILY_MAPI;
  if (strcasecmp(proto, "VIM") == 0 || strcasecmp(proto, "QUIREN") == 0 ||
      strcasecmp(proto, "VEXPOST") == 0)
    return FAMILY_VIM;
  if (strcasecmp(proto, "CQUIREN") == 0) return FAMILY_QUIREN;
  return FAMILY_INET;
}

// Apart from `proto`, the fields only mark that an option was given; its value is left to the
// family's own pass.
struct GenericOptions {
  char proto[33];
  int32_t raw, attach, cc, bcc, header, text, priority, receipt, subject, type;
};

// The first message of the conflicts of -raw with other options, or null.
// A raw message is taken or sent as it is, so options that would shape it
// conflict. Receiving, the address and subject patterns filter which
// messages are taken and -raw leaves them as they came; sending, -header
// writes the adapter's header block in front of the card's message.
const char* RawConflict(const GenericOptions& o, int direction) {
  if (!o.raw) return nullptr;
  const bool receive = direction == DIRECTION_RECEIVE;
  // The order of the rows decides which conflict is reported, and a 0 switches a row off for one
  // direction. Sending with -raw, -cc and -attach names -attach; receiving with -raw, -cc and
  // -header names -header, as -cc does not count there.
  const std::pair<int32_t, const char*> rows[] = {
      {o.attach, "RAW specified with -attach."},
      {receive ? 0 : o.cc, "RAW specified with -cc."},
      {receive ? 0 : o.bcc, "RAW specified with -bcc."},
      {receive ? o.header : 0, "RAW specified with -header."},
      {o.text, "RAW specified with -text."},
      {o.priority, "RAW specified with -priority."},
      {o.receipt, "RAW specified with -receipt."},
      {receive ? 0 : o.subject, "RAW specified with -subject."},
      {o.type, o.attach ? "RAW specified with -type."
                          : "-type specified with no -attach: -type has no effect."}};
  for (const auto& row : rows)
    if (row.first) return row.second;
  // The protocol is looked at only when no option conflicts, so -raw with -text and -proto MAPI is
  // refused for -text.
  if (strcasecmp(o.proto, "MAPI") == 0) return "RAW specified with MAPI proto.";
  if (strcasecmp(o.proto, "VIM") == 0 || strcasecmp(o.proto, "QUIREN") == 0 ||
      strcasecmp(o.proto, "VEXPOST") == 0)
    return "RAW specified with VIM protocol.";
  if (strcasecmp(o.proto, "CQUIREN") == 0) return "RAW specified with CORVEL QUIREN protocol.";
  return nullptr;
}

// The first option pass: family choice and the protocol's own pass.
int EMailFlags(AdapterInstance* inst, MailCoreInfo* table) {
  if (inst == nullptr || table == nullptr) return 0;
  auto* router = static_cast<EMailRouter*>(table->provider);
  if (router == nullptr) return 0;
  // Zeroed, because an option that is not given must read as 0 in RawConflict.
  GenericOptions o{};
  FlagDef traceSubs[TRACE_SUBS];
  TraceSubFlags(inst, traceSubs);
  // The rows point into `o` and the instance, so both must outlive the parse. -trace and -debug
  // fill the same fields.
  FlagDef rows[] = {
      FlagRow("-trace", "-t", &inst->traceFound, sizeof inst->traceFile, inst->traceFile, 1, traceSubs),
      FlagRow("-debug", "-d", &inst->traceFound, sizeof inst->traceFile, inst->traceFile, 1, traceSubs),
      FlagRow("-proto", "-pr", nullptr, sizeof o.proto, o.proto, 1, nullptr, "mail protocol"),
      FlagRow("-raw", nullptr, &o.raw, 0, nullptr),
      FlagRow("-attach", "-att", &o.attach, 0, nullptr, 1, nullptr, "file attachment"),
      FlagRow("-cc", nullptr, &o.cc, 0, nullptr),
      FlagRow("-bcc", nullptr, &o.bcc, 0, nullptr),
      FlagRow("-header", "-hdr", &o.header, 0, nullptr, 1, nullptr, "header"),
      FlagRow("-text", "-txt", &o.text, 0, nullptr, 1, nullptr, "text"),
      FlagRow("-priority", "-pri", &o.priority, 0, nullptr, 1, nullptr, "priority"),
      FlagRow("-receipt", "-rcpt", &o.receipt, 0, nullptr, 1, nullptr, "receipt"),
      FlagRow("-subject", "-sub", &o.subject, 0, nullptr, 1, nullptr, "subject"),
      FlagRow("-type", "-ty", &o.type, 0, nullptr, 1, nullptr, "type"),
      FlagEnd()};

  // The log is held back during this pass. Each way out below sets the flag to 0 again before a
  // log is started or the family's pass runs.
  inst->deferLog = 1;
  ProcessFlagsEx(inst, rows, nullptr);
  // Must come before the provider call and the copies: mciCopyUser and mciCopyApplication silently
  // do nothing when the versions of two tables differ.
  router->nested.version = MAILCORE_VERSION;

  const char* message = RawConflict(o, inst->direction);
  const bool refused = message != nullptr && o.raw;
  if (refused) {
    // The card's result carries the refusal's own text, so the report log
    // says why; nothing is sent or received.
    inst->deferLog = 0;
    StartDebugLog(inst, nullptr);
    rmsg(&inst->trace, FLAGS_OPTION_REFUSED, "%s", message);
    return 0;
  }
  if (!refused) {
    const Family& f = kFamilies[FamilyOf(o.proto)];
    if (FamilyStarted(f.family)) {
      // The provider fills the nested table and replaces `message` with its own outcome, which is
      // logged further down.
      router->loaded = f.provider(&router->nested, &inst->trace, &message);
    } else {
      message = f.unavailable;
    }
  }
  router->instance = inst;
  // Success is recognised by the exact text, the one GetMailCoreInfo also gives. A provider that
  // words it differently has its message logged as an error, though `loaded` alone decides whether
  // the pass goes on.
  const bool success = message != nullptr && strcmp(message, "GetMailCoreInfo: Successful.") == 0;

  if (!router->loaded) {
    inst->deferLog = 0;
    if (message != nullptr) {
      // With no family loaded, no protocol pass will start the trace, so it is started here for
      // the message to have somewhere to go.
      StartDebugLog(inst, nullptr);
      if (success) msg(&inst->trace, "%s", message);
      else emsg(&inst->trace, "%s", message);
    }
    return 0;
  }
  // The protocol's pass reads the full option table into the nested table
  // and starts the trace.
  inst->deferLog = 0;
  // The application settings go down before the family's pass and come back after it, so that the
  // outer table shows what the pass read.
  mciCopyApplication(&router->nested, table);
  inst->mci = &router->nested;
  // The protocol's pass parses the option files this pass has just read.
  inst->optionFilesKept = 1;
  int rc = router->nested.Flags ? router->nested.Flags(inst, &router->nested) : 0;
  // The kept option files have served both passes by now and are dropped whatever `rc` says.
  ForgetOptionFiles(inst);
  inst->mci = table;
  mciCopyUser(table, &router->nested);
  mciCopyApplication(table, &router->nested);
  // Neither copy covers sessionFlag, which lies outside `app` and is not in mciCopyUser's list, so
  // it is carried over by hand.
  table->sessionFlag = router->nested.sessionFlag;
  // Logged only now because the trace was started by the family's pass.
  if (message != nullptr) {
    SetGlobalLog(&inst->trace);
    if (success) msg(&inst->trace, "%s", message);
    else emsg(&inst->trace, "%s", message);
  }
  return rc;
}

}  // namespace

void mciCopyUser(MailCoreInfo* to, const MailCoreInfo* from) {
  // A differing version may mean another layout, so nothing is copied then. The same table on both
  // sides is left out because memcpy must not be given overlapping memory.
  if (to == nullptr || from == nullptr || to->version != from->version || to == from) return;
  to->noFind = from->noFind;
  to->capability = from->capability;
  // What an operation says of the message in hand goes back with it.
  memcpy(to->app.unreadable, from->app.unreadable, sizeof to->app.unreadable);
  to->app.unreadableNumber = from->app.unreadableNumber;
  to->app.deleteRefused = from->app.deleteRefused;
  to->app.quitUnconfirmed = from->app.quitUnconfirmed;
}

void mciCopyApplication(MailCoreInfo* to, const MailCoreInfo* from) {
  if (to == nullptr || from == nullptr || to->version != from->version || to == from) return;
  // A plain copy of the bytes: a pointer inside `app` would afterwards be shared by both tables,
  // not duplicated.
  memcpy(&to->app, &from->app, sizeof to->app);
}

int GetMailCoreInfo(MailCoreInfo* table, LogInfo*, const char** message) {
  // The caller has to set `version` before the call; it is checked before anything is written to
  // the table.
  if (table == nullptr || table->version != MAILCORE_VERSION) {
    if (message) *message = "GetMailCoreInfo: Version mismatch detected.";
    return 0;
  }
  // Zeroed memory leaves `loaded` at 0 and `instance` null, so Route answers -1 for every
  // operation until EMailFlags has chosen a family.
  auto* router = static_cast<EMailRouter*>(TakeZeroedBlock(sizeof(EMailRouter)));
  if (router == nullptr) {
    // A null provider makes EMailFlags return 0 and the routed operations return -1.
    table->provider = nullptr;
    if (message) *message = "GetMailCoreInfo: Insufficient Memory.";
    return 0;
  }
  table->provider = router;
  table->MsgIDSize = EMailMsgIDSize;
  table->MsgHNDSize = EMailMsgHNDSize;
  table->DBEntTyp = EMailDBEntTyp;
  // Flags has to run before the other operations. It is the one entry that does not go through
  // Route, since it fills the nested table that Route needs.
  table->Flags = EMailFlags;
  table->Logon = EMailLogon;
  table->FreeMemory = EMailFreeMemory;
  table->Logoff = EMailLogoff;
  table->FindNextMessage = EMailFindNextMessage;
  table->GetMessageHnd = EMailGetMessageHnd;
  table->GetMessageUID = EMailGetMessageUID;
  table->GetHeaderInit = EMailGetHeaderInit;
  table->GetSubjectHeader = EMailGetSubjectHeader;
  table->GetDateHeader = EMailGetDateHeader;
  table->GetFirstAddrHeader = EMailGetFirstAddrHeader;
  table->GetNextAddrHeader = EMailGetNextAddrHeader;
  table->GetHeaderTerm = EMailGetHeaderTerm;
  table->GetMessageText = EMailGetMessageText;
  table->GetAttachments = EMailGetAttachments;
  table->MarkMessageAsRead = EMailMarkMessageAsRead;
  table->DeleteMessage = EMailDeleteMessage;
  table->AddRecipient = EMailAddRecipient;
  table->SendMessage = EMailSendMessage;
  table->QueryReuse = EMailQueryReuse;
  if (message) *message = "GetMailCoreInfo: Successful.";
  return 1;
}
