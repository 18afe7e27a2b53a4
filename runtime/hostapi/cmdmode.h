// Support of map runs started from command strings and of the engine's
// status callbacks: the status procedures (stop on a server stop or a
// keyboard interrupt; on a console, progress lines and tuning of how often
// the engine calls), the card listing of -L, the no-op of -E, the help texts
// of -? and the entries a command-line host calls for an interrupt, the
// screen size and its exit. Every text comes from the resource bundle.
// Threads: MapStatusProc keeps its display and tuning state process-wide; it
// serves one console run at a time. With nInterval 0 it only answers the stop
// and interrupt questions, which any thread may ask.
#ifndef QRX_RUNTIME_HOSTAPI_CMDMODE_H
#define QRX_RUNTIME_HOSTAPI_CMDMODE_H

#include <stdint.h>
#include <time.h>

#include <atomic>

#include "qrx_export.h"
#include "runtime/cardio/maprun_records.h"

#ifdef __cplusplus
extern "C" {
#endif

extern std::atomic<int> bTavrCCAbort;  // keyboard interrupt seen (any thread sets it)
extern int bDone;                  // the status procedure has stopped reporting
extern int nInterval;              // console display rate; 0 hides the display
extern int nUpdateInterval;        // countdown to the next frequency adjustment
extern time_t tmStart;             // run start, seconds
extern time_t tmIntervalLast;      // time of the last frequency adjustment
extern uint32_t dwObjectsFound, dwObjectsBuilt;
extern int nScreenLines;
extern int bUsage;                 // help was shown

// The event server's stop question: returns non-zero while it stops. Null
// (the default) means the process never stops runs this way.
typedef int (*LPFNRUNSTOPPING)(void);
void SetRunStopQuery(LPFNRUNSTOPPING fn);

// 1 unless the event server is stopping, then 0.
int SetTavrMapStatus(void);
// The engine's status procedure of command runs: 1 go on, 0 stop.
QRX_EXPORT int MapStatusProc(void* ignored, char* text, void* record);
// Starts the display and tuning state of a run (the run driver's part).
void MapStatusStart(int interval);
QRX_EXPORT void CCHandler(void);
QRX_EXPORT void InitPortStuff(void);
QRX_EXPORT void mainExit(int code);

// -E changes nothing: 1.
int EditCards(MAPSTORUN* m);
// Lists the map's cards on the console: 1, or 0 when they cannot be read.
int ListCardInfo(MAPSTORUN* m);
// 1 when the option text names a help topic (its lines are printed), else 0.
int DoExtendedHelpUsage(const char* option);
void DoHelp(int topic);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
