// The INET family: one InetSession per instance; receive operations go to the
// POP3 side, send operations to the SMTP side, and the four operations both
// sides have are chosen by the instance's direction.
#include <stdlib.h>

#include "adapters/common/spare_blocks.h"
#include "inet_session.h"
#include "mailcore.h"

namespace {

InetSession* S(void* s) { return static_cast<InetSession*>(s); }

// Yields false for a null session and for one whose instance is not yet stored, so the choices
// built on it fall to the SMTP side in both cases.
bool Receiving(void* s) {
  return S(s) != nullptr && S(s)->instance != nullptr &&
         S(s)->instance->direction == DIRECTION_RECEIVE;
}

// The three size and type queries go to the POP3 side without a look at the direction, so they
// need no stored instance. The application part keeps MsgIDSize and MsgHNDSize bytes per message
// in its ids and handles.
int DispatchMsgIDSize(void* s) { return POP3MsgIDSize(s); }
int DispatchMsgHNDSize(void* s) { return POP3MsgHNDSize(s); }
int DispatchDBEntTyp(void* s) { return POP3DBEntTyp(s); }

// Has to run before logon, logoff, release or a reuse query: it stores the owner in the session,
// and those calls find their direction through it.
int DispatchFlags(AdapterInstance* inst, MailCoreInfo* table) {
  if (inst == nullptr || table == nullptr) return 0;
  auto* session = S(table->provider);
  if (session != nullptr) session->instance = inst;
  // The direction comes straight from the instance, so the right side parses the options even when
  // the table has no provider.
  return inst->direction == DIRECTION_RECEIVE ? POP3Flags(inst, table) : SMTPFlags(inst, table);
}

int DispatchLogon(void* s, const char* user, const char* password) {
  return Receiving(s) ? POP3Logon(s, user, password) : SMTPLogon(s);
}

int DispatchLogoff(void* s) { return Receiving(s) ? POP3Logoff(s) : SMTPLogoff(s); }

// Answers -1 for a null session and otherwise 0, also when the block stays allocated because other
// sessions still use it.
int DispatchFreeMemory(void* s) {
  if (s == nullptr) return -1;
  if (Receiving(s)) POP3FreeMemory(s);
  // ReleaseSession gives 1 only when the block can go now. The taken record is a separate malloc'd
  // array that the session points to, so it must go before the block does.
  if (ReleaseSession(S(s))) {
    ForgetTaken(S(s));
    ReturnBlock(s);
  }
  return 0;
}

int DispatchFindNextMessage(void* s, int unread, int* found) { return POP3FindNextMessage(s, unread, found); }
int DispatchGetMessageHnd(void* s, void* h) { return POP3GetMessageHnd(s, h); }
int DispatchGetMessageUID(void* s, void* id) { return POP3GetMessageUID(s, id); }
int DispatchGetHeaderInit(void* s) { return POP3GetHeaderInit(s); }
int DispatchGetSubjectHeader(void* s, char* o, int n) { return POP3GetSubjectHeader(s, o, n); }
int DispatchGetDateHeader(void* s, char* o, int n) { return POP3GetDateHeader(s, o, n); }
int DispatchGetFirstAddrHeader(void* s, int g) { return POP3GetFirstAddrHeader(s, g); }
int DispatchGetNextAddrHeader(void* s, char* n, int ns, char* a, int as, int* found) {
  return POP3GetNextAddrHeader(s, n, ns, a, as, found);
}
int DispatchGetHeaderTerm(void* s) { return POP3GetHeaderTerm(s); }
int DispatchGetMessageText(void* s, int* count, tavriobuf* card) { return POP3GetMessageText(s, count, card); }
int DispatchGetAttachments(void* s, int* count, tavriobuf* card, int keep) {
  return POP3GetAttachments(s, count, card, keep);
}
int DispatchMarkMessageAsRead(void* s, void* h) { return POP3MarkMessageAsRead(s, h); }
int DispatchDeleteMessage(void* s, void* h) { return POP3DeleteMessage(s, h); }
int DispatchAddRecipient(void* s, int g, const char* n, const char* a) {
  return SMTPAddRecipient(s, g, n, a);
}
int DispatchSendMessage(void* s, const char* subject, const char* text, const char* path,
                        const char* name, int receipt) {
  return SMTPSendMessage(s, subject, text, path, name, receipt);
}

// Answers 0, no sharing, unless both sessions have an owner and the same direction. One receiving
// and one sending card never share; for two receiving cards the POP3 side decides.
int DispatchQueryReuse(void* a, void* b) {
  if (S(a) == nullptr || S(b) == nullptr || S(a)->instance == nullptr || S(b)->instance == nullptr)
    return 0;
  if (S(a)->instance->direction != S(b)->instance->direction) return 0;
  return Receiving(a) ? POP3QueryReuse(a, b) : SMTPQueryReuse(a, b);
}

}  // namespace

// FamilyStarted turns this 1 into the availability flag; the family has no start work of its own.
int initlibINET() { return 1; }
int termlibINET() { return 1; }

// The caller sets the table's version beforehand; on a mismatch the table is left untouched. A
// null `message` is allowed.
int GetMailCoreInfoINET(MailCoreInfo* table, LogInfo*, const char** message) {
  if (table == nullptr || table->version != MAILCORE_VERSION) {
    if (message) *message = "GetMailCoreInfo: Version mismatch detected.";
    return 0;
  }
  // The zero fill leaves `instance` null until DispatchFlags stores the owner.
  auto* session = static_cast<InetSession*>(TakeZeroedBlock(sizeof(InetSession)));
  if (session == nullptr) {
    // With a null provider, DoFreeMem skips the FreeMemory call for this table.
    table->provider = nullptr;
    if (message) *message = "GetMailCoreInfo: Insufficient Memory.";
    return 0;
  }
  table->provider = session;
  table->MsgIDSize = DispatchMsgIDSize;
  table->MsgHNDSize = DispatchMsgHNDSize;
  table->DBEntTyp = DispatchDBEntTyp;
  table->Flags = DispatchFlags;
  table->Logon = DispatchLogon;
  table->FreeMemory = DispatchFreeMemory;
  table->Logoff = DispatchLogoff;
  table->FindNextMessage = DispatchFindNextMessage;
  table->GetMessageHnd = DispatchGetMessageHnd;
  table->GetMessageUID = DispatchGetMessageUID;
  table->GetHeaderInit = DispatchGetHeaderInit;
  table->GetSubjectHeader = DispatchGetSubjectHeader;
  table->GetDateHeader = DispatchGetDateHeader;
  table->GetFirstAddrHeader = DispatchGetFirstAddrHeader;
  table->GetNextAddrHeader = DispatchGetNextAddrHeader;
  table->GetHeaderTerm = DispatchGetHeaderTerm;
  table->GetMessageText = DispatchGetMessageText;
  table->GetAttachments = DispatchGetAttachments;
  table->MarkMessageAsRead = DispatchMarkMessageAsRead;
  table->DeleteMessage = DispatchDeleteMessage;
  table->AddRecipient = DispatchAddRecipient;
  table->SendMessage = DispatchSendMessage;
  table->QueryReuse = DispatchQueryReuse;
  if (message) *message = "GetMailCoreInfo: Successful.";
  return 1;
}
