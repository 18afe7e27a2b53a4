// Definitions of the event server's shared flags, counters, ids and locks.
#include "launcher/core/globals.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "runtime/commandrun/maprunlife.h"

namespace {
// When the run of a worker's thread began to settle (0: it is not settling;
// see SetRunSettling). A settlement that waits on a peer without a deadline
// of its own is held through a stop only this long.
thread_local time_t tlsSettlingSince = 0;
constexpr time_t kSettleThroughStopSeconds = 60;

// A run that is settling, or that sent something it cannot take back, goes
// on through a stop: cut short, it would keep its input for a run that
// repeats the send. Held from the later of the two moments.
bool HeldThroughStop() {
  const time_t since = std::max(tlsSettlingSince, commandrun::CommittedOnThisThreadSince());
  return since != 0 && time(nullptr) - since < kSettleThroughStopSeconds;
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

int SetMapStatus(void*, char*, void*, void*) { return gnStopLauncher && !HeldThroughStop() ? 0 : 1; }
}

void SetRunSettling(bool settling) { tlsSettlingSince = settling ? time(nullptr) : 0; }

void AdjustAdminThreads(int delta) {
  pthread_mutex_lock(&gmtThreadCount);
  gnAdminThreadNo = gnAdminThreadNo + delta;
  pthread_mutex_unlock(&gmtThreadCount);
}

void SleepMs(unsigned ms) { usleep(ms * 1000u); }
