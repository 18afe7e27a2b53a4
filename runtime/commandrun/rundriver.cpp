// RunMap and RunAllMaps (see rundriver.h). One map goes through: directories
// and file names, I/O table, card information and overrides, then the run
// life of maprunlife.h (shadows, audit log, map object, the engine run,
// settlement), and echo output. A step that ends the run releases what the
// map holds.
#include "runtime/commandrun/rundriver.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "base/entryguard.h"
#include "exitparam_text.h"
#include "platform/coreapi.h"
#include "platform/qrixpi.h"
#include "platform/tavradpt.h"
#include "runtime/adapters/card_session.h"
#include "runtime/exits/exitlib.h"
#include "runtime/exits/exitproc.h"
#include "runtime/exits/exitsupport.h"
#include "runtime/exits/exitservices.h"
#include "runtime/exits/runexit.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/fatalsignal.h"
#include "runtime/hostapi/cmdmode.h"
#include "runtime/cardio/abortdetails.h"
#include "runtime/cardio/filelock_gate.h"
#include "runtime/cardio/maprun_services.h"
#include "runtime/cardio/runfiles.h"
#include "runtime/cardio/runtime_start.h"
#include "runtime/cardio/statuscodes.h"
#include "runtime/cardio/tavrio_internal.h"
#include "runtime/cardio/workclaim.h"
#include "runtime/commandrun/auditlog.h"
#include "runtime/commandrun/cardoverrides.h"
#include "runtime/commandrun/cmdparser.h"
#include "runtime/commandrun/handedup.h"
#include "runtime/commandrun/maprunlife.h"
#include "runtime/commandrun/runchain.h"
#include "runtime/commandrun/runcheckin.h"
#include "runtime/commandrun/runfailure.h"
#include "runtime/foundation/msgids.h"
#include "runtime/foundation/resstrings.h"
#include "runtime/foundation/threaddata.h"


void* pprofInfo = nullptr;
void* lpGlobalDebugCallBacks = nullptr;

namespace commandrun {
namespace {

// Appends to the request's echo output; false (and bError) on no memory.
bool AppendEcho(RunRequest* req, const char* data, size_t len) {
  if (len == 0) return true;
  void* p = UGlobalReAllocPtr(req->lpEchoOut, static_cast<size_t>(req->dwEchoOut) + len + 1, 1);
  if (p == nullptr) {
    req->bError = 1;
    return false;
  }
  req->lpEchoOut = static_cast<char*>(p);
  std::memcpy(req->lpEchoOut + req->dwEchoOut, data, len);
  req->dwEchoOut += static_cast<uint32_t>(len);
  req->lpEchoOut[req->dwEchoOut] = '\0';
  return true;
}

bool AppendEchoText(RunRequest* req, const std::string& s) {
  return AppendEcho(req, s.data(), s.size());
}

bool OutputEchoed(const MAPSTORUN* m) {
  for (int i = 0; i < m->nEcho; ++i)
    if (!m->lpEcho[i].bInput && !m->lpEcho[i].bNoReturn) return true;
  return false;
}

void CollectEcho(RunRequest* req, MAPSTORUN* m, bool success, int16_t result) {
  if (!m->bAuditInMemory && (!success || !OutputEchoed(m)))
    AppendEchoText(req, std::to_string(result));
  for (int i = 0; i < m->nEcho; ++i) {
    EchoEntry& e = m->lpEcho[i];
    if (!e.bInput && success && !e.bNoReturn && !req->bError) {
      if (e.bSizePrefix) AppendEchoText(req, std::to_string(e.dwSize) + " ");
      if (e.lpData != nullptr && !req->bError) AppendEcho(req, e.lpData, e.dwSize);
    }
    if (!e.bNotOwned) std::free(e.lpData);
    e.lpData = nullptr;
  }
  std::free(m->lpEcho);
  m->lpEcho = nullptr;
  m->nEcho = 0;
  if (m->bAuditInMemory && m->lpAuditMem != nullptr) {
    if (m->bAuditSizePrefix) AppendEchoText(req, std::to_string(m->dwAuditMem) + " ");
    if (!req->bError) AppendEcho(req, m->lpAuditMem, m->dwAuditMem);
    std::free(m->lpAuditMem);
    m->lpAuditMem = nullptr;
    m->dwAuditMem = 0;
  }
}

// The audit log opened (or created) for the run; false when it cannot be.
bool OpenAudit(MAPSTORUN* m, TavrIO* io) {
  if (m->bAuditInMemory) m->bAppendAudit = 0;
  m->optBlock.hAuditFile = -1;
  if (!m->exeOpts.bAudit) {
    m->bAuditInMemory = 0;
    return true;
  }
  const char* name = m->lpszAuditFile ? m->lpszAuditFile : m->szAuditDir;
  if (!AuditNamePlaced(m)) {
    m->nExecAudit = m->nDataAudit = 0;
    m->hAuditFile = -1;
    return false;
  }
  bool create = !m->bAppendAudit || m->lpszAuditFile || access(name, F_OK) != 0;
  TavrIOState* st = io->lpState;
  m->hAuditFile = create ? tavrCreat(st, m->szAuditDir, TAVRIO_AUDIT_LOG, 0)
                         : tavrOpen(st, m->szAuditDir, TAVRIO_AUDIT_LOG, 2);
  if (m->hAuditFile > 0 && !create) tavrSeek(st, m->hAuditFile, 0, SEEK_END);
  if (m->hAuditFile <= 0) {
    m->nExecAudit = m->nDataAudit = 0;
    m->hAuditFile = -1;
    return false;
  }
  if (m->nDataAudit) m->optBlock.hAuditFile = m->hAuditFile;
  DoAuditLogHeader(io);
  return true;
}

void CloseAuditEarly(MAPSTORUN* m, TavrIO* io) {
  if (m->hAuditFile > 0) tavrClose(io->lpState, m->hAuditFile, 0);
  m->hAuditFile = -1;
  if (m->lpszAuditFile) tavrRemove(io->lpState, m->lpszAuditFile, 2);
  std::free(m->lpszAuditFile);
  m->lpszAuditFile = nullptr;
  std::free(m->lpAuditMem);
  m->lpAuditMem = nullptr;
}

// Everything a map holds for its run, released on every path.
void ReleaseMap(MAPSTORUN* m, TavrIO** io) {
  SettleUnstartedRun(m);
  if (*io != nullptr) FreeTavrIO(io);
  FreeMaskedAliasesCommandLines(m);
  for (int i = 0; i < m->nEcho && m->lpEcho; ++i)
    if (!m->lpEcho[i].bNotOwned) std::free(m->lpEcho[i].lpData);
  std::free(m->lpEcho);
  m->lpEcho = nullptr;
  m->nEcho = 0;
  std::free(m->lpszArgs);
  m->lpszArgs = nullptr;
  std::free(m->lpOverrides);
  m->lpOverrides = nullptr;
  m->nOverrides = 0;
  if (m->lpCardRun != nullptr && m->optBlock.lpCards != nullptr)
    for (uint32_t i = 0; i < m->optBlock.dwCardCount; ++i) {
      std::free(m->lpCardRun[i].lpszActualName);
      ReleaseShadowDescriptor(&m->lpCardRun[i]);
      qrx::adapters::ReleaseCardSession(&m->lpCardRun[i].lpAdapterSession);
    }
  std::free(m->lpCardRun);
  m->lpCardRun = nullptr;
  std::free(m->optBlock.lpCards);
  m->optBlock.lpCards = nullptr;
  std::free(m->lpszAuditFile);
  m->lpszAuditFile = nullptr;
}

// The run's summary, settings and trailer (or only the return-code step
// when the audit is off).
void FinishAudit(MAPSTORUN* m, TavrIO* io, int code) {
  m->tEnd = time(nullptr);
  GetMSTick(&m->dwEndMs);
  uint32_t ms = m->dwEndMs - m->dwStartMs;
  if (m->exeOpts.bAudit && m->hAuditFile > 0) {
    DropUnrunBurstHeader(io);
    m->wResult = static_cast<int16_t>(code);
    DoReturnCode(m, io, code, ms / 1000, ms);
    if (m->nMapSettingsAudit) DoMapSettings(io);
    if (m->nCardSettingsAudit) DoCardSettings(io);
    DoAuditLogTrailer(io);
  } else {
    DoReturnCode(m, io, code, ms / 1000, ms);
  }
}

// The sub-map entry a RUN sub-run reuses: the parent's entry for this path.
RunSubMapEntry* ReusedSubMap(MAPSTORUN* m) {
  RunRequest* req = m->lpRunRequest;
  if (req == nullptr || req->lpSubMap == nullptr) return nullptr;
  RunSubMapEntry* e = req->lpSubMap;
  return e->szMapPath[0] != '\0' && std::strcmp(e->szMapPath, m->szMapPath) == 0 ? e : nullptr;
}

// A run under a debugger: the map is loaded for this run with the status
// procedure and the debugger's break points (a count at byte 36 of its
// record, the 288-byte break points from byte 40), run and unloaded.
int16_t RunUnderDebugger(MAPSTORUN* m, TavrIO* io, TavrMapResult* result) {
  int16_t code = 0;
  void* map = LoadTavrMap(m->szMapPath, MapStatusProc, &m->optBlock, io, TavrExitProc, &code);
  if (map == nullptr) return code != 0 ? code : static_cast<int16_t>(kMapOpenMapFailed);
  const auto* rec = static_cast<const uint8_t*>(lpGlobalDebugCallBacks);
  int32_t count = 0;
  std::memcpy(&count, rec + 36, sizeof count);
  for (int32_t i = 0; i < count; ++i)
    SetBreakPoint(map, io, rec + 40 + size_t(i) * COREAPI_BREAKPOINT_SIZE, i == 0 ? 0 : 1);
  code = static_cast<int16_t>(RunTavrMap(map, nullptr, 0, nullptr, -1, io, result, nullptr));
  UnLoadTavrMap(map, io);
  return code;
}

// Runs the engine; returns its code.
int RunEngine(MAPSTORUN* m, TavrIO* io) {
  GetMSTick(&m->dwStartMs);
  m->tStart = time(nullptr);
  TavrMapResult result{};
  RunSubMapEntry* reuse = ReusedSubMap(m);
  if (lpGlobalDebugCallBacks != nullptr) {
    m->wResult = RunUnderDebugger(m, io, &result);
  } else if (reuse != nullptr) {
    // A sub-map called again by the same parent map: loaded once, then run.
    int16_t code = 0;
    void* map = SubMapLoaded(reuse, &m->optBlock, io, &code);
    m->wResult = map == nullptr ? code
                                : static_cast<int16_t>(RunTavrMap(
                                      map, m->optBlock.lpCards, static_cast<uint16_t>(m->optBlock.dwCardCount),
                                      m->optBlock.lpszWorkPrefix, m->optBlock.hAuditFile, io, &result,
                                      &m->optBlock));
  } else {
    m->wResult = static_cast<int16_t>(
        PerformMapping(m->szMapPath, nullptr, &m->optBlock, io, TavrExitProc, &result));
  }
  m->lpEngineResult = result.lpText;
  m->dwEngineResultLen = result.dwLen;
  return m->wResult;
}

// The event server's start hook for a top-level run; true when it was called
// (its end hook is then owed once the run is over). Sub-runs belong to the
// run that started them.
bool HookRunStarted(MAPSTORUN* m) {
  const MapRunServices* s = GetMapRunServices();
  if (m->bSubRun || s->RunStarted == nullptr || s->RunEnded == nullptr) return false;
  s->RunStarted(m);
  return true;
}

// The folders a RUN sub-map of an event run writes file outputs in are
// told to the host before any shadow is made there (see maprun_services.h).
void NoteSubMapFolders(const RunRequest* req, const MAPSTORUN* m) {
  auto note = GetMapRunServices()->SubMapOutputFolder;
  if (note == nullptr || !req->bSubRun || !req->bEventServer || m->optBlock.lpCards == nullptr) return;
  for (uint32_t i = 0; i < m->optBlock.dwCardCount; ++i) {
    const CARDINFO& c = m->optBlock.lpCards[i];
    if ((c.byCardFlags & CARD_FLAG_INPUT) || c.wAdapterType != ADAPTER_FILE) continue;
    std::string target(c.szResource, strnlen(c.szResource, sizeof c.szResource));
    if (target.empty()) continue;
    if (target[0] != '/') target = std::string(m->szMapDir) + "/" + target;
    size_t slash = target.rfind('/');
    note(slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash).c_str());
  }
}

// A message of the run driver about an event run's RUN sub-map, through the
// event server's log function; runs of other hosts have none.
void LogRun(const RunRequest* req, int id, const char* source, const std::string& text) {
  if (req->bEventServer && req->lpfnLog != nullptr)
    req->lpfnLog(id, static_cast<int>(req->dwMapInstance), source, text.c_str());
}

// The clean-up's outcome of a RUN sub-map of an event run: its code, then
// whether the cards were settled as after a success, with or without a
// problem, or after a failure. The outermost run's own messages are the
// event server's.
void LogSubRunCleanup(const RunRequest* req, const MAPSTORUN* m, const SettledRun& settled) {
  if (!req->bSubRun) return;
  LogRun(req, kMsgCardCleanupResult, "tavrexit", std::to_string(settled.code));
  const int id = !settled.success ? kMsgCardCleanupFailed
                 : settled.code == 0 ? kMsgCardsCleanedUp
                                     : kMsgCleanupProblemAfterSuccess;
  LogRun(req, id, "tavrexit", m->szMapPath);
}

// Prepares one map up to the engine run. 0, or the code that ends the run.
int PrepareMap(RunRequest* req, MAPSTORUN* m, TavrIO** io, qrx::cardio::PlainWorkClaim* work) {
  m->bSubRun = req->bSubRun;
  if (int code = EnterMapFolder(m, work)) return code;
  m->dwInstance = req->dwMapInstance;
  *io = InitTavrIO();
  if (*io == nullptr) return kIoMemAlloc;
  (*io)->lpState->lpRequest = req;
  (*io)->lpState->lpMapsToRun = m;
  if (m->optBlock.lpCards == nullptr) {
    uint16_t count = 0;
    int16_t code = 0;
    m->optBlock.lpCards = GetCardInfo(m->szMapPath, &count, *io, nullptr, &code);
    m->optBlock.dwCardCount = count;
    if (m->optBlock.lpCards == nullptr) {
      LogRun(req, kMsgMapCardsUnreadable, "tavrinex", m->szMapPath);
      return code != 0 ? code : static_cast<int16_t>(kMapOpenMapFailed);
    }
  }
  if (OverrideCards(m, *io) != 1) {
    TAVR_DEBUG(0, "Error - RunAllMaps(); OverrideCards() Failure.", m->szMapPath);
    // An event-server run does not go on with cards it could not prepare.
    if (req->bEventServer) {
      LogRun(req, kMsgCardOverridesFailed, "tavrinex", m->szMapPath);
      return kIoOverrideCards;
    }
  }
  NoteSubMapFolders(req, m);
  m->optBlock.pprofInfo = pprofInfo;
  return 0;
}

// The map's platform object: a sub-run reuses the one its parent keeps for
// the sub-map, any other run makes its own. False when it cannot be made.
bool MakeMapObject(MAPSTORUN* m) {
  RunSubMapEntry* reuse = ReusedSubMap(m);
  RunRequest* req = m->lpRunRequest;
  if (reuse != nullptr && reuse->hMapObj != nullptr) {
    m->hMapObj = reuse->hMapObj;
    auto map = static_cast<VPIOBJ>(m->hMapObj);
    return vpiMapUpdateCardInfos(map, m->optBlock.lpCards) == 0 &&
           vpiPropertySetInteger(map, VPI_P_MAP_RUN_TRACE_SWITCH, 0, req->bTraceSwitch) == 0 &&
           vpiPropertySetText(map, VPI_P_MAP_RUN_TRACE_FILE, 0, req->lpszTraceFile ? req->lpszTraceFile : "", 0) == 0;
  }
  VPIOBJ map = nullptr;
  if (vpiMapCreateAllObjects(&map, m->szMapPath, &m->exeOpts, m->optBlock.lpCards,
                             static_cast<int>(m->optBlock.dwCardCount), nullptr, m->lpObjCreateArg) != 0)
    return false;
  m->hMapObj = map;
  if (m->dwInstance != 0) vpiPropertySetInteger(map, VPI_P_MAP_INSTANCE, 0, static_cast<int>(m->dwInstance));
  if (reuse != nullptr) reuse->hMapObj = map;  // kept for the parent's later calls
  return true;
}

// After the run: a sub-map's object stays with its parent's entry; any
// other map's object goes.
void DropMapObject(MAPSTORUN* m) {
  if (m->hMapObj == nullptr) return;
  vpiMapReportEvent(static_cast<VPIOBJ>(m->hMapObj), 128, 0, 0);
  if (ReusedSubMap(m) == nullptr && !qrx::exits::KeepMapObjectForCleanups(qrx::exits::CleanupList(m), m->hMapObj))
    vpiObjectDestroy(static_cast<VPIOBJ>(m->hMapObj));
  m->hMapObj = nullptr;
}

// A command-string run or a RUN sub-map lives through the one run life:
// its map object, its engine call, and the event server's start and end
// hooks for a top-level run of an event (once its inputs are consumed).
// The banner of a RUN sub-map in the map adapter trace of the event-server
// run it runs in (start or end); true when one was written.
bool SubRunTraceBanner(const MAPSTORUN* m, int start) {
  const RunRequest* req = m->lpRunRequest;
  auto banner = GetMapRunServices()->SubRunTraceBanner;
  if (banner == nullptr || req == nullptr || !req->bSubRun || !req->bEventServer || req->lpThreadParam == nullptr)
    return false;
  return banner(req->lpThreadParam, m->szMapPath, start) != 0;
}

class DriverHooks : public RunHooks {
 public:
  bool MakeMapObjects(MAPSTORUN* m, TavrIO*) override {
    if (!MakeMapObject(m)) return false;
    vpiMapReportEvent(static_cast<VPIOBJ>(m->hMapObj), 64, 0, 0);
    banner_ = SubRunTraceBanner(m, 1);
    return true;
  }
  void CleanedUp(MAPSTORUN* m, TavrIO*, int, bool) override {
    if (banner_) SubRunTraceBanner(m, 0);
  }
  int RunEngine(MAPSTORUN* m, TavrIO* io) override {
    started_ = HookRunStarted(m);
    engine_ = commandrun::RunEngine(m, io);
    return engine_;
  }
  // Why the map failed, read while its cards' texts are still there.
  void Judged(MAPSTORUN* m, TavrIO* io, int, bool success, int16_t) override {
    failure_ = success ? std::string() : RunFailureText(m, io, engine_);
  }
  void Consumed(MAPSTORUN* m, TavrIO*, bool, const Leftovers& left) override {
    for (const auto& [path, error] : left.inputs)
      TAVR_DEBUG(error, "Error - cannot remove an input a RUN sub-map read: ", path.c_str());
    for (const std::string& source : left.sources)
      TAVR_DEBUG(0, "Error - a source failed to settle after the outputs were placed, it stays: ", source.c_str());
    if (started_) GetMapRunServices()->RunEnded(m);
  }
  const std::string& failure() const { return failure_; }

 private:
  bool started_ = false;
  bool banner_ = false;  // the start banner of a RUN sub-map was written
  int engine_ = 0;
  std::string failure_;
};

// A run refused by its thread's chain of map runs: nothing of it is read
// or written; the request ends with the code and the reason.
int16_t RefuseNesting(MAPSTORUN* m, const std::string& reason) {
  TAVR_DEBUG(0, "Error - RunAllMaps(): map run refused: ", reason.c_str());
  RunFailureCollector::Note(reason);
  TavrIO* io = nullptr;
  ReleaseMap(m, &io);
  return static_cast<int16_t>(kMapInternalError);
}

int16_t RunOneMap(RunRequest* req, MAPSTORUN* m, bool* stop) {
  // A map already running in the chain of its callers, or nested too deep,
  // would recurse until the thread's stack runs out.
  const RunChainLink chain(m->szMapPath);
  if (!chain.refusal().empty()) {
    *stop = true;
    return RefuseNesting(m, chain.refusal());
  }
  TavrIO* io = nullptr;
  qrx::cardio::PlainWorkClaim work;  // held until the work files are gone
  int code = PrepareMap(req, m, &io, &work);
  if (code != 0) {
    *stop = true;
    ReleaseMap(m, &io);
    return static_cast<int16_t>(code);
  }
  DriverHooks hooks;
  // A sub-map's run is named in its thread's abort report while it runs
  // and settles; the names end before its records are released.
  const LivedRun run = [&] {
    const qrx::cardio::ReportedSubRun reported(req->bSubRun ? m : nullptr);
    return LiveMapRun(m, io, hooks);
  }();
  if (!run.started) {
    // A map whose object or shadows could not be made is skipped and the
    // request goes on; an audit log that cannot be opened ends it. A map
    // without shadows echoes its code, as a map that ran and failed does.
    *stop = run.step == RunStep::kAudit || run.step == RunStep::kBooking;
    if (run.step == RunStep::kShadows) CollectEcho(req, m, false, static_cast<int16_t>(run.code));
    ReleaseMap(m, &io);
    return static_cast<int16_t>(run.code);
  }
  LogSubRunCleanup(req, m, run.settled);
  CollectEcho(req, m, run.settled.success, run.settled.shown);
  RunFailureCollector::Note(hooks.failure());
  DropMapObject(m);
  ReleaseMap(m, &io);
  return run.settled.shown;
}

// Whether a map of the request asks to list (-L) or edit (-E) its cards,
// which no run of a command string does: the whole request is refused
// before its first map starts, so a refused string runs none of its maps.
bool ListsOrEditsCards(const RunRequest* req) {
  for (uint16_t i = 0; i < req->wMapCount && req->lpMaps != nullptr; ++i)
    if (req->lpMaps[i].bListCardInfo || req->lpMaps[i].bEditCards) return true;
  return false;
}

// "Www Mmm dd hh:mm:ss yyyy" of now, without the newline.
std::string NowText() {
  time_t now = time(nullptr);
  char buf[32] = "";
  ctime_r(&now, buf);
  std::string s = buf;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace
}  // namespace commandrun

using namespace commandrun;

namespace {
void InstallServices();
}  // namespace

extern "C" void InstallRunDriverServices(void) { InstallServices(); }

extern "C" int16_t RunAllMaps(RunRequest* req) {
  TAVR_DEBUG(0, "  *** *** RUN_ALL_MAPS entry point *** ***", "");
  // Hosts that build their own request (the in-process API) reach the audit
  // writer and the clean-up through the same services as RunMap.
  InstallServices();
  if (ListsOrEditsCards(req)) return kIoInvCmdLine;
  int16_t result = 0;
  for (uint16_t i = 0; i < req->wMapCount; ++i) {
    MAPSTORUN* m = &req->lpMaps[i];
    m->bDone = 0;
    m->lpRunRequest = req;
    std::string line = "New Map File - " + NowText() + " ";
    TAVR_DEBUG(0, line.c_str(), m->lpszArgs ? m->lpszArgs : m->szMapPath);
    bool stop = false;
    result = RunOneMap(req, m, &stop);
    if (stop) break;
  }
  return result;
}

extern "C" int OpenRunAudit(MAPSTORUN* m, TavrIO* io) { return OpenAudit(m, io) ? 1 : 0; }
extern "C" void CloseRunAuditEarly(MAPSTORUN* m, TavrIO* io) { CloseAuditEarly(m, io); }
extern "C" void FinishRunAudit(MAPSTORUN* m, TavrIO* io, int code) { FinishAudit(m, io, code); }
extern "C" void ReleaseRunMap(MAPSTORUN* m, TavrIO** io) { ReleaseMap(m, io); }

extern "C" void DoReturnMsg(EXITPARAM* ep, int32_t, const char* text) {
  char msg[256] = "";
  GetMessage(ep->nReturn, msg);
  std::string s = msg;
  size_t at = s.find("%s");
  if (at != std::string::npos) s.replace(at, 2, text ? text : "");
  ExitParamSetMessage(ep, s.c_str());
}

namespace {

void ServiceBurstHeader(TavrIO* io) { DoBurstHeader(io); }
void ServiceBurstStatus(TavrIO* io, int code) { DoBurstStatus(io, static_cast<int16_t>(code)); }
void ServiceAuditMsg(TavrIO* io, const char* time, int code, uint32_t mask) {
  WriteAuditMsg(io, time, code, mask);
}
int ServiceAdapterName(char* buf, int type, int kind, int size, int* len) {
  uint32_t n = 0;
  char* r = GetAdptString(buf, type, kind, size > 0 ? static_cast<uint32_t>(size) : 0, &n);
  if (len != nullptr) *len = static_cast<int>(n);
  return r != nullptr ? 1 : 0;
}

// The I/O callbacks reach the audit writer, the clean-up and the adapter
// names through the services table; slots another host filled stay theirs.
void InstallServices() {
  // Every caller installs the exit handlers before it reads the table.
  InstallExitServices();
  static std::once_flag once;
  std::call_once(once, [] {
    EditMapRunServices([](MapRunServices* t, void*) {
      MapRunServices& s = *t;
      if (s.DoBurstHeader == nullptr) s.DoBurstHeader = ServiceBurstHeader;
      if (s.DoBurstStatus == nullptr) s.DoBurstStatus = ServiceBurstStatus;
      if (s.WriteAuditMsg == nullptr) s.WriteAuditMsg = ServiceAuditMsg;
      if (s.DoCleanup == nullptr) s.DoCleanup = DoCleanup;
      if (s.AdptTestCondition == nullptr) s.AdptTestCondition = AdptTestCondition;
      if (s.GetAdptString == nullptr) s.GetAdptString = ServiceAdapterName;
    }, nullptr);
    InstallAbortRunDetails();
  });
}

// Takes a RUN parent's settings into the request.
void TakeParent(EXITPARAM* ep, RunRequest* req, RUNPARENT* block, uint8_t flags) {
  auto* parent = static_cast<RUNPARENT*>(ep->lpv);
  if (parent != nullptr) *block = *parent;
  if (flags & EXITPARAM_REQ_EVENTSERVER) {
    req->bEventServer = 1;
    req->lpThreadParam = block->lpThreadParam;
    req->lpAliasCtx = block->lpAliasCtx;
    // The event server's log function, which the parent run holds.
    if (const RunRequest* up = block->lpParentIO ? qrx::cardio::RequestOf(block->lpParentIO) : nullptr)
      req->lpfnLog = up->lpfnLog;
  }
  req->lpParentIO = block->lpParentIO;
  req->hAlias = block->hAlias;
  req->lpszTraceFile = block->lpszTraceFile;
  req->bTraceSwitch = block->bTraceSwitch;
  req->bSubRun = 1;
  req->hTable = ep->lpContext;
  req->lpObjList = static_cast<MapObjectList*>(ep->lpAdaptParms);
  req->dwCmdEnd = ep->dwToLen;
}

void HandEcho(EXITPARAM* ep, RunRequest* req) {
  ep->lpDataFromApp = req->lpEchoOut;
  ep->dwFromLen = req->dwEchoOut;
  req->lpEchoOut = nullptr;
  req->dwEchoOut = 0;
}

// Parses the string and its command file; 0 or the code that stops.
int Parse(EXITPARAM* ep, RunRequest* req) {
  ParseArgs(static_cast<const char*>(ep->lpDataToApp), req, 0);
  if (req->bError) {
    const std::string code = std::to_string(req->wError);
    AppendEchoText(req, code);
    LogRun(req, kMsgRunCommandUnparsed, "tavrinex", code);
    return req->wError;
  }
  if (req->szCmdFile[0] == '\0') return 0;
  int rc = GetArgsFromFile(req);
  if (rc != 0) return rc;
  return req->bError ? kIoInvCmdLine : 0;
}

}  // namespace

namespace {

// A run of its own on a host thread other than the one that started the
// runtime: with file locking and debug on, the thread takes an API
// reference of its own, so its debug records and a crash report name it
// rather than reading 0.
void SetUpHostThread() {
  if (!gnTavrDoDebug || !qrx::cardio::FileLockingActive() || vpiThreadId() == gtidNo) return;
  int* slot = nullptr;
  (void)initThreadSpecificData(&slot);
}

void RunMapBody(EXITPARAM* ep) {
  // The code texts come from the string bundle, also for the refusals made
  // before the runtime's start opens it.
  (void)init_qrixICU();
  if (ep->dwSize != EXITPARAM_SIZE) {
    ep->dwSize = EXITPARAM_SIZE;
    ep->nReturn = kIoInvExitParm;
    DoReturnMsg(ep, 0, "");
    return;
  }
  uint8_t flags = ExitParamRequestFlags(ep);
  ep->nReturn = 0;
  if (!(flags & (EXITPARAM_REQ_SUBRUN | EXITPARAM_REQ_PREPARED)) && flags != 0) {
    ep->nReturn = kIoUnknownSrc;
    DoReturnMsg(ep, 0, "");
    return;
  }
  if (!(flags & EXITPARAM_REQ_SUBRUN) && tavrNewInitAPI(1) != 0) {
    ep->nReturn = kIoInitializeApi;
    DoReturnMsg(ep, 0, "");
    return;
  }
  if (!(flags & EXITPARAM_REQ_SUBRUN)) {
    SetUpHostThread();
    if (const int rc = CheckInForRun(); rc != 0) {
      ep->nReturn = rc;
      DoReturnMsg(ep, 0, "");
      return;
    }
  }
  InstallServices();
  // A map runs with the fatal-signal handlers' own stack on its thread.
  tavrThreadSignalStack();
  RunRequest req{};
  RUNPARENT block{};
  req.lpRunParent = &block;
  req.lpObjList = &req.objList;
  if ((flags & EXITPARAM_REQ_PREPARED) && ep->lpv != nullptr)
    req.lpSubMap = static_cast<RUNPARENT*>(ep->lpv)->lpSubMap;
  if (flags & EXITPARAM_REQ_SUBRUN) {
    TakeParent(ep, &req, &block, flags);
  } else {
    std::string line = "API RUNNING: " + NowText();
    TAVR_DEBUG(0, line.c_str(), "");
  }
  req.dwMapInstance = ep->dwMapInstance;
  RunFailureCollector failure;
  int rc = Parse(ep, &req);
  if (rc != 0) {
    ep->nReturn = rc;
  } else if (req.wMapCount > 0) {
    ep->nReturn = RunAllMaps(&req);
  }
  HandEcho(ep, &req);
  FreeRunRequest(&req);
  if (!(flags & EXITPARAM_REQ_SUBRUN))
    CheckOutAfterRun(ep->nReturn);
  else if (flags & EXITPARAM_REQ_EVENTSERVER)
    SubRunClosing(ep->nReturn);
  DoReturnMsg(ep, 0, "");
  // The code's text alone does not say which card failed nor why: the
  // failed map's own reason follows it (a RUN rule shows this text).
  if (ep->nReturn != 0 && !failure.text().empty())
    ExitParamSetMessage(ep, (ExitParamMessageText(*ep) + ": " + failure.text()).c_str());
}

}  // namespace

// The run API's entry: an exception from anywhere in the run fails this run
// as an internal error with its reason; the caller (the event server's
// worker, a host program) goes on.
extern "C" void RunMap(EXITPARAM* ep) {
  if (ep == nullptr) return;
  base::GuardEntry(
      "RunMap", [ep] { RunMapBody(ep); },
      [ep](const std::string& reason) {
        TAVR_DEBUG(0, "RunMap(): run failed by an exception: ", reason.c_str());
        base::TellEntryFailure(reason);
        ep->nReturn = kMapInternalError;
        ExitParamSetMessage(ep, reason.c_str());
      });
}
