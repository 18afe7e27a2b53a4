// The pending dispatcher and the time-trigger thread. The dispatcher visits
// the watches in turn and starts, per visit, the first ready and due
// instance of the watch as far as the instance limits allow (a worker that
// has just finished runs the same passes, one at a time with the
// dispatcher's, and so takes the next instance itself); the timer fires
// the time triggers of watches without event inputs. Both hand instances to
// the worker pool, suspend while the server pauses and end on a stop.
#include "launcher/dispatch/pending.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "launcher/core/globals.h"
#include "launcher/core/pausegate.h"
#include "launcher/config/settings.h"
#include "launcher/core/support.h"
#include "launcher/core/thread.h"
#include "launcher/dispatch/dispatchwake.h"
#include "launcher/dispatch/eventmessages.h"
#include "launcher/dispatch/threadparam.h"
#include "launcher/dispatch/worker.h"
#include "launcher/record/stats.h"
#include "launcher/dispatch/timetrigger.h"
#include "launcher/dispatch/triggers.h"
#include "platform/tavrrmgr.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/msglog.h"
#include "runtime/foundation/threaddata.h"
#include "runtime/foundation/msgids.h"

namespace {

constexpr char kSource[] = "es_pend";

const EVENT_TRIGGER& Watch(uint32_t w) { return (*se.lpWatches)[w]; }

// A once-only watch fires once: the dispatcher and the timer may both get
// here, and only the one that moves the state from armed to fired disarms.
void DisarmOnceOnly(TIMETORUN& t) {
  uint16_t armed = 1;
  if (t.wOnceState.compare_exchange_strong(armed, 2)) t.bTimeTrigger = 0;
}

// A once-only watch runs once: the first of its instances handed to a
// worker takes that run (state 3). Instances that were already waiting
// beside it (inputs that came together, all-or-none sets completed before
// the first ran) never run. True when this hand-out may run.
bool TakeTheOnceOnlyRun(TIMETORUN& t) {
  uint16_t state = t.wOnceState.load();
  for (;;) {
    if (state == 0) return true;
    if (state == 3) return false;
    if (t.wOnceState.compare_exchange_weak(state, 3)) {
      t.bTimeTrigger = 0;
      return true;
    }
  }
}

constexpr char kOnceOnlyRan[] = "its watch runs once only (time trigger option 0x1) and has run";

// A watch fed only by its clock that reads a file by its fixed name: every
// instance reads the same file, so a second one started while the first has
// it in flight would read it again and place its output twice. Its runs go
// one after the other, as those of a watch with shared work files do.
bool ClockReadsFixedFile(uint32_t w) {
  const TIMETORUN& t = ttr[w];
  const EVENT_TRIGGER& e = Watch(w);
  if (t.wTriggerMode != 2 || !t.bTimeTrigger) return false;
  for (uint16_t i = 0; i < e.wInputCount; ++i)
    if (e.lpInputCards[i].wSourceType == 0) return true;
  return false;
}

// Whether one more instance of watch w may start now.
bool MayStart(uint32_t w) {
  const TIMETORUN& t = ttr[w];
  const EVENT_TRIGGER& e = Watch(w);
  if (t.bRunning && (t.bWftNormal || ClockReadsFixedFile(w))) return false;
  int64_t running = static_cast<int64_t>(t.dwInstances) - t.dwPending;
  if (e.wMaxInstances != 0) return running < e.wMaxInstances;
  return gnThreadNo < gnMaxThreads && running < gnWatchMaxThreads;
}

// Whether a missing input of the instance is still to come (see Expire).
bool AnyMissingInputToCome(const THREADPARAM* tp, uint32_t w) {
  const TIMETORUN& t = ttr[w];
  for (uint16_t i = 0; i < tp->wInputs; ++i) {
    const THREADIO& io = tp->lpIO[i];
    if (io.bPresent || io.wType != ADAPTER_FILE || io.szName[0] == '\0' || HasWildcard(io.szName)) continue;
    if (RMInputToCome(hpt, t.hMapObject, i, io.szName) == 1) return true;
  }
  return false;
}

// Marks an incomplete instance whose wait ran out as ready, its missing
// inputs named "(expired)" and marked as never arrived: the name is only
// what the lists show, and the run opens nothing under it.
// tLinked and the expiry are on the monotonic clock, so that a step of the
// wall clock neither expires every wait at once nor holds them for hours.
// An instance whose missing input is on its way (it lies in its folder, or
// the resource manager holds or hands over its event) waits on past its
// expiry: written off, the partner would start an instance of its own and
// the set would run as two failed halves.
void Expire(THREADPARAM* tp, uint32_t w) {
  const TIMETORUN& t = ttr[w];
  if (t.dwPendingExpiry == 0 || tp->bReady || tp->lpIO == nullptr) return;
  if (tp->tLinked + static_cast<time_t>(t.dwPendingExpiry) >= MonotonicSeconds()) return;
  if (AnyMissingInputToCome(tp, w)) return;
  for (uint16_t i = 0; i < tp->wInputs; ++i) {
    if (tp->lpIO[i].bPresent) continue;
    std::strcpy(tp->lpIO[i].szName, "(expired)");
    tp->lpIO[i].bPresent = 1;
    tp->lpIO[i].bNeverArrived = 1;
  }
  tp->bReady = 1;
  tp->bExpired = 1;
}

// The first instance of watch w that may start, or null; csPending held.
THREADPARAM* Choose(uint32_t w, time_t now) {
  // A once-only watch that has run passes over what is left, ready or not:
  // a half that waited beside the run is said as not run, as a whole set is.
  if (ttr[w].wOnceState == 3) return FirstPending(w);
  for (THREADPARAM* p = FirstPending(w); p != nullptr; p = NextPending(w, p)) {
    Expire(p, w);
    if (p->bReady && now >= p->tDue) return p;
    if (ttr[w].bSingleTrigger) return nullptr;
  }
  return nullptr;
}

// A worker could not be handed an instance: the server state becomes 7
// (error) with the error number and the reason (3 dispatcher, 4 timer).
void ReportHandOutFailure(int error, int reason) {
  pthread_mutex_lock(&gmtStatus);
  tavrStat.nLastErrNo = error;
  tavrStat.nLastReason = reason;
  pthread_mutex_unlock(&gmtStatus);
  DoStat(kStatState, kStateError, nullptr);
  TAVR_DEBUG(error, "Error: creating a map worker thread failed", "");
}

// Takes the chosen instance off the list as the copy a worker is handed;
// the list's record is returned in `listed`, to be freed once csPending is
// left. Null when no copy could be made (the instance stays pending), and
// when the instance is not to run (*passOver then says why; the caller lets
// the listed record go). csPending held.
THREADPARAM* TakeOne(uint32_t w, THREADPARAM* tp, THREADPARAM** listed, const char** passOver) {
  auto* copy = static_cast<THREADPARAM*>(std::calloc(1, sizeof(THREADPARAM)));
  if (copy == nullptr) {
    ZN_LOG_MSG(kMsgThreadNotStarted, "TavrInitPendingProc - failed to allocate memory", -1, kSource);
    return nullptr;
  }
  TIMETORUN& t = ttr[w];
  DisarmOnceOnly(t);
  tp->dwDispatch[0] = tp->dwDispatch[1] = 0;
  if (!CopyThreadParam(copy, tp)) {
    std::free(copy);
    return nullptr;
  }
  if (!TakeTheOnceOnlyRun(t)) {
    FreeThreadParam(copy);
    std::free(copy);
    UnlinkPendingThread(tp, w);
    *listed = tp;
    *passOver = kOnceOnlyRan;
    return nullptr;
  }
  UnlinkPendingThread(tp, w);
  // It leaves the server's pending count when it leaves the list, as it
  // leaves the watch's: counted until its worker had prepared it, it held the
  // server's limit met (and showed more pending than any limit lets in) while
  // the watch's own limit had let new instances in already.
  DoStat(kStatPending, -1, tp);
  // The watch counts as running from the hand-out on, not only once the
  // worker has prepared the run: a watch with plain work files must not
  // pass MayStart again on the next pass while its worker is still waking.
  t.bRunning = 1;
  *listed = tp;
  copy->pNext = copy->pPrev = copy->pQNext = copy->pQPrev = nullptr;
  copy->bInList = 0;  // off the list and the pending count already
  return copy;
}

// Hands the copy to a worker. Runs after csPending is left: the instance is
// off the list already, and the pass lock keeps the next pass from judging
// the limits before the hand-out has counted it, so the event intake that
// links new instances need not wait for the worker to be signalled.
void StartOne(THREADPARAM* copy) {
  if (!CallMappingThread(copy, -1)) {
    int error = errno;
    SimulateMapRun(copy, 50);
    GiveBackUnclaimedMessages(copy);
    FreeThreadParam(copy);
    std::free(copy);
    ZN_LOG_MSG(kMsgThreadNotStarted, "callmappingtherad", -1, kSource);
    ReportHandOutFailure(error, 3);
    gnStopLauncher = 1;
  }
}

// Whether any watch holds a pending instance (a glance without the locks).
bool AnyPending() {
  for (uint32_t w = 0; w < se.dwCount; ++w) {
    if (ttr[w].dwPending != 0) return true;
  }
  return false;
}

uint32_t NextWatch(uint32_t current) {
  uint32_t n = se.dwCount;
  uint32_t w = current;
  for (uint32_t k = 0; k < n; ++k) {
    w = (w + 1) % n;
    // A glance without the watch's lock (the count is atomic); the choice
    // is made again under the lock.
    if (ttr[w].dwPending != 0) return w;
  }
  return (current + 1) % n;
}

// One dispatch pass at a time: the dispatcher's or that of a worker that has
// just freed itself. Leaked on purpose, like the wake: workers may still
// finish after static destruction has begun.
std::mutex& PassLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
uint32_t gnPassWatch = 0;  // the watch the last pass visited; PassLock held

// One pass: the next watch with waiting instances starts its first ready and
// due instance when its limits allow. True when a run started. PassLock held.
bool DispatchPass(bool* mayWait = nullptr) {
  if (se.dwCount == 0) return false;
  time_t now = time(nullptr);
  gnPassWatch = NextWatch(gnPassWatch);
  TIMETORUN& t = ttr[gnPassWatch];
  pthread_mutex_lock(&t.csPending);
  THREADPARAM* tp = Choose(gnPassWatch, now);
  THREADPARAM* listed = nullptr;
  const char* passOver = nullptr;
  const bool mayStart = tp != nullptr && MayStart(gnPassWatch);
  THREADPARAM* copy = mayStart ? TakeOne(gnPassWatch, tp, &listed, &passOver) : nullptr;
  // A ready instance held back only by the watch's or the server's limits
  // starts when a run ends, and every run's end wakes the dispatcher: the
  // time alone brings it nothing. Anything else pending (partners, an
  // expiry, a time held to) may need a later round.
  if (mayWait != nullptr && t.dwPending != 0 && (tp == nullptr || mayStart)) *mayWait = false;
  pthread_mutex_unlock(&t.csPending);
  if (listed != nullptr) {
    if (passOver != nullptr) PassOverInstance(listed, passOver);
    FreeThreadParam(listed);
    std::free(listed);
  }
  if (copy != nullptr) StartOne(copy);
  return tp != nullptr && (copy != nullptr || passOver != nullptr);
}

// The wall clock was stepped back by -step seconds: every next run and every
// instance held until a time moves back with it, so that each wait stays as
// long as it was (without this a step back of an hour stalled the watches
// for that hour); a trigger aligned to wall times then keeps to the time it
// names (MovedBackWithClock), so it neither runs off its time nor skips a slot.
void MoveSchedulesBack(long step) {
  char text[120];
  std::snprintf(text, sizeof text,
                "the wall clock was stepped back by %ld s; time triggers keep their intervals and alignment", -step);
  ZN_LOG_MSG(kMsgTimeTrigger, text, -1, kSource);
  for (uint32_t w = 0; w < se.dwCount; ++w) {
    TIMETORUN& t = ttr[w];
    const TIME_TRIGGER& tt = Watch(w).tt;
    t.tNextRun = MovedBackWithClock(&tt, t.tNextRun, step);
    pthread_mutex_lock(&t.csPending);
    for (THREADPARAM* p = FirstPending(w); p != nullptr; p = NextPending(w, p))
      p->tDue = MovedBackWithClock(&tt, p->tDue, step);
    pthread_mutex_unlock(&t.csPending);
  }
}

// The time trigger of watch w fired: build an instance and start or queue it.
bool FireTimer(uint32_t w) {
  TIMETORUN& t = ttr[w];
  const EVENT_TRIGGER& e = Watch(w);
  // A tick that finds the watch running is passed over with skipbusy; one
  // that cannot start while a tick already waits adds nothing to it (the
  // waiting one runs next), so runs that outlast the interval never build
  // up a queue without end.
  if ((t.bRunning && e.tt.bSkipIfBusy) || (t.dwPending != 0 && !MayStart(w))) {
    t.tNextRun = NextRunAfter(&e.tt, t.tNextRun, time(nullptr));
    return true;
  }
  DisarmOnceOnly(t);
  THREADPARAM record{};
  if (!AllocThreadParam(&record, e.wInputCount, e.wOutputCount)) {
    gnStopLauncher = 1;
    return false;
  }
  FillThreadParam(&record, static_cast<uint16_t>(w), 0xffff);
  if (t.bTimeTrigger) t.tNextRun = NextRunAfter(&e.tt, t.tNextRun, time(nullptr));
  record.tDue = 0;
  if (!MayStart(w)) {
    record.bReady = 1;
    if (!(t.bRunning && t.bWftNormal)) ZN_LOG_MSG(kMsgInstanceQueued, "", -1, kSource);
    if (LinkPendingThread(&record, w) == nullptr) {
      ReleaseInstanceCount(w);
      return false;
    }
    return true;
  }
  auto* copy = static_cast<THREADPARAM*>(std::calloc(1, sizeof(THREADPARAM)));
  if (copy == nullptr || !CopyThreadParam(copy, &record)) {
    ZN_LOG_MSG(kMsgThreadNotStarted, "TavrTimerProc - failed to allocate memory", -1, kSource);
    std::free(copy);
    FreeThreadParam(&record);
    ReleaseInstanceCount(w);
    return true;
  }
  copy->bReady = 1;
  FreeThreadParam(&record);
  if (!TakeTheOnceOnlyRun(t)) {
    FreeThreadParam(copy);
    std::free(copy);
    ReleaseInstanceCount(w);
    return true;
  }
  t.bRunning = 1;  // as in TakeOne: running from the hand-out on
  if (!CallMappingThread(copy, -1)) {
    int error = errno;
    ZN_LOG_MSG(kMsgThreadNotStarted, "timerproc", -1, kSource);
    ReportHandOutFailure(error, 4);
    SimulateMapRun(copy, 50);
    FreeThreadParam(copy);
    std::free(copy);
    return false;
  }
  return true;
}

}  // namespace

std::atomic<int> gnDispatcherRunning = 0;

extern "C" void* TavrInitPendingProc(void* counter) {
  initThreadSpecificData(&gpnTsd);
  gnDispatcherRunning = 1;
  // Tells the main thread the argument was taken; it waits on this before
  // its stack variable goes away.
  static_cast<std::atomic<int>*>(counter)->store(-1);
  while (!gnInitedLauncher && !gnStopLauncher) SleepMs(5);
  {
    std::lock_guard<std::mutex> g(PassLock());
    gnPassWatch = se.dwCount ? se.dwCount - 1 : 0;
  }
  uint32_t idlePasses = 0;  // passes in a row that started nothing
  bool onlyHeldByLimits = true;  // those passes found nothing a later round could start without a wake
  while (!gnStopLauncher) {
    if (gnPauseLauncher) {
      // A worker's pass under way ends before the pause is announced; the
      // passes after it see the pause and start nothing.
      { std::lock_guard<std::mutex> g(PassLock()); }
      WaitOutPause(ttr[0].bDispatcherSuspended);
    }
    bool started = false;
    {
      std::lock_guard<std::mutex> g(PassLock());
      started = DispatchPass(&onlyHeldByLimits);
    }
    // At most one instance of one watch per pass keeps the watches fair; a
    // pass that started a run goes straight on to the next watch. Only
    // after a whole round of watches that started nothing does the
    // dispatcher take its idle sleep, which a new ready instance, a freed
    // worker or a stop cuts short. While nothing waits at all, it sleeps
    // until woken (the time-out only catches pending waits that expire).
    idlePasses = started ? 0 : idlePasses + 1;
    if (started) onlyHeldByLimits = true;
    if (idlePasses < (se.dwCount ? se.dwCount : 1)) continue;
    idlePasses = 0;
    // Instances that wait only for a run to end (a burst past the limits)
    // are started by the wake that end brings, not by a round every
    // InitPendingIdleMS; the longer sleep stays as a safety.
    const bool timeMayHelp = AnyPending() && !onlyHeldByLimits;
    onlyHeldByLimits = true;
    DispatcherIdleWait(timeMayHelp ? (dwInitPendingIdleMS ? dwInitPendingIdleMS : 1) : 1000);
  }
  gnDispatcherRunning = 0;
  AdjustAdminThreads(-1);
  return nullptr;
}

bool DispatchFromWorker() {
  std::unique_lock<std::mutex> g(PassLock(), std::try_to_lock);
  if (!g.owns_lock()) return false;  // the dispatcher is at it
  if (gnPauseLauncher || gnStopLauncher || !gnInitedLauncher) return false;
  uint32_t rounds = se.dwCount ? se.dwCount : 1;
  for (uint32_t k = 0; k < rounds; ++k)
    if (DispatchPass()) return true;
  return false;
}

extern "C" void* TavrTimerProc(void*) {
  initThreadSpecificData(&gpnTsd);
  gnTavrTimerIsRunning = 1;
  gbTavrTimerNotStarted = 0;
  while (!gnInitedLauncher && !gnStopLauncher) SleepMs(50);
  // Time triggers start two seconds after start-up has completed (a stop
  // meanwhile is seen at once).
  for (int i = 0; i < 20 && !gnStopLauncher; ++i) SleepMs(100);
  bool running = true;
  (void)TakeWallClockStep();
  while (!gnStopLauncher) {
    const auto passBegan = std::chrono::steady_clock::now();
    if (const long step = TakeWallClockStep(); step < 0) MoveSchedulesBack(step);
    time_t start = time(nullptr);
    for (uint32_t w = 0; running && w < se.dwCount && !gnStopLauncher; ++w) {
      TIMETORUN& t = ttr[w];
      if (t.wTriggerMode != 2 || !t.bTimeTrigger || t.tNextRun == 0 || start < t.tNextRun) continue;
      running = FireTimer(w);
    }
    for (uint32_t w = 0; w < se.dwCount; ++w) {
      TIMETORUN& t = ttr[w];
      if (t.wTriggerMode == 1 && t.tNextRun != 0 && start >= t.tNextRun)
        t.tNextRun = NextRunAfter(&Watch(w).tt, t.tNextRun, start);
    }
    if (gnPauseLauncher) WaitOutPause(gbTavrTimerProcIsSuspended);
    // A pass is taken about every 100 ms, measured on the monotonic clock:
    // a step of the wall clock neither stalls the loop nor spins it.
    const auto spent = std::chrono::steady_clock::now() - passBegan;
    if (spent < std::chrono::milliseconds(100))
      SleepMs(static_cast<unsigned>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::milliseconds(100) - spent).count()));
    if (!running) break;
  }
  gnTavrTimerIsRunning = 0;
  AdjustAdminThreads(-1);
  return nullptr;
}
