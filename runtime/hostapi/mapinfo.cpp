// Map information read without running (card and database details of a map
// file) and the helpers that prepare RunMap requests: a preloaded map
// instance, a profiler record for the run, and the caller's log function.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/coreapi.h"
#include "runtime/filelock/shmregistry.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/threaddata.h"
#include "runtime/hostapi/hostapi.h"
#include "runtime/hostapi/papi_state.h"
#include "runtime/cardio/filelock_gate.h"
#include "runtime/cardio/runtime_start.h"
#include "runtime/commandrun/rundriver.h"
#include "platform/qrixpi.h"

namespace {

// Reads map details for a host and prepares what a later RunMap call uses. The two information
// calls share one path: Enter starts the runtime and opens the registry, an InfoTable carries the
// engine call, and Leave closes the registry again. InitializeRunMapInstance builds an instance
// that RunMapUsesInstance attaches to a request and FreeRunMapInstance releases. The log function
// is process-wide state, set by SetRunMapLogFunction and called through run_ZNLogMsg.
LPFNRUNMAPLOG runmap_LogMsg = nullptr;

// The runtime started and, with file locking on, the registry opened for
// this call. False (after a debug record) when either fails.
bool Enter(const char* openError) {
  if (tavrNewInitAPI(1) != 0) return false;
  if (!qrx::cardio::FileLockingActive()) return true;
  // A thread other than the one recorded in gtidNo gets its thread data set up before the registry
  // is opened.
  if (vpiThreadId() != gtidNo) {
    int* slot = nullptr;
    initThreadSpecificData(&slot);
  }
  if (openShm() != 0) {
    TAVR_DEBUG(0, openError, "");
    return false;
  }
  return true;
}

// Pairs with a successful Enter. A failed close is only logged, so it does not change the caller's
// result.
void Leave(const char* closeError) {
  if (qrx::cardio::FileLockingActive() && closeShm(0) != 0) TAVR_DEBUG(0, closeError, "");
}

// An I/O table whose state carries a zeroed request with a zeroed settings
// block, as the engine's information calls expect.
struct InfoTable {
  // The I/O table points at req, and req points at block, so both must live as long as io; the
  // destructor frees io before these members go.
  RunRequest req{};
  RUNPARENT block{};
  TavrIO* io = nullptr;
  InfoTable() {
    req.lpRunParent = &block;
    io = InitTavrIO();
    if (io) io->lpState->lpRequest = &req;
  }
  ~InfoTable() { FreeTavrIO(&io); }
};

}  // namespace

extern "C" int GetCardIOs(const char* path, CARDINFO** cards, uint16_t* count, EXEOPTS* opts,
                          int16_t* error) {
  // The caller must pass a pointer already set to null: a non-null one is refused, so an earlier
  // result is not overwritten, and the final test can tell success by the pointer alone.
  if (cards == nullptr || *cards != nullptr) return 0;
  if (!Enter("Error - GetCardIOs(); Unable To Open Shared Memory.")) return 0;
  {
    // The inner scope frees the table before Leave closes the registry.
    InfoTable t;
    if (t.io != nullptr) *cards = GetCardInfo(path, count, t.io, opts, error);
  }
  Leave("Error - GetCardIOs(); Unable To Close Shared Memory.");
  return *cards != nullptr ? 1 : 0;
}

extern "C" int GetDatabaseInfo(const char* path, const char* card, void** info) {
  if (info == nullptr || *info != nullptr) return 0;
  if (!Enter("Error - GetDatabaseInfo(); Unable To Open Shared Memory.")) return 0;
  {
    InfoTable t;
    if (t.io != nullptr) *info = GetDBInfoFromQMC(path, card, t.io);
  }
  Leave("Error - GetDatabaseInfo(); Unable To Close Shared Memory.");
  return *info != nullptr ? 1 : 0;
}

extern "C" RUNPARENT* InitializeRunMapInstance(const char* path) {
  if (path == nullptr) return nullptr;
  std::string full;
  if (!HostMapPath(path, false, &full)) return nullptr;
  auto* inst = static_cast<RUNPARENT*>(std::calloc(1, sizeof(RUNPARENT)));
  // calloc leaves hLoadedMap and hMapObj null, which is how FreeRunMapInstance knows there is no
  // map or object to release.
  auto* e = static_cast<RunSubMapEntry*>(std::calloc(1, sizeof(RunSubMapEntry)));
  InfoTable t;
  uint16_t n = 0;
  int16_t code = 0;
  CARDINFO* cards = inst && e && t.io ? GetCardInfo(full.c_str(), &n, t.io, &e->exeOpts, &code)
                                      : nullptr;
  if (cards == nullptr) {
    std::free(inst);
    std::free(e);
    return nullptr;
  }
  e->lpCards = cards;
  e->nCards = n;
  e->nCacheSlot = -1;
  // HostMapPath accepts at most 259 characters, so this copies no more than 260 bytes with the
  // terminator.
  std::memcpy(e->szMapPath, full.c_str(), full.size() + 1);
  inst->lpSubMap = e;
  return inst;
}

extern "C" void RunMapUsesInstance(EXITPARAM* ep, RUNPARENT* inst, int use) {
  if (ep == nullptr) return;
  // The request flags share one byte at the end of szErrMsg. They are read first and written back
  // whole, so only the prepared bit changes. The instance is merely pointed to; detaching it frees
  // nothing.
  uint8_t flags = ExitParamRequestFlags(ep);
  if (use) {
    ep->lpv = inst;
    flags |= EXITPARAM_REQ_PREPARED;
  } else {
    ep->lpv = nullptr;
    flags &= static_cast<uint8_t>(~EXITPARAM_REQ_PREPARED);
  }
  ep->szErrMsg[EXITPARAM_MSG_MAX] = static_cast<char>(flags);
}

extern "C" int FreeRunMapInstance(RUNPARENT* inst) {
  if (inst == nullptr) return 1;
  if (RunSubMapEntry* e = inst->lpSubMap) {
    ReleaseEntryMap(e);
    if (e->hMapObj != nullptr) vpiObjectDestroy(static_cast<VPIOBJ>(e->hMapObj));
    std::free(e);
  }
  std::free(inst);
  return 1;
}

extern "C" void ProfileMap(EXITPARAM* ep, void* profile) {
  // The profile record is in place only for the length of this RunMap call.
  pprofInfo = profile;
  RunMap(ep);
  pprofInfo = nullptr;
}

extern "C" void SetRunMapLogFunction(LPFNRUNMAPLOG fn) { runmap_LogMsg = fn; }

extern "C" int run_ZNLogMsg(int id, const char* detail, int instance, const char* source,
                            int line) {
  // The local copy makes the pointer that is tested the same one that is called. The result is 1
  // when a function was called, else 0.
  LPFNRUNMAPLOG fn = runmap_LogMsg;
  if (fn == nullptr) return 0;
  fn(id, detail, instance, source, line);
  return 1;
}
