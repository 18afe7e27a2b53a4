// Helpers shared by the exit handlers (see exitsupport.h).
#include "runtime/exits/exitsupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/exits/exitlib.h"
#include "runtime/exits/rulecleanup.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/resstrings.h"

namespace qrx::exits {

std::string NotFoundText() {
  char text[100] = "";
  GetStringFromResource(nullptr, "AdptAdaptNotFound", text, sizeof text);
  return text;
}

void SetNotFound(EXITPARAM* ep) {
  ep->nReturn = EXITPARAM_RC_ADAPTER_NOT_FOUND;
  ExitParamSetMessage(ep, NotFoundText().c_str());
}

std::string Tail(const char* s, size_t n) {
  std::string t = s ? s : "";
  return t.size() > n ? t.substr(t.size() - n) : t;
}

int CallLibraryExit(const char* lib, const char* func, EXITPARAM* ep) {
  LPFNEXIT fn = nullptr;
  char line[160];
  if (func == nullptr || FindExit(lib, func, &fn) < 0 || fn == nullptr) {
    std::snprintf(line, sizeof line, "lib: %s, function: %s; not found", Tail(lib, 34).c_str(),
                  Tail(func, 34).c_str());
    TAVR_DEBUG(0, line, "");
    return 0;
  }
  ep->nReturn = 1;
  ExitParamSetMessage(ep, "");
  fn(ep);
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
  if (m == nullptr || m->lpRunRequest == nullptr) return nullptr;
  return m->lpRunRequest->lpObjList;
}

bool AddRuleCleanup(MapObjectList* list, const RuleCleanup& rec) {
  if (list == nullptr) return false;
  void* grown = std::realloc(list->lpCleanups, sizeof(RuleCleanup) * (size_t(list->wCleanups) + 1));
  if (grown == nullptr) return false;
  list->lpCleanups = static_cast<RuleCleanup*>(grown);
  list->lpCleanups[list->wCleanups++] = rec;
  return true;
}

}  // namespace qrx::exits
