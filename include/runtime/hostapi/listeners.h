// The adapter listener API: trigger events of an adapter delivered to a host
// callback without a watch. Requires InitPAPI (the resource manager's table).
// Ids are slot index + 1; 0 is never an id.
// Threads: any thread may register, pause, resume and remove listeners; the
// resource manager delivers on its own threads. The host's callback runs
// under the listener lock and may itself register or remove listeners, but
// must not wait for another thread that does.
#ifndef QRX_RUNTIME_HOSTAPI_LISTENERS_H
#define QRX_RUNTIME_HOSTAPI_LISTENERS_H

#include "exitparam.h"
#include "qrx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// (listener id, adapter name, source text of the event); result unused.
typedef int (*LPFNLISTENER)(int id, const char* adapter, const char* source);

// 0, or -1 when the table cannot be made.
QRX_EXPORT int InitListeners(void);
// Pauses and removes every listener still registered and frees the table; 0.
QRX_EXPORT int ExitListeners(void);
// The listener id, or 0 on any failure.
QRX_EXPORT int RegisterAdapterListener(const char* name, const char* command,
                                       LPFNLISTENER callback);
// 0, or -1 when the id names no listener.
QRX_EXPORT int UnregisterAdapterListener(int id);
QRX_EXPORT int PauseAdapterListener(int id);
QRX_EXPORT int ResumeAdapterListener(int id);
// The resource manager's trigger callback.
QRX_EXPORT void lfCallback(EXITPARAM* call);

// Listeners registered and slots in the table (for tests and diagnostics).
int ListenerCount(void);
int ListenerTableSize(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
