// What a host sees of t4email: the two descriptors, the entries and their
// aliases, the name-to-entry table, and the start and stop hooks of the
// library.
#include "adapter_config.h"
#include "adapter_config50.h"
#include "adapters/common/entry.h"
#include "adapters/common/flags.h"
#include "adapters/common/hooks.h"
#include "adapters/common/result.h"
#include "jumptable.h"
#include "mailcore.h"
#include "qrx_export.h"

extern "C" {

// Entries defined in this library.
QRX_EXPORT int GetMail(EXITPARAM*);
QRX_EXPORT int PutMail(EXITPARAM*);
QRX_EXPORT int ParseMailCmd(EXITPARAM*);
QRX_EXPORT int MakeMailConn(EXITPARAM*);
QRX_EXPORT int CompareMailConn(EXITPARAM*);
QRX_EXPORT int GetMailINET(EXITPARAM*);
QRX_EXPORT int PutMailINET(EXITPARAM*);
QRX_EXPORT int GetMailSMTP(EXITPARAM*);
QRX_EXPORT int PutMailPOP3(EXITPARAM*);
QRX_EXPORT int GetMailMAPI(EXITPARAM*);
QRX_EXPORT int PutMailMAPI(EXITPARAM*);
QRX_EXPORT int GetMailVIM(EXITPARAM*);
QRX_EXPORT int PutMailVIM(EXITPARAM*);
QRX_EXPORT int GetMailQUIREN(EXITPARAM*);
QRX_EXPORT int PutMailQUIREN(EXITPARAM*);

// In C++ a const object at namespace scope has internal linkage, even inside an extern "C" block.
// These earlier extern declarations are what make the two definitions below visible outside the
// library.
QRX_EXPORT extern const AdapterConfig t4email_config;
QRX_EXPORT extern const AdapterConfig50 t4email_config50;

const AdapterConfig t4email_config = {
    ADAPTER_CONFIG_SIZE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "-u % -server %",
    {27, 28, 0, 0, 0, 1, 1, 1, 7, 3, 3, 1, 2, 1, 0, 1, 7, 5, 3, 1, 1, 1}};

// Each name filled in here is spelled exactly as its row in jumptable, so renaming an entry means
// changing both. The places are positional: an empty string holds its slot.
const AdapterConfig50 t4email_config50 = {
    ADAPTER_CONFIG50_SIZE,
    {"", "", "GetMail", "PutMail", "", "", "ParseMailCmd", "CompareMailConn", "MakeMailConn", "",
     "", ""}};

// The pair of null pointers ends the table, so new rows go before it. The aliases further down
// have no row here.
const JumpEntry jumptable[] = {
    {"PutMail", PutMail},         {"GetMail", GetMail},
    {"ParseMailCmd", ParseMailCmd}, {"CompareMailConn", CompareMailConn},
    {"MakeMailConn", MakeMailConn}, {"PutMailINET", PutMailINET},
    {"GetMailINET", GetMailINET}, {"GetMailSMTP", GetMailSMTP},
    {"PutMailPOP3", PutMailPOP3}, {"GetMailMAPI", GetMailMAPI},
    {"PutMailMAPI", PutMailMAPI}, {"GetMailVIM", GetMailVIM},
    {"PutMailVIM", PutMailVIM},   {"GetMailQUIREN", GetMailQUIREN},
    {"PutMailQUIREN", PutMailQUIREN}, {nullptr, nullptr}};

QRX_EXPORT const char* GetAdapterName(void) { return "t4email.so"; }

// The flag manager comes first; when it fails, no family is started and the load reports 0.
QRX_EXPORT int initlib(void) {
  if (!InitInternalFlagMgr()) return 0;
  return FamilyStartAll();
}

// Each step runs and its result is kept before the three are combined. Calling them inside the &&
// expression would skip the later steps as soon as one returned 0.
QRX_EXPORT int termlib(void) {
  const int sems = FamilyStopAll();
  const int manager = TermInternalFlagMgr();
  const int families = FamilyStopStarted();
  return sems && manager && families ? 1 : 0;
}

QRX_EXPORT int GetMail(EXITPARAM* r) { return UnixMain(mcGetMail, r); }
QRX_EXPORT int PutMail(EXITPARAM* r) { return UnixMain(mcPutMail, r); }

// The internal flags are set just for this call and cleared afterwards, or the next call would
// inherit the forced protocol. What mcGetMail returns is dropped.
static int GetMailINETBody(EXITPARAM* r) {
  SetInternalFlags("-proto INET");
  mcGetMail(r);
  SetInternalFlags(nullptr);
  return 0;
}

QRX_EXPORT int GetMailINET(EXITPARAM* r) { return UnixMain(GetMailINETBody, r); }

// Returns 0 as the working bodies do, so the refusal shows in the -1 result and its text, not in
// the return value.
static int RefuseDirection(EXITPARAM* r) {
  HandleTavrinexResult(r, -1, "Invalid_protocol_selection.");
  return 0;
}

QRX_EXPORT int PutMailPOP3(EXITPARAM* r) { return UnixMain(RefuseDirection, r); }

// Aliases.
QRX_EXPORT int PutINETMail(EXITPARAM* r) { return PutMailINET(r); }
// The aliases call entries that already go through UnixMain where needed, so they add no wrapper.
// Here "-proto INET" is forced, which SMTPFlags turns into SMTP.
QRX_EXPORT int PutMailSMTP(EXITPARAM* r) { return PutMailINET(r); }
QRX_EXPORT int PutSMTPMail(EXITPARAM* r) { return PutMailINET(r); }
QRX_EXPORT int GetINETMail(EXITPARAM* r) { return GetMailINET(r); }
// Forces "-proto INET" too, not a POP3 value.
QRX_EXPORT int GetMailPOP3(EXITPARAM* r) { return GetMailINET(r); }
QRX_EXPORT int GetPOP3Mail(EXITPARAM* r) { return GetMailINET(r); }
QRX_EXPORT int GetSMTPMail(EXITPARAM* r) { return GetMailSMTP(r); }
QRX_EXPORT int PutPOP3Mail(EXITPARAM* r) { return PutMailPOP3(r); }
// From here down the targets refuse with "Unsupported_protocol." without passing through UnixMain.
QRX_EXPORT int GetMAPIMail(EXITPARAM* r) { return GetMailMAPI(r); }
QRX_EXPORT int PutMAPIMail(EXITPARAM* r) { return PutMailMAPI(r); }
QRX_EXPORT int GetVIMMail(EXITPARAM* r) { return GetMailVIM(r); }
QRX_EXPORT int PutVIMMail(EXITPARAM* r) { return PutMailVIM(r); }
QRX_EXPORT int GetQUIRENMail(EXITPARAM* r) { return GetMailQUIREN(r); }
QRX_EXPORT int PutQUIRENMail(EXITPARAM* r) { return PutMailQUIREN(r); }

}  // extern "C"
