// A stand-in for the XML card layer with its entry names, for the validator
// exit tests: counts its initialisations (slowly, so that concurrent first
// calls would overlap) and answers validation from the data.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "exitparam.h"
#include "qrx_export.h"

namespace {
std::atomic<int> gInits{0};
std::atomic<int> gItems{0};
}  // namespace

extern "C" {

QRX_EXPORT int InitiateLibrary(int) {
  usleep(20000);
  gInits.fetch_add(1);
  return 0;
}

QRX_EXPORT int TestInitCount(void) { return gInits.load(); }
QRX_EXPORT int TestItemCount(void) { return gItems.load(); }

// Valid when the data starts with '<'; otherwise -1 and a text with
// trailing line ends that the exit callback trims.
QRX_EXPORT void ValidateXMLInput(EXITPARAM* ep) {
  const char* d = static_cast<const char*>(ep->lpDataToApp);
  bool ok = d && ep->dwToLen > 0 && d[0] == '<';
  const char* text = ok ? "fine\n" : "bad\r\n  \n";
  size_t n = std::strlen(text);
  char* buf = static_cast<char*>(std::malloc(n));
  std::memcpy(buf, text, n);
  ep->lpDataFromApp = buf;
  ep->dwFromLen = uint32_t(n);
  ep->nReturn = ok ? 0 : -1;
}

QRX_EXPORT void HandleItemData(EXITPARAM* ep) {
  gItems.fetch_add(1);
  ep->nReturn = 0;
}
QRX_EXPORT void HandleGroupStart(EXITPARAM* ep) { ep->nReturn = 0; }
QRX_EXPORT void HandleGroupEnd(EXITPARAM* ep) { ep->nReturn = 0; }
QRX_EXPORT void TerminateMap(EXITPARAM* ep) { ep->nReturn = 0; }
QRX_EXPORT void GetXmlSyntax(EXITPARAM* ep) { ep->nReturn = 0; }
QRX_EXPORT int TerminateLibrary(EXITPARAM*) { return 0; }
QRX_EXPORT void HandleXMLFreeInstance(EXITPARAM* ep) { ep->nReturn = 0; }
QRX_EXPORT void GetXMLCardErrorMsg(EXITPARAM*) {}

}  // extern "C"
