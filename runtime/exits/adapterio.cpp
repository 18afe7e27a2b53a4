// Adapter get and put of cards (see adapterio.h). Each call fills one
// EXITPARAM from the card's run record, calls the card's exit-library
// function, keeps what the adapter hands back for its next call, and asks
// for the card's clean-up call when the adapter wants one.
#include "runtime/exits/adapterio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "exitparam_text.h"
#include "platform/coreapi.h"
#include "platform/qrixpi.h"
#include "platform/tavrrmgr.h"
#include "runtime/adapters/card_session.h"
#include "runtime/exits/exitlib.h"
#include "runtime/exits/exitsupport.h"
#include "runtime/exits/rulecleanup.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/cardio/filelock_gate.h"
#include "runtime/cardio/maprun_services.h"
#include "runtime/cardio/memcard.h"
#include "runtime/cardio/resalias.h"
#include "runtime/cardio/runtime_start.h"
#include "runtime/cardio/statuscodes.h"
#include "runtime/cardio/tavrio_internal.h"
#include "runtime/commandrun/handedup.h"
#include "runtime/foundation/msgids.h"
#include "sysio/opener.h"

using namespace qrx::cardio;

namespace qrx::exits {

namespace {

std::string FirstWord(std::string s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  s.erase(0, b);
  size_t e = s.find_first_of(" \t");
  return e == std::string::npos ? s : s.substr(0, e);
}

// Log line of the card's adapter call through the run's message log.
void LogCall(MAPSTORUN* m, int id, const char* text) {
  auto log = GetMapRunServices()->LogMsg;
  if (log && m && m->lpThreadParam) log(id, m->lpThreadParam, "tavrexit", text);
}

struct CardCall {
  TavrIOState* st;
  MAPSTORUN* m;
  TavrIOHandle* h;
  CardRunRecord* rec;
  const CARDINFO* card;
  int index;  // card index
};

// The frame of every adapter call of a card: its two log lines, the
// card's read or write events and the in-call mark.
void BeginCall(const CardCall& c, bool source) {
  char line[96];
  std::snprintf(line, sizeof line, source ? "get: adpt=%d crd=%d" : "put: adpt=%d crd=%d", c.card->wAdapterType,
                c.index + 1);
  LogCall(c.m, kMsgAdapterCallStartingTrace, line);
  c.rec->bInAdapterCall = 1;
  ReportAdapterEvent(source ? 1 : 2, 2, 1, 2, c.card->wAdapterType, 0, nullptr, c.m);
}

void EndCall(const CardCall& c, bool source, int rc) {
  ReportAdapterEvent(source ? 1 : 2, 2, 2, 2, c.card->wAdapterType, rc, nullptr, c.m);
  char line[96];
  std::snprintf(line, sizeof line, source ? "get: adpt=%d crd=%d rc=%d" : "put: adpt=%d crd=%d rc=%d",
                c.card->wAdapterType, c.index + 1, rc);
  LogCall(c.m, kMsgAdapterCallEndedTrace, line);
  c.rec->bInAdapterCall = 0;
}

bool Locate(TavrIOState* st, int item, CardCall* c) {
  c->st = st;
  c->m = MapOf(st);
  c->h = HandleAt(st, item + 1);
  c->rec = RecordOfItem(st, uint32_t(item));
  if (c->m == nullptr || c->h == nullptr || c->rec == nullptr) return false;
  c->index = int(c->rec - c->m->lpCardRun);
  c->card = &c->m->optBlock.lpCards[c->index];
  return true;
}

void FillRecord(const CardCall& c, EXITPARAM* ep, const char* cmdLine, bool source) {
  ExitParamInit(ep);
  CardRunRecord& r = *c.rec;
  const RunRequest* rq = c.m->lpRunRequest;
  c.h->tStamp = time(nullptr);
  ep->lpszCmdLine = const_cast<char*>(cmdLine);
  ep->uRetryCount = uint32_t(r.nCardRetries);
  ep->uRetryInterval = uint32_t(r.nCardRetryWait);
  ep->bRollback = r.bRollback;
  ep->dwMapInstance = c.m->dwInstance;
  ep->lpszMapDirectory = c.m->szMapPath;
  ep->wCardNum = uint16_t(r.nSideNumber);
  ep->wScope = r.wCardScope;
  ep->uUnitSize = r.dwUnitSize;
  ep->bBurst = r.bBurstMode;
  if (rq) ep->lpMS = rq->lpStatusCtx;
  ep->bFromRule = 0;
  ep->bSource = source ? 1 : 0;
  ep->lpv = r.lpSavedInst;
  ep->lpContext = r.lpSavedContext;
  ep->lpAdaptParms = r.lpSavedParms;
  ep->wCleanupAction = ExitParamCleanupAction(r.wActionIndex, (c.card->byCardFlags & CARD_FLAG_APPEND) != 0);
}

// The card's adapter call: finds and calls the exit function; false when it
// is not found (the item then carries -99999).
bool CallAdapter(const CardCall& c, const AdapterCommand& cmd, EXITPARAM* ep, bool source) {
  BeginCall(c, source);
  LPFNEXIT fn = nullptr;
  // A command text that names no library and function reaches no adapter.
  int32_t index = cmd.library.empty() || cmd.function.empty()
                      ? -1
                      : FindExit(cmd.library.c_str(), cmd.function.c_str(), &fn);
  if (index < 0 || fn == nullptr) {
    c.rec->bInAdapterCall = 0;
    SetAdapterMessage(*c.h, kAdptNotFound, "AdptAdaptNotFound");
    ReportAdapterEvent(source ? 1 : 2, 2, 2, 2, c.card->wAdapterType, kAdptNotFound, nullptr, c.m);
    return false;
  }
  CallExitFunction(fn, ep);
  EndCall(c, source, int(ep->nReturn));
  c.rec->lpSavedInst = ep->lpv;
  c.rec->nExitIndex = index;
  c.rec->lpSavedContext = ep->lpContext;
  c.rec->lpSavedParms = ep->lpAdaptParms;
  return true;
}

// The adapter asked for a clean-up call. A map-scope card of a RUN sub-map
// is settled by the outermost map: its clean-up is handed to the list.
bool NoteCleanup(const CardCall& c, const EXITPARAM& ep, const AdapterCommand& cmd, bool source) {
  c.rec->bCleanupPending = 1;
  c.h->bCleanedUp = 0;
  if (source) c.h->dwDataSize = ep.dwFromLen;
  MapObjectList* list = CleanupList(c.m);
  if (list == nullptr || list->wInUse == 0 || ep.wScope != 1) return true;
  if (c.st->nBursts != 0) {
    c.rec->bCleanupPending = 0;
    return true;
  }
  RuleCleanup rc{};
  rc.hMapObj = c.m->hMapObj;
  rc.hCardObj = c.rec->hCardObj;
  rc.hAdapterObj = c.rec->hAdapterObj;
  rc.lpv = ep.lpv;
  rc.lpAdaptParms = ep.lpAdaptParms;
  rc.lpContext = ep.lpContext;
  rc.bSource = source ? 1 : 0;
  rc.uUnitSize = ep.uUnitSize;
  rc.wExitIndex = uint16_t(c.rec->nExitIndex);
  rc.wAdapter = c.card->wAdapterType;
  if (!c.rec->bObjectAdapter)
    rc.lpfnExit = reinterpret_cast<void (*)(void*)>(GetExitFunction(cmd.library.c_str(), cmd.function.c_str()));
  rc.lpszCmdLine = ep.lpszCmdLine ? strdup(ep.lpszCmdLine) : nullptr;
  if (!AddRuleCleanup(list, rc)) {
    std::free(rc.lpszCmdLine);
    return false;
  }
  c.m->bKeepMapObj = 1;
  c.rec->bCleanupPending = 0;
  return true;
}

void FailureRecords(const char* what, const EXITPARAM& ep, const AdapterCommand& cmd) {
  char line[160];
  std::snprintf(line, sizeof line, "%s; error returned was: %ld", what, long(ep.nReturn));
  TAVR_DEBUG(0, line, "");
  std::snprintf(line, sizeof line, "lib: %s, function: %s; failure", Tail(cmd.library.c_str(), 34).c_str(),
                Tail(cmd.function.c_str(), 34).c_str());
  TAVR_DEBUG(0, line, "");
  TAVR_DEBUG(0, "info: ", ep.szErrMsg);
}

// How the run's report names a card.
std::string CardShown(const CardCall& c, bool source) {
  const std::string name(c.card->szCardName, strnlen(c.card->szCardName, sizeof c.card->szCardName));
  return std::string(source ? "input card " : "output card ") + (name.empty() ? std::to_string(c.index + 1) : name);
}

int Result(const CardCall& c, const EXITPARAM& ep, const AdapterCommand& cmd, bool source) {
  // A warning passes with the card (or fails it, as the card's setting
  // says) and is named in the host's report of the run either way: a card
  // session's by the session itself, which reports every answer.
  if (ep.nReturn > 0 && c.rec->lpAdapterSession == nullptr)
    commandrun::NoteAdapterWarning(c.m, CardShown(c, source), int(ep.nReturn), qrx::adapters::CallRecordMessage(ep));
  // An output the adapter made at once, with no clean-up to commit or roll
  // it back (a card with OnFailure Commit), went out for good.
  if (!source && ep.nReturn >= 0 && !ep.bCleanup) commandrun::NoteCommittedCard(c.m, c.index, ep.lpszCmdLine);
  if (ep.nReturn < 0) {
    FailureRecords(source ? "Application input failure" : "Application output failure", ep, cmd);
    return 0;
  }
  if (ep.nReturn > 0) return c.rec->bWarnFail ? 0 : 1;
  return 1;
}

// Hands the fetched data to the item: a file the adapter named, or its
// buffer as the item's one memory piece.
bool HandOver(const CardCall& c, EXITPARAM* ep) {
  TavrIOHandle& h = *c.h;
  if (ep->szFile[0] != '\0') {
    std::free(ep->lpDataFromApp);
    ep->lpDataFromApp = nullptr;
    // The adapter's file may lie in a folder others can write: a regular
    // file reached without a link, never a pipe.
    int fd = sysio::OpenFile(ep->szFile, sysio::ForInput()).fd;
    if (fd < 0) return false;
    MemFreePieces(h);
    MemFreeBuffer(h);
    if (h.fd >= 0 && h.wKind == 0) (void)close(h.fd);  // the previous burst's file
    int lock = 0;
    if (FileLockingActive()) FileLockRequest(fd, kLockRead, &lock, ep->szFile);
    struct stat sb;
    h.fd = fd;
    h.wKind = 0;
    h.bLocked = lock == kLockGranted ? 1 : 0;
    h.dwReportedSize = fstat(fd, &sb) == 0 ? uint64_t(sb.st_size) : 0;
    h.dwDataSize = h.dwReportedSize;
    h.dwDataPos = 0;
    return true;
  }
  char* data = static_cast<char*>(ep->lpDataFromApp);
  ep->lpDataFromApp = nullptr;
  MemFreePieces(h);
  MemFreeBuffer(h);
  h.dwDataSize = 0;
  if (data != nullptr && ep->dwFromLen != 0 && !MemAddForeignPiece(h, data, ep->dwFromLen)) {
    std::free(data);
    return false;
  }
  h.lpBuffer = ep->dwFromLen ? data : nullptr;
  if (ep->dwFromLen == 0) std::free(data);
  h.bOwnsBuffer = ep->dwFromLen ? 1 : 0;
  h.dwDataSize = h.dwReportedSize = ep->dwFromLen;
  h.dwDataPos = 0;
  return true;
}

// A trigger input card of the watch that started this run (never in a RUN
// sub-run): its adapter is told so (operation 15 instead of 14).
bool IsTriggerCard(const CardCall& c) {
  auto fn = GetMapRunServices()->IsTriggerCard;
  return fn != nullptr && !c.m->bSubRun && c.m->lpThreadParam != nullptr && fn(c.m->lpThreadParam, c.index) != 0;
}

// Sets the adapter object's properties for the call; false on any failure.
bool SetCallProperties(const CardCall& c, const EXITPARAM& ep, bool source, bool database) {
  VPIOBJ a = static_cast<VPIOBJ>(c.rec->hAdapterObj);
  if (vpiPropertySetText(a, VPI_P_COMMAND, 0, ep.lpszCmdLine ? ep.lpszCmdLine : "", 0) != 0) return false;
  if (vpiPropertySetInteger(a, VPI_P_CONTEXT, 0, !source ? 16 : IsTriggerCard(c) ? 15 : 14) != 0) return false;
  if (!source && ep.uRetryCount != 0 &&
      (vpiPropertySetInteger(a, VPI_P_RETRY, 0, 1) != 0 || vpiPropertySetInteger(a, VPI_P_RETRY_COUNT, 0, int(ep.uRetryCount)) != 0 ||
       vpiPropertySetInteger(a, VPI_P_RETRY_INTERVAL, 0, int(ep.uRetryInterval)) != 0))
    return false;
  if (database) {
    const char* context = nullptr;
    HRESALIAS table = RunAliasTable(c.m->lpRunRequest, &context);
    if (vpiPropertySetPtr(a, VPI_P_ALIAS_CONTEXT, 0, const_cast<char*>(context)) != 0 || vpiPropertySetPtr(a, VPI_P_ALIAS_TABLE, 0, table) != 0 ||
        vpiPropertySetPtr(a, VPI_P_DATA, 0, c.rec->lpDBInfo) != 0)
      return false;
  }
  return true;
}

// The adapter kind that actually served a card of kind 32 or 190 to 200
// (property 300), recorded in the caller's card table (byte 35 of the card's
// 64-byte entry) and as the item's I/O type when the caller gave a table.
void NoteServingKind(const CardCall& c, const EXITPARAM& ep) {
  int kind = 0;
  if (ep.lpInternal == nullptr ||
      vpiPropertyGetInteger(static_cast<VPIOBJ>(c.rec->hAdapterObj), VPI_P_SERVING_KIND, 0, &kind) != 0)
    return;
  static_cast<uint8_t*>(ep.lpInternal)[size_t(c.index) * 64 + 35] = uint8_t(kind);
  c.h->wIOType = uint16_t(kind);
}

// The adapter's output stream copied into a new buffer of the record.
bool CopyStreamOut(VPIOBJ stream, uint32_t size, EXITPARAM* ep) {
  ep->lpDataFromApp = nullptr;
  ep->dwFromLen = 0;
  if (size == 0) return true;
  char* buf = static_cast<char*>(std::malloc(size));
  uint32_t got = 0;
  if (buf == nullptr || vpiStreamRead(stream, buf, size, &got) != 0) {
    std::free(buf);
    return false;
  }
  ep->lpDataFromApp = buf;
  ep->dwFromLen = got;
  return true;
}

// Kinds 32 and 190 to 200 always go through their adapter object, which is
// given the call record's address (330) and whether it reads (331) or
// writes (332); false when the card has no adapter object.
bool PrepareRecordAdapter(const CardCall& c, EXITPARAM* ep, bool source) {
  if (c.rec->hAdapterObj == nullptr) {
    VPIOBJ card = nullptr, adapter = nullptr;
    if (c.m->hMapObj == nullptr || vpiMapGetCardObject(static_cast<VPIOBJ>(c.m->hMapObj), c.index, &card) != 0 ||
        vpiCardGetAdapterObject(card, &adapter) != 0)
      return false;
    c.rec->hCardObj = card;
    c.rec->hAdapterObj = adapter;
  }
  TavrIO* table = c.st->lpTavrIO;
  ep->lpInternal = table ? table->lpCallerContext : nullptr;
  ep->lpMapHandle = c.m->hMapObj;
  char address[32];
  std::snprintf(address, sizeof address, "%llu", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ep)));
  auto a = static_cast<VPIOBJ>(c.rec->hAdapterObj);
  if (vpiPropertySetText(a, VPI_P_EXIT_RECORD, 0, address, 0) != 0 || vpiPropertySetInteger(a, source ? VPI_P_EXIT_READS : VPI_P_EXIT_WRITES, 0, 1) != 0)
    return false;
  c.rec->bObjectAdapter = 1;
  return true;
}

// A card whose adapter works through platform objects: the resource manager
// serves the card's adapter object; the data passes through its streams.
int ServeByObjects(const CardCall& c, EXITPARAM* ep, const AdapterCommand& cmd, bool source, bool database) {
  VPIOBJ a = static_cast<VPIOBJ>(c.rec->hAdapterObj);
  VPIOBJ stream = static_cast<VPIOBJ>(c.h->lpStream);
  // A card whose data is not kept in a stream (kinds 32 and 190 to 200)
  // uses its adapter's own stream: memory data is copied in and out here;
  // the file of a kind-32 card stays the card's data.
  bool own = stream == nullptr && a != nullptr;
  if (own && vpiPropertyGetObject(a, source ? VPI_P_OUTPUT_STREAM : VPI_P_INPUT_STREAM, 0, &stream) != 0)
    stream = nullptr;
  bool copied = own && IsMemoryHandle(*c.h);
  // A read starts from an empty stream; a write hands the burst's data from
  // its start.
  if (a == nullptr || stream == nullptr || !SetCallProperties(c, *ep, source, database) ||
      (copied && !source &&
       (vpiStreamSetSize(stream, 0) != 0 || (ep->dwToLen != 0 && vpiStreamWrite(stream, ep->lpDataToApp, ep->dwToLen) != 0))) ||
      (source ? vpiStreamSetSize(stream, 0) : vpiStreamSeek(stream, 0, 0)) != 0) {
    SetAdapterMessage(*c.h, kAdptNotFound, "AdptAdaptNotFound");
    return 0;
  }
  BeginCall(c, source);
  const RunRequest* rq = c.m->lpRunRequest;
  HRMTABLE table = rq && rq->hTable ? static_cast<HRMTABLE>(rq->hTable) : hpt;
  uint8_t status = ep->bBurst ? RM_STATUS_BURST : RM_STATUS_SINGLE;
  ep->nReturn = source ? RMGetResource(table, a, &status) : RMPutResource(table, a, &status);
  ep->bCleanup = status & RM_STATUS_WANT_CLEANUP;
  if (source && (status & RM_STATUS_NO_MORE)) ep->bBurst = 0;
  c.rec->nExitIndex = -1;
  if (IsRecordAdapterKind(c.card->wAdapterType)) NoteServingKind(c, *ep);
  uint32_t size = 0;
  if (source && (vpiStreamGetSize(stream, &size) != 0 || vpiStreamSeek(stream, 0, 0) != 0)) {
    c.rec->bInAdapterCall = 0;
    SetAdapterMessage(*c.h, kAdptNotFound, "AdptAdaptNotFound");
    return 0;
  }
  ep->dwFromLen = size;
  EndCall(c, source, int(ep->nReturn));
  if (source && copied) {
    c.h->dwRecords = ep->dwRecords;
    if (ep->bBurst == 0) c.h->bEndOfData = 1;
    if (!CopyStreamOut(stream, size, ep) || !HandOver(c, ep)) {
      SetAdapterMessage(*c.h, kAdptMemError, "AdptMemError");
      return 0;
    }
  } else if (source && own) {
    c.h->dwRecords = ep->dwRecords;  // a kind-32 card's file is read as it is
  } else if (source) {
    c.h->dwRecords = ep->dwRecords;
    if (ep->bBurst == 0) c.h->bEndOfData = 1;
    c.h->dwDataSize = c.h->dwReportedSize = size;
    c.h->dwDataPos = 0;
  } else {
    c.h->dwReportedSize = c.h->dwDataSize;
  }
  if (ep->bCleanup && !NoteCleanup(c, *ep, cmd, source)) return 0;
  if (ep->nReturn < 0) ExitParamSetMessage(ep, RMGetLastError());
  c.h->nAdapterRC = ep->nReturn;
  TavrIOSetMessage(c.h, ExitParamMessageText(*ep).c_str());
  return Result(c, *ep, cmd, source);
}


// The card's whole data as the map wrote it into its platform stream.
bool StreamBytes(VPIOBJ stream, std::string* out) {
  uint32_t size = 0;
  if (vpiStreamGetSize(stream, &size) != 0 || vpiStreamSeek(stream, 0, 0) != 0) return false;
  out->resize(size);
  uint32_t got = 0;
  if (size != 0 && vpiStreamRead(stream, out->data(), size, &got) != 0) return false;
  out->resize(got);
  return true;
}

// The settings a descriptor adapter's session opens with.
qrx::adapters::CardSettings SessionSettings(const CardCall& c, const std::string& cmdLine, bool source) {
  qrx::adapters::CardSettings s;
  s.command = cmdLine;
  s.input = source;
  // Only the card that took the event's text finds a collection token on
  // its line; a token is honoured once.
  if (source) s.messages = qrx::adapters::TakeEventCollection(&s.command);
  s.triggered = s.messages != nullptr;
  s.run = c.m;
  s.runRoot = c.m->lpRunRequest != nullptr ? c.m->lpRunRequest->lpObjList : nullptr;
  s.mapInstance = c.m->dwInstance;
  s.mapPath = c.m->szMapPath;
  s.cardRecord = c.card;
  s.cardNumber = uint16_t(c.index + 1);
  s.scope = c.rec->wCardScope;
  s.action = c.rec->wActionIndex;
  s.rollback = c.rec->bRollback != 0;
  s.integral = c.rec->bBurstMode == 0;
  s.retries = uint32_t(c.rec->nCardRetries);
  s.retryWait = uint32_t(c.rec->nCardRetryWait);
  // The card's failures reach the report with the card itself.
  s.report = commandrun::AdapterOutcomeSink(c.m, CardShown(c, source), false);
  return s;
}

// A card whose library is bound through its descriptors: the card's session
// (opened at its first get or put) serves it; the data passes through the
// card's stream for adapters of the platform-object kind, else as the
// item's memory. The clean-up the adapter asks for is made by this map
// level's clean-up.
int ServeByDescriptor(const CardCall& c, const qrx::adapters::DescriptorLibrary& lib, EXITPARAM* ep,
                      const AdapterCommand& cmd, const std::string& cmdLine, bool source) {
  BeginCall(c, source);
  c.rec->nExitIndex = -1;
  auto* session = static_cast<qrx::adapters::CardSession*>(c.rec->lpAdapterSession);
  qrx::adapters::Transfer t;
  if (session == nullptr) {
    session = qrx::adapters::OpenCardSession(lib, SessionSettings(c, cmdLine, source), &t).release();
    c.rec->lpAdapterSession = session;
  }
  VPIOBJ stream = c.h->bStream ? static_cast<VPIOBJ>(c.h->lpStream) : nullptr;
  bool moved = true;
  if (session != nullptr && source) {
    t = session->Get(c.rec->dwUnitSize, c.rec->bBurstMode != 0);
  } else if (session != nullptr) {
    std::string bytes;
    if (stream != nullptr && !StreamBytes(stream, &bytes)) moved = false;
    else if (stream != nullptr) t = session->Put(bytes.data(), uint32_t(bytes.size()));
    else t = session->Put(ep->lpDataToApp, ep->dwToLen);
  }
  ep->nReturn = t.rc;
  ExitParamSetMessage(ep, t.message.c_str());
  ep->bBurst = t.more ? 1 : 0;
  ep->bCleanup = t.cleanup ? 1 : 0;
  EndCall(c, source, int(ep->nReturn));
  if (source) {
    c.h->dwRecords = t.records;
    if (!t.more) c.h->bEndOfData = 1;
    if (stream != nullptr) {
      moved = vpiStreamSetSize(stream, 0) == 0 &&
              (t.length == 0 || vpiStreamWrite(stream, t.data, t.length) == 0) && vpiStreamSeek(stream, 0, 0) == 0;
      std::free(t.data);
      c.h->dwDataSize = c.h->dwReportedSize = moved ? t.length : 0;
      c.h->dwDataPos = 0;
    } else {
      ep->lpDataFromApp = t.data;
      ep->dwFromLen = t.length;
      moved = HandOver(c, ep);
    }
  } else {
    c.h->dwReportedSize = c.h->dwDataSize;
  }
  if (!moved) {
    SetAdapterMessage(*c.h, kAdptMemError, "AdptMemError");
    return 0;
  }
  if (session != nullptr && ep->bCleanup) {
    c.rec->bCleanupPending = 1;
    c.h->bCleanedUp = 0;
  }
  c.h->nAdapterRC = ep->nReturn;
  TavrIOSetMessage(c.h, ExitParamMessageText(*ep).c_str());
  return Result(c, *ep, cmd, source);
}

int ServeCard(const char* text, TavrIOState* st, int item, bool source) {
  CardCall c{};
  if (!Locate(st, item, &c)) return 0;
  if (c.h->wIOType == TAVRIO_KIND_MEMORY2) return 1;
  bool database = c.card->wAdapterType == ADAPTER_DATABASE;
  AdapterCommand cmd = ParseAdapterCommand(text, database);
  c.rec->nCmdOffset = cmd.offset;
  // The adapter sees its own copy of the command line, so that nothing it
  // does to the text reaches the card's next call.
  std::string cmdLine = AdapterCommandLine(text, cmd.offset);
  EXITPARAM ep;
  FillRecord(c, &ep, cmdLine.c_str(), source);
  if (database) {
    if (st->nBursts == 0 || c.rec->lpDBInfo == nullptr) {
      std::free(c.rec->lpDBInfo);
      c.rec->lpDBInfo = GetDBInfo(c.h->szAdapterMsg);
    }
    if (source) ep.lpDataToApp = c.rec->lpDBInfo;
    else ep.lpDataFromApp = c.rec->lpDBInfo;
    c.h->szAdapterMsg[0] = '\0';
  }
  if (!source) {
    TavrIOHandle& h = *c.h;
    uint64_t bytes = std::min<uint64_t>(h.dwBurstBytes, h.dwDataSize);
    // This burst's data is the tail of what the handle holds.
    ep.lpDataToApp = h.lpBuffer ? h.lpBuffer + (h.dwDataSize - bytes) : nullptr;
    ep.dwToLen = uint32_t(bytes);
    if (c.rec->wActionIndex == 2 && ep.dwToLen == 0) {
      ep.nReturn = 0;
      h.dwReportedSize = h.dwDataSize;
      return 1;
    }
  }
  if (IsRecordAdapterKind(c.card->wAdapterType)) {
    if (!PrepareRecordAdapter(c, &ep, source)) {
      SetAdapterMessage(*c.h, kAdptNotFound, "AdptAdaptNotFound");
      return 0;
    }
    return ServeByObjects(c, &ep, cmd, source, false);
  }
  // Adapters of the platform-object kind are the resource manager's when it
  // serves them; otherwise (and for name-list adapters always) the runtime
  // binds a library that has descriptors itself.
  bool byManager = c.rec->bObjectAdapter && RMServesAdapterObjects() != 0;
  if (!database && !byManager)
    if (const auto* lib = qrx::adapters::FindDescriptorLibrary(cmd.library))
      return ServeByDescriptor(c, *lib, &ep, cmd, cmdLine, source);
  if (c.rec->bObjectAdapter) return ServeByObjects(c, &ep, cmd, source, database);
  if (!CallAdapter(c, cmd, &ep, source)) {
    if (database) ep.lpDataFromApp = nullptr;
    return 0;
  }
  if (database && !source) ep.lpDataFromApp = nullptr;  // the card's details, not data
  if (source) {
    c.h->dwRecords = ep.dwRecords;
    if (ep.bBurst == 0) c.h->bEndOfData = 1;
  }
  if (ep.bCleanup && !NoteCleanup(c, ep, cmd, source)) return 0;
  c.h->nAdapterRC = ep.nReturn;
  TavrIOSetMessage(c.h, ExitParamMessageText(ep).c_str());
  if (source) {
    if (!HandOver(c, &ep)) {
      SetAdapterMessage(*c.h, kAdptMemError, "AdptMemError");
      return 0;
    }
  } else {
    std::free(ep.lpDataFromApp);
    c.h->dwReportedSize = c.h->dwDataSize;
  }
  return Result(c, ep, cmd, source);
}

}  // namespace

AdapterCommand ParseAdapterCommand(const char* text, bool database) {
  AdapterCommand cmd;
  if (text == nullptr || database) return cmd;
  std::string s = text;
  size_t at = 0;
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
    s.pop_back();
    at = 1;
  }
  size_t comma = s.find(',', at);
  std::string lib = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
  cmd.library = FirstWord(lib.substr(0, 260));
  if (comma == std::string::npos) {
    cmd.offset = int(s.size());
    return cmd;
  }
  at = comma + 1;
  comma = s.find(',', at);
  std::string fn = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
  cmd.function = FirstWord(fn.substr(0, 49));
  cmd.offset = int(comma == std::string::npos ? s.size() : comma + 1);
  return cmd;
}

std::string AdapterCommandLine(const char* text, int offset) {
  if (text == nullptr) return "";
  size_t len = std::strlen(text);
  std::string line(text + std::min<size_t>(size_t(offset < 0 ? 0 : offset), len));
  if (len >= 2 && text[0] == '\'' && text[len - 1] == '\'' && !line.empty()) line.pop_back();
  return line;
}

}  // namespace qrx::exits

extern "C" int GetInputBuffer(const char* cmd, TavrIOState* st, int item) {
  return qrx::exits::ServeCard(cmd, st, item, true);
}

extern "C" int SetOutputBuffer(const char* cmd, TavrIOState* st, int item) {
  return qrx::exits::ServeCard(cmd, st, item, false);
}

extern "C" int GetDBTraceFileName(MAPSTORUN* m, char* out) {
  std::snprintf(out, EXITS_DB_TRACE_NAME, "%s/%s.dbl", m->szMapDir, m->szMapBase);
  return 1;
}
