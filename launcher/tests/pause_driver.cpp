// Test driver: the real event server (same start-up, main loop and exit path)
// with one extra thread that sends the control requests a control client
// would send, since the control port is not served yet. Argument 1 is the
// script: "pause-resume" (pause, resume, then SIGUSR1) or "pause-stop"
// (pause, then SIGUSR1 while paused). The other arguments go to the server.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "launcher/core/globals.h"
#include "launcher/lifecycle/startup.h"
#include "launcher/monitor/monitoring.h"
#include "launcher/record/stats.h"

namespace {

// The state word changes under gmtStatus in the server's threads.
int CurrentState() {
  pthread_mutex_lock(&gmtStatus);
  int state = tavrStat.nState;
  pthread_mutex_unlock(&gmtStatus);
  return state;
}

bool WaitState(int state) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (gnInitedLauncher && CurrentState() == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  printf("timed out waiting for state %d (state %d)\n", state, CurrentState());
  fflush(stdout);
  _exit(3);
}

void Drive(bool resumeFirst) {
  WaitState(kStateRunning);
  ServiceHandler(1);
  WaitState(kStatePaused);
  printf("paused\n");
  fflush(stdout);
  if (resumeFirst) {
    ServiceHandler(2);
    WaitState(kStateRunning);
    printf("resumed\n");
    fflush(stdout);
  }
  kill(getpid(), SIGUSR1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  bool resumeFirst = strcmp(argv[1], "pause-resume") == 0;
  // The server's control signals must never reach this thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(Drive, resumeFirst).detach();
  argv[1] = argv[0];
  return LauncherMain(argc - 1, argv + 1);
}
