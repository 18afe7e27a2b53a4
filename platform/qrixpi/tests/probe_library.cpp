// A tiny library for the library-loading tests: one exported function.
#include "qrx_export.h"

extern "C" QRX_EXPORT int qrxProbeAnswer(void) { return 42; }
