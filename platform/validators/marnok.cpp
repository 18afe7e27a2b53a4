// Stand-in of the outside validator library marnok: one entry that
// validates the card's data (see xmlcheck.h).
#include "qrx_export.h"
#include "xmlcheck.h"

extern "C" QRX_EXPORT void TavrExternalParser(EXITPARAM* ep) {
  qrx::validators::ValidateRecord(ep, "marnok");
}
