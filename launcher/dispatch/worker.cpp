// Worker pool and the map-run worker (see worker.h). A job goes through
// preparation (serialised: run record, instance number, card overrides),
// booking with the resource manager, the run through the map-run driver, and
// the release of its bookings. Inputs are consumed only by a run that
// succeeded: on every other path their delete flags are cleared before the
// run entry is removed.
#include "launcher/core/shownname.h"
#include "launcher/dispatch/worker.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/boundedcopy.h"
#include "launcher/dispatch/dispatchwake.h"
#include "launcher/dispatch/eventinputs.h"
#include "runtime/cardio/eventinput.h"
#include "launcher/dispatch/eventintake.h"
#include "launcher/dispatch/eventmessages.h"
#include "launcher/dispatch/fileoverrides.h"
#include "launcher/dispatch/pending.h"
#include "launcher/core/globals.h"
#include "launcher/config/settings.h"
#include "launcher/dispatch/t4journal.h"
#include "launcher/record/stats.h"
#include "launcher/record/reportlog.h"
#include "launcher/record/runlines.h"
#include "launcher/dispatch/runreport.h"
#include "launcher/dispatch/runwatchers.h"
#include "launcher/dispatch/runinfo.h"
#include "launcher/dispatch/tracename.h"
#include "launcher/dispatch/triggers.h"
#include "platform/coreapi.h"
#include "platform/qrixpi.h"
#include "platform/tavrrmgr.h"
#include "runtime/foundation/sysreason.h"
#include "runtime/exits/exitservices.h"
#include "runtime/exits/runexit.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/msglog.h"
#include "runtime/foundation/threaddata.h"
#include "runtime/cardio/abortdetails.h"
#include "runtime/cardio/cardreason.h"
#include "runtime/cardio/mapsettings.h"
#include "runtime/cardio/maprun_services.h"
#include "runtime/cardio/runfiles.h"
#include "runtime/cardio/statuscodes.h"
#include "runtime/commandrun/auditlog.h"
#include "runtime/commandrun/cardoverrides.h"
#include "runtime/commandrun/cmdparser.h"
#include "runtime/commandrun/maprunlife.h"
#include "runtime/commandrun/rundriver.h"
#include "runtime/commandrun/lockwaits.h"
#include "runtime/commandrun/runmarks.h"
#include "platform/tavradpt.h"
#include "runtime/foundation/msgids.h"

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
  bool joined = false;  // read and written by the exit path only
  // What the abort report tells of the run this worker is in.
  TavrThreadStatus status{nullptr, -1, nullptr, nullptr, nullptr};
};

std::mutex csMapThread;
// The slot of the worker running on this thread: a worker that starts the
// next instance itself is handed it without waking another thread.
thread_local MapThreadSlot* tlsOwnSlot = nullptr;
// Slots never move and live for the whole process: workers may still wait on
// them while the process exits, so they are never destroyed.
std::vector<std::unique_ptr<MapThreadSlot>>& pmapThread = *new std::vector<std::unique_ptr<MapThreadSlot>>;

// The instance number a message-log line shows (-1: none).
int InstanceOf(const THREADPARAM* tp) { return tp ? static_cast<int>(tp->dwInstance) : -1; }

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

// An audit name with a '*' takes the wildcard text of the first trigger
// input that holds one (nothing when none does), as one file name of the
// audit's folder; false when it cannot (too long, or a text the event's
// check would have refused), so that no audit goes to another name.
bool NameAuditByWildcard(const THREADPARAM* tp, const EVENT_TRIGGER& e, MAPSTORUN* m) {
  if (std::strchr(m->szAuditDir, '*') == nullptr || tp->nWildCard == -1 || tp->lpIO == nullptr) return true;
  // The run resolves the audit name's aliases after this (ResolvePath).
  base::Substituted r = CardTextWithEvent(m->szAuditDir, "*", FirstTriggerText(tp, e), ADAPTER_FILE, false,
                                          EventAliasContext(tp->dwWatch));
  if (!r.ok || !base::CopyBounded(m->szAuditDir, r.text.c_str())) {
    ZN_LOG_MSG(kMsgEventNameUnusable, (qrx::launcher::ShownName(m->szAuditDir) + ": " +
                                       (r.ok ? std::string("the audit name does not fit") : r.problem)).c_str(),
               InstanceOf(tp), kSource);
    return false;
  }
  ZN_LOG_MSG(kMsgWildcardMapPathDebug, m->szAuditDir, InstanceOf(tp), kSource);
  return true;
}

// The run record from the watch's settings, with its own card array. The
// two failures differ in their failed-start code: no run record (kMapIoInitFailure), no card
// records (kMapNoMemory).
enum class Prepared { kOk, kNoRecord, kNoCards };

Prepared PrepareRun(THREADPARAM* tp) {
  const EVENT_TRIGGER& e = (*se.lpWatches)[tp->dwWatch];
  const TIMETORUN& t = ttr[tp->dwWatch];
  auto* m = static_cast<MAPSTORUN*>(std::calloc(1, sizeof(MAPSTORUN)));
  if (m == nullptr) return Prepared::kNoRecord;
  tp->lpRun = m;
  // The watch's map path field is longer than the run's: a path that does not
  // fit fails the preparation rather than naming another map.
  if (!base::CopyBounded(m->szMapPath, e.szMapFile)) return Prepared::kNoRecord;
  std::memcpy(&m->exeOpts, &e.eo, sizeof m->exeOpts);
  InitStuff(m, 0);
  m->dwFailMask = e.eo.dwWarningMask;
  tp->dwWarningMask = m->dwFailMask;
  if (!NameAuditByWildcard(tp, e, m)) return Prepared::kNoRecord;
  tp->lpAliasCtx = t.szQslPath;
  pthread_mutex_lock(&gmtInstance);
  tp->dwInstance = dwInstance++;
  pthread_mutex_unlock(&gmtInstance);
  m->dwInstance = tp->dwInstance;
  m->lpThreadParam = tp;
  tp->hpt = hpt;
  if (t.lpCardInfo == nullptr || t.wCards == 0) return Prepared::kNoCards;
  m->optBlock.lpCards = static_cast<CARDINFO*>(std::calloc(t.wCards, sizeof(CARDINFO)));
  if (m->optBlock.lpCards == nullptr) return Prepared::kNoCards;
  std::memcpy(m->optBlock.lpCards, t.lpCardInfo, t.wCards * sizeof(CARDINFO));
  m->optBlock.dwCardCount = t.wCards;
  return Prepared::kOk;
}

// Work files with unique names are removed when the run ends, no later run
// can reuse them, and without an audit log nothing reports them: nobody but
// the engine ever sees them. Such a run keeps its work area in memory rather
// than writing every input to disk only to delete it again.
void KeepPrivateWorkInMemory(MAPSTORUN* m, const EVENT_TRIGGER& e) {
  if (!m->bUniqueWork || m->bWorkInMemory || m->exeOpts.bAudit) return;
  for (uint16_t i = 0; i < e.wInputCount; ++i)
    if (e.lpInputCards[i].bReuseWork) return;
  m->bWorkInMemory = 1;
}

// One job's run: the records the worker owns for its length.
struct Job {
  THREADPARAM* tp = nullptr;
  MAPSTORUN* m = nullptr;
  RunRequest req{};
  RUNPARENT block{};
  TavrIO* io = nullptr;
  std::vector<CARDINFO> booked;  // what the run entry describes, until removal
  std::vector<uint32_t> pends;
  std::vector<uint8_t> delFlags;
  RMRUNENTRY entry = RM_ENTRY_FAILED;
  VPIOBJ hMapObj = nullptr;
  bool traceBanner = false;
  MapAdapterTraceRecord trace{};  // the run's trace settings, its file as a full path
  qrx::cardio::PlainWorkClaim work;  // held until the run's work files are gone
};

// The run's log function: the runtime's messages of an event run go to the
// event server's message log.
void RunLog(int id, int instance, const char* source, const char* text) {
  // Its texts carry the run's card and file names, which may come from outside.
  ZNLogMsg(id, qrx::launcher::ShownName(text ? text : "").c_str(), instance, source, 0);
}

std::string PathOf(const THREADPARAM* tp) { return tp->lpszMapPath ? tp->lpszMapPath : ""; }

// Releases what a job that ends before its map ran holds, and books it as
// a failed start. `unbook`: the run entry is removed, its delete flags
// cleared first, so that no input of a run that never ran goes.
void FailStart(Job& j, const char* detail, int code, bool unbook) {
  THREADPARAM* tp = j.tp;
  std::string map = tp->lpszMapPath ? tp->lpszMapPath : "";
  if (detail != nullptr) ZN_LOG_MSG(kMsgMapRunNotStarted, detail, InstanceOf(tp), kSource);
  if (j.m != nullptr) ReleaseRunMap(j.m, &j.io);
  if (j.io != nullptr) FreeTavrIO(&j.io);
  FreeRun(tp);
  if (j.hMapObj != nullptr) vpiObjectDestroy(j.hMapObj);
  j.hMapObj = nullptr;
  SimulateMapRun(tp, code);
  if (!unbook) return;
  std::fill(j.delFlags.begin(), j.delFlags.end(), 0);
  ZN_LOG_MSG(kMsgRemovingRunEntryTrace, map.c_str(), -1, kSource);
  RMRemoveRunEntry(hrm, j.entry, gpid);
  ZN_LOG_MSG(kMsgRunEntryRemovedTrace, map.c_str(), -1, kSource);
  TAVR_DEBUG(0, "QRIX: After RMRemoveRunEntry For [", (map + "].").c_str());
}

// Preparation: run record, directories, I/O table, overrides, pending
// handles and delete flags, serialised across workers. False when the job
// ended (failed start or stop).
bool Prepare(Job& j) {
  THREADPARAM* tp = j.tp;
  TIMETORUN& t = ttr[tp->dwWatch];
  t.bRunning = 1;
  pthread_mutex_lock(&gmtTavrinexThreadStartup);
  struct Unlock {
    bool held = true;
    void operator()() {
      if (held) pthread_mutex_unlock(&gmtTavrinexThreadStartup);
      held = false;
    }
    ~Unlock() { (*this)(); }
  } unlock;
  if (gnStopLauncher) {
    TAVR_DEBUG(0, "Error - TavrinexThread(); Detected Launcher Shutdown, Exiting.", "");
    unlock();
    DropBookings(tp);
    EndJob(tp);
    return false;
  }
  Prepared prepared = PrepareRun(tp);
  if (prepared == Prepared::kNoRecord) {
    if (tp->bInList) DoStat(kStatPending, -1, tp);
    unlock();
    FailStart(j, "mapstorun init failure", kMapIoInitFailure, false);
    return false;
  }
  MAPSTORUN* m = j.m = tp->lpRun;
  j.req.lpMaps = m;
  j.req.wMapCount = 1;
  j.req.hTable = hpt;
  j.req.lpRunParent = &j.block;
  j.req.lpObjList = &j.req.objList;
  j.req.lpThreadParam = tp;
  j.req.lpfnLog = RunLog;
  j.req.lpAliasCtx = const_cast<char*>(tp->lpAliasCtx);
  j.req.dwMapInstance = tp->dwInstance;
  m->lpRunRequest = &j.req;
  tp->lpRunRequest = &j.req;
  ZN_LOG_MSG(kMsgWorkerStartingTrace, tp->lpszMapPath, InstanceOf(tp), kSource);
  ZN_LOG_MSG(kMsgMapRunStarted, tp->lpszMapPath, InstanceOf(tp), kSource);
  m->bSubRun = 0;
  KeepPrivateWorkInMemory(m, (*se.lpWatches)[tp->dwWatch]);
  const int folder = commandrun::EnterMapFolder(m, &j.work);
  if (tp->bInList) DoStat(kStatPending, -1, tp);
  if (folder != 0) {
    // Nothing of a run whose map's folder cannot be reached may start.
    unlock();
    FailStart(j, "map folder cannot be reached", folder, false);
    return false;
  }
  j.io = InitTavrIO();
  if (j.io == nullptr) {
    TAVR_DEBUG(0, "Error: TavrinexThread - Init Tavrio Failure: [", (PathOf(tp) + "].").c_str());
    unlock();
    FailStart(j, "init tavrio failure", kMapIoInitFailure, false);
    return false;
  }
  j.io->lpState->lpMapsToRun = m;
  j.io->lpState->lpRequest = &j.req;
  j.req.bEventServer = 1;
  if (prepared == Prepared::kNoCards) {
    unlock();
    FailStart(j, "cardinfo allocation failure", kMapNoMemory, false);
    return false;
  }
  if (!DoFileOverrides(tp, j.io)) {
    TAVR_DEBUG(0, "Error: TavrinexThread() - Failed DoFileOverrides().", "");
    TAVR_DEBUG(0, "Error: TavrinexThread() - Map Failed [", (PathOf(tp) + "]").c_str());
    unlock();
    FailStart(j, "file override failure", kMapCardOverrideBad, false);
    return false;
  }
  uint16_t n = static_cast<uint16_t>(m->optBlock.dwCardCount);
  j.pends.assign(n, 0);
  j.delFlags.assign(n, 0);
  for (uint16_t i = 0; i < tp->wInputs && i < n; ++i)
    if (tp->lpIO[i].bRegistered) j.pends[i] = static_cast<uint32_t>(tp->lpIO[i].hPendingEntry);
  DoDelFlagsForRM(j.io, j.delFlags.data());
  ZN_LOG_MSG(kMsgMapRunPreparedTrace, tp->lpszMapPath, InstanceOf(tp), kSource);
  ZN_LOG_MSG(kMsgMapRunPreparedDebug, tp->lpszMapPath, InstanceOf(tp), kSource);
  DoStat(kStatBooking, 1, tp);
  return true;
}

// After a run that failed, only inputs whose OnFailure is Commit are
// consumed: the flags of the others are cleared before the run entry goes.
// A source that failed to settle after the outputs stood stays in any case.
// One the run removed itself is marked so: nothing is left to remove.
void KeepRolledBackInputs(Job& j, bool success) {
  if (j.m->lpCardRun == nullptr) return;
  for (size_t i = 0; i < j.delFlags.size(); ++i)
    // An input the run refused to read (its report line says it is left in
    // place) is never consumed, whatever the run's end.
    if ((!success && j.m->lpCardRun[i].bRollback) || j.m->lpCardRun[i].bUnsettled ||
        j.m->lpCardRun[i].nInputRefused != kInputReadAsBooked)
      j.delFlags[i] = 0;
    else if (j.delFlags[i] != 0 && j.m->lpCardRun[i].bInputConsumed)
      j.delFlags[i] = RM_DELETE_DONE;
}

// A run that met, under a name it was about to make, a file another
// server's run had just made there failed and kept its inputs: they run
// again here once that run has ended (its write lock on the file is gone),
// rather than wait for a restart.
void HoldBackForOtherRuns(const Job& j, bool consumed, const std::string& map) {
  const std::vector<int> met = commandrun::TakeFilesOfOtherRuns();
  for (const int fd : met) {
    if (consumed) (void)close(fd);  // read only
    else RMRunMetOtherRun(hrm, j.entry, fd);
  }
  if (!met.empty() && !consumed)
    LLogNote(("Inputs kept: another server's run made a file under the name of an output of this run meanwhile; "
              "they run again here once that run has ended (map " + map + ")").c_str());
}

// A run that gave up waiting for another process's lock on a file it
// appends to kept its inputs: they run again here once that lock may have
// gone, and no worker waits for it meanwhile (lockwaits.h).
void HoldBackForLockWaits(const Job& j, bool consumed, const std::string& map) {
  std::vector<commandrun::LockWait> waits = commandrun::TakeLockWaits();
  for (commandrun::LockWait& w : waits) {
    if (consumed) {
      commandrun::CloseLockWait(&w);
      continue;
    }
    RMLockWait wait{};
    wait.fd = w.target;
    wait.folderFd = w.folder;
    wait.lockName = w.lockName.c_str();
    wait.targetName = w.targetName.c_str();
    wait.lockStood = w.lockStood ? 1 : 0;
    wait.lockDev = w.lockDev;
    wait.lockIno = w.lockIno;
    RMRunWaitsForLock(hrm, j.entry, &wait);  // takes both descriptors
  }
  if (!waits.empty() && !consumed)
    LLogNote(("Inputs kept: another process holds a lock on a file an output of this run appends to; they run again "
              "here once that lock may have gone (map " + map + ")").c_str());
}

// True when an input card of the run reads messages a socket listener
// took from its peer: they live in the server's memory only.
bool ReadsSocketMessages(const MAPSTORUN* m) {
  const CARDINFO* cards = m->optBlock.lpCards;
  for (uint32_t i = 0; cards != nullptr && i < m->optBlock.dwCardCount; ++i)
    if ((cards[i].byCardFlags & CARD_FLAG_INPUT) && cards[i].wAdapterType == ADAPTER_SOCKET) return true;
  return false;
}

// What a stopped run leaves, said as it is: a socket message it had taken
// is kept nowhere (the adapter resets its connection), never "inputs kept";
// an output it had sent and cannot take back stays sent, and the report
// of the run names each (Consumed below).
void ReportCutShort(const THREADPARAM* tp, const MAPSTORUN* m) {
  const bool sent = commandrun::CommittedOnThisThreadSince() != 0;
  std::string what;
  if (ReadsSocketMessages(m))
    what = sent ? "its socket messages not run (their connection is reset) and no file output written, but outputs "
                  "already sent stay sent (named below): "
                : "no output written and its socket messages not run (their connection is reset): ";
  else
    what = sent ? "inputs kept and no file output written, but outputs already sent stay sent (named below; running "
                  "the inputs again repeats them): "
                : "inputs kept and no output written: ";
  LLogNote(("Stopped before it finished, " + what + m->szMapPath + " (instance " + std::to_string(tp->dwInstance) +
            ")")
               .c_str());
}

// The map object's status procedure: the server's, which says stop once it
// is stopping.
int MapObjectStatus(void* ignored, char* text, void* record) { return SetMapStatus(ignored, text, nullptr, record); }

// The map's platform objects with the instance and trace
// properties. False when an object or a property could not be set.
bool MakeMapObjects(Job& j, bool* created) {
  THREADPARAM* tp = j.tp;
  MAPSTORUN* m = j.m;
  *created = vpiMapCreateAllObjects(&j.hMapObj, m->szMapPath, &m->exeOpts, m->optBlock.lpCards,
                                    static_cast<int>(m->optBlock.dwCardCount), MapObjectStatus, nullptr) == 0;
  if (!*created) return false;
  m->hMapObj = j.hMapObj;
  MapAdapterTraceRecord& trace = j.trace;
  std::memcpy(&trace, tp->trace, sizeof trace);
  if (vpiPropertySetInteger(j.hMapObj, VPI_P_MAP_INSTANCE, 0, static_cast<int>(tp->dwInstance)) != 0) return false;
  if (trace.byMode == 2) return vpiPropertySetInteger(j.hMapObj, VPI_P_MAP_TRACE_MODE, 0, 2) == 0;
  // A trace file is stored as a plain name (the control port takes no
  // other): it is written in the home's trace folder.
  std::string path = trace.byMode == 3 ? qrx::launcher::TraceFilePath(trace.szFile) : "";
  if (path.empty()) return vpiPropertySetInteger(j.hMapObj, VPI_P_MAP_TRACE_MODE, 0, 1) == 0;
  if (!base::CopyBounded(trace.szFile, sizeof trace.szFile, path)) {
    ZN_LOG_MSG(kMsgEventNameUnusable,
               (qrx::launcher::ShownName(path) + ": the trace file path is longer than " +
                std::to_string(sizeof trace.szFile - 1) + " characters")
                   .c_str(),
               InstanceOf(tp), kSource);
    return false;
  }
  if (vpiPropertySetInteger(j.hMapObj, VPI_P_MAP_TRACE_MODE, 0, 3) != 0 || vpiPropertySetInteger(j.hMapObj, VPI_P_MAP_TRACE_TARGET, 0, 2) != 0 ||
      vpiPropertySetText(j.hMapObj, VPI_P_MAP_TRACE_FILE, 0, trace.szFile, 0) != 0)
    return false;
  j.traceBanner = WriteMapAdapterTrace(&trace, static_cast<int>(tp->dwInstance), m->szMapPath, 1, 1) != 0;
  return true;
}

// The banner of a RUN sub-map of the run of `tp` in the instance's map
// adapter trace, when it goes into a file: the trace the event run started
// with (the instance's copy), at its full path in the trace folder.
int SubRunTraceBanner(THREADPARAM* tp, const char* mapPath, int start) {
  if (tp == nullptr) return 0;
  MapAdapterTraceRecord trace{};
  std::memcpy(&trace, tp->trace, sizeof trace);
  if (trace.byMode != 3) return 0;
  const std::string path = qrx::launcher::TraceFilePath(trace.szFile);
  if (path.empty() || !base::CopyBounded(trace.szFile, sizeof trace.szFile, path)) return 0;
  return WriteMapAdapterTrace(&trace, static_cast<int>(tp->dwInstance), mapPath, 0, start);
}

// The run's part of the abort report: set while the job holds its run record.
struct ReportedRun {
  TavrThreadStatus* status;
  ReportedRun(TavrThreadStatus* s, THREADPARAM* tp, MAPSTORUN* m) : status(s) {
    status->nWatchIndex = static_cast<int>(tp->dwWatch);
    status->pszComponent = (*se.lpWatches)[tp->dwWatch].szMapName;
    status->pCurrentRun = m;
  }
  ~ReportedRun() {
    status->pCurrentRun = nullptr;
    status->nWatchIndex = -1;
  }
};

// The report of a failed run names the card that failed it and that card's
// text (for example the system's reason why its output could not be placed).
void NoteCardFailure(const THREADPARAM* tp, TavrIO* io, const MAPSTORUN* m) {
  TavrIOState* st = io != nullptr ? io->lpState : nullptr;
  if (st == nullptr || m->nCardsEnded <= 0) return;
  int32_t item = FindIOindex(io, m->nCardsEnded - 1);
  if (item <= 0 || item >= st->wHandles) return;
  const std::string text = qrx::cardio::CardReason(st->lpHandles[item]);
  if (text.empty()) return;
  qrx::launcher::WithRunInfo(tp, [&](qrx::launcher::RunInfo& r) {
    r.failedCard = m->nCardsEnded;
    r.failure = text;
  });
}

// A run stopped by a failed function (a database query, an XML card its
// schema refused, the map's own FAIL) ends with 30; the engine's result text
// holds the function's code and text, which the report shows as the reason
// (before any card's text, which then only tells what the stop did to it).
void NoteMapFailure(const THREADPARAM* tp, const MAPSTORUN* m, uint16_t engine) {
  if (engine != kMapFailFunction || m->lpEngineResult == nullptr || m->dwEngineResultLen == 0) return;
  std::string text(m->lpEngineResult, strnlen(m->lpEngineResult, m->dwEngineResultLen));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  // A refused XML card: the parser's own message after its status.
  const std::string detail = qrx::runtime::FunctionDetail();
  if (!detail.empty() && text.find(detail) == std::string::npos) text += " - " + detail;
  qrx::launcher::WithRunInfo(tp, [&](qrx::launcher::RunInfo& r) { r.mapFailure = text; });
}

// What only the event server adds to the run life cycle (maprunlife.h):
// its booking with the resource manager, its map objects, the engine call
// on the map loaded at start-up, the report of a failed start, the stop
// that cuts runs short, the instance's status and failure reports, the
// report of inputs it could not consume and its file journal.
class EventRunHooks : public commandrun::RunHooks {
 public:
  explicit EventRunHooks(Job& j) : j_(j) {}
  uint32_t ElapsedMs() const { return elapsed_ * 1000u; }
  bool Book(MAPSTORUN* m, TavrIO*) override {
    THREADPARAM* tp = j_.tp;
    uint16_t n = static_cast<uint16_t>(m->optBlock.dwCardCount);
    j_.booked.assign(m->optBlock.lpCards, m->optBlock.lpCards + n);
    j_.entry = RMAddRunEntry(hrm, static_cast<uint16_t>(tp->dwWatch), j_.booked.data(), n,
                             m->exeOpts.bAudit ? m->szAuditDir : nullptr, m->optBlock.lpszWorkPrefix,
                             tp->dwInstance, gpid, tp->wRunPriority, tp->hWorkerThread, j_.pends.data(),
                             j_.delFlags.data());
    DoStat(kStatBooking, -1, tp);
    if (j_.entry == RM_ENTRY_FAILED) return false;
    tp->hRunEntry = j_.entry;
    // The files the inputs stand for are taken only now that the run entry
    // holds their bookings: until then (the watch's delay, a wait for a
    // worker) a newer file put under an input's name moves its booking, and
    // the run reads that file, not the one it replaced.
    BindEventInputs(tp, m);
    // The run entry now stands for the inputs' pending entries.
    for (uint16_t i = 0; i < tp->wInputs; ++i) tp->lpIO[i].bRegistered = 0;
    ZN_LOG_MSG(kMsgRunEntryRegisteredTrace, tp->lpszMapPath, InstanceOf(tp), kSource);
    ZN_LOG_MSG(kMsgRunEntryRegisteredDebug, tp->lpszMapPath, InstanceOf(tp), kSource);
    return true;
  }
  bool MakeMapObjects(MAPSTORUN* m, TavrIO* io) override {
    THREADPARAM* tp = j_.tp;
    DoStat(kStatMapStarted, 0, tp);
    if (tp->bInList) TAVR_DEBUG(0, "Pending Thread Removed: ", (std::string(m->szMapPath) + ".").c_str());
    std::memset(tp->mapObjects, 0, sizeof tp->mapObjects);
    io->lpState->bRunStarted = 1;
    tp->tRunStart = time(nullptr);
    m->tStart = tp->tRunStart;
    GetMSTick(&m->dwStartMs);
    TellMapStartOrEnd(tp, 1);
    return ::MakeMapObjects(j_, &created_);
  }
  int RunEngine(MAPSTORUN* m, TavrIO* io) override {
    THREADPARAM* tp = j_.tp;
    const std::string map = m->szMapPath;
    if (bJournalT4File && !InitializeT4FileJournal(tp))
      TAVR_DEBUG(ENOMEM, "File journal not started for map: ", map.c_str());
    ZN_LOG_MSG(kMsgRunHandedToEngineTrace, map.c_str(), InstanceOf(tp), kSource);
    m->nCardPhase = 2;
    // The watch's map was loaded once at start-up; every run uses it.
    TavrMapResult result{};
    qrx::runtime::ClearSystemReason();
    engine_ = RunTavrMap(ttr[tp->dwWatch].hMap, m->optBlock.lpCards, static_cast<uint16_t>(m->optBlock.dwCardCount),
                         m->optBlock.lpszWorkPrefix, m->optBlock.hAuditFile, io, &result, &m->optBlock);
    m->lpEngineResult = result.lpText;
    m->dwEngineResultLen = result.dwLen;
    ReportRefusedInputs(tp, m);
    tp->wReturnCode = static_cast<int16_t>(engine_);
    m->wResult = static_cast<int16_t>(engine_);
    elapsed_ = static_cast<uint32_t>(time(nullptr) - tp->tRunStart);
    ZN_LOG_MSG(kMsgRunReturnedFromEngineTrace, map.c_str(), InstanceOf(tp), kSource);
    return engine_;
  }
  // The run entry of a run that never ran goes with its delete flags
  // cleared: none of its inputs is consumed.
  void FailedStart(MAPSTORUN* m, TavrIO*, commandrun::RunStep step, int code) override {
    switch (step) {
      case commandrun::RunStep::kBooking:
        FailStart(j_, "Add Run Entry failure", code, false);
        return;
      case commandrun::RunStep::kShadows:
        ReportRefusedInputs(j_.tp, m);
        ReportMissingInputs(j_.tp, m, true);
        FailStart(j_, "shadows failed", code, true);
        return;
      case commandrun::RunStep::kAudit:
        TAVR_DEBUG(0, "QRIX: Before RMRemoveRunEntry For [", (std::string(m->szMapPath) + "].").c_str());
        FailStart(j_, "open audit failed", code, true);
        return;
      case commandrun::RunStep::kMapObjects:
        FailStart(j_, created_ ? nullptr : "object creation failed", code, true);
        return;
    }
  }
  // The stop as this run sees it: not while it is held through the stop.
  bool Stopping() override { return SetMapStatus(nullptr, nullptr, nullptr, nullptr) == 0; }
  void Settling(bool on) override { SetRunSettling(on); }
  void CleanedUp(MAPSTORUN* m, TavrIO*, int code, bool cutShort) override {
    j_.tp->wReturnCode = static_cast<int16_t>(code);
    if (cutShort) ReportCutShort(j_.tp, m);
    if (j_.traceBanner) WriteMapAdapterTrace(&j_.trace, static_cast<int>(j_.tp->dwInstance), m->szMapPath, 1, 0);
  }
  void Judged(MAPSTORUN* m, TavrIO* io, int, bool success, int16_t status) override {
    THREADPARAM* tp = j_.tp;
    ReportMissingInputs(tp, m, !success);
    if (success) {
      DoStat(kStatRunSucceeded, static_cast<int>(elapsed_), tp);
      return;
    }
    const std::string map = m->szMapPath;
    PMIOtoLPTP(io, m);
    NoteCardFailure(tp, io, m);
    NoteMapFailure(tp, m, engine_);
    char detail[300];
    snprintf(detail, sizeof detail, "%s - return code %d", map.c_str(), status);
    ZN_LOG_MSG(kMsgMapRunFailed, detail, InstanceOf(tp), kSource);
    char debug[80];
    snprintf(debug, sizeof debug, "], Status: [%u].", static_cast<uint16_t>(status));
    TAVR_DEBUG(0, "Error: TavrinexThread() - Map Failed: [", (map + debug).c_str());
    DoStat(kStatRunFailed, static_cast<int>(elapsed_), tp);
  }
  void Consumed(MAPSTORUN* m, TavrIO*, bool, const Leftovers& left) override {
    ReportUnconsumedInputs(j_.tp, m, left.unrecorded);
    const std::string map = m->szMapPath;
    for (const auto& [path, error] : left.inputs)
      LLogNote(UnremovedInputLine(qrx::launcher::ShownName(path), error, map, left.unrecorded).c_str());
    // Its outputs are placed and its other inputs consumed; this source
    // stays, and what it gave may run again.
    for (const std::string& source : left.sources)
      LLogNote(("Source could not be settled after the run's outputs were placed, so it stays: " +
                qrx::launcher::ShownName(source) + " (map " + map + ")")
                   .c_str());
    // An adapter's warning (a message it left unread, data it did not take)
    // is named at every run that meets it, whatever parts were asked for.
    // A peer can make one at every message: the watch's budget bounds them.
    for (const std::string& warning : left.warnings)
      LLogRunNote(j_.tp, "adapter warning", "adapter warnings", "Adapter warning, " + warning + " (map " + map + ")");
    // A send the gateway took cannot be taken back: the run failed and its
    // input stays, so the operator hears what running it again would repeat.
    // A peer can fail a run at every message whose answer went out at once
    // (a socket card with OnFailure Commit): the watch's budget bounds these
    // lines, and counts those past it.
    for (const std::string& sent : left.committed)
      LLogRunNote(j_.tp, "send not taken back", "sends not taken back",
                  "Committed before the run failed, not taken back: " + sent + "; running the input again repeats it (map " +
                      map + ")");
    if (bJournalT4File) TerminateT4FileJournal(j_.tp);
  }

 private:
  Job& j_;
  uint16_t engine_ = 0;
  uint32_t elapsed_ = 0;
  bool created_ = false;  // the objects were made (a property failed)
};

void RunJob(THREADPARAM* tp, TavrThreadStatus* threadStatus) {
  // What this run writes to the message log counts in its watch's budget.
  const record::RunLinesOfWatch lines(tp->dwWatch, WatchShown(tp->dwWatch));
  Job j;
  j.tp = tp;
  if (!Prepare(j)) return;
  MAPSTORUN* m = j.m;
  ReportedRun reported(threadStatus, tp, m);
  TIMETORUN& t = ttr[tp->dwWatch];
  std::string map = m->szMapPath;
  if (t.dwMapDelay) {
    std::string delay = std::to_string(t.dwMapDelay) + " ms";
    TAVR_DEBUG(0, ("Tavrinex- Sleep Delay Of [" + delay + "] For Map [").c_str(), (map + "].").c_str());
    SleepMs(t.dwMapDelay);
  }
  EventRunHooks hooks(j);
  for (const int fd : commandrun::TakeFilesOfOtherRuns()) (void)close(fd);  // met by no run of this job
  for (commandrun::LockWait& w : commandrun::TakeLockWaits()) commandrun::CloseLockWait(&w);
  // A lock another process holds is waited for briefly, then given back
  // here, so that the worker goes on to other runs.
  const commandrun::PutBackLockWaits putBack;
  commandrun::ForgetCommittedOnThisThread();
  const commandrun::LivedRun run = commandrun::LiveMapRun(m, j.io, hooks);
  commandrun::ForgetCommittedOnThisThread();
  if (!run.started) return;  // the failed start released the job
  const bool success = run.settled.success;
  const int16_t status = run.settled.shown;
  const uint32_t elapsedMs = hooks.ElapsedMs();
  KeepRolledBackInputs(j, run.settled.consumed);
  HoldBackForOtherRuns(j, run.settled.consumed, map);
  HoldBackForLockWaits(j, run.settled.consumed, map);
  ZN_LOG_MSG(kMsgRemovingRunEntryTrace, map.c_str(), InstanceOf(tp), kSource);
  RMRemoveRunEntry(hrm, j.entry, gpid);
  ZN_LOG_MSG(kMsgRunEntryRemovedTrace, map.c_str(), InstanceOf(tp), kSource);
  EndJob(tp);
  // Objects that RUN sub-maps of this run kept.
  for (uint16_t k = 0; k < j.req.objList.wCount && j.req.objList.lpEntries; ++k)
    if (j.req.objList.lpEntries[k].hMapObj) vpiObjectDestroy(static_cast<VPIOBJ>(j.req.objList.lpEntries[k].hMapObj));
  std::free(j.req.objList.lpEntries);
  j.req.objList.lpEntries = nullptr;
  if (!success || tp->wReturnCode != 0) LLogWarningsAndErrors(tp, elapsedMs, success ? 0 : 1, status);
  TellMapStartOrEnd(tp, 0);
  // An event run has nobody to hand echoed results to: drop them.
  std::free(j.req.lpEchoOut);
  ReleaseRunMap(m, &j.io);
  ZN_LOG_MSG(kMsgWorkerEndingTrace, map.c_str(), InstanceOf(tp), kSource);
  ZN_LOG_MSG(kMsgMapRunEnded, map.c_str(), InstanceOf(tp), kSource);
  TAVR_DEBUG(0, "Exiting TavrinexThread [", (map + "].").c_str());
  DoStat(kStatMapEnded, 0, tp);
  vpiObjectDestroy(j.hMapObj);
  vpiMapThreadDone();
  tp->lpRunRequest = nullptr;
  FreeRun(tp);
}

// A worker ends on a stop only when no job is waiting in its slot; the slot
// is then never handed out again. Decided under csMapThread, like every
// hand-out, so that no job is assigned to a worker that has gone.
bool EndsOnStop(MapThreadSlot& slot) {
  std::lock_guard<std::mutex> g(csMapThread);
  if (!gnStopLauncher || slot.job != nullptr) return false;
  slot.busy = 1;
  return true;
}

// The slot is given back before the run stops counting: were the count
// lowered first, a hand-out in between would find the count below the limit
// but every slot still busy, and grow the pool by a thread that is never
// needed, holding the pool lock while the new thread starts.
void ReleaseSlot(MapThreadSlot& slot) {
  CallMappingThread(nullptr, slot.index);
  AdjustThreadNo(-1);
}

void* TavrinexThread(void* arg) {
  auto* slot = static_cast<MapThreadSlot*>(arg);
  initThreadSpecificData(&gpnTsd);
  genTsdAlloc(&slot->status);
  pthread_setname_np(pthread_self(), "tavrinex");
  tlsOwnSlot = slot;
  // Read by NewSlot with an acquire load while it waits for this thread.
  __atomic_store_n(&slot->started, 1, __ATOMIC_RELEASE);
  for (;;) {
    if (EndsOnStop(*slot)) return nullptr;
    WaitSignal(*slot);
    THREADPARAM* job = slot->job;
    if (job == nullptr || gnStopLauncher) {
      if (job != nullptr) {
        // A job woken into a stop never runs: its bookings and counts go.
        DropBookings(job);
        GiveBackUnclaimedMessages(job);
        EndJob(job);
        ReleaseSlot(*slot);
      }
      continue;
    }
    job->hWorkerThread = static_cast<uint64_t>(slot->thread);
    RunJob(job, &slot->status);
    GiveBackUnclaimedMessages(job);
    ReleaseSlot(*slot);
    // This worker is free for the next waiting instance: it starts it
    // itself (its own slot is handed out first) or has the dispatcher do so.
    if (!DispatchFromWorker()) WakeDispatcher();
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
  // Joinable: the exit path waits for each worker to have ended completely
  // (its thread-exit clean-ups included) before the process cleans up.
  int rc = pthread_create(&slot->thread, &attr, TavrinexThread, slot.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return nullptr;
  while (!__atomic_load_n(&slot->started, __ATOMIC_ACQUIRE)) SleepMs(2);
  char detail[40];
  snprintf(detail, sizeof detail, "created mappingthread %x", static_cast<unsigned>(slot->thread));
  ZN_LOG_MSG(kMsgWorkerThreadCreatedDebug, detail, -1, kSource);
  pmapThread.push_back(std::move(slot));
  return pmapThread.back().get();
}

void InstallRunServices() {
  static std::once_flag once;
  std::call_once(once, [] {
    EditMapRunServices([](MapRunServices* t, void*) {
      MapRunServices& s = *t;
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
      if (s.OutputStatus == nullptr)
        s.OutputStatus = [](THREADPARAM* tp, int status, uint16_t index) { UpdateT4FileJournal(tp, status, index); };
      // Failed adapter and exit calls of a run are counted for status clients.
      if (s.FunctionFailed == nullptr) s.FunctionFailed = TellFunctionFailed;
      // Input cards of a watch are the map's inputs in order.
      if (s.IsTriggerCard == nullptr)
        s.IsTriggerCard = [](THREADPARAM* tp, int card) {
          const EVENT_TRIGGER& e = (*se.lpWatches)[tp->dwWatch];
          return card >= 0 && card < e.wInputCount && e.lpInputCards[card].bTrigger ? 1 : 0;
        };
      // A read that waits shows in the running-map list while it waits.
      if (s.RunProgress == nullptr) s.RunProgress = [](MAPSTORUN* m) { qrx::launcher::CopyRunProgress(m); };
      if (s.SubRunTraceBanner == nullptr) s.SubRunTraceBanner = SubRunTraceBanner;
    }, nullptr);
    InstallAbortRunDetails();
  });
  // Adapter get and put of exit-library cards.
  InstallExitServices();
}

}  // namespace

void InstallWorkerRunServices() {
  InstallRunServices();
  // The driver's slots too, now: its own first run would fill them on a
  // worker thread while other runs are in flight.
  InstallRunDriverServices();
}

extern "C" int CallMappingThread(THREADPARAM* tp, int index) {
  if (tp == nullptr) {
    // Release: the slot is free once the lock is left; its finished job is
    // nobody else's then and is freed outside the pool lock.
    THREADPARAM* done = nullptr;
    {
      std::lock_guard<std::mutex> g(csMapThread);
      if (index < 0 || static_cast<size_t>(index) >= pmapThread.size()) return 0;
      MapThreadSlot& s = *pmapThread[index];
      done = s.job;
      s.job = nullptr;
      s.busy = 0;
    }
    if (done) FreeThreadParam(done);
    std::free(done);
    return 1;
  }
  std::unique_lock<std::mutex> g(csMapThread);
  InstallWorkerRunServices();
  MapThreadSlot* slot = tlsOwnSlot != nullptr && !tlsOwnSlot->busy ? tlsOwnSlot : nullptr;
  for (auto& s : pmapThread)
    if (slot == nullptr && !s->busy) {
      slot = s.get();
      break;
    }
  // Once the server stops nothing is handed out: a worker may already have
  // ended (see EndsOnStop) and the hand-out would stay counted for ever.
  if (gnStopLauncher) {
    // Nothing starts while the server stops; the instance is released.
    DropBookings(tp);
    GiveBackUnclaimedMessages(tp);
    ReleaseInstanceCount(tp->dwWatch);
    ttr[tp->dwWatch].bRunning = 0;  // set at the hand-out; this run never starts
    FreeThreadParam(tp);
    std::free(tp);
    return 1;
  }
  const bool reused = slot != nullptr;
  if (slot == nullptr) slot = NewSlot();
  if (slot == nullptr) return 0;
  tp->hWorkerThread = static_cast<uint64_t>(slot->thread);
  slot->busy = 1;
  slot->job = tp;
  AdjustThreadNo(1);
  Signal(*slot);
  g.unlock();
  // A new worker was announced by NewSlot (1125); an idle one taken again
  // is announced here, outside the pool lock.
  if (reused) ZN_LOG_MSG(kMsgIdleWorkerReusedDebug, "", -1, kSource);
  return 1;
}

extern "C" int PMIOtoLPTP(TavrIO* io, MAPSTORUN* m) {
  m->nCardPhase = 0;
  m->nCardsEnded = 0;
  TavrIOState* st = io != nullptr ? io->lpState : nullptr;
  for (uint32_t c = 0; st != nullptr && c < m->optBlock.dwCardCount; ++c) {
    int32_t item = FindIOindex(io, static_cast<int32_t>(c));
    if (item <= 0 || item >= st->wHandles) continue;
    int32_t status = st->lpHandles[item].nAdapterRC;
    if (status >= 0) continue;
    m->nCardsEnded = static_cast<int32_t>(c + 1);
    m->nCardPhase = status;
    break;
  }
  return 1;
}

void PassOverInstance(THREADPARAM* tp, const char* why) {
  std::string inputs;
  for (uint16_t i = 0; i < tp->wInputs && tp->lpIO != nullptr; ++i)
    if (tp->lpIO[i].bPresent && tp->lpIO[i].szName[0] != '\0')
      inputs += (inputs.empty() ? "" : ", ") + qrx::launcher::ShownName(tp->lpIO[i].szName);
  const std::string text = std::string("Not run, left in place: ") + (inputs.empty() ? "(no input)" : inputs) +
                           ": " + why;
  LLogNote(text.c_str());
  ZN_LOG_MSG(kMsgTimeTrigger, text.c_str(), -1, kSource);
  DropBookings(tp);
  GiveBackUnclaimedMessages(tp);
  DoStat(kStatPending, -1, tp);
  ReleaseInstanceCount(tp->dwWatch);
}

extern "C" void SimulateMapRun(THREADPARAM* tp, int code) {
  const record::RunLinesOfWatch lines(tp->dwWatch, WatchShown(tp->dwWatch));
  DropBookings(tp);
  DoStat(kStatMapStarted, 0, tp);
  tp->tRunStart = time(nullptr);
  TellMapStartOrEnd(tp, 1);
  tp->wReturnCode = static_cast<int16_t>(code);
  ZN_LOG_MSG(kMsgMapRunNotStarted, tp->lpszMapPath, InstanceOf(tp), kSource);
  DoStat(kStatMapEnded, 0, tp);
  DoStat(kStatRunFailed, static_cast<int>(time(nullptr) - tp->tRunStart), tp);
  LLogWarningsAndErrors(tp, 0, 1, code);
  EndJob(tp);
  TellMapStartOrEnd(tp, 0);
}

void WakeAllWorkers() {
  std::lock_guard<std::mutex> g(csMapThread);
  for (auto& s : pmapThread) Signal(*s);
}

int JoinAllWorkers(int limitMs) {
  std::vector<MapThreadSlot*> slots;
  {
    std::lock_guard<std::mutex> g(csMapThread);
    for (auto& s : pmapThread)
      if (!s->joined && !pthread_equal(s->thread, pthread_self())) slots.push_back(s.get());
  }
  // The bound runs on the monotonic clock. A timed join takes a wall-clock
  // deadline, which a step of the clock moves: a step forward cut the wait
  // short and left workers running, unjoined, while the process went on to
  // its exit handlers; a step back stretched it. So each worker that has not
  // ended is asked again, briefly apart, until all have or the time is up;
  // the pool lock is not held meanwhile (an ending worker takes it, see
  // EndsOnStop).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    int left = 0;
    for (MapThreadSlot* s : slots) {
      if (!s->joined && pthread_tryjoin_np(s->thread, nullptr) == 0) s->joined = true;
      if (!s->joined) ++left;
    }
    if (left == 0 || std::chrono::steady_clock::now() >= deadline) return left;
    SleepMs(5);
  }
}
