// Starting and stopping the in-process run API: a reference count, the
// resource manager's table, the resource-name aliases, the runtime's process
// start and the file-lock registry of the host process.
#include <mutex>

#include "mapcodes.h"
#include "platform/qresname.h"
#include "platform/qrixpi.h"
#include "platform/tavrrmgr.h"
#include "runtime/filelock/shmregistry.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/threaddata.h"
#include "runtime/hostapi/hostapi.h"
#include "runtime/hostapi/papi_state.h"
#include "runtime/cardio/filelock_gate.h"
#include "runtime/cardio/resalias.h"  // mrah: the process's alias table, which runs resolve names with
#include "runtime/cardio/runtime_start.h"

namespace {

std::mutex gmtInitPAPI;
int cntInitPAPI = 0;
int bDidInitAPI = 0;
bool btavrNewInitAPI = false;
bool bOwnTable = false;   // hpt was made here, so it is destroyed here

// The calling thread's data and the registry, once per process.
int StartRuntimeOnce() {
  if (btavrNewInitAPI) return 0;
  if (tavrNewInitAPI(0) != 0) {
    bDidInitAPI = 0;
    return kIoInitializeApi;
  }
  btavrNewInitAPI = true;
  if (!qrx::cardio::FileLockingActive()) return 0;
  if (vpiThreadId() != gtidNo) {
    int* slot = nullptr;
    initThreadSpecificData(&slot);
  }
  int rc = openShm();
  if (rc != 0) TAVR_DEBUG(rc, "Error - RunMap(); Unable To Open Shared Memory, Exiting.", "");
  return rc;
}

}  // namespace

extern "C" void* PAPITable(void) { return hpt; }

extern "C" int PAPIStarted(void) {
  std::lock_guard<std::mutex> g(gmtInitPAPI);
  return bDidInitAPI;
}

extern "C" void* PAPIAliasTable(void) { return mrah; }

extern "C" int InitPAPI(const char* aliasFile) {
  std::lock_guard<std::mutex> g(gmtInitPAPI);
  ++cntInitPAPI;
  if (cntInitPAPI > 1 && aliasFile != nullptr) {
    uint16_t report = 0;
    if (mrah != nullptr) return UpdateResourceAliasTable(mrah, aliasFile) == RESALIAS_CANNOT_READ ? 1 : 0;
    mrah = LoadResourceNameAliases(aliasFile, 3, &report, 1);
    return mrah == nullptr ? 1 : 0;
  }
  // A table that is live already is kept: making a second one would lose
  // the first with its triggers.
  if (hpt == nullptr) {
    hpt = InitTable(nullptr, nullptr);
    if (hpt == nullptr) {
      bDidInitAPI = 0;
      return 1;
    }
    bOwnTable = true;
  }
  bDidInitAPI = 1;
  InitVThreadStuff();
  if (aliasFile != nullptr) {
    uint16_t report = 0;
    FreeResourceAliasTable(mrah);
    mrah = LoadResourceNameAliases(aliasFile, 3, &report, 1);
    if (mrah == nullptr) return 1;
  }
  return StartRuntimeOnce();
}

extern "C" void ExitPAPI(void) {
  std::lock_guard<std::mutex> g(gmtInitPAPI);
  if (cntInitPAPI == 0) return;
  if (--cntInitPAPI > 0) return;
  if (bOwnTable && hpt != nullptr) DestroyTable(hpt);
  if (bOwnTable) hpt = nullptr;
  bOwnTable = false;
  bDidInitAPI = 0;
  TerminateVThreadStuff();
  FreeResourceAliasTable(mrah);
  mrah = nullptr;
}

extern "C" int RefreshResourceNames(const char* aliasFile) {
  if (mrah == nullptr) return 1;
  return UpdateResourceAliasTable(mrah, aliasFile) == RESALIAS_CANNOT_READ ? 1 : 0;
}

extern "C" int TavrInitAPI(void) { return 0; }
extern "C" void tavrInitAPI_Once(void) {}
extern "C" int TavrExitAPI(void) { return DestroyTable(hpt); }
