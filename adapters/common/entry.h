// Entry wrappers: the library starts with its first client and stops after
// its last; a call that announces a clean-up call (bCleanup) stays counted
// until that call has run.
#pragma once

#include "exitparam.h"
#include "qrx_export.h"

extern "C" {

typedef int (*UNIXENTRY)(EXITPARAM* record);
typedef int (*UNIXENTRY2)(void* value, EXITPARAM* record);

QRX_EXPORT extern int g_nInits;

QRX_EXPORT int UnixMain(UNIXENTRY entry, EXITPARAM* record);
QRX_EXPORT int UnixMain2(UNIXENTRY2 entry, void* value, EXITPARAM* record);
QRX_EXPORT int StandardInit(void);
QRX_EXPORT void StandardTerm(void);
QRX_EXPORT int SSInitializeLibrary(void);
QRX_EXPORT int SSDestroyLibrary(void);
QRX_EXPORT int WillGetCleanup(const EXITPARAM* record);

}  // extern "C"

// A client of the library outside any entry call: the first client starts
// it (StandardInit, counted in g_nInits), the last one stops it, so that the
// entries run inside share one start. HoldLibrary returns 0 when the start
// fails.
int HoldLibrary();
void ReleaseLibrary();

// Current client counts (UnixMain, UnixMain2), for tests and diagnostics.
int AdapterClientCount(int which);
