// GET, PUT, DBQUERY and DBLOOKUP functions of map rules. GET and PUT without
// an adapter read or write a whole file; with an adapter they call the
// adapter's GET or PUT entry in its exit library with the rule's command
// line and data, or, for adapters that work through platform objects, have
// the resource manager serve the temporary card's adapter object where it
// serves such objects; an adapter library of named entries (e-mail,
// socket), or of platform objects the manager does not serve (the queues),
// serves the function as a card session of the run, which shares the run's
// connections. A call that asks
// for a clean-up leaves a RuleCleanup that the map level that made it serves
// at its end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/qrixpi.h"
#include "exitparam_text.h"
#include "platform/tavrrmgr.h"
#include "platform/tavradpt.h"
#include "runtime/exits/exitlib.h"
#include "runtime/exits/exitproc.h"
#include "runtime/exits/exitsupport.h"
#include "runtime/exits/rulecleanup.h"
#include "runtime/adapters/card_session.h"
#include "runtime/adapters/descriptor_library.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/cardio/resalias.h"
#include "runtime/cardio/runfiles.h"
#include "runtime/cardio/runtime_start.h"
#include "runtime/cardio/tavrio_internal.h"
#include "runtime/commandrun/handedup.h"
#include "runtime/foundation/sysreason.h"
#include "sysio/atomic_write.h"
#include "sysio/opener.h"

using qrx::exits::SetNotFound;

namespace {

// The most a rule's GET of a file reads: QRX_RULE_FILE_MAX_BYTES, else
// 256 MiB (the record's length field holds less than 4 GiB in any case).
size_t RuleFileCap() {
  constexpr size_t kDefault = size_t(256) << 20, kMost = 0xFFFFFFFEu;
  const char* v = std::getenv("QRX_RULE_FILE_MAX_BYTES");
  if (v == nullptr || *v == '\0') return kDefault;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0' || n == 0) return kDefault;
  return n > kMost ? kMost : size_t(n);
}

// Reads a whole file into a new zero-filled buffer of the record: a regular
// file reached without a link (a rule's file may lie in a folder others can
// write, where a link or a pipe could stand at its name), at most the cap.
// A refusal says why in the run's report.
bool ReadWhole(const char* path, EXITPARAM* ep) {
  const size_t cap = RuleFileCap();
  sysio::FileText f = sysio::ReadWholeFile(path, cap, sysio::ForInput());
  if (f.ok && f.truncated) {
    f.ok = false;
    f.error = std::string("file '") + path + "' not read: it holds more than " +
              std::to_string(cap) + " bytes (QRX_RULE_FILE_MAX_BYTES)";
  }
  ep->lpDataFromApp = nullptr;
  ep->dwFromLen = 0;
  if (!f.ok) {
    TAVR_DEBUG(0, "Error - GET file not read: ", f.error.c_str());
    if (!f.missing) qrx::runtime::NoteSystemReasonText(f.error);
    return false;
  }
  if (f.text.empty()) return true;
  char* buf = static_cast<char*>(GlobalAllocPtr(1, f.text.size() + 1));
  if (buf == nullptr) return false;
  std::memcpy(buf, f.text.data(), f.text.size());
  ep->lpDataFromApp = buf;
  ep->dwFromLen = uint32_t(f.text.size());
  return true;
}

// The data replaces the target whole, through a temporary file of its own
// beside it (see sysio/atomic_write.h). The temporary is named like the run
// files of this process ("Tav_put<run marker><fresh number>.tmp"), so that
// the next start of an event server that was killed during the write
// removes it, and no one can take its name first.
bool WriteWhole(const char* path, const EXITPARAM* ep) {
  const char* p = static_cast<const char*>(ep->lpDataToApp);
  sysio::AtomicWriteSpec how;
  how.mode = 0666;  // as any data file the run makes: the umask decides
  // An output of the map: it replaces what earlier runs put there, and may
  // lie in a watched folder; no device, no file the server reads or keeps.
  how.placing.kind = "PUT target";
  how.placing.isOutput = true;
  how.placing.watchedFolderOk = true;
  how.temporaryPrefix =
      "Tav_put" + (szPIDandTIME[0] != '\0' ? std::string(szPIDandTIME) : "_" + std::to_string(getpid()) + "_");
  const sysio::AtomicWriteResult r = sysio::WriteAtomically(path, std::string_view(p, p ? ep->dwToLen : 0), how);
  if (!r.ok) {
    TAVR_DEBUG(r.error_number, "Error - PUT file not written: ", r.error.c_str());
    return false;
  }
  TAVR_DEBUG(0, "REN Shadow TO %s", path);
  return true;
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

namespace {

// The temporary card of a function attached to the running map, with its
// adapter object given the command line, the request data and the role.
struct FunctionCard {
  CARDINFO* record = nullptr;
  VPIOBJ card = nullptr;
  VPIOBJ adapter = nullptr;
};

bool Attach(MAPSTORUN* m, FunctionCard* f, const char* arg, const EXITPARAM* ep, int role) {
  VPIOBJ map = static_cast<VPIOBJ>(m->hMapObj);
  VPIOBJ in = nullptr;
  void* page = nullptr;
  if (map == nullptr || vpiMapAttachCard(map, &f->card, f->record) != 0) return false;
  return vpiCardGetAdapterObject(f->card, &f->adapter) == 0 &&
         vpiPropertySetText(f->adapter, VPI_P_COMMAND, 0, arg ? arg : "", 0) == 0 &&
         vpiPropertyGetObject(f->adapter, VPI_P_INPUT_STREAM, 0, &in) == 0 &&
         vpiStreamNewPageRef(in, ep->lpDataToApp, ep->lpDataToApp ? ep->dwToLen : 0, &page) == 0 &&
         vpiStreamWritePage(in, page) == 0 && vpiStreamSeek(in, 0, 0) == 0 &&
         vpiPropertySetInteger(f->adapter, VPI_P_CONTEXT, 0, role) == 0;
}

void Release(MAPSTORUN* m, FunctionCard* f) {
  if (f->card) vpiMapDetachCard(static_cast<VPIOBJ>(m->hMapObj), f->card);
  std::free(f->record);
  *f = FunctionCard{};
}

// Hands the function's card to the map's clean-up when the adapter asked for
// one (it is settled with the map's outcome); otherwise releases it now.
// exitIndex 0xFFFF marks an adapter served through its platform objects.
void KeepForCleanupOrRelease(MAPSTORUN* m, FunctionCard* f, const EXITPARAM* ep, bool source, uint16_t exitIndex,
                             uint16_t adapter, void (*fn)(void*), const char* arg, void* session = nullptr) {
  MapObjectList* list = qrx::exits::CleanupList(m);
  if (ep->bCleanup && list != nullptr) {
    RuleCleanup rc{};
    rc.hMapObj = m->hMapObj;
    rc.hCardObj = f->card;
    rc.hAdapterObj = f->adapter;
    rc.lpTempCard = f->record;
    rc.lpv = ep->lpv;
    rc.lpAdaptParms = ep->lpAdaptParms;
    rc.lpContext = ep->lpContext;
    rc.bSource = source ? 1 : 0;
    rc.bFunction = 1;
    rc.nLevel = list->wInUse;
    rc.uUnitSize = ep->uUnitSize;
    rc.wExitIndex = exitIndex;
    rc.wAdapter = adapter;
    rc.lpfnExit = fn;
    rc.lpszCmdLine = arg ? strdup(arg) : nullptr;
    rc.lpAdapterSession = session;
    if (qrx::exits::AddRuleCleanup(list, rc)) return;
    std::free(rc.lpszCmdLine);
  }
  // Nothing to settle later (or no room to remember it): a session ends
  // now, backing out what waits for a clean-up that will never come.
  qrx::adapters::ForceCardSessionRollback(session);
  qrx::adapters::ReleaseCardSession(&session);
  Release(m, f);
}

// A library the runtime drives through descriptors with the host's
// protocol (validation, logon or a lent session, get or put, clean-up):
// the function is served like a card of the run, so it shares the run's
// server sessions with the run's cards and never logs on beside them to
// take what a card takes. Its GET or PUT entry is never called bare: it
// works on the parameters its validation makes, so a bare call has nothing
// to work on, and a command line the adapter refuses must fail the function
// with the adapter's reason rather than reach the map as a success with no
// data. An adapter of platform objects is the resource manager's when the
// manager serves such objects, and otherwise its library's, as a card of it
// is (the database adapter always the manager's). Null for adapters served
// by their exit entries or by the manager.
const qrx::adapters::DescriptorLibrary* SessionLibrary(int adapter, bool objects) {
  if (objects && (adapter == ADAPTER_DATABASE || RMServesAdapterObjects() != 0)) return nullptr;
  char lib[30] = "";
  if (!GetAdptString(lib, adapter, ADPT_NAME_LIBRARY, sizeof lib, nullptr) || lib[0] == '\0') return nullptr;
  const auto* found = qrx::adapters::FindDescriptorLibrary(lib);
  return found != nullptr && (found->kind == qrx::adapters::LibraryKind::kObjects) == objects ? found : nullptr;
}

// The function's call through a card session of `lib`; the session when
// the adapter asked for a clean-up (the caller keeps it), else null.
void* ServeBySession(MAPSTORUN* m, const qrx::adapters::DescriptorLibrary& lib, const CARDINFO* card,
                     const char* arg, bool get, EXITPARAM* ep) {
  qrx::adapters::CardSettings s;
  s.command = arg != nullptr ? arg : "";
  s.cardRecord = card;  // an adapter of platform objects builds its card's objects from it
  s.input = get;
  s.run = m;
  s.runRoot = qrx::exits::CleanupList(m);
  s.mapInstance = m->dwInstance;
  s.mapPath = m->szMapPath;
  s.scope = ep->wScope;
  s.action = 1;  // the function's temporary card deletes on success
  s.rollback = true;
  // No card carries a function's failure when the run settles it: its
  // reason is the run's.
  s.report = commandrun::AdapterOutcomeSink(m, std::string(get ? "GET" : "PUT") + " function", true);
  qrx::adapters::Transfer t;
  std::unique_ptr<qrx::adapters::CardSession> session = qrx::adapters::OpenCardSession(lib, s, &t);
  if (session != nullptr) t = get ? session->Get(0, false) : session->Put(ep->lpDataToApp, ep->dwToLen);
  ep->nReturn = t.rc;
  ExitParamSetMessage(ep, t.message.c_str());
  std::free(ep->lpDataFromApp);
  ep->lpDataFromApp = t.data;
  ep->dwFromLen = t.data != nullptr ? t.length : 0;
  ep->dwRecords = t.records;
  ep->bCleanup = session != nullptr && t.cleanup ? 1 : 0;
  return ep->bCleanup ? session.release() : nullptr;
}

// The adapter's output stream as the function's result data; an empty
// stream leaves what an exit library handed back itself.
bool TakeOutputStream(VPIOBJ adapter, EXITPARAM* ep) {
  VPIOBJ out = nullptr;
  uint32_t size = 0;
  if (vpiPropertyGetObject(adapter, VPI_P_OUTPUT_STREAM, 0, &out) != 0 ||
      vpiStreamGetSize(out, &size) != 0)
    return false;
  if (size == 0) return true;
  char* buf = static_cast<char*>(GlobalAllocPtr(1, size + 1));
  uint32_t got = 0;
  if (buf == nullptr || vpiStreamSeek(out, 0, 0) != 0 || vpiStreamRead(out, buf, size, &got) != 0) {
    std::free(buf);
    ep->dwFromLen = 0;
    return false;
  }
  std::free(ep->lpDataFromApp);
  ep->lpDataFromApp = buf;
  ep->dwFromLen = got;
  return true;
}

// The resource manager's call for an adapter served by platform objects.
void ServeByObjects(VPIOBJ adapter, bool get, EXITPARAM* ep) {
  uint8_t status = 0;
  ep->nReturn = get ? RMGetResource(hpt, adapter, &status) : RMPutResource(hpt, adapter, &status);
  ep->bCleanup = status & 1;
  if (ep->nReturn < 0) ExitParamSetMessage(ep, RMGetLastError());
}

}  // namespace

extern "C" int32_t DoAdapterFunction(TavrIOState* st, uint16_t type, char* text, char* arg,
                                     EXITPARAM* ep) {
  int adapter = GetAdptFromString(text, ADPT_NAME_SHORT);
  if (adapter == 0) return FileFunction(type, arg, ep);
  MAPSTORUN* m = qrx::cardio::MapOf(st);
  bool get = type == EXIT_TYPE_GET;
  bool objects = AdptTestCondition(adapter, ADPT_COND_OBJECTS) != 0;
  FunctionCard f;
  f.record = m ? TempCard(m, adapter, get ? "GET" : "PUT", arg) : nullptr;
  if (f.record == nullptr || !Attach(m, &f, arg, ep, get ? 17 : 18)) {
    if (m) Release(m, &f);
    SetNotFound(ep);
    return 0;
  }
  FillRecord(m, arg, get, ep);
  m->wExitInProgress = type;
  LPFNEXIT fn = nullptr;
  int32_t index = -1;
  ep->bCleanup = 0;
  void* session = nullptr;
  const qrx::adapters::DescriptorLibrary* hosted = SessionLibrary(adapter, objects);
  if (hosted != nullptr) {
    session = ServeBySession(m, *hosted, f.record, arg, get, ep);
  } else if (objects) {
    ServeByObjects(f.adapter, get, ep);
  } else {
    char lib[30] = "", func[30] = "";
    if (GetAdptString(lib, adapter, ADPT_NAME_LIBRARY, sizeof lib, nullptr) && lib[0] &&
        GetAdptString(func, adapter, get ? ADPT_NAME_GET : ADPT_NAME_PUT, sizeof func, nullptr) && func[0])
      index = FindExit(lib, func, &fn);
    if (index < 0 || fn == nullptr) {
      m->wExitInProgress = 0;
      Release(m, &f);
      SetNotFound(ep);
      return 0;
    }
    CallExitFunction(fn, ep);
  }
  m->wExitInProgress = 0;
  // A session reported its answers itself.
  if (hosted == nullptr)
    commandrun::NoteAdapterWarning(m, std::string(get ? "GET" : "PUT") + " function", int(ep->nReturn),
                                   ExitParamMessageText(*ep));
  if (get && !TakeOutputStream(f.adapter, ep)) {
    qrx::adapters::ForceCardSessionRollback(session);
    qrx::adapters::ReleaseCardSession(&session);
    Release(m, &f);
    SetNotFound(ep);
    return 0;
  }
  KeepForCleanupOrRelease(m, &f, ep, get, objects ? 0xFFFF : uint16_t(index), uint16_t(adapter),
                          reinterpret_cast<void (*)(void*)>(fn), arg, session);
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

// DBQUERY and DBLOOKUP: the query runs through the temporary card of a
// database adapter (kind 5), which the resource manager serves; the rows
// come back in the adapter's output stream. Without an adapter of kind 5
// that works through platform objects no adapter is called and the
// engine's own result stands.
extern "C" int32_t DoDatabaseFunction(TavrIOState* st, uint16_t type, char* text, char* arg, EXITPARAM* ep) {
  MAPSTORUN* m = qrx::cardio::MapOf(st);
  if (m == nullptr || !AdptTestCondition(ADAPTER_DATABASE, ADPT_COND_OBJECTS)) return ep->nReturn >= 0 ? 1 : 0;
  bool query = type == EXIT_TYPE_DBQUERY;
  FunctionCard f;
  f.record = TempCard(m, ADAPTER_DATABASE, query ? "DBQUERY" : "DBLOOKUP", "");
  const char* context = nullptr;
  HRESALIAS aliases = RunAliasTable(m->lpRunRequest, &context);
  if (f.record == nullptr || !Attach(m, &f, arg, ep, query ? 20 : 19) ||
      vpiPropertySetText(f.adapter, VPI_P_QUERY, 0, text ? text : "", 0) != 0 ||
      vpiPropertySetPtr(f.adapter, VPI_P_ALIAS_CONTEXT, 0, const_cast<char*>(context)) != 0 ||
      vpiPropertySetPtr(f.adapter, VPI_P_ALIAS_TABLE, 0, aliases) != 0 ||
      vpiPropertySetPtr(f.adapter, VPI_P_DATA, 0, ep->lpDataToApp) != 0) {
    Release(m, &f);
    SetNotFound(ep);
    return 0;
  }
  FillRecord(m, arg, true, ep);
  ep->uUnitSize = query ? 2 : 1;
  ep->lpszCmdLine = text;
  ep->bCleanup = 0;
  m->wExitInProgress = type;
  ServeByObjects(f.adapter, true, ep);
  m->wExitInProgress = 0;
  if (!TakeOutputStream(f.adapter, ep)) {
    Release(m, &f);
    SetNotFound(ep);
    return 0;
  }
  // The database adapter is always served through its platform objects.
  KeepForCleanupOrRelease(m, &f, ep, true, 0xFFFF, ADAPTER_DATABASE, nullptr, nullptr);
  return ep->nReturn >= 0 ? 1 : 0;
}
