// The status, monitor and control servers as the event server core sees
// them: port settings, the monitor start text, the listening threads and the
// control requests. No port is served yet: each listening thread only takes
// part in the server's life (counted while alive, ends when the network side
// stops), and control requests arrive through ServiceHandler.
#include <cstdio>
#include <string>

#include "launcher/core/globals.h"
#include "launcher/config/settings.h"
#include "launcher/lifecycle/signal.h"
#include "launcher/core/support.h"
#include "launcher/monitor/monitoring.h"
#include "launcher/road/triggers.h"
#include "runtime/foundation/fatalsignal.h"

namespace {

uint32_t gStatusPort = 2225, gMonitorPort = 2226, gControlPort = 2224;
std::string gStartBuf;

// A listening thread that serves nothing: it lives until the network side is
// told to stop, so the exit path sees it as the design expects.
void* IdleServer(bool isMonitor) {
  tavrRegSigHandlers();
  if (isMonitor) gbTavrMonProcIsReady = 1;
  while (!gnStopSocThreadsNow) SleepMs(100);
  AdjustAdminThreads(-1);
  return nullptr;
}

}  // namespace

extern "C" int InitSocketStuff() {
  gStatusPort = gdwStatusPortArg ? gdwStatusPortArg : 2225;
  gMonitorPort = gdwMonitorPortArg ? gdwMonitorPortArg : 2226;
  gControlPort = gdwControlPortArg;
  char line[100];
  snprintf(line, sizeof line, "status %u, monitor %u, control %u", gStatusPort, gMonitorPort, gControlPort);
  LauncherLogMsg(2106, line);
  return 1;
}

extern "C" int InitStartBuf() {
  std::string text = std::to_string(se.dwCount);
  for (uint32_t w = 0; w < se.dwCount; ++w) {
    const EVENT_TRIGGER& e = (*se.lpWatches)[w];
    text += "\a" + std::string(e.szMapFile) + "\a" + e.szMapName + "\a" + std::to_string(ttr[w].wCards);
  }
  gStartBuf = text;
  return 1;
}

extern "C" void TavrStatTerminate() { gStartBuf.clear(); }

extern "C" void* TavrControlProcThread(void*) {
  InitMapAdapterTraceFlags();
  return IdleServer(false);
}
extern "C" void* TavrStatProcThread(void*) { return IdleServer(false); }
extern "C" void* TavrMonProcThread(void*) { return IdleServer(true); }

extern "C" void ServiceHandler(int request) {
  switch (request) {
    case 0:
      gnStopLauncher = 1;
      if (gnPauseLauncher) {
        gnPauseLauncher = 0;
        ResumeMainThreadIfSuspended();
      }
      break;
    case 1: gnPauseLauncher = 1; break;
    case 2:
      gnPauseLauncher = 0;
      ResumeMainThreadIfSuspended();
      break;
    default: break;
  }
}

// The trace records are copied into each new instance by the event threads,
// which may already run: they are written under gmtMonitor, which the copy
// takes too.
extern "C" void InitMapAdapterTraceFlags() {
  pthread_mutex_lock(&gmtMonitor);
  for (uint32_t w = 0; w < se.dwCount && w < kMaxWatches; ++w) {
    WatchTraceRecord& r = ttr[w].trace;
    r.dwWatch = w;
    r.byMode = bMapAdapterTraceOff ? 2 : 1;
    r.bySwitch = 1;
    r.szFile[0] = '\0';
  }
  pthread_mutex_unlock(&gmtMonitor);
}
