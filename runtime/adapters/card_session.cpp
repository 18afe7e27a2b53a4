// Session opening by library kind, and the event's collection token.
#include "runtime/adapters/card_session.h"

#include <cstdlib>

#include "base/entryguard.h"
#include "exitparam_text.h"

namespace qrx::adapters {

namespace {

std::unique_ptr<CardSession> OpenByKind(const DescriptorLibrary& lib, CardSettings settings, Transfer* failure) {
  if (lib.kind != LibraryKind::kObjects) {
    // Name-list adapters carry the event's hand-over in their own command
    // line; a collection has no use for them.
    if (settings.messages) vpiMsgCollDestroy(settings.messages);
    // The collection was just destroyed, so the handle is cleared before the settings go on to an
    // opener.
    settings.messages = nullptr;
    if (lib.kind == LibraryKind::kHostedNameList) return OpenHostedSession(lib, settings, failure);
    return OpenNameListSession(lib, settings, failure);
  }
  return OpenObjectSession(lib, std::move(settings), failure);
}

}  // namespace

std::unique_ptr<CardSession> OpenCardSession(const DescriptorLibrary& lib, CardSettings settings,
                                             Transfer* failure) {
  // Copied first, because the settings are moved away in the next call and the session gets its
  // sink only once it exists.
  OutcomeSink report = settings.report;
  std::unique_ptr<CardSession> session = OpenByKind(lib, std::move(settings), failure);
  if (session != nullptr) session->ReportTo(std::move(report));
  return session;
}

// Without a session there is nothing to settle: the result is 0 and message stays untouched.
int SettleCardSession(void* session, int code, bool final, std::string* message) {
  if (session == nullptr) return 0;
  Transfer t = static_cast<CardSession*>(session)->Settle(code, final);
  *message = t.message;
  return t.rc;
}

// Clearing the caller's pointer makes a second release harmless, since deleting null does nothing.
void ReleaseCardSession(void** session) {
  delete static_cast<CardSession*>(*session);
  *session = nullptr;
}

void ForceCardSessionRollback(void* session) {
  if (session != nullptr) static_cast<CardSession*>(session)->ForceRollback();
}

// The record points into command and mapPath instead of copying them, so both strings must outlive
// it and must not be reallocated while it is in use.
void InitCardCallRecord(EXITPARAM* ep, const CardSettings& s, std::string& command, std::string& mapPath) {
  ExitParamInit(ep);
  ep->lpszCmdLine = command.data();
  ep->dwMapInstance = s.mapInstance;
  ep->bSource = s.input ? 1 : 0;
  ep->wCardNum = s.cardNumber;
  ep->wScope = s.scope;
  ep->uRetryCount = s.retries;
  ep->uRetryInterval = s.retryWait;
  ep->bRollback = s.rollback ? 1 : 0;
  ep->wTraceMode = EXITPARAM_TRACE_OWN;
  ep->lpszMapDirectory = mapPath.data();
}

void FailFromCallRecord(const EXITPARAM& ep, Transfer* failure) {
  // A failure must carry a negative code: -7 is kept, while 0 or 5 becomes -1.
  failure->rc = ep.nReturn < 0 ? ep.nReturn : -1;
  failure->message = CallRecordMessage(ep);
}

// Clears only the results and data of the previous call; the settings from InitCardCallRecord stay
// for the next one. The data pointers are dropped, not freed, so a buffer still needed must be
// taken first.
void ResetCallRecord(EXITPARAM* ep) {
  ep->nReturn = 0;
  ep->szErrMsg[0] = '\0';
  ep->bCleanup = 0;
  ep->dwToLen = 0;
  ep->lpDataToApp = nullptr;
  ep->dwFromLen = 0;
  ep->lpDataFromApp = nullptr;
  ep->dwRecords = 0;
}

// A missing entry counts as success and leaves the record alone.
int CallAdapterEntry(ADAPTERENTRY entry, EXITPARAM* ep) {
  if (entry == nullptr) return 0;
  return base::GuardEntry(
      "adapter", [&] { return entry(ep); },
      [ep](const std::string& reason) {
        // This handler returns 0, so the failure shows in the record's nReturn and message, not in
        // the return value.
        ep->bCleanup = 0;
        ep->nReturn = EXITPARAM_RC_FAILED;
        ExitParamSetMessage(ep, reason.c_str());
        return 0;
      });
}

std::string CallRecordMessage(const EXITPARAM& ep) {
  return ExitParamMessageText(ep);
}

// Takes the option off the end of the command and claims its token: "run -MSGCOLL 42" leaves "run"
// and claims 42. Searching from the back finds the last occurrence.
VPIMSGCOLL TakeEventCollection(std::string* command) {
  static const std::string kOption = " -MSGCOLL ";
  size_t at = command->rfind(kOption);
  if (at == std::string::npos) return nullptr;
  std::string value = command->substr(at + kOption.size());
  size_t end = value.find_first_of(" \t");
  // Blanks after the value are accepted, but further text leaves the command unchanged.
  if (end != std::string::npos && value.find_first_not_of(" \t", end) != std::string::npos)
    return nullptr;  // not the last option: an ordinary value of the command
  command->erase(at);
  if (end != std::string::npos) value.erase(end);
  char* stop = nullptr;
  unsigned long long token = std::strtoull(value.c_str(), &stop, 10);
  // Rejects an empty value, and one with characters left after the number, such as "42x".
  if (value.empty() || stop == nullptr || *stop != '\0') return nullptr;
  return vpiMsgCollClaim(token);
}

}  // namespace qrx::adapters
