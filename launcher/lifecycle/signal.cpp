// The signal thread: SIGINT, SIGUSR1 and SIGCHLD are blocked in every thread
// created after start-up blocks them, so they stay pending until this thread
// collects them with sigwait and turns them into flag changes.
#include "launcher/lifecycle/signal.h"

#include <pthread.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

#include "launcher/core/globals.h"
#include "launcher/core/pausegate.h"
#include "launcher/core/support.h"
#include "launcher/core/thread.h"
#include "runtime/adapters/descriptor_library.h"
#include "runtime/foundation/threaddata.h"

extern "C" {
sigset_t tavrSigSet;
}

namespace {

void ReportChild() {
  if (gpidChildNo == -1) return;
  int status = 0;
  pid_t r;
  while ((r = waitpid(gpidChildNo, &status, WNOHANG)) < 0 && errno == EINTR)
    LauncherDebug("Warning - waitpid() call interrupted.");
  if (r < 0) {
    LauncherDebug("Signal Error: unable to get child status.");
    return;
  }
  if (r == 0 || status == 0) return;
  char line[160];
  if (WIFEXITED(status)) {
    snprintf(line, sizeof line, "Child %ld terminated, return status is %ld.\n", static_cast<long>(r),
             static_cast<long>(WEXITSTATUS(status)));
    LauncherDebug(line);
  } else if (WIFSIGNALED(status)) {
    snprintf(line, sizeof line, "Child %ld terminated due to signal not caught.\n", static_cast<long>(r));
    LauncherDebug(line);
  }
}

void OnShutdownRequest() {
  gnStopLauncher = 1;
  // Maps blocked in an adapter's read end at once rather than when the main
  // loop next looks at the stop flag.
  qrx::adapters::ShutdownDescriptorAdapters();
  gnPauseLauncher = 0;
  WakePauseWaiters();
  LauncherDebug("Info- SIGthread(): Received Shutdown Command.");
}

}  // namespace

// Async-signal-safe and free of logging: it runs before main.
bool BlockControlSignals() {
  sigset_t set;
  if (sigemptyset(&set) != 0 || sigaddset(&set, SIGINT) != 0 || sigaddset(&set, SIGUSR1) != 0 ||
      sigaddset(&set, SIGCHLD) != 0)
    return false;
  tavrSigSet = set;
  return pthread_sigmask(SIG_BLOCK, &tavrSigSet, nullptr) == 0;
}

bool StopSignalPending() {
  sigset_t pending;
  return gnStopLauncher == 1 || (sigpending(&pending) == 0 && sigismember(&pending, SIGUSR1) == 1);
}
extern "C" int fnMainSetupSignals() {
  if (!BlockControlSignals()) {
    LauncherDebug("Signal Handler - Error: THREAD_SIGMASK().");
    return -1;
  }
  return 0;
}

extern "C" void* SIGthread(void*) {
  initThreadSpecificData(&gpnTsd);
  for (;;) {
    int sig = 0;
    int rc = sigwait(&tavrSigSet, &sig);
    if (rc) {
      char line[80];
      snprintf(line, sizeof line, "Signal Handler - Error, Invalid Return Status: [%d].", rc);
      LauncherDebug(line, nullptr, rc);
      continue;
    }
    switch (sig) {
      case SIGINT:
        if (gnStopLauncher != 1) break;  // only the exit path's SIGINT ends the thread
        LauncherDebug("Signal Info: Exiting SIGthread.");
        gnStopLauncher = 1;
        AdjustAdminThreads(-1);
        return nullptr;
      case SIGUSR1: OnShutdownRequest(); break;
      case SIGCHLD: ReportChild(); break;
      default: {
        char line[80];
        snprintf(line, sizeof line, "Signal Info: Received Signal - [%d].", sig);
        LauncherDebug(line);
      }
    }
  }
}
