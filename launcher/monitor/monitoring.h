// What the event server core needs of its monitoring, control and report-log
// side: run statistics and the server state word, the report log
// (launcher.txt) and the status/monitor/control servers. The bodies:
// statistics and the state word in stats.cpp; the report log in
// reportlog.cpp and reportconfig.cpp; the listening ports and their threads
// in listeners.cpp, the three servers in statusserver.cpp,
// monitorserver.cpp and controlserver.cpp (which also holds the service
// requests).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
  kStatDirectories = 8, kStatPendingHigh = 9, kStatExit = 10, kStatBooking = 11, kStatNothing = 12,
  kStatState = 13, kStatFunctionFailure = 14
};

// The run statistics (kept under gmtStatus): 31 signed 32-bit fields whose
// order is also the wire layout of status reply 0.
struct TAVRSTAT {
  int32_t dwSize;            // 0: always 124
  int32_t dwReserved1;       // 4
  int32_t dwVersion;         // 8: always 1
  int32_t dwUpTime;          // 12: seconds, set before each status reply
  int32_t dwStarted;         // 16: maps started
  int32_t nRunning;          // 20: maps running now (0 = none)
  int32_t dwFailed;          // 24: failed runs
  int32_t dwSucceededSecs;   // 28: run time of successful maps
  int32_t dwFailedSecs;      // 32: run time of failed maps
  int32_t dwStartTime;       // 36: seconds since the epoch at the reset
  int32_t nPending;          // 40: pending instances
  int32_t nBooking;          // 44: maps being prepared
  int32_t dwWatches;         // 48
  int32_t dwDirectories;     // 52
  int32_t nPendingHigh;      // 56: high mark of nPending
  int32_t dwExits;           // 60
  int32_t nState;            // 64: the state word
  int32_t nLastReason;       // 68: with state 7, why (3 dispatcher, 4 timer)
  int32_t nLastErrNo;        // 72: with state 7, the system error number
  int32_t dwCpu;             // 76: always 0
  int32_t dwMemory;          // 80: always 0
  int32_t rm[9];             // 84: the resource manager's fields
  int32_t dwFunctionFailures;  // 120
};
static_assert(sizeof(TAVRSTAT) == 124, "status reply 0 is 124 bytes");
static_assert(offsetof(TAVRSTAT, nState) == 64 && offsetof(TAVRSTAT, dwFunctionFailures) == 120);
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


void* TavrControlProcThread(void* unused);
void* TavrStatProcThread(void* unused);
void* TavrMonProcThread(void* unused);
void ServiceHandler(int request);
void InitMapAdapterTraceFlags();

int SNMPThreshChangedEx(uint16_t kind, int32_t value);
int SNMPSendDetailsEx(void* packet, uint16_t ignored, uint32_t length);

}  // extern "C"

// Opens the status, monitor and control ports on the listen addresses
// before their threads start; empty when all three are open, else why one
// is not (then none is). Call after InitSocketStuff.
std::string OpenListeningPorts();
// The report-log path chosen by LLogInit (empty while no kind is on).
const char* LLogPath();
// Reports the resource text of an error key as message 5116.
void ReportKeyError(const char* key);
// The report log's kinds and path in effect (INI file and -L), as
// "CSEWH=<path>"; empty without a report log.
std::string LLogInEffect();
// Starts the report log of this run (when a kind is on): the file at its
// path is emptied through the opener, or made. Call once the command line
// and the INI file are accepted. A path the opener refuses, or one naming
// a file in `notThese` (the server's own files), is named on standard error
// and no report log is written; false then.
bool LLogStartAnew(const std::vector<std::string>& notThese);
// A start-up failure's cause that no other start-up error names.
int LLogAddCauseToStartup(const char* text);
// The systems folder holds no launcher system file.
int LLogAddNoSystemsToStartup(const char* text);
// A warning for the start-up block (a bad setting, a watched folder that
// cannot be read); the server still starts.
int LLogAddWarningToStartup(const char* text);
// A warning found at any time (a queue watch that cannot reach its queue):
// in the start-up block while that is not written yet, else a line of its own.
void LLogWarning(const char* text);
// A line of its own in the report log, whichever parts were asked for: what
// the server did to files of the operator's folders on its own.
void LLogNote(const char* text);
