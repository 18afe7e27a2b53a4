// Definitions of the event server's shared flags, counters, ids and locks.
#include "launcher/core/globals.h"

#include <unistd.h>

#include <ctime>

namespace {
// When the run of a worker's thread began to settle (0: it is not settling;
// see SetRunSettling). A settlement that waits on a peer without a deadline
// of its own is held through a stop only this long.
thread_local time_t tlsSettlingSince = 0;
constexpr time_t kSettleThroughStopSeconds = 60;

bool Settling() {
  return tlsSettlingSince != 0 && time(nullptr) - tlsSettlingSince < kSettleThroughStopSeconds;
}
}  // namespace

extern "C" {
std::atomic<int> gnStopLauncher;
std::atomic<int> gnPauseLauncher;
std::atomic<int> bReallyPaused;
std::atomic<int> gbMainIsSuspended;
std::atomic<int> gnThreadNo;
std::atomic<int> gnAdminThreadNo;
std::atomic<int> gnLauncherStartUp;
std::atomic<int> gnInitedLauncher;
std::atomic<int> gbTavrTimerNotStarted = 1;
std::atomic<int> gnTavrTimerIsRunning;
std::atomic<int> gbTavrTimerProcIsSuspended;
std::atomic<pid_t> gpidChildNo = -1;

pthread_t tidMain, tidSigHandler, tidPauseThread;
pthread_t tidTavrControlThread, tidTavrStatProcThread, tidTavrMonProcThread, tidTavrTimerThread;
pid_t gpid;
uint32_t dwInstance, dwMapCount, dwstarttime;
char szpidFile[300];
char szComputerName[257];
char szAppName[64];
char szTitleName[64];
HRM hrm;

pthread_mutex_t gmtTavrinexThreadStartup, gmtUniqueFile, gmtThread, gmtThreadSuspend, gmtThreadCount,
    gmtExit, gmtStatus, gmtNetStatus, gmtMiscMonitor, gmtLauncherLog, gmtMonitor, gmtMiscComm, gmtRunMap,
    gmtStatInfo, gmtThreadResume, gmtInstance, gmtPTI;

int SetMapStatus(void*, char*, void*, void*) { return gnStopLauncher && !Settling() ? 0 : 1; }
}

void SetRunSettling(bool settling) { tlsSettlingSince = settling ? time(nullptr) : 0; }

void AdjustAdminThreads(int delta) {
  pthread_mutex_lock(&gmtThreadCount);
  gnAdminThreadNo = gnAdminThreadNo + delta;
  pthread_mutex_unlock(&gmtThreadCount);
}

void SleepMs(unsigned ms) { usleep(ms * 1000u); }
