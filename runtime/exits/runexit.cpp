// The RUN exit (DoRunExit, see exitproc.h) and the sub-map entries of a
// parent map (see runexit.h). The sub-run takes its command string in the
// engine's own buffer: the runtime writes the sub-map's path over the
// buffer's work area and moves the options to follow it.
#include "runtime/exits/runexit.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "exitparam_text.h"
#include "platform/coreapi.h"
#include "platform/qrixpi.h"
#include "runtime/exits/exitproc.h"
#include "runtime/exits/exitsupport.h"
#include "runtime/exits/runmapcache.h"
#include "runtime/exits/vthreadpool.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/cardio/resalias.h"
#include "runtime/cardio/runtime_start.h"
#include "runtime/cardio/statuscodes.h"
#include "runtime/cardio/tavrio_internal.h"
#include "runtime/commandrun/rundriver.h"

namespace {

// Runs a sub-map for a map's RUN function and keeps, in the parent's record, one entry for each
// sub-map path it has run. DoRunExit turns the text into a path, puts that path into the command
// buffer, finds or adds the entry and calls RunMap with a RUNPARENT on its own stack. An entry's
// map comes from the loaded-map cache when that is on; otherwise SubMapLoaded loads it on first
// demand. ReleaseSubMaps ends what the entries hold and must come after the last sub-run of the
// parent.
constexpr size_t kWorkArea = 264;
// DoRunExit takes paths of at most 259 characters. With two quotes and the blank that makes 262,
// which still fits the work area of 264.
constexpr size_t kPathMax = 260;

std::mutex gmtSubMapLoad;  // loads of a sub-map into its entry

std::string SubMapPath(const char* text, const MAPSTORUN* parent) {
  return RunSubMapPath(parent ? parent->szMapDir : "", text);
}

// A failure before the sub-run: the code, its message and its decimal text.
int32_t FailBefore(EXITPARAM* ep, int code) {
  ep->nReturn = code;
  DoReturnMsg(ep, 0, "");
  std::string text = std::to_string(code);
  auto* buf = static_cast<char*>(GlobalAllocPtr(1, text.size() + 1));
  ep->lpDataFromApp = buf;
  // The length stays 0 if the buffer can't be allocated; the code is then found in nReturn alone.
  ep->dwFromLen = 0;
  if (buf != nullptr) {
    std::memcpy(buf, text.data(), text.size());
    ep->dwFromLen = uint32_t(text.size());
  }
  return 0;
}

// The pointer holds only until the next AddEntry, whose realloc may move the whole array.
RunSubMapEntry* FindEntry(MAPSTORUN* m, const std::string& path) {
  for (uint16_t i = 0; i < m->wSubMaps; ++i)
    if (path == m->lpSubMaps[i].szMapPath) return &m->lpSubMaps[i];
  return nullptr;
}

// Appends and fills the parent's entry for path; 0 or the code that fails.
int AddEntry(MAPSTORUN* m, const std::string& path, RunSubMapEntry** out) {
  // The result goes to a pointer of its own, so that a failed realloc leaves the parent's array
  // and count as they were.
  void* grown = std::realloc(m->lpSubMaps, sizeof(RunSubMapEntry) * (size_t(m->wSubMaps) + 1));
  if (grown == nullptr) return kMapNoMemory;
  m->lpSubMaps = static_cast<RunSubMapEntry*>(grown);
  RunSubMapEntry* e = &m->lpSubMaps[m->wSubMaps++];
  std::memset(e, 0, sizeof *e);
  // Slot 0 is a real cache slot, so -1 marks an entry that holds none; ReleaseSubMaps decides by
  // it who unloads the map.
  e->nCacheSlot = -1;
  if (LPFNRUNMAPTABLE lookup = RunMapCacheLookup()) {
    uint16_t count = 0, code = 0;
    int32_t slot = -1;
    e->hLoadedMap = lookup(path.c_str(), &count, &e->exeOpts, &e->lpCards, &slot, &code);
    if (e->hLoadedMap == nullptr) {
      TAVR_DEBUG(0, "GETMAPTABLE FAILED\n", path.c_str());
      e->lpCards = nullptr;
      return code != 0 ? int{code} : int{kMapOpenMapFailed};
    }
    e->nCards = count;
    e->nCacheSlot = slot;
  } else {
    TavrIO* io = InitTavrIO();
    if (io == nullptr) return kMapIoInitFailure;
    uint16_t count = 0;
    int16_t code = 0;
    // Without the cache only the cards and options are read here. The map handle stays null, which
    // makes SubMapLoaded load it later.
    e->lpCards = GetCardInfo(path.c_str(), &count, io, &e->exeOpts, &code);
    FreeTavrIO(&io);
    if (e->lpCards == nullptr) return code != 0 ? int{code} : int{kMapOpenMapFailed};
    e->nCards = count;
  }
  e->hMapObj = nullptr;
  // The path is written last: an entry whose load failed keeps an empty path, so FindEntry doesn't
  // return it for a later call.
  std::snprintf(e->szMapPath, sizeof e->szMapPath, "%s", path.c_str());
  *out = e;
  return 0;
}

// Writes "<path> <options>" over the engine's buffer; false when the path
// does not fit the buffer's work area.
bool BuildCommand(EXITPARAM* ep, const std::string& path) {
  std::string prefix = path.find(' ') != std::string::npos ? "'" + path + "'" : path;
  prefix += ' ';
  auto* buf = static_cast<char*>(ep->lpDataToApp);
  // A length below the work area is refused before the subtraction below, which is unsigned and
  // would wrap to a huge count.
  if (buf == nullptr || prefix.size() > kWorkArea || ep->dwToLen < kWorkArea) return false;
  size_t options = ep->dwToLen - kWorkArea;
  std::memcpy(buf, prefix.data(), prefix.size());
  // The two ranges may overlap, hence memmove. With a path of 8 characters and a length of 274,
  // the prefix is 9 long and the 10 bytes of options move from offset 264 to 9; the new length is
  // 19.
  std::memmove(buf + prefix.size(), buf + kWorkArea, options);
  buf[prefix.size() + options] = '\0';
  // The command's own length: the options moved down over the work area.
  ep->dwToLen = uint32_t(prefix.size() + options);
  return true;
}

// The parent map object's adapter trace switch (169) and file (168), kept in
// the parent's record for the sub-run; unset properties leave 0 and "".
void ReadTraceSettings(MAPSTORUN* m) {
  m->bRunTraceSwitch = 0;
  m->szRunTraceFile[0] = '\0';
  auto map = static_cast<VPIOBJ>(m->hMapObj);
  if (map == nullptr) return;
  int sw = 0;
  const char* file = nullptr;
  if (vpiPropertyGetInteger(map, VPI_P_MAP_RUN_TRACE_SWITCH, 0, &sw) == 0) m->bRunTraceSwitch = sw;
  if (vpiPropertyGetText(map, VPI_P_MAP_RUN_TRACE_FILE, 0, &file, nullptr) == 0)
    std::snprintf(m->szRunTraceFile, sizeof m->szRunTraceFile, "%s", file);
}

}  // namespace

// Trims blanks at both ends, puts the map's folder before a path that doesn't start at the root,
// and adds the extension if the name has none: " sub " in "/maps" gives "/maps/sub.qmc".
std::string RunSubMapPath(const std::string& mapDir, const char* text) {
  std::string s = text ? text : "";
  size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  s.erase(0, b);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  if (s.empty() || s[0] != '/') s = mapDir + "/" + s;
  size_t slash = s.rfind('/');
  // The search starts at the last slash, so a dot in a folder name doesn't count as an extension:
  // "/v1.2/sub" becomes "/v1.2/sub.qmc".
  if (s.find('.', slash == std::string::npos ? 0 : slash) == std::string::npos) s += ".qmc";
  return s;
}

extern "C" int32_t DoRunExit(TavrIOState* st, char* text, char*, EXITPARAM* ep) {
  MAPSTORUN* m = qrx::cardio::MapOf(st);
  RunRequest* rq = qrx::cardio::RequestOf(st);
  if (m == nullptr || rq == nullptr) return FailBefore(ep, kMapNoMemory);
  std::string path = SubMapPath(text, m);
  if (path.size() >= kPathMax || !BuildCommand(ep, path)) return FailBefore(ep, kMapOpenMapFailed);
  RUNPARENT parent{};
  uint8_t flags = EXITPARAM_REQ_PREPARED | EXITPARAM_REQ_SUBRUN;
  ReadTraceSettings(m);
  // This points into the parent's record and isn't a copy, so the record must stay in place until
  // RunMap returns.
  parent.lpszTraceFile = m->szRunTraceFile;
  parent.bTraceSwitch = m->bRunTraceSwitch;
  ep->dwMapInstance = m->dwInstance;
  ep->lpContext = hpt;
  MapObjectList* list = rq->lpObjList;
  if (rq->bEventServer) {
    flags |= EXITPARAM_REQ_EVENTSERVER;
    parent.lpThreadParam = m->lpThreadParam ? m->lpThreadParam : rq->lpThreadParam;
  }
  parent.lpAliasCtx = rq->lpAliasCtx;
  parent.hAlias = mrah;
  if (access(path.c_str(), F_OK) != 0) return FailBefore(ep, kMapOpenMapFailed);
  parent.lpfnRunMapTableFn = RunMapCacheLookup();
  parent.lpfnDecUsageRunMapTableFn = RunMapCacheRelease();
  RunSubMapEntry* entry = FindEntry(m, path);
  if (entry == nullptr) {
    int code = AddEntry(m, path, &entry);
    if (code != 0) return FailBefore(ep, code);
  }
  parent.lpSubMap = entry;
  parent.lpParentIO = st;
  parent.lpValidationPool = ValidationPool();
  ep->lpv = &parent;
  ep->dwSize = EXITPARAM_SIZE;
  // The request flags travel in the message array itself, at index EXITPARAM_MSG_MAX, so they have
  // to be set before RunMap reads the record.
  ep->szErrMsg[EXITPARAM_MSG_MAX] = static_cast<char>(flags);
  // The count serves as nesting level: a clean-up recorded on this list takes it as its nLevel. It
  // is raised just for the sub-run, so that the sub-run's clean-ups differ from the parent's.
  if (list) list->wInUse++;
  ep->lpAdaptParms = list;
  RunMap(ep);
  if (list) list->wInUse--;
  // The RUNPARENT lives on this stack frame, so the record must not keep its address after the
  // return.
  ep->lpv = nullptr;
  if (rq->bEventServer && ep->nReturn >= kIoMemAlloc && ep->nReturn <= kIoInitTable) {
    const std::string line =
        "Run Command Returns: " + std::to_string(ep->nReturn) + "; " + ExitParamMessageText(*ep);
    TAVR_DEBUG(0, line.c_str(), "");
  }
  int16_t shown = 0;
  return IsSuccess(&shown, 0, static_cast<int16_t>(ep->nReturn)) ? 1 : 0;
}

// Returns the entry's map, loading it on the first call; a cached entry already has its handle. On
// failure the result is null with a nonzero code, and the next call tries again.
extern "C" void* SubMapLoaded(RunSubMapEntry* e, MapOptionBlock* block, TavrIO* io, int16_t* code) {
  *code = 0;
  // The handle is tested under the lock, so two threads that need the same entry load it once. The
  // one lock covers all entries, so loads of different sub-maps wait for each other too.
  std::lock_guard<std::mutex> g(gmtSubMapLoad);
  if (e->hLoadedMap == nullptr) {
    e->hLoadedMap = LoadTavrMap(e->szMapPath, nullptr, block, io, TavrExitProc, code);
    if (e->hLoadedMap == nullptr && *code == 0) *code = kMapOpenMapFailed;
  }
  return e->hLoadedMap;
}

extern "C" void ReleaseSubMaps(MAPSTORUN* m, TavrIO* io) {
  LPFNDECUSAGERUNMAPTABLE release = RunMapCacheRelease();
  for (uint16_t i = 0; i < m->wSubMaps; ++i) {
    RunSubMapEntry& e = m->lpSubMaps[i];
    // The cards belong to the entry in both cases, since the cache hands out a copy of its own.
    std::free(e.lpCards);
    e.lpCards = nullptr;
    // A cached map stays loaded for other runs and only its use is given back; a map loaded for
    // this entry alone is unloaded.
    if (e.nCacheSlot >= 0 && release) release(uint32_t(e.nCacheSlot));
    else if (e.hLoadedMap) UnLoadTavrMap(e.hLoadedMap, io);
    e.hLoadedMap = nullptr;
    // A sub-map's object that a clean-up still needs goes with the outermost map.
    if (e.hMapObj && !qrx::exits::KeepMapObjectForCleanups(qrx::exits::CleanupList(m), e.hMapObj))
      vpiObjectDestroy(static_cast<VPIOBJ>(e.hMapObj));
    e.hMapObj = nullptr;
  }
  std::free(m->lpSubMaps);
  m->lpSubMaps = nullptr;
  m->wSubMaps = 0;
}
