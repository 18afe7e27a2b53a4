// Placeholders of the event side (trigger intake, pending instances, worker
// pool and time-trigger runs are built in a later step). What is here takes
// full part in the server's life: the callbacks are registered with the
// resource manager, and the dispatcher and the timer suspend for a pause,
// resume, and end on a stop, with the flags and counters the main loop and
// the exit path wait on. No event is taken and no map is run yet.
#include "launcher/lpending.h"

#include <pthread.h>

#include "launcher/lglobals.h"
#include "launcher/lsettings.h"
#include "launcher/lsupport.h"
#include "launcher/lthread.h"
#include "launcher/monitoring.h"
#include "launcher/triggers.h"
#include "platform/tavrrmgr.h"
#include "runtime/foundation/threaddata.h"

namespace {

// Events are refused until event intake is built; the resource manager keeps
// nothing of the call.
void RefuseEvents(EXITPARAM*) {}

int ThreshChanged(uint16_t kind, int32_t value) { return SNMPThreshChangedEx(kind, value); }
int SendDetails(void* packet, uint16_t ignored, uint32_t length) { return SNMPSendDetailsEx(packet, ignored, length); }

}  // namespace

void SuspendForPause(volatile int* suspendedFlag) {
  pthread_t self = pthread_self();
  AnnounceSuspend(self);
  *suspendedFlag = 1;
  // A resume or stop that came before the flag was visible found nothing to
  // wake: do not sleep through it.
  if (!gnPauseLauncher || gnStopLauncher) ResumeThread(self);
  SuspendThread(self);
  *suspendedFlag = 0;
}

extern "C" int InitAdapters() {
  static RMCallbackTable callbacks{sizeof(RMCallbackTable), 0, RefuseEvents, ThreshChanged, SendDetails,
                                   SetMapStatus};
  static RMNotifyCallbackTable notify{sizeof(RMNotifyCallbackTable), 0, ThreshChanged, SendDetails};
  RMSetCallbacks(hpt, &callbacks);
  RM_RMSetCallbacks(hrm, &notify);
  return 1;
}

extern "C" void* TavrInitPendingProc(void* counter) {
  initThreadSpecificData(&gpnTsd);
  auto* answer = static_cast<volatile int*>(counter);
  *answer = -1;  // tells the main thread the argument was taken
  while (!gnStopLauncher) {
    if (gnPauseLauncher) SuspendForPause(&ttr[0].bDispatcherSuspended);
    SleepMs(dwInitPendingIdleMS ? dwInitPendingIdleMS : 1);
  }
  AdjustAdminThreads(-1);
  return nullptr;
}

extern "C" void* TavrTimerProc(void*) {
  initThreadSpecificData(&gpnTsd);
  gnTavrTimerIsRunning = 1;
  gbTavrTimerNotStarted = 0;
  while (!gnStopLauncher) {
    if (gnPauseLauncher) SuspendForPause(&gbTavrTimerProcIsSuspended);
    SleepMs(100);
  }
  gnTavrTimerIsRunning = 0;
  AdjustAdminThreads(-1);
  return nullptr;
}
