// Stand-in of the outside validator library pemrik: its two validation
// entries check the card's data (see xmlcheck.h); the writing entries have
// nothing to add to the engine's output and succeed.
#include "qrx_export.h"
#include "xmlcheck.h"

extern "C" {

QRX_EXPORT void ValidateXMLInput(EXITPARAM* ep) { qrx::validators::ValidateRecord(ep, "pemrik"); }
QRX_EXPORT void ValidateXDSInput(EXITPARAM* ep) { qrx::validators::ValidateRecord(ep, "pemrik"); }
QRX_EXPORT void HandleItemData(EXITPARAM* ep) { ep->nReturn = 0; }
QRX_EXPORT void HandleGroupStart(EXITPARAM* ep) { ep->nReturn = 0; }
QRX_EXPORT void HandleGroupEnd(EXITPARAM* ep) { ep->nReturn = 0; }
QRX_EXPORT void GetXmlSyntax(EXITPARAM* ep) { ep->nReturn = 0; }
QRX_EXPORT void TerminateMap(EXITPARAM* ep) { ep->nReturn = 0; }

}  // extern "C"
