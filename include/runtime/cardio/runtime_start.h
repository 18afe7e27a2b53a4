// Starting the map-run runtime in a process, once, and stopping it at exit:
// the resource bundle, the environment, the debug and abort logs, the file-
// lock registry files (with locking on), the thread mutexes, the run-name
// tag, the calling thread's data and, when asked, the resource manager's
// table handle. The exit handlers registered by the start undo it.
// Threads: any thread may call tavrNewInitAPI; one runs the steps, the others
// wait and then find the runtime started.
#ifndef QRX_RUNTIME_CARDIO_RUNTIME_START_H
#define QRX_RUNTIME_CARDIO_RUNTIME_START_H

#include <sys/types.h>

#include "platform/tavrrmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

// Result codes of a failed start.
enum {
  TAVR_START_DEBUG_FILE = 159, TAVR_START_BUNDLE = 179, TAVR_START_ABORT_LOG = 190,
  TAVR_START_SHM_ID_FILE = 155, TAVR_START_SHM_PID_FILE = 158, TAVR_START_IPC = 162,
  TAVR_START_TABLE = 191
};

// 0 when started (or started before); otherwise the failing step's code
// (159, 190, 155, 158, 162, 165-168, 191, or 179 when the resource bundle
// cannot be opened). createTable 1 also creates the table handle hpt.
int tavrNewInitAPI(int createTable);
// Registered with atexit by the start; never called directly.
void tavrNewExitAPI(void);

extern int gbTavrAPIinited;   // 1 once a start completed (the event server sets it too)
extern uid_t gnUidNo;         // effective user id of the process
extern int gtidNo;            // the thread that started the runtime
extern HRMTABLE hpt;          // resource manager table handle

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
