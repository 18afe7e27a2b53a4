// The protocol families present only by name (MAPI, VIM, QUIREN): they never
// start, their table providers refuse, and their entries answer that the
// protocol is unsupported.
#include "adapters/common/result.h"
#include "mailcore.h"
#include "qrx_export.h"

namespace {

int Unsupported(MailCoreInfo*, LogInfo*, const char** message) {
  if (message) *message = "GetMailCoreInfo: Unsupported protocol.";
  return 0;
}

int Refuse(EXITPARAM* record) {
  HandleTavrinexResult(record, -1, "Unsupported_protocol.");
  return 0;
}

}  // namespace

int GetMailCoreInfoVIM(MailCoreInfo* t, LogInfo* l, const char** m) { return Unsupported(t, l, m); }
int GetMailCoreInfoMAPI(MailCoreInfo* t, LogInfo* l, const char** m) { return Unsupported(t, l, m); }
int GetMailCoreInfoQUIREN(MailCoreInfo* t, LogInfo* l, const char** m) { return Unsupported(t, l, m); }

int initlibVIM() { return 0; }
int termlibVIM() { return 0; }
int initlibMAPI() { return 0; }
int termlibMAPI() { return 0; }
int initlibQUIREN() { return 0; }
int termlibQUIREN() { return 0; }

// Without the entry wrapper: they touch no library state.
extern "C" {
QRX_EXPORT int GetMailMAPI(EXITPARAM* r) { return Refuse(r); }
QRX_EXPORT int PutMailMAPI(EXITPARAM* r) { return Refuse(r); }
QRX_EXPORT int GetMailVIM(EXITPARAM* r) { return Refuse(r); }
QRX_EXPORT int PutMailVIM(EXITPARAM* r) { return Refuse(r); }
QRX_EXPORT int GetMailQUIREN(EXITPARAM* r) { return Refuse(r); }
QRX_EXPORT int PutMailQUIREN(EXITPARAM* r) { return Refuse(r); }
}
