// What the runtime library needs from the adapter built on it: its start and
// stop hooks (run for the first and after the last client) and its file name.
#pragma once

#include "qrx_export.h"

extern "C" {

QRX_EXPORT int initlib(void);
QRX_EXPORT int termlib(void);
QRX_EXPORT const char* GetAdapterName(void);

}  // extern "C"
