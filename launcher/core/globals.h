// Process-wide state of the event server that its threads share: the stop
// and pause flags, thread counters, thread ids and the named locks created at
// start-up. Flags are polled in sleeps by threads other than the one that
// sets them, so they are atomics (sequentially consistent: a flag seen set
// also shows what its setter wrote before it); counters change under the
// lock named beside them and are atomics because other threads poll them
// without taking that lock.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "platform/tavrrmgr.h"
// The runtime owns the start names the event server shares with it (gnUidNo,
// hpt).
#include "runtime/cardio/runtime_start.h"

extern "C" {

extern std::atomic<int> gnStopLauncher;      // 1 = shut down
extern std::atomic<int> gnPauseLauncher;     // 1 = pause requested
extern std::atomic<int> bReallyPaused;       // 1 while fully paused
extern std::atomic<int> gbMainIsSuspended;   // main thread suspended for a pause
extern std::atomic<int> gnThreadNo;          // maps handed to workers, not finished
extern std::atomic<int> gnAdminThreadNo;     // service threads alive (gmtThreadCount)
extern std::atomic<int> gnLauncherStartUp;
extern std::atomic<int> gnInitedLauncher;
extern std::atomic<int> gbTavrTimerNotStarted;
extern std::atomic<int> gnTavrTimerIsRunning;
extern std::atomic<int> gbTavrTimerProcIsSuspended;
extern std::atomic<pid_t> gpidChildNo;   // directory-monitor child, -1 none

extern pthread_t tidMain, tidSigHandler, tidPauseThread;
extern pthread_t tidTavrControlThread, tidTavrStatProcThread, tidTavrMonProcThread, tidTavrTimerThread;
extern pid_t gpid;
extern uint32_t dwInstance, dwMapCount, dwstarttime;
extern char szpidFile[300];
extern char szComputerName[257];
extern char szAppName[64];
extern char szTitleName[64];
// The product version text (startup.cpp). Kept out of the executable's
// exports: adapter libraries export their own szVersion, and an exported one
// here would take the place of theirs inside this process.
extern __attribute__((visibility("hidden"))) const char szVersion[];
extern HRM hrm;        // resource-manager handle

// Locks created by startupInit (in this order) and released at process end.
// (The run-file lock gmtThreadIO and the run marker belong to the runtime.)
extern pthread_mutex_t gmtTavrinexThreadStartup, gmtUniqueFile, gmtThread, gmtThreadSuspend,
    gmtThreadCount, gmtExit, gmtStatus, gmtNetStatus, gmtMiscMonitor, gmtLauncherLog, gmtMonitor,
    gmtMiscComm, gmtRunMap, gmtStatInfo, gmtThreadResume, gmtInstance, gmtPTI;

// Map-status procedure: 1 while the server runs, 0 once it is stopping
// (but 1 on a thread whose run is settling, see SetRunSettling, or sent an
// output it cannot take back, see CommittedOnThisThreadSince).
int SetMapStatus(void* ignored, char* text, void* ctx, void* record);

}  // extern "C"

// Marks the calling worker's run as settling (placing its outputs, sending
// and committing its adapter outputs, consuming its sources): an orderly stop
// lets it finish, so that a mail that went out is never sent again because
// the stop cut the wait for its reply. Each wait stays bounded by its own
// deadline, and the stop reaches a settlement after a minute at most.
void SetRunSettling(bool settling);

// Adds delta to gnAdminThreadNo under gmtThreadCount.
void AdjustAdminThreads(int delta);
// Sleeps the given number of milliseconds.
void SleepMs(unsigned ms);
