// Worker pool and the map-run worker (see worker.h). A job goes through
// preparation (serialised: run record, instance number, card overrides),
// booking with the resource manager, the run through the map-run driver, and
// the release of its bookings. Inputs are consumed only by a run that
// succeeded: on every other path their delete flags are cleared before the
// run entry is removed.
#include "launcher/road/worker.h"

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "launcher/core/boundedcopy.h"
#include "launcher/road/dispatchwake.h"
#include "launcher/road/eventintake.h"
#include "launcher/road/fileoverrides.h"
#include "launcher/core/globals.h"
#include "launcher/config/settings.h"
#include "launcher/road/t4journal.h"
#include "launcher/monitor/eventlists.h"
#include "launcher/monitor/monitoring.h"
#include "launcher/monitor/runinfo.h"
#include "launcher/road/triggers.h"
#include "platform/tavrrmgr.h"
#include "runtime/exits/exitservices.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/msglog.h"
#include "runtime/foundation/threaddata.h"
#include "runtime/maprun/mapsettings.h"
#include "runtime/maprun/maprun_services.h"
#include "runtime/maprun/statuscodes.h"
#include "runtime/runmap/auditlog.h"
#include "runtime/runmap/cardoverrides.h"
#include "runtime/runmap/cmdparser.h"
#include "runtime/runmap/rundriver.h"
#include "platform/tavradpt.h"

namespace {

constexpr char kSource[] = "tavrinex";

struct MapThreadSlot {
  pthread_t thread{};
  THREADPARAM* job = nullptr;
  std::mutex lock;               // the slot's event: a latch set by a hand-out
  std::condition_variable wake;
  bool signalled = false;
  int busy = 0;
  int started = 0;
  int index = 0;
};

std::mutex csMapThread;
// Slots never move and live for the whole process: workers may still wait on
// them while the process exits, so they are never destroyed.
std::vector<std::unique_ptr<MapThreadSlot>>& pmapThread = *new std::vector<std::unique_ptr<MapThreadSlot>>;

void Log(int id, const char* detail, const THREADPARAM* tp) {
  ZNLogMsg(id, detail, tp ? static_cast<int>(tp->dwInstance) : -1, kSource, __LINE__);
}

void AdjustThreadNo(int delta) {
  pthread_mutex_lock(&gmtThreadCount);
  gnThreadNo = gnThreadNo + delta;
  pthread_mutex_unlock(&gmtThreadCount);
}

void Signal(MapThreadSlot& s) {
  std::lock_guard<std::mutex> g(s.lock);
  s.signalled = true;
  s.wake.notify_one();
}

void WaitSignal(MapThreadSlot& s) {
  std::unique_lock<std::mutex> g(s.lock);
  s.wake.wait(g, [&] { return s.signalled; });
  s.signalled = false;
}

void EndJob(THREADPARAM* tp) {
  ReleaseInstanceCount(tp->dwWatch);
  ttr[tp->dwWatch].bRunning = 0;
}

// Pending bookings of an instance that does not run.
void DropBookings(THREADPARAM* tp) {
  for (uint16_t i = 0; i < tp->wInputs && tp->lpIO; ++i) {
    THREADIO& io = tp->lpIO[i];
    if (!io.bRegistered) continue;
    RMRemovePendingEntry(hpt, io.hPendingEntry, gpid);
    io.bRegistered = 0;
  }
}

void FreeRun(THREADPARAM* tp) {
  if (tp->lpRun == nullptr) return;
  std::free(tp->lpRun->optBlock.lpCards);
  std::free(tp->lpRun);
  tp->lpRun = nullptr;
}

// The run record from the watch's settings, with its own card array.
bool PrepareRun(THREADPARAM* tp) {
  const EVENT_TRIGGER& e = (*se.lpWatches)[tp->dwWatch];
  const TIMETORUN& t = ttr[tp->dwWatch];
  auto* m = static_cast<MAPSTORUN*>(std::calloc(1, sizeof(MAPSTORUN)));
  if (m == nullptr) return false;
  tp->lpRun = m;
  // The watch's map path field is longer than the run's: a path that does not
  // fit fails the preparation rather than naming another map.
  if (!CopyBounded(m->szMapPath, e.szMapFile)) return false;
  std::memcpy(&m->exeOpts, &e.eo, sizeof m->exeOpts);
  InitStuff(m, 0);
  m->dwFailMask = e.eo.dwWarningMask;
  tp->dwWarningMask = m->dwFailMask;
  pthread_mutex_lock(&gmtInstance);
  tp->dwInstance = dwInstance++;
  pthread_mutex_unlock(&gmtInstance);
  m->dwInstance = tp->dwInstance;
  m->lpThreadParam = tp;
  if (t.lpCardInfo == nullptr || t.wCards == 0) return false;
  m->optBlock.lpCards = static_cast<CARDINFO*>(std::calloc(t.wCards, sizeof(CARDINFO)));
  if (m->optBlock.lpCards == nullptr) return false;
  std::memcpy(m->optBlock.lpCards, t.lpCardInfo, t.wCards * sizeof(CARDINFO));
  m->optBlock.dwCardCount = t.wCards;
  return true;
}

struct Booking {
  std::vector<CARDINFO> cards;  // what the run entry describes, until removal
  std::vector<uint32_t> pends;
  std::vector<uint8_t> delFlags;
  RMRUNENTRY entry = RM_ENTRY_FAILED;
};

bool BookRun(THREADPARAM* tp, Booking& b) {
  const EVENT_TRIGGER& e = (*se.lpWatches)[tp->dwWatch];
  MAPSTORUN* m = tp->lpRun;
  uint16_t n = static_cast<uint16_t>(m->optBlock.dwCardCount);
  b.pends.assign(n, 0);
  b.delFlags.assign(n, 0);
  for (uint16_t i = 0; i < e.wInputCount && i < n; ++i) {
    if (tp->lpIO[i].bRegistered) b.pends[i] = static_cast<uint32_t>(tp->lpIO[i].hPendingEntry);
    b.delFlags[i] = e.lpInputCards[i].wDelete != 0 ? 1 : 0;
  }
  b.cards.assign(m->optBlock.lpCards, m->optBlock.lpCards + n);
  b.entry = RMAddRunEntry(hrm, static_cast<uint16_t>(tp->dwWatch), b.cards.data(), n,
                          m->exeOpts.bAudit ? m->szAuditDir : nullptr, nullptr, tp->dwInstance, gpid,
                          tp->wRunPriority, tp->hWorkerThread, b.pends.data(), b.delFlags.data());
  if (b.entry == RM_ENTRY_FAILED) return false;
  tp->hRunEntry = b.entry;
  // The run entry now stands for the inputs' pending entries.
  for (uint16_t i = 0; i < tp->wInputs; ++i) tp->lpIO[i].bRegistered = 0;
  return true;
}

void UnbookRun(THREADPARAM* tp, Booking& b, bool consumed) {
  if (!consumed) std::fill(b.delFlags.begin(), b.delFlags.end(), 0);
  Log(123, tp->lpszMapPath, tp);
  RMRemoveRunEntry(hrm, b.entry, gpid);
  Log(124, tp->lpszMapPath, tp);
}

// Runs the prepared record through the map-run driver; the run's code.
int16_t RunPrepared(THREADPARAM* tp) {
  RunRequest req{};
  RUNPARENT block{};
  req.lpMaps = tp->lpRun;
  req.wMapCount = 1;
  req.bEventServer = 1;
  req.hTable = hpt;
  req.lpRunParent = &block;
  req.lpObjList = &req.objList;
  req.lpThreadParam = tp;
  req.dwMapInstance = tp->dwInstance;
  tp->lpRunRequest = &req;
  int16_t code = RunAllMaps(&req);
  tp->lpRunRequest = nullptr;
  // An event run has nobody to hand echoed results to: drop them.
  std::free(req.lpEchoOut);
  req.lpEchoOut = nullptr;
  // The driver released the run's cards; the request frees the record.
  tp->lpRun = nullptr;
  FreeRunRequest(&req);
  return code;
}

void RunJob(THREADPARAM* tp) {
  TIMETORUN& t = ttr[tp->dwWatch];
  t.bRunning = 1;
  pthread_mutex_lock(&gmtTavrinexThreadStartup);
  if (gnStopLauncher) {
    pthread_mutex_unlock(&gmtTavrinexThreadStartup);
    DropBookings(tp);
    EndJob(tp);
    return;
  }
  Log(110, tp->lpszMapPath, tp);
  if (tp->bInList) DoStat(kStatPending, -1, tp);
  bool prepared = PrepareRun(tp);
  bool overridden = prepared && DoFileOverrides(tp, nullptr);
  pthread_mutex_unlock(&gmtTavrinexThreadStartup);
  if (!prepared || !overridden) {
    Log(4110, prepared ? "file override failure" : "mapstorun init failure", tp);
    FreeRun(tp);
    SimulateMapRun(tp, prepared ? 51 : 52);
    return;
  }
  if (t.dwMapDelay) SleepMs(t.dwMapDelay);
  Booking booking;
  if (!BookRun(tp, booking)) {
    Log(4110, "Add Run Entry failure", tp);
    FreeRun(tp);
    SimulateMapRun(tp, 73);
    return;
  }
  const EVENT_TRIGGER& e = (*se.lpWatches)[tp->dwWatch];
  DoStat(kStatMapStarted, 0, tp);
  tp->tRunStart = time(nullptr);
  DoMonitor(tp, 1);
  Log(125, tp->lpszMapPath, tp);
  int16_t code = RunPrepared(tp);
  tp->wReturnCode = code;
  uint32_t elapsed = static_cast<uint32_t>(time(nullptr) - tp->tRunStart);
  int16_t shown = 0;
  bool success = IsSuccess(&shown, e.eo.dwWarningMask, code) != 0;
  if (success) {
    DoStat(kStatRunSucceeded, static_cast<int>(elapsed), tp);
  } else {
    char detail[300];
    snprintf(detail, sizeof detail, "%s - return code %d", tp->lpszMapPath, code);
    Log(4103, detail, tp);
    DoStat(kStatRunFailed, static_cast<int>(elapsed), tp);
  }
  UnbookRun(tp, booking, success);
  EndJob(tp);
  if (!success || code != 0) LLogWarningsAndErrors(tp, elapsed * 1000, success ? 0 : 1, code);
  DoMonitor(tp, 0);
  Log(111, tp->lpszMapPath, tp);
  DoStat(kStatMapEnded, 0, tp);
}

void* TavrinexThread(void* arg) {
  auto* slot = static_cast<MapThreadSlot*>(arg);
  initThreadSpecificData(&gpnTsd);
  // Read by NewSlot with an acquire load while it waits for this thread.
  __atomic_store_n(&slot->started, 1, __ATOMIC_RELEASE);
  for (;;) {
    if (gnStopLauncher) return nullptr;
    WaitSignal(*slot);
    THREADPARAM* job = slot->job;
    if (job == nullptr || gnStopLauncher) {
      if (job != nullptr) {
        // A job woken into a stop never runs: its bookings and counts go.
        DropBookings(job);
        EndJob(job);
        AdjustThreadNo(-1);
        CallMappingThread(nullptr, slot->index);
      }
      continue;
    }
    job->hWorkerThread = static_cast<uint64_t>(slot->thread);
    RunJob(job);
    AdjustThreadNo(-1);
    CallMappingThread(nullptr, slot->index);
    WakeDispatcher();  // a worker is free for the next waiting instance
  }
}

MapThreadSlot* NewSlot() {
  if (pmapThread.capacity() == 0) pmapThread.reserve(100);
  else if (pmapThread.size() == pmapThread.capacity()) pmapThread.reserve(pmapThread.capacity() + 50);
  auto slot = std::make_unique<MapThreadSlot>();
  slot->index = static_cast<int>(pmapThread.size());
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t stack = 0;
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_setstacksize(&attr, stack * 4);  // the engine runs the map on this stack
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&slot->thread, &attr, TavrinexThread, slot.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return nullptr;
  while (!__atomic_load_n(&slot->started, __ATOMIC_ACQUIRE)) SleepMs(2);
  char detail[40];
  snprintf(detail, sizeof detail, "created mappingthread %x", static_cast<unsigned>(slot->thread));
  Log(1125, detail, nullptr);
  pmapThread.push_back(std::move(slot));
  return pmapThread.back().get();
}

// The instance whose run this map is; null for a map that is not an
// instance's own run (a RUN sub-run, a command run).
THREADPARAM* InstanceOf(MAPSTORUN* m) {
  THREADPARAM* tp = m != nullptr ? m->lpThreadParam : nullptr;
  return tp != nullptr && tp->lpRun == m ? tp : nullptr;
}

void JournalRunStarted(MAPSTORUN* m) {
  THREADPARAM* tp = InstanceOf(m);
  if (!bJournalT4File || tp == nullptr) return;
  // Without its entry arrays the run goes on, only unjournaled.
  if (!InitializeT4FileJournal(tp))
    TAVR_DEBUG(ENOMEM, "File journal not started for map: ", tp->lpszMapPath);
}

void JournalRunEnded(MAPSTORUN* m) {
  if (THREADPARAM* tp = InstanceOf(m)) {
    TerminateT4FileJournal(tp);
    // The monitor's end packet and the report log need the finished cards,
    // which the driver releases before the worker reports the run.
    monitor::MonitorRunEnded(m);
  }
}

void InstallRunServices() {
  static std::once_flag once;
  std::call_once(once, [] {
    MapRunServices s = *GetMapRunServices();
    if (s.DoBurstHeader == nullptr) s.DoBurstHeader = [](TavrIO* io) { DoBurstHeader(io); };
    if (s.DoBurstStatus == nullptr)
      s.DoBurstStatus = [](TavrIO* io, int code) { DoBurstStatus(io, static_cast<int16_t>(code)); };
    if (s.WriteAuditMsg == nullptr) s.WriteAuditMsg = [](TavrIO* io, const char* time, int code, uint32_t mask) {
      WriteAuditMsg(io, time, code, mask);
    };
    if (s.DoCleanup == nullptr) s.DoCleanup = DoCleanup;
    // Output files of a journaled run are flushed at close.
    if (s.JournalActive == nullptr)
      s.JournalActive = [](THREADPARAM* tp) { return tp != nullptr && tp->journal.bActive ? 1 : 0; };
    if (s.RunStarted == nullptr) s.RunStarted = JournalRunStarted;
    if (s.RunEnded == nullptr) s.RunEnded = JournalRunEnded;
    if (s.FunctionFailed == nullptr) s.FunctionFailed = monitor::RecordFunctionFailure;
    if (s.OutputStatus == nullptr)
      s.OutputStatus = [](THREADPARAM* tp, int status, uint16_t index) { UpdateT4FileJournal(tp, status, index); };
    SetMapRunServices(&s);
  });
  // Adapter get and put of exit-library cards.
  InstallExitServices();
}

}  // namespace

extern "C" int CallMappingThread(THREADPARAM* tp, int index) {
  std::lock_guard<std::mutex> g(csMapThread);
  if (tp == nullptr) {
    if (index < 0 || static_cast<size_t>(index) >= pmapThread.size()) return 0;
    MapThreadSlot& s = *pmapThread[index];
    if (s.job) FreeThreadParam(s.job);
    std::free(s.job);
    s.job = nullptr;
    s.busy = 0;
    return 1;
  }
  InstallRunServices();
  MapThreadSlot* slot = nullptr;
  for (auto& s : pmapThread)
    if (!s->busy) {
      slot = s.get();
      break;
    }
  if (slot == nullptr && gnStopLauncher) {
    // Nothing starts while the server stops; the instance is released.
    DropBookings(tp);
    ReleaseInstanceCount(tp->dwWatch);
    FreeThreadParam(tp);
    std::free(tp);
    return 1;
  }
  if (slot == nullptr) slot = NewSlot();
  if (slot == nullptr) return 0;
  tp->hWorkerThread = static_cast<uint64_t>(slot->thread);
  slot->busy = 1;
  slot->job = tp;
  AdjustThreadNo(1);
  Signal(*slot);
  return 1;
}

extern "C" void SimulateMapRun(THREADPARAM* tp, int code) {
  DropBookings(tp);
  DoStat(kStatMapStarted, 0, tp);
  tp->tRunStart = time(nullptr);
  DoMonitor(tp, 1);
  tp->wReturnCode = static_cast<int16_t>(code);
  Log(4110, tp->lpszMapPath, tp);
  DoStat(kStatMapEnded, 0, tp);
  DoStat(kStatRunFailed, static_cast<int>(time(nullptr) - tp->tRunStart), tp);
  LLogWarningsAndErrors(tp, 0, 1, code);
  EndJob(tp);
  DoMonitor(tp, 0);
}

void WakeAllWorkers() {
  std::lock_guard<std::mutex> g(csMapThread);
  for (auto& s : pmapThread) Signal(*s);
}
