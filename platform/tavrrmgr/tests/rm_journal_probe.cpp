// A process that talks to the resource manager the way the event server does
// at start-up, pause, resume and shut-down, so tests can read the call
// journal another process wrote. Usage: rm_journal_probe <rounds>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/tavrrmgr.h"

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
  int pid = static_cast<int>(getpid());
  HRM hrm = RMInit(nullptr, nullptr, 1, 0, 0);
  HRMTABLE hpt = InitTable(nullptr, nullptr);
  int watch = 0;
  RMOBJ obj = &watch;
  if (hrm == nullptr || hpt == nullptr || RMInitTriggers(1, &obj) != 0) return 1;
  for (int i = 0; i < rounds; ++i) {
    std::string name = "probe-" + std::to_string(pid) + "-" + std::to_string(i);
    RMPENDING p = RMAddPendingEntry(hrm, 0, 0, name.c_str(), 3, 0, pid);
    RMPauseTriggers();
    RMContinueTriggers();
    if (RMRemovePendingEntry(hpt, p, pid) != 0) return 2;
  }
  RMDestroy(hrm, pid);
  DestroyTable(hpt);
  return 0;
}
