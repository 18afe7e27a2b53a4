// What the event server core needs of its monitoring, control and report-log
// side: run statistics and the server state word, the report log
// (launcher.txt), the status/monitor/control servers and the search for
// launcher system files. The names and signatures are final; the bodies in
// stats.cpp, reportlog.cpp and servers.cpp are the minimal ones (counters
// and state word kept, report log as plain lines, no port served).
#pragma once

#include <atomic>
#include <cstdint>

#include "launcher/config/qslfile.h"

struct THREADPARAM;  // a watch instance (pending and running)

extern "C" {

// Server state word values.
enum LauncherState : int {
  kStateStopped = 0, kStateStopping = 1, kStatePausing = 2, kStatePaused = 3,
  kStateRunning = 4, kStateResuming = 5, kStateError = 7
};

// DoStat kinds.
enum : uint16_t {
  kStatReset = 0, kStatMapStarted = 1, kStatMapEnded = 2, kStatRunFailed = 3,
  kStatRunSucceeded = 4, kStatPending = 5, kStatTouch = 6, kStatWatches = 7,
  kStatDirectories = 8, kStatBooking = 11, kStatState = 13, kStatFunctionFailure = 14
};

// The run statistics (kept under gmtStatus).
struct TAVRSTAT {
  uint32_t dwStartTime;      // seconds since the epoch at the reset
  int32_t nState;            // the state word
  uint32_t dwStarted;        // maps started
  int32_t nRunning;          // maps running now (0 = none)
  uint32_t dwFailed;         // failed runs
  uint32_t dwFailedSecs;
  uint32_t dwSucceededSecs;
  int32_t nPending;          // pending instances
  int32_t nPendingHigh;      // high mark of nPending
  uint32_t dwWatches;
  uint32_t dwDirectories;
  int32_t nBooking;          // runs being booked
  uint32_t dwFunctionFailures;
  int32_t nLastErrNo;        // with state 7: the error record's number and reason
  int32_t nLastReason;
};
extern TAVRSTAT tavrStat;

// Set by one thread and polled by others: atomics.
extern std::atomic<int> gnStopSocThreadsNow;   // network servers stop, statistics stop counting
extern std::atomic<int> gbTavrMonProcIsReady;  // the monitor server listens (or gave up)

int DoStat(uint16_t kind, int value, THREADPARAM* record);
int DoMonitor(THREADPARAM* instance, int start);
int LLogWarningsAndErrors(THREADPARAM* instance, uint32_t elapsedMs, int errors, int status);

int LLogInit(const char* options, int fromIni);
void LLogHeader();
void LLogConfigEnd();
void LLogExitStatistics();
void LLogFree();
int LLogCfg(EVENT_TRIGGER* watch, const char* fileName, const char* systemName, uint32_t watchIndex);
void LLogStartUp(int success);
int LLogAddNoIniToStartup(const char* text);
int LLogAddVerErrorToStartup(const char* text);
int LLogAddInvalidQSLErrorToStartup(const char* text);
int LLogAddCantReadQSLErrorToStartup(const char* text);
int LLogAddCantOpenQSLErrorToStartup(const char* text);
int LLogAddMapErrorToStartup(const char* text);
int LLogAddMapIOcountErrorToStartup(const char* text);
int LLogAddAdptErrorToStartup(const char* text);

void ReportError(const char* text);

int InitSocketStuff();
int InitStartBuf();
void TavrStatTerminate();
uint32_t GetTickCount();

int tavrFindQslFiles(const char* directory, const char* pattern, SYSTEM_EVENTS* se);

void* TavrControlProcThread(void* unused);
void* TavrStatProcThread(void* unused);
void* TavrMonProcThread(void* unused);
void ServiceHandler(int request);
void InitMapAdapterTraceFlags();

int SNMPThreshChangedEx(uint16_t kind, int32_t value);
int SNMPSendDetailsEx(void* packet, uint16_t ignored, uint32_t length);

}  // extern "C"

// The report-log path chosen by LLogInit (empty while no kind is on).
const char* LLogPath();
// A start-up failure's cause that no other start-up error names.
int LLogAddCauseToStartup(const char* text);
// A line of its own in the report log, whichever parts were asked for: what
// the server did to files of the operator's folders on its own.
void LLogNote(const char* text);
