// The run driver: RunMap takes one command string in an EXITPARAM, starts
// the runtime in the process when needed, parses the string and runs its
// maps one after the other through the engine (RunAllMaps), returning the
// last map's code, its message and the echoed output. DoReturnMsg turns a
// code into the record's message text.
// Threads: runs on the caller's thread; concurrent calls run independent
// requests.
#ifndef QRX_RUNTIME_COMMANDRUN_RUNDRIVER_H
#define QRX_RUNTIME_COMMANDRUN_RUNDRIVER_H

#include <stdint.h>

#include "exitparam.h"
#include "qrx_export.h"
#include "runtime/cardio/maprun_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results in ep: nReturn (the code), szErrMsg (its text), lpDataFromApp and
// dwFromLen (echo output from GlobalAllocPtr; the caller frees it).
QRX_EXPORT void RunMap(EXITPARAM* ep);
// The profiler record that ProfileMap lends to the runs of its RunMap call;
// each map's option block carries it to the engine. Null otherwise.
extern void* pprofInfo;
// The debugger callbacks DebugMapInstance lends to its run: the driver then
// loads the map itself with the status procedure and the break points.
extern void* lpGlobalDebugCallBacks;

// Fills the empty slots of the map-run services table with the driver's
// audit writer, clean-up and adapter names (and the exit handlers), once per
// process; every run does it on its way in. A host that runs maps on worker
// threads calls it at start-up, before its first worker, so that no install
// happens while runs are in flight.
void InstallRunDriverServices(void);

// The last map's code as judged by its warning bits, or the code of the
// step that stopped the run.
int16_t RunAllMaps(RunRequest* req);
// The audit steps of a run's life (maprunlife.h): opening the audit log
// with its header (1, or 0 when it cannot be opened), closing it for a run
// that will not start (its shadow goes), the summary, settings and trailer
// after the clean-up; and the release of everything the map record holds
// (the I/O table too, when given).
int OpenRunAudit(MAPSTORUN* m, TavrIO* io);
void CloseRunAuditEarly(MAPSTORUN* m, TavrIO* io);
void FinishRunAudit(MAPSTORUN* m, TavrIO* io, int code);
void ReleaseRunMap(MAPSTORUN* m, TavrIO** io);
// szErrMsg = the text of nReturn, "%s" replaced by text, cut to 99 bytes.
void DoReturnMsg(EXITPARAM* ep, int32_t ignored, const char* text);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QRX_RUNTIME_COMMANDRUN_RUNDRIVER_H
