// The four protocol families: one availability flag and one start semaphore
// each; a family starts lazily, at most once per process, on first use.
#include <atomic>

#include "mailcore.h"
#include "platform/qrixpi.h"

namespace {

std::atomic<int32_t> gAvail[FAMILY_COUNT];
VPISEM gSem[FAMILY_COUNT];

struct FamilyFns {
  int (*start)();
  int (*stop)();
};

const FamilyFns kFns[FAMILY_COUNT] = {{initlibINET, termlibINET},
                                      {initlibVIM, termlibVIM},
                                      {initlibMAPI, termlibMAPI},
                                      {initlibQUIREN, termlibQUIREN}};

}  // namespace

// The flag is read without the lock and set only under the family's semaphore.
int FamilyStarted(MailFamily f) {
  if (gAvail[f].load() == 0) {
    if (gSem[f] == nullptr || vpiSemAcquire(gSem[f], -1) < 0) return 0;
    if (gAvail[f].load() == 0) gAvail[f].store(kFns[f].start() ? 1 : 0);
    vpiSemRelease(gSem[f]);
  }
  return gAvail[f].load();
}

int FamilyStartAll() {
  for (auto& a : gAvail) a.store(0);
  for (int f = 0; f < FAMILY_COUNT; ++f) {
    if (vpiSemCreate(&gSem[f], 1, 1) < 0) {
      for (int g = 0; g < f; ++g) {
        vpiSemDestroy(gSem[g]);
        gSem[g] = nullptr;
      }
      gSem[f] = nullptr;
      return 0;
    }
  }
  return 1;
}

int FamilyStopAll() {
  bool ok = true;
  for (auto& s : gSem) {
    if (vpiSemDestroy(s) < 0) ok = false;
    s = nullptr;
  }
  return ok ? 1 : 0;
}

// Called by termlib after the semaphores are gone: stops started families.
int FamilyStopStarted() {
  bool ok = true;
  for (int f = 0; f < FAMILY_COUNT; ++f) {
    if (gAvail[f].load()) {
      if (!kFns[f].stop()) ok = false;
      gAvail[f].store(0);
    }
  }
  return ok ? 1 : 0;
}

int FamilyAvailable(MailFamily f) { return gAvail[f].load(); }
