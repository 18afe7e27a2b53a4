// The exit-library table (see exitlib.h). Entries are appended one at a time
// and never removed while the process runs, so an index stays valid; the
// array itself may move, which is why callers keep the function pointer read
// under gmtExit rather than the entry's address.
#include "runtime/exits/exitlib.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/entryguard.h"
#include "platform/qrixpi.h"
#include "runtime/foundation/debuglog.h"

namespace {

std::mutex gmtExit;
ExitLibEntry* pExit = nullptr;  // guarded by gmtExit
int32_t nExitCnt = 0;           // guarded by gmtExit
std::atomic<int> gnMapsRunning{0};
constexpr int kExitWaitRounds = 300;  // 30 seconds in steps of 100 ms

// The last n characters of a name, as the debug records show them.
std::string Tail(const char* s, size_t n) {
  std::string t = s ? s : "";
  return t.size() > n ? t.substr(t.size() - n) : t;
}

void Debug(const std::string& text) { TAVR_DEBUG(errno, text.c_str(), ""); }

// Loads one more entry; under gmtExit.
bool AllocExit(const char* lib, const char* func) {
  errno = 0;
  void* handle = nullptr;
  uint32_t shared = 0;
  for (int32_t i = 0; i < nExitCnt; ++i) {
    if (std::strcmp(pExit[i].szLibPath, lib) == 0) {
      handle = pExit[i].hLib;
      shared = 1;
      break;
    }
  }
  if (handle == nullptr) {
    handle = vpiLoadLibrary(lib, 0, 0, nullptr, nullptr);
    if (handle == nullptr) {
      const char* why = vpiLibraryError();
      if (why && *why) Debug(std::string("System Error Msg: ") + why);
      Debug("library: " + Tail(lib, 59) + "; unable to open.");
      return false;
    }
  }
  void* fn = vpiGetProcAddress(handle, func);
  if (fn == nullptr) {
    Debug("library function: " + Tail(func, 59) + "; unable to locate.");
    return false;
  }
  void* grown = std::realloc(pExit, sizeof(ExitLibEntry) * size_t(nExitCnt + 1));
  if (grown == nullptr) {
    Debug(nExitCnt == 0 ? "AllocExit(); Failure in malloc()." : "AllocExit(); Failure in re-alloc().");
    return false;
  }
  pExit = static_cast<ExitLibEntry*>(grown);
  ExitLibEntry& e = pExit[nExitCnt];
  std::memset(&e, 0, sizeof e);
  std::snprintf(e.szLibPath, sizeof e.szLibPath, "%s", lib);
  std::snprintf(e.szFuncName, sizeof e.szFuncName, "%s", func);
  e.bShared = shared;
  e.hLib = handle;
  e.lpfnExit = reinterpret_cast<LPFNEXIT>(fn);
  ++nExitCnt;
  return true;
}

}  // namespace

extern "C" int InitLibExit(void) {
  std::lock_guard<std::mutex> g(gmtExit);
  // Only ever called before any exit is used; an earlier table (a second
  // start in one process) keeps its libraries loaded.
  std::free(pExit);
  pExit = nullptr;
  nExitCnt = 0;
  return 1;
}

extern "C" int32_t FindExit(const char* lib, const char* func, LPFNEXIT* fn) {
  if (fn) *fn = nullptr;
  if (lib == nullptr || func == nullptr) return -1;
  // A key that does not fit an entry would be cut and then name another
  // library or function: it is refused.
  if (std::strlen(lib) >= EXITLIB_PATH || std::strlen(func) >= EXITLIB_FUNC) {
    TAVR_DEBUG(0, "FindExit(): Name Too Long - Lib: ", lib);
    return -1;
  }
  std::lock_guard<std::mutex> g(gmtExit);
  for (int32_t i = 0; i < nExitCnt; ++i) {
    if (std::strcmp(pExit[i].szLibPath, lib) == 0 && std::strcmp(pExit[i].szFuncName, func) == 0) {
      if (fn) *fn = pExit[i].lpfnExit;
      return i;
    }
  }
  Debug("FindExit(); Calling AllocExit(); Lib: [" + std::string(lib) + "], Func: [" + func + "].");
  if (!AllocExit(lib, func)) {
    Debug("FindExit(): Entry Not Created - Lib: [" + std::string(lib) + "], Func: [" + func + "].");
    return -1;
  }
  if (fn) *fn = pExit[nExitCnt - 1].lpfnExit;
  return nExitCnt - 1;
}

extern "C" LPFNEXIT ExitFunctionAt(int32_t index) {
  std::lock_guard<std::mutex> g(gmtExit);
  return index >= 0 && index < nExitCnt ? pExit[index].lpfnExit : nullptr;
}

extern "C" void CallExitFunction(LPFNEXIT fn, EXITPARAM* ep) {
  if (fn == nullptr || ep == nullptr) return;
  base::GuardEntry(
      "exit function", [&] { fn(ep); },
      [&](const std::string& reason) {
        ep->nReturn = EXITPARAM_RC_FAILED;
        ExitParamSetMessage(ep, reason.c_str());
        TAVR_DEBUG(0, "Exit function failure: ", reason.c_str());
        base::TellEntryFailure(reason);
      });
}

extern "C" LPFNEXIT GetExitFunction(const char* lib, const char* func) {
  LPFNEXIT fn = nullptr;
  return FindExit(lib, func, &fn) < 0 ? nullptr : fn;
}

extern "C" int FreeLibrary(ExitLibEntry* table, int32_t index) {
  if (table == nullptr || index < 0) return 0;
  return vpiFreeLibrary(table[index].hLib) == 0 ? 1 : 0;
}

extern "C" void FreeLibExit(void) {
  // Waits for running maps, but never hangs the process's exit: a map still
  // running after the wait keeps every library loaded (the process ends
  // anyway, and code a thread may still run is never unloaded).
  for (int waited = 0; gnMapsRunning.load(std::memory_order_acquire) > 0; ++waited) {
    if (waited == kExitWaitRounds) {
      TAVR_DEBUG(0, "FreeLibExit(): maps still running; exit libraries stay loaded", "");
      return;
    }
    usleep(100 * 1000);
  }
  std::lock_guard<std::mutex> g(gmtExit);
  for (int32_t i = 0; i < nExitCnt; ++i)
    if (!pExit[i].bShared) FreeLibrary(pExit, i);
  std::free(pExit);
  pExit = nullptr;
  nExitCnt = 0;
}

extern "C" int32_t ExitLibCount(void) {
  std::lock_guard<std::mutex> g(gmtExit);
  return nExitCnt;
}

extern "C" void ExitLibNoteRun(int delta) { gnMapsRunning.fetch_add(delta, std::memory_order_acq_rel); }
