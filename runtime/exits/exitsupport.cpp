// Helpers shared by the exit handlers (see exitsupport.h).
#include "runtime/exits/exitsupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/qrixpi.h"
#include "runtime/exits/exitlib.h"
#include "runtime/exits/rulecleanup.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/resstrings.h"

namespace qrx::exits {

std::string NotFoundText() {
  // Starts empty, so a lookup that writes nothing yields an empty string.
  char text[100] = "";
  GetStringFromResource(nullptr, "AdptAdaptNotFound", text, sizeof text);
  return text;
}

void SetNotFound(EXITPARAM* ep) {
  ep->nReturn = EXITPARAM_RC_ADAPTER_NOT_FOUND;
  ExitParamSetMessage(ep, NotFoundText().c_str());
}

// Keeps the end because that is where a path has its file name: the last 5 characters of
// "libcalc.so" are "lc.so". Null gives an empty string.
std::string Tail(const char* s, size_t n) {
  std::string t = s ? s : "";
  return t.size() > n ? t.substr(t.size() - n) : t;
}

int CallLibraryExit(const char* lib, const char* func, EXITPARAM* ep) {
  LPFNEXIT fn = nullptr;
  char line[160];
  // FindExit loads the library on first use and returns the known entry afterwards.
  if (func == nullptr || FindExit(lib, func, &fn) < 0 || fn == nullptr) {
    std::snprintf(line, sizeof line, "lib: %s, function: %s; not found", Tail(lib, 34).c_str(),
                  Tail(func, 34).c_str());
    TAVR_DEBUG(0, line, "");
    return 0;
  }
  // Set before the call so that a negative value left from earlier is not taken for this
  // function's failure.
  ep->nReturn = EXITPARAM_RC_PRESET;  // not a failure: an exit fails by setting a negative result
  ExitParamSetMessage(ep, "");
  CallExitFunction(fn, ep);
  if (ep->nReturn >= 0) return 1;
  std::snprintf(line, sizeof line, "Exit procedure failure; returned status was: %ld",
                long(ep->nReturn));
  TAVR_DEBUG(0, line, "");
  std::snprintf(line, sizeof line, "lib: %s, function: %s; failure", Tail(lib, 34).c_str(),
                Tail(func, 34).c_str());
  TAVR_DEBUG(0, line, "");
  return 0;
}

MapObjectList* CleanupList(MAPSTORUN* m) {
  // The null result needs no check before the list helpers below, which all accept it.
  if (m == nullptr || m->lpRunRequest == nullptr) return nullptr;
  return m->lpRunRequest->lpObjList;
}

bool AddRuleCleanup(MapObjectList* list, const RuleCleanup& rec) {
  if (list == nullptr) return false;
  // The array may move, so no pointer to a record may be held across this call. On failure the old
  // array stays valid and rec is not stored.
  void* grown = std::realloc(list->lpCleanups, sizeof(RuleCleanup) * (size_t(list->wCleanups) + 1));
  if (grown == nullptr) return false;
  list->lpCleanups = static_cast<RuleCleanup*>(grown);
  list->lpCleanups[list->wCleanups++] = rec;
  return true;
}

bool KeepMapObjectForCleanups(MapObjectList* list, void* mapObj) {
  if (list == nullptr || mapObj == nullptr) return false;
  bool needed = false;
  // Only a record not yet done that names this very object counts. Otherwise false is returned and
  // the object stays with the caller, as it does when the array cannot grow.
  for (uint16_t i = 0; i < list->wCleanups && !needed; ++i)
    needed = !list->lpCleanups[i].bDone && list->lpCleanups[i].hMapObj == mapObj;
  if (!needed) return false;
  void* grown = std::realloc(list->lpEntries, sizeof(MapObjectEntry) * (size_t(list->wCount) + 1));
  if (grown == nullptr) return false;
  list->lpEntries = static_cast<MapObjectEntry*>(grown);
  list->lpEntries[list->wCount++] = MapObjectEntry{mapObj, 1};
  return true;
}

void DestroyKeptMapObjects(MapObjectList* list) {
  if (list == nullptr) return;
  for (uint16_t k = 0; k < list->wCount && list->lpEntries; ++k) {
    if (list->lpEntries[k].hMapObj) vpiObjectDestroy(static_cast<VPIOBJ>(list->lpEntries[k].hMapObj));
    list->lpEntries[k].hMapObj = nullptr;
  }
  // The list is left empty, so a second call does nothing. The clean-up records are not touched.
  std::free(list->lpEntries);
  list->lpEntries = nullptr;
  list->wCount = 0;
}

}  // namespace qrx::exits
