// GET, PUT, DBQUERY and DBLOOKUP functions of map rules. GET and PUT without
// an adapter read or write a whole file; with an adapter they call the
// adapter's GET or PUT entry in its exit library with the rule's command
// line and data. A call that asks for a clean-up leaves a RuleCleanup that
// the map level that made it serves at its end. Adapters that work only
// through platform adapter objects are not reachable here (-99999).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/qrixpi.h"
#include "platform/tavradpt.h"
#include "runtime/exits/exitlib.h"
#include "runtime/exits/exitproc.h"
#include "runtime/exits/exitsupport.h"
#include "runtime/exits/rulecleanup.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/maprun/tavrio_internal.h"

using qrx::exits::SetNotFound;

namespace {

// Reads a whole file into a new zero-filled buffer of the record.
bool ReadWhole(const char* path, EXITPARAM* ep) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat sb;
  if (fstat(fd, &sb) != 0) {
    close(fd);
    return false;
  }
  size_t size = size_t(sb.st_size);
  ep->lpDataFromApp = nullptr;
  ep->dwFromLen = 0;
  if (size == 0) {
    close(fd);
    return true;
  }
  char* buf = static_cast<char*>(GlobalAllocPtr(1, size + 1));
  size_t got = 0;
  while (buf && got < size) {
    ssize_t r = read(fd, buf + got, size - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  close(fd);
  if (buf == nullptr || got != size) {
    std::free(buf);
    return false;
  }
  ep->lpDataFromApp = buf;
  ep->dwFromLen = uint32_t(size);
  return true;
}

// Writes the data beside the target and renames it into place; nothing of
// the temporary file is left behind on failure.
bool WriteWhole(const char* path, const EXITPARAM* ep) {
  std::string tmp = std::string(path) + ".tmp";
  int fd = _lcreat(tmp.c_str(), 0);
  if (fd < 0) return false;
  const char* p = static_cast<const char*>(ep->lpDataToApp);
  size_t left = p ? ep->dwToLen : 0;
  bool ok = true;
  while (left > 0) {
    ssize_t w = write(fd, p, left);
    if (w <= 0) {
      ok = false;
      break;
    }
    p += w;
    left -= size_t(w);
  }
  ok = close(fd) == 0 && ok;
  if (ok) {
    unlink(path);
    TAVR_DEBUG(0, "REN Shadow TO %s", path);
    ok = rename(tmp.c_str(), path) == 0;
  }
  if (!ok) unlink(tmp.c_str());
  return ok;
}

int32_t FileFunction(uint16_t type, const char* path, EXITPARAM* ep) {
  bool ok = type == EXIT_TYPE_GET ? ReadWhole(path, ep) : WriteWhole(path, ep);
  if (!ok) {
    SetNotFound(ep);
    return 0;
  }
  ep->nReturn = 0;
  return 1;
}

// The temporary card of a function.
CARDINFO* TempCard(const MAPSTORUN* m, int adapter, const char* name, const char* resource) {
  auto* c = static_cast<CARDINFO*>(std::calloc(1, sizeof(CARDINFO)));
  if (c == nullptr) return nullptr;
  c->wCardNumber = 0xFFFF;
  c->wAdapterType = uint16_t(adapter);
  std::snprintf(c->szCardName, sizeof c->szCardName, "%s", name);
  std::snprintf(c->szResource, sizeof c->szResource, "%.2050s", resource ? resource : "");
  c->bIntegral = 1;
  c->bRollback = 1;
  c->wOnSuccess = 2;
  c->wScopeSetting = m && m->bAnyBurst ? 2 : 1;
  return c;
}

void FillRecord(MAPSTORUN* m, char* arg, bool source, EXITPARAM* ep) {
  ep->szFile[0] = '\0';
  ep->bRollback = 1;
  ep->wScope = m->bAnyBurst ? 2 : 1;
  ep->lpszCmdLine = arg;
  ep->dwMapInstance = m->dwInstance;
  ep->bFromRule = 1;
  ep->lpszMapDirectory = m->szMapPath;
  ep->bSource = source ? 1 : 0;
}

}  // namespace

extern "C" int32_t DoAdapterFunction(TavrIOState* st, uint16_t type, char* text, char* arg,
                                     EXITPARAM* ep) {
  int adapter = GetAdptFromString(text, ADPT_NAME_SHORT);
  if (adapter == 0) return FileFunction(type, arg, ep);
  MAPSTORUN* m = qrx::maprun::MapOf(st);
  bool get = type == EXIT_TYPE_GET;
  if (m == nullptr || AdptTestCondition(adapter, ADPT_COND_OBJECTS)) {
    SetNotFound(ep);
    return 0;
  }
  CARDINFO* card = TempCard(m, adapter, get ? "GET" : "PUT", arg);
  char lib[30] = "", func[30] = "";
  if (card == nullptr || !GetAdptString(lib, adapter, ADPT_NAME_LIBRARY, sizeof lib, nullptr) ||
      !GetAdptString(func, adapter, get ? ADPT_NAME_GET : ADPT_NAME_PUT, sizeof func, nullptr) ||
      lib[0] == '\0' || func[0] == '\0') {
    std::free(card);
    SetNotFound(ep);
    return 0;
  }
  FillRecord(m, arg, get, ep);
  m->wExitInProgress = type;
  LPFNEXIT fn = nullptr;
  int32_t index = FindExit(lib, func, &fn);
  if (index < 0 || fn == nullptr) {
    m->wExitInProgress = 0;
    std::free(card);
    SetNotFound(ep);
    return 0;
  }
  ep->bCleanup = 0;
  fn(ep);
  m->wExitInProgress = 0;
  MapObjectList* list = qrx::exits::CleanupList(m);
  bool kept = false;
  if (ep->bCleanup && list != nullptr) {
    RuleCleanup rc{};
    rc.lpTempCard = card;
    rc.lpv = ep->lpv;
    rc.lpAdaptParms = ep->lpAdaptParms;
    rc.lpContext = ep->lpContext;
    rc.bSource = get ? 1 : 0;
    rc.bFunction = 1;
    rc.nLevel = list->wInUse;
    rc.uUnitSize = ep->uUnitSize;
    rc.wExitIndex = uint16_t(index);
    rc.wAdapter = uint16_t(adapter);
    rc.lpfnExit = reinterpret_cast<void (*)(void*)>(fn);
    rc.lpszCmdLine = arg ? strdup(arg) : nullptr;
    kept = qrx::exits::AddRuleCleanup(list, rc);
    if (!kept) std::free(rc.lpszCmdLine);
  }
  if (!kept) std::free(card);
  if (get && ep->nReturn >= 0 && ep->szFile[0] != '\0') {
    std::free(ep->lpDataFromApp);
    ep->lpDataFromApp = nullptr;
    ep->dwFromLen = 0;
    if (!ReadWhole(ep->szFile, ep)) {
      SetNotFound(ep);
      return 0;
    }
  }
  return ep->nReturn >= 0 ? 1 : 0;
}

extern "C" int32_t DoDatabaseFunction(TavrIOState* st, uint16_t, char*, char*, EXITPARAM* ep) {
  MAPSTORUN* m = qrx::maprun::MapOf(st);
  // Database functions are served only by an adapter that works through
  // platform adapter objects; without one no adapter is called and the
  // engine's own result stands.
  if (m != nullptr && AdptTestCondition(ADAPTER_DATABASE, ADPT_COND_OBJECTS)) {
    SetNotFound(ep);
    return 0;
  }
  return ep->nReturn >= 0 ? 1 : 0;
}
