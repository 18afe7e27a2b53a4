// Settling cards after a run, a burst or a card: the clean-ups that rule
// functions asked for, adapter cards told to commit or roll back through
// their exit library, and file cards: a shadow is moved over its target (or
// appended to it), deleted, or kept, by the card's OnSuccess action and the
// map's outcome (see cardoverrides.h); then the cards' backups are written.
// At the end of the map the outputs are placed all or nothing
// (outputplacement.h), before any other output is committed and before any
// source is settled: a move, an append or a sync that fails fails the card
// with the system's reason, puts back the outputs placed before it, and
// leaves nothing of the run in the output folders.
// Shadows that are dropped go only after the backups, so that a backup of a
// rolled-back output holds what this run wrote, not an older target. Sources
// (input cards, rule GETs) are settled once, at the end of the map, after
// every output: nothing a run read is consumed before its outputs are in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <memory>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/qrixpi.h"
#include "exitparam_text.h"
#include "platform/tavradpt.h"
#include "platform/tavrrmgr.h"
#include "runtime/foundation/sysreason.h"
#include "runtime/adapters/card_session.h"
#include "runtime/exits/adapterio.h"
#include "runtime/exits/exitlib.h"
#include "runtime/exits/rulecleanup.h"
#include "runtime/foundation/resstrings.h"
#include "runtime/cardio/maprun_services.h"
#include "runtime/cardio/runtime_start.h"
#include "runtime/cardio/runfiles.h"
#include "runtime/cardio/statuscodes.h"
#include "base/boundedcopy.h"
#include "runtime/commandrun/cardbackup.h"
#include "runtime/commandrun/cardoverrides.h"
#include "runtime/commandrun/handedup.h"
#include "runtime/commandrun/outputplacement.h"
#include "runtime/exits/exitsupport.h"
#include "runtime/foundation/msgids.h"
#include "sysio/paths.h"
#include "sysio/retry_pause.h"

namespace commandrun {
namespace {

constexpr int kRenameFailed = -99998;

int TotalCards(const MAPSTORUN* m) { return static_cast<int>(m->optBlock.dwCardCount); }

// Time stamp and size of a file: the change time stands in for a
// modification time with all 32 low bits set.
bool Examine(const char* path, time_t* stamp, uint64_t* size) {
  struct stat sb;
  if (stat(path, &sb) != 0) return false;
  *stamp = (static_cast<uint32_t>(sb.st_mtime) == 0xFFFFFFFFu) ? sb.st_ctime : sb.st_mtime;
  *size = static_cast<uint32_t>(sb.st_size);
  return true;
}


// Shadows whose data is not kept: removed once the backups are written.
using Discards = std::vector<int>;

int PlaceShadow(TavrIOState* st, MAPSTORUN* m, const char* actual, const char* target, int input, int append,
                int card, PlaceFailure* why);

// The handle of a card that could not be placed carries the text of the
// failed step with the system's reason.
void NoteFailure(TavrIOHandle* h, const PlaceFailure& why) {
  if (h == nullptr) return;
  char text[2000] = "";
  GetStringFromResource(nullptr, why.key, text, sizeof text);
  std::string full = text;
  if (!why.reason.empty()) full += ": " + why.reason;
  else if (why.error != 0) full += std::string(": ") + std::strerror(why.error);
  TavrIOSetMessage(h, full.c_str());  // kept whole: the report shows the whole reason
}

// Renames with the card's retries. On failure the handle carries the text
// with the system's reason, and an output's shadow joins the discarded ones:
// what a failed run wrote never stays beside its targets. (An input's file
// is the run's source, never discarded here.)
int MoveIntoPlace(MAPSTORUN* m, TavrIOState* st, int i, TavrIOHandle* h, Discards* drop) {
  const CARDINFO& c = m->optBlock.lpCards[i];
  const CardRunRecord& r = m->lpCardRun[i];
  bool input = (c.byCardFlags & CARD_FLAG_INPUT) != 0;
  bool append = (c.byCardFlags & CARD_FLAG_APPEND) != 0;
  PlaceFailure why;
  for (int attempt = 0; attempt <= r.nCardRetries; ++attempt) {
    // A shadow that is gone was placed: only the sync after it failed, and
    // that failure is the one to report.
    if (attempt > 0 && access(r.lpszActualName, F_OK) != 0) break;
    // A stop cuts the pause: the input's file stays as it is.
    if (attempt > 0 && !sysio::PauseBeforeRetrySeconds(r.nCardRetryWait)) {
      why.reason = std::strerror(why.error) + std::string("; ") + sysio::kStopEndedRetries;
      break;
    }
    if (PlaceShadow(st, m, r.lpszActualName, c.szResource, input, append, i, &why) == 0) return 0;
  }
  NoteFailure(h, why);
  if (!input) drop->push_back(i);
  return kRenameFailed;
}

void Record(TavrIOHandle* h, const char* path) {
  time_t stamp = 0;
  uint64_t size = 0;
  if (h != nullptr && Examine(path, &stamp, &size)) {
    h->tStamp = stamp;
    h->dwReportedSize = size;
  }
}

// A CreateOnContent output that ended empty is not created, and an input
// reading the same file is then not kept either.
void MarkNotCreated(MAPSTORUN* m, int i) {
  m->lpCardRun[i].wActionIndex = 1;
  for (int k = 0; k < m->nInputCards; ++k)
    if (std::strcmp(m->optBlock.lpCards[k].szResource, m->optBlock.lpCards[i].szResource) == 0)
      m->lpCardRun[k].wActionIndex = 1;
}

int SettleFileCard(MAPSTORUN* m, TavrIOState* st, int i, int working, TavrIOHandle* h,
                   Discards* drop) {
  const CARDINFO& c = m->optBlock.lpCards[i];
  CardRunRecord& r = m->lpCardRun[i];
  const char* actual = r.lpszActualName;
  bool cardOk = h != nullptr && h->wCardStatus == 0 && r.wCardScope == 4;
  if (working == 0 || cardOk) {
    switch (r.wActionIndex) {
      case 1:
        Record(h, actual);
        drop->push_back(i);
        return 0;
      case 2: {
        time_t stamp;
        uint64_t size;
        if (!Examine(actual, &stamp, &size)) return 0;
        Record(h, actual);
        if (size != 0) return MoveIntoPlace(m, st, i, h, drop);
        drop->push_back(i);
        bool input = (c.byCardFlags & CARD_FLAG_INPUT) != 0;
        if (!input && !(c.byCardFlags & CARD_FLAG_APPEND)) MarkNotCreated(m, i);
        return 0;
      }
      default:
        return MoveIntoPlace(m, st, i, h, drop);
    }
  }
  if (r.bRollback) {
    drop->push_back(i);
    return 0;
  }
  return access(actual, F_OK) == 0 ? MoveIntoPlace(m, st, i, h, drop) : 0;
}

TavrIOHandle* HandleOf(TavrIO* io, int i) {
  int32_t item = FindIOindex(io, i);
  TavrIOState* st = io->lpState;
  if (item <= 0 || item >= st->wHandles) return nullptr;
  return &st->lpHandles[item];
}

// Backups of the file cards that took part, taken from the card's file, or
// from its shadow while that still holds this run's data (discarded or not
// moved into place).
void WriteBackups(MAPSTORUN* m, TavrIO* io, int result) {
  TavrIOState* st = io->lpState;
  for (int i = 0; i < TotalCards(m); ++i) {
    const CARDINFO& c = m->optBlock.lpCards[i];
    CardRunRecord& r = m->lpCardRun[i];
    if (c.wAdapterType != ADAPTER_FILE || HandleOf(io, i) == nullptr) continue;
    if (!BackupDue(r, st->nBursts, result)) continue;
    const char* actual = r.lpszActualName;
    // An input the run's commit claimed waits aside until the clean-up ends.
    std::string claimed;
    if (const OutputPlacement* p = static_cast<const OutputPlacement*>(m->lpPlacement);
        p != nullptr && i < m->nInputCards && r.nReadFile == 1 && r.bReadVersion)
      claimed = p->ClaimedAt(c.szResource, {r.dwReadDev, r.dwReadIno, r.dwReadSize, r.nReadCtimeNs});
    if (!claimed.empty()) actual = claimed.c_str();
    BackupFileCard(m, st, i, actual != nullptr && access(actual, F_OK) == 0 ? actual : c.szResource);
    r.dwBackupBurst = static_cast<uint64_t>(st->nBursts);
  }
}

// Backups of adapter cards: the data of this burst, or at the end of the
// map all the data of a card whose data did not span bursts; a stream
// card's stream as it stands.
void WriteAdapterBackups(MAPSTORUN* m, TavrIO* io, int result, int final) {
  TavrIOState* st = io->lpState;
  for (int i = 0; i < TotalCards(m); ++i) {
    const CARDINFO& c = m->optBlock.lpCards[i];
    CardRunRecord& r = m->lpCardRun[i];
    TavrIOHandle* h = HandleOf(io, i);
    if (c.wAdapterType == ADAPTER_FILE || h == nullptr) continue;
    if (!h->bStream && c.wAdapterType != ADAPTER_APPLICATION && c.wAdapterType != ADAPTER_DATABASE &&
        c.wAdapterType < ADAPTER_NAMED_FIRST)
      continue;
    if (!final && !h->bSpansBursts) continue;
    if (!BackupDue(r, st->nBursts, result)) continue;
    if (h->bStream) {
      // The adapter's stream holds what an input read or an output wrote.
      VPIOBJ stream = nullptr;
      if (vpiPropertyGetObject(static_cast<VPIOBJ>(r.hAdapterObj), h->bInputCard ? VPI_P_OUTPUT_STREAM
                                                                                 : VPI_P_INPUT_STREAM,
                               0, &stream) == 0)
        BackupStreamCard(m, i, stream);
      r.dwBackupBurst = static_cast<uint64_t>(st->nBursts);
      continue;
    }
    uint64_t bytes = std::min<uint64_t>(h->dwBurstBytes, h->dwDataSize);
    const char* data = h->lpBuffer ? h->lpBuffer + (h->dwDataSize - bytes) : nullptr;
    if (final && !h->bSpansBursts) data = h->lpBuffer, bytes = h->dwDataSize;
    BackupCardData(m, st, i, data, bytes);
    r.dwBackupBurst = static_cast<uint64_t>(st->nBursts);
  }
}

// An output of the adapter named "HTTP" inside a RUN sub-map keeps its
// stream unless it works by the burst: the request it holds stays for the
// outer map.
bool KeepsHttpStream(MAPSTORUN* m, int card) {
  int http = GetAdptFromString("HTTP", ADPT_NAME_SHORT);
  MapObjectList* list = m->lpRunRequest ? m->lpRunRequest->lpObjList : nullptr;
  return http != 0 && m->optBlock.lpCards[card].wAdapterType == http && m->lpCardRun[card].wCardScope != 2 &&
         list != nullptr && list->wInUse != 0;
}

// Output stream cards start each burst with an empty stream: at a burst's
// end those whose data spans bursts, the others once their backup is taken
// at the end of the map.
bool ResetOutputStreams(MAPSTORUN* m, TavrIO* io, int final) {
  for (int i = m->nInputCards; i < TotalCards(m); ++i) {
    TavrIOHandle* h = HandleOf(io, i);
    if (h == nullptr || !h->bStream || h->wIOType == TAVRIO_STREAM_CARD || KeepsHttpStream(m, i)) continue;
    if (!final && !h->bSpansBursts) continue;
    if (vpiStreamSetSize(static_cast<VPIOBJ>(h->lpStream), 0) != 0) return false;
    h->dwDataSize = h->dwDataPos = 0;
  }
  return true;
}

// Tells an event-server instance that an output card's shadow is about to
// replace (5) or has replaced (6) its target. Inputs are numbered apart from
// outputs in the instance's journal, so an input's index would name another
// output's entry: inputs are never reported.
void ReportOutputStatus(MAPSTORUN* m, int card, int status) {
  auto report = GetMapRunServices()->OutputStatus;
  if (report == nullptr || m == nullptr || m->lpThreadParam == nullptr || m->lpCardRun == nullptr)
    return;
  if (card < m->nInputCards || card >= TotalCards(m)) return;
  report(m->lpThreadParam, status, m->lpCardRun[card].wJournalId);
}

// The adapter-call messages around a card's clean-up, through the run's log
// function (the event server's message log for its runs; none otherwise).
void LogCardCleanup(MAPSTORUN* m, int id, int card, int rc) {
  const RunRequest* rq = m->lpRunRequest;
  if (rq == nullptr || rq->lpfnLog == nullptr) return;
  const CARDINFO& c = m->optBlock.lpCards[card];
  int input = (c.byCardFlags & CARD_FLAG_INPUT) != 0;
  char text[96];
  if (id == kMsgAdapterCallStartingTrace)
    std::snprintf(text, sizeof text, "RUN map - CLEANUP: adpt=%d src=%d crd=%d", c.wAdapterType, input, card + 1);
  else
    std::snprintf(text, sizeof text, "RUN map - CLEANUP: adpt=%d src=%d crd=%d rc=%d", c.wAdapterType, input,
                  card + 1, rc);
  rq->lpfnLog(id, static_cast<int>(m->dwInstance), "tavrexit", text);
}

// The clean-up record of a card or a rule function.
void CleanupRecord(EXITPARAM* ep, int working) {
  ExitParamInit(ep);
  ep->nReturn = working;
  ep->bCleanup = 1;
}

// Which records or cards a step of the clean-up settles.
enum class Side { kOutputs, kInputs };

bool OnSide(Side side, bool input) { return (side == Side::kInputs) == input; }

// Which adapter outputs a commit pass settles: sends that cannot be taken
// back (a mail, a socket message) go first, so that one that fails still
// finds the outputs held in a unit of work (a queue, a database) open to
// roll back; those are committed last.
enum class Phase { kAll, kSends, kHeld };

bool InPhase(Phase phase, int adapter) {
  if (phase == Phase::kAll) return true;
  return (phase == Phase::kHeld) == (AdptTestCondition(adapter, ADPT_COND_TRANSACTIONAL) != 0);
}

// A record a RUN sub-map's function or map-scope card made on the sub-map's
// own map object, at any depth, is handed to the outermost map of the run:
// the data a source gave went into the outputs of every map above, and an
// output is committed only with them, when the outermost map ends. The
// sub-map's map object stays with the list until then
// (KeepMapObjectForCleanups), so the record stays usable.
bool HandsUp(const MAPSTORUN* m, MapObjectList* list, RuleCleanup& rc) {
  if (list->wInUse == 0 || rc.hMapObj != m->hMapObj) return false;
  rc.nLevel = 0;
  return true;
}

// A source that failed to settle after the run's outputs stood: the run
// ends with 75 but consumes its other inputs; the host names this one.
void NoteUnsettledSource(MAPSTORUN* m, const char* what, const char* text) {
  m->bOnlySourcesUnsettled = 1;
  if (HandedUp* up = HandedUpOf(m, true))
    up->unsettled.push_back(std::string(what != nullptr ? what : "") + ": " + (text != nullptr ? text : ""));
}

// Clean-ups the rule functions of this map level asked for (and, at the
// outermost map, the map-scope cards of RUN sub-maps), those of one side:
// PUTs go with the outputs, GETs with the sources, which are settled only at
// the end of the map. A commit that fails fails the map as a failed card
// commit would (75 for a source, 76 otherwise), and the clean-ups after it
// roll back.
void RuleCleanups(MAPSTORUN* m, int* working, int* result, Side side, Phase phase = Phase::kAll) {
  MapObjectList* list = m->lpRunRequest ? m->lpRunRequest->lpObjList : nullptr;
  if (list == nullptr) return;
  for (uint16_t i = 0; i < list->wCleanups; ++i) {
    RuleCleanup& rc = list->lpCleanups[i];
    if (rc.bDone || rc.nLevel != list->wInUse || !OnSide(side, rc.bSource != 0)) continue;
    if (!InPhase(phase, rc.wAdapter)) continue;
    if (HandsUp(m, list, rc)) continue;
    EXITPARAM ep;
    CleanupRecord(&ep, *working);
    ep.lpv = rc.lpv;
    ep.lpAdaptParms = rc.lpAdaptParms;
    ep.lpContext = rc.lpContext;
    ep.dwMapInstance = m->dwInstance;
    ep.uUnitSize = 2;
    ep.bFromRule = 1;
    ep.lpszMapDirectory = m->szMapPath;
    ep.bSource = rc.bSource;
    ep.lpszCmdLine = rc.lpszCmdLine;
    m->wExitInProgress = rc.wAdapter;
    // An adapter served through platform objects reads the code from the
    // record's map, which for a record a sub-map handed up is the sub-map's.
    if (rc.hMapObj) vpiPropertySetInteger(static_cast<VPIOBJ>(rc.hMapObj), VPI_P_RC, 0, *working);
    ReportAdapterEvent(rc.bSource ? 1 : 2, 1, 1, 2, rc.wAdapter, 0, nullptr, m);
    const bool session = rc.lpAdapterSession != nullptr;  // it reports its own answers
    if (session) {
      // A function served like a card: its session settles and ends.
      std::string text;
      ep.nReturn = qrx::adapters::SettleCardSession(rc.lpAdapterSession, *working, true, &text);
      ExitParamSetMessage(&ep, text.c_str());
      qrx::adapters::ReleaseCardSession(&rc.lpAdapterSession);
    } else if (rc.wExitIndex == 0xFFFF && rc.hAdapterObj != nullptr) {
      // An adapter served by platform objects: the resource manager settles it.
      uint8_t status = 3;
      VPIOBJ adapter = static_cast<VPIOBJ>(rc.hAdapterObj);
      ep.nReturn = rc.bSource ? RMGetResource(hpt, adapter, &status) : RMPutResource(hpt, adapter, &status);
    } else if (rc.lpfnExit) {
      CallExitFunction(reinterpret_cast<LPFNEXIT>(rc.lpfnExit), &ep);
    } else {
      ep.nReturn = EXITPARAM_RC_ADAPTER_NOT_FOUND;
    }
    if (rc.bFunction && rc.hCardObj && rc.hMapObj) vpiMapDetachCard(static_cast<VPIOBJ>(rc.hMapObj), static_cast<VPIOBJ>(rc.hCardObj));
    ReportAdapterEvent(rc.bSource ? 1 : 2, 1, 2, 2, rc.wAdapter, ep.nReturn, nullptr, m);
    if (!session)
      NoteAdapterOutcome(m, std::string(rc.bSource ? "GET" : "PUT") + " function", int(ep.nReturn),
                         ExitParamMessageText(ep), *working == 0);
    if (ep.nReturn < 0 && *working == 0) {
      char name[64] = "";
      GetAdptString(name, rc.wAdapter, ADPT_NAME_DISPLAY, sizeof name, nullptr);
      if (side == Side::kInputs) NoteUnsettledSource(m, name, ExitParamMessageText(ep).c_str());
      *result = rc.bSource ? kMapInputAdptFail : kMapOutputAdptFail;
      if (side == Side::kOutputs) *working = *result;
    }
    m->wExitInProgress = 0;
    std::free(ep.lpDataFromApp);
    rc.bDone = 1;
  }
}

// The outermost map releases the records once all are served.
void ReleaseRuleCleanups(MAPSTORUN* m) {
  MapObjectList* list = m->lpRunRequest ? m->lpRunRequest->lpObjList : nullptr;
  if (list == nullptr || list->wInUse != 0) return;
  qrx::exits::DestroyKeptMapObjects(list);
  if (list->wCleanups == 0) return;
  for (uint16_t i = 0; i < list->wCleanups; ++i) {
    // A function's session no clean-up served (the run was ended early):
    // what it holds is backed out.
    qrx::adapters::ForceCardSessionRollback(list->lpCleanups[i].lpAdapterSession);
    qrx::adapters::ReleaseCardSession(&list->lpCleanups[i].lpAdapterSession);
    std::free(list->lpCleanups[i].lpTempCard);
    std::free(list->lpCleanups[i].lpszCmdLine);
  }
  std::free(list->lpCleanups);
  list->lpCleanups = nullptr;
  list->wCleanups = 0;
}

bool IsExitAdapterCard(uint16_t kind) {
  return kind == ADAPTER_APPLICATION || kind >= ADAPTER_NAMED_FIRST;
}

// Which cards a pass settles: every card at the end of the map; at the end
// of a burst or card only adapter cards that are not of map scope (of
// them, DoCleanup settles outputs only), and at a burst end only those
// whose data spans bursts.
bool PassesFilter(const MAPSTORUN* m, int i, const TavrIOHandle* h, int final, int card) {
  if (final) return true;
  if (card != -1 && card != i) return false;
  const CARDINFO& c = m->optBlock.lpCards[i];
  if (c.wAdapterType == ADAPTER_FILE || m->lpCardRun[i].wCardScope == 1) return false;
  return card != -1 || h->bSpansBursts;
}

// An exit-library adapter card's clean-up call: commit (nReturn 0) or roll
// back (the map's code) what the adapter holds for the card. Its result.
int SettleAdapterCard(MAPSTORUN* m, int i, int working, TavrIOHandle* h, int final) {
  const CARDINFO& c = m->optBlock.lpCards[i];
  CardRunRecord& r = m->lpCardRun[i];
  if (!r.bCleanupPending) return 0;
  if (r.lpAdapterSession != nullptr && final && IsSubMapLevel(m)) {
    // A sub-map's card is settled by the run's outermost map, with its
    // outputs (see handedup.h).
    HandedUpOf(m, true)->sessions.push_back({r.lpAdapterSession, working, r.bInputSide != 0, c.wAdapterType});
    r.lpAdapterSession = nullptr;
    r.bCleanupPending = 0;
    return 0;
  }
  EXITPARAM ep;
  CleanupRecord(&ep, working);
  uint64_t bytes = std::min<uint64_t>(h->dwBurstBytes, h->dwDataSize);
  ep.lpDataToApp = h->lpBuffer ? h->lpBuffer + (h->dwDataSize - bytes) : nullptr;
  ep.dwToLen = static_cast<uint32_t>(bytes);
  ep.uRetryCount = static_cast<uint32_t>(r.nCardRetries);
  ep.uRetryInterval = static_cast<uint32_t>(r.nCardRetryWait);
  ep.bRollback = r.bRollback;
  ep.lpv = r.lpSavedInst;
  ep.lpAdaptParms = r.lpSavedParms;
  ep.lpContext = r.lpSavedContext;
  ep.lpszMapDirectory = m->szMapPath;
  ep.wCardNum = static_cast<uint16_t>(r.nSideNumber);
  ep.wScope = (r.wCardScope == 2 && !m->bAnyBurst) ? 1 : r.wCardScope;
  ep.uUnitSize = r.dwUnitSize;
  ep.bBurst = final ? 0 : r.bBurstMode;
  ep.dwMapInstance = m->dwInstance;
  ep.bSource = r.bInputSide;
  ep.wCleanupAction = ExitParamCleanupAction(r.wActionIndex, (c.byCardFlags & CARD_FLAG_APPEND) != 0);
  bool input = r.bInputSide != 0;
  std::string cmdLine = qrx::exits::AdapterCommandLine(
      r.lpszActualName ? r.lpszActualName : h->lpszCommand, r.nCmdOffset);
  ep.lpszCmdLine = cmdLine.data();
  bool database = c.wAdapterType == ADAPTER_DATABASE;
  if (database) {
    ep.lpv = r.lpSavedInst;
    ep.lpszCmdLine = r.lpszActualName;
    if (input) ep.lpDataToApp = r.lpDBInfo;
    else ep.lpDataFromApp = r.lpDBInfo;
  }
  if (database && !r.bObjectAdapter) {
    r.bCleanupPending = 0;  // database cards are settled only through objects
    return 0;
  }
  LPFNEXIT fn = r.bObjectAdapter ? nullptr : ExitFunctionAt(r.nExitIndex);
  ReportAdapterEvent(input ? 1 : 2, 2, 1, 2, c.wAdapterType, 0, nullptr, m);
  r.bInAdapterCall = 1;
  if (r.lpAdapterSession != nullptr) {
    std::string text;
    ep.nReturn = qrx::adapters::SettleCardSession(r.lpAdapterSession, working, final != 0, &text);
    ExitParamSetMessage(&ep, text.c_str());
  } else if (r.bObjectAdapter && r.hAdapterObj != nullptr) {
    uint8_t status = database && ep.bBurst ? 1 : 3;
    VPIOBJ adapter = static_cast<VPIOBJ>(r.hAdapterObj);
    const RunRequest* rq = m->lpRunRequest;
    HRMTABLE table = rq && rq->hTable ? static_cast<HRMTABLE>(rq->hTable) : hpt;
    ep.nReturn = input ? RMGetResource(table, adapter, &status) : RMPutResource(table, adapter, &status);
    if (ep.nReturn < 0) ExitParamSetMessage(&ep, RMGetLastError());
    // A burst database output asked to be settled again later.
    if (database && !input && ep.bBurst && (status & 1)) h->bCleanedUp = 0;
  } else if (fn != nullptr) {
    CallExitFunction(fn, &ep);
  } else {
    char text2[100] = "";
    GetStringFromResource(nullptr, "AdptAdaptNotFound", text2, sizeof text2);
    ExitParamSetMessage(&ep, text2);
    ep.nReturn = EXITPARAM_RC_ADAPTER_NOT_FOUND;
  }
  r.bInAdapterCall = 0;
  r.bCleanupPending = 0;
  ReportAdapterEvent(input ? 1 : 2, 2, 2, 2, c.wAdapterType, ep.nReturn, nullptr, m);
  if (ep.nReturn > 0 && r.lpAdapterSession == nullptr) {
    // A settlement that leaves something undone without failing the run
    // (mail its server kept) is named in the run's report, as at the get
    // (a card session names its own).
    const std::string name(c.szCardName, strnlen(c.szCardName, sizeof c.szCardName));
    NoteAdapterWarning(m, std::string(input ? "input card " : "output card ") +
                              (name.empty() ? std::to_string(i + 1) : name),
                       int(ep.nReturn), ExitParamMessageText(ep));
  }
  if (!input && working == 0 && ep.nReturn >= 0) NoteCommittedCard(m, i, cmdLine.c_str());
  if (!database) std::free(ep.lpDataFromApp);
  if (ep.nReturn < 0 && h->nAdapterRC >= 0) {
    h->nAdapterRC = ep.nReturn;
    TavrIOSetMessage(h, ExitParamMessageText(ep).c_str());
  }
  return ep.nReturn;
}

// Visits the cards once each, the outputs first, then the inputs.
template <typename Visit>
void OutputsFirst(const MAPSTORUN* m, Visit visit) {
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < TotalCards(m); ++i)
      if ((pass == 0) != (i < m->nInputCards)) visit(i, i < m->nInputCards);
}

// Adapter cards of a pass on one side; the code after their clean-up.
int SettleAdapterCards(MAPSTORUN* m, TavrIO* io, int* working, int result, int final, int card, Side side,
                       Phase phase = Phase::kAll) {
  OutputsFirst(m, [&](int i, bool input) {
    if (!OnSide(side, input)) return;
    const CARDINFO& c = m->optBlock.lpCards[i];
    if (!InPhase(phase, c.wAdapterType)) return;
    TavrIOHandle* h = HandleOf(io, i);
    if (h == nullptr || h->bCleanedUp || !PassesFilter(m, i, h, final, card)) return;
    if (c.wAdapterType == ADAPTER_DATABASE) {
      // The database card's name as it was opened stays with the card.
      // A name longer than the field leaves the card's own text in place
      // rather than a cut name that was never opened.
      const std::string_view actual =
          m->lpCardRun[i].lpszActualName != nullptr ? m->lpCardRun[i].lpszActualName : "";
      if (actual.size() < sizeof c.szResource) {
        const bool fits = base::CopyBounded(m->optBlock.lpCards[i].szResource, sizeof c.szResource, actual);
        assert(fits);
        (void)fits;
      }
    }
    if (!IsExitAdapterCard(c.wAdapterType) && c.wAdapterType != ADAPTER_DATABASE) return;
    h->bCleanedUp = 1;
    int rc = SettleAdapterCard(m, i, *working, h, final);
    if (rc < 0 && *working == 0 && input && final) {
      // Once the outputs stand a source that fails to settle stays as it is;
      // the others settle as they would.
      NoteUnsettledSource(m, c.szCardName, h->szAdapterMsg);
      m->lpCardRun[i].bUnsettled = 1;
      result = kMapInputAdptFail;
    } else if (rc < 0 && *working == 0) {
      *working = result = input ? kMapInputAdptFail : kMapOutputAdptFail;
    }
  });
  return result;
}

// File cards of one side at the end of the map; shadows not kept go to drop.
int SettleFileCards(MAPSTORUN* m, TavrIO* io, int* working, int result, Side side, Discards* drop) {
  OutputsFirst(m, [&](int i, bool input) {
    if (!OnSide(side, input)) return;
    const CARDINFO& c = m->optBlock.lpCards[i];
    TavrIOHandle* h = HandleOf(io, i);
    if (h != nullptr) {
      if (h->bCleanedUp) return;
      h->bCleanedUp = 1;
    }
    if (c.wAdapterType != ADAPTER_FILE || m->lpCardRun[i].lpszActualName == nullptr) return;
    LogCardCleanup(m, kMsgAdapterCallStartingTrace, i, 0);
    int rc = SettleFileCard(m, io->lpState, i, *working, h, drop);
    LogCardCleanup(m, kMsgAdapterCallEndedTrace, i, rc);
    if (rc >= 0) return;
    if (*working == 0) *working = result = input ? kMapInputAdptFail : kMapOutputAdptFail;
    if (h != nullptr && h->nAdapterRC >= 0) h->nAdapterRC = rc;
  });
  return result;
}



}  // namespace
}  // namespace commandrun

using namespace commandrun;

namespace commandrun {
namespace {

// Moves an input's copy back over its source (an input read through a copy
// and kept). Outputs are placed by OutputPlacement.
int PlaceShadow(TavrIOState* st, MAPSTORUN*, const char* actual, const char* target, int, int, int,
                PlaceFailure* why) {
  if (tavrRename(st, actual, target, 0) == 0) return 0;
  why->key = "AdptShadowRenameFail";
  why->error = errno;
  return kRenameFailed;
}

}  // namespace
}  // namespace commandrun

namespace commandrun {
namespace {

// What the end of the map does with an output file card's shadow.
enum class Fate { kNone, kPlace, kDrop };

// By OnSuccess after a success (or for a card of card scope that ended
// well), by OnFailure after a failure.
Fate OutputFate(MAPSTORUN* m, int i, int working, TavrIOHandle* h) {
  const CARDINFO& c = m->optBlock.lpCards[i];
  CardRunRecord& r = m->lpCardRun[i];
  const char* actual = r.lpszActualName;
  bool cardOk = h != nullptr && h->wCardStatus == 0 && r.wCardScope == 4;
  if (working != 0 && !cardOk) {
    if (r.bRollback) return Fate::kDrop;
    return access(actual, F_OK) == 0 ? Fate::kPlace : Fate::kNone;
  }
  switch (r.wActionIndex) {
    case 1:
      Record(h, actual);
      return Fate::kDrop;
    case 2: {
      time_t stamp;
      uint64_t size;
      if (!Examine(actual, &stamp, &size)) return Fate::kNone;
      Record(h, actual);
      if (size != 0) return Fate::kPlace;
      if (!(c.byCardFlags & CARD_FLAG_APPEND)) MarkNotCreated(m, i);
      return Fate::kDrop;
    }
    default:
      return Fate::kPlace;
  }
}

OutputToPlace Planned(MAPSTORUN* m, int i) {
  const CARDINFO& c = m->optBlock.lpCards[i];
  CardRunRecord& r = m->lpCardRun[i];
  OutputToPlace o;
  o.card = i;
  o.shadow = r.lpszActualName;
  o.target = c.szResource;
  o.append = (c.byCardFlags & CARD_FLAG_APPEND) != 0;
  o.syncError = r.nShadowSync == 1 ? 0 : r.nShadowSync < 0 ? -r.nShadowSync : -1;
  o.written = r.bShadowWritten != 0;
  o.writtenDev = r.dwShadowDev;
  o.writtenIno = r.dwShadowIno;
  o.writtenSize = r.dwShadowSize;
  if (r.bShadowHeld) {
    // The writer's descriptor itself goes with the output to its placement,
    // which keeps it open until the run is settled: no copy of it is made.
    o.writer = std::make_shared<const HeldDescriptor>(r.nShadowFd);
    r.bShadowHeld = 0;
    r.nShadowFd = -1;
  }
  o.retries = std::max(r.nCardRetries, 0);
  o.retryWait = std::max(r.nCardRetryWait, 0);
  return o;
}

std::vector<InputToConsume> InputsToConsume(const MAPSTORUN* m, int working);

// The output file cards at the end of the map: all placed in one step, or
// none (see outputplacement.h). The placement stays with the map until the
// run is settled (SettleOutputs). Shadows not kept go to drop.
int PlaceFileOutputs(MAPSTORUN* m, TavrIO* io, int* working, int result, Discards* drop) {
  std::vector<OutputToPlace> outputs;
  for (int i = m->nInputCards; i < TotalCards(m); ++i) {
    // Adapter outputs are committed after the files (SettleAdapterCards).
    if (m->optBlock.lpCards[i].wAdapterType != ADAPTER_FILE) continue;
    TavrIOHandle* h = HandleOf(io, i);
    if (h != nullptr) {
      if (h->bCleanedUp) continue;
      h->bCleanedUp = 1;
    }
    if (m->lpCardRun[i].lpszActualName == nullptr) continue;
    LogCardCleanup(m, kMsgAdapterCallStartingTrace, i, 0);
    Fate fate = OutputFate(m, i, *working, h);
    if (fate == Fate::kPlace) outputs.push_back(Planned(m, i));
    else LogCardCleanup(m, kMsgAdapterCallEndedTrace, i, 0);
    if (fate == Fate::kDrop) drop->push_back(i);
  }
  if (IsSubMapLevel(m)) {
    // A RUN sub-map's outputs are placed with the outermost map's.
    if (!outputs.empty()) {
      HandedUp* up = HandedUpOf(m, true);
      up->outputs.insert(up->outputs.end(), outputs.begin(), outputs.end());
    }
    for (const OutputToPlace& o : outputs) LogCardCleanup(m, kMsgAdapterCallEndedTrace, o.card, 0);
    return result;
  }
  // The outputs RUN sub-maps handed up join a run that stands so far, each
  // numbered past this map's cards; a run that failed drops them.
  const size_t own = outputs.size();
  if (HandedUp* up = HandedUpOf(m, false); up != nullptr && *working == 0) {
    int number = TotalCards(m);
    for (OutputToPlace o : up->outputs) {
      o.card = number++;
      outputs.push_back(o);
    }
  }
  auto placement = std::make_unique<OutputPlacement>([m](int card, int status) { ReportOutputStatus(m, card, status); });
  // The inputs it would consume standing as it does now: claimed before its
  // commit, so that of two consumers of one input only one stands.
  placement->WillConsume(InputsToConsume(m, *working));
  PlaceFailure why;
  bool placed = placement->Place(outputs, &why);
  outputs.resize(own);
  for (const OutputToPlace& o : outputs)
    LogCardCleanup(m, kMsgAdapterCallEndedTrace, o.card, placed || o.card != why.card ? 0 : kRenameFailed);
  if (!placed) {
    for (const OutputToPlace& o : outputs) drop->push_back(o.card);
    TavrIOHandle* h = why.card >= 0 ? HandleOf(io, why.card) : nullptr;
    NoteFailure(h, why);
    if (h != nullptr && h->nAdapterRC >= 0) h->nAdapterRC = kRenameFailed;
    if (*working == 0) *working = result = kMapOutputAdptFail;
    return result;
  }
  m->lpPlacement = placement.release();
  return result;
}

OutputPlacement* PlacementOf(MAPSTORUN* m) { return static_cast<OutputPlacement*>(m->lpPlacement); }

// The file inputs the run consumes once it stands (after a success, or by
// OnFailure Commit), each as it was read.
std::vector<InputToConsume> InputsToConsume(const MAPSTORUN* m, int working) {
  std::vector<InputToConsume> inputs;
  // A console run's file inputs are never consumed as files (DeleteIOfiles).
  const RunRequest* rq = m->lpRunRequest;
  if (rq != nullptr && rq->lpRunParent != nullptr && rq->lpRunParent->bConsole == 1) return inputs;
  for (int i = 0; i < m->nInputCards; ++i) {
    const CARDINFO& c = m->optBlock.lpCards[i];
    const CardRunRecord& r = m->lpCardRun[i];
    if (c.wAdapterType != ADAPTER_FILE || !(r.wActionIndex & 1) || (working != 0 && r.bRollback)) continue;
    if (r.nReadFile != 1 || !r.bReadVersion) continue;
    inputs.push_back({c.szResource, r.dwReadDev, r.dwReadIno, r.dwReadSize, r.nReadCtimeNs});
  }
  // RUN sub-maps' inputs are consumed with the run's only when it stands.
  HandedUp* up = HandedUpOf(const_cast<MAPSTORUN*>(m), false);
  if (up != nullptr && working == 0) inputs.insert(inputs.end(), up->inputs.begin(), up->inputs.end());
  return inputs;
}

// The cards' sessions RUN sub-maps handed up, of one side, settled by the
// outermost map: with the run's code once it failed, else with the sub-map's
// own. One that fails fails the run as a card's would.
void SettleHandedSessions(MAPSTORUN* m, int* working, int* result, Side side, Phase phase = Phase::kAll) {
  HandedUp* up = IsSubMapLevel(m) ? nullptr : HandedUpOf(m, false);
  if (up == nullptr) return;
  for (HandedSession& s : up->sessions) {
    if (s.session == nullptr || !OnSide(side, s.source) || !InPhase(phase, s.adapter)) continue;
    std::string text;
    int rc = qrx::adapters::SettleCardSession(s.session, *working != 0 ? *working : s.code, true, &text);
    qrx::adapters::ReleaseCardSession(&s.session);
    if (rc < 0 && *working == 0 && s.source) {
      NoteUnsettledSource(m, "RUN sub-map card", text.c_str());
      *result = kMapInputAdptFail;
    } else if (rc < 0 && *working == 0) {
      *working = *result = kMapOutputAdptFail;
    } else if (rc >= 0 && *working == 0 && s.code == 0 && !s.source) {
      NoteCommittedOutput(m, "an output card of a RUN sub-map");
    }
  }
}

// The outputs the placement put back are the run's no more: their shadows
// go, and the placement with them.
void DropPlacement(MAPSTORUN* m, OutputPlacement* p, Discards* drop) {
  for (int i = m->nInputCards; i < TotalCards(m); ++i)
    if (m->lpCardRun[i].lpszActualName != nullptr && access(m->lpCardRun[i].lpszActualName, F_OK) == 0)
      drop->push_back(i);
  delete p;
  m->lpPlacement = nullptr;
}

// The inputs the commit claimed and DropClaims removed are consumed: the
// settlement after it does not look for them again.
void MarkConsumed(MAPSTORUN* m, const OutputPlacement& p) {
  for (int i = 0; i < m->nInputCards; ++i) {
    const CARDINFO& c = m->optBlock.lpCards[i];
    CardRunRecord& r = m->lpCardRun[i];
    if (c.wAdapterType != ADAPTER_FILE || r.nReadFile != 1 || !r.bReadVersion) continue;
    const int done = p.Consumed(c.szResource, {r.dwReadDev, r.dwReadIno, r.dwReadSize, r.nReadCtimeNs});
    // A removal that failed is named; the run's journal stays for it.
    if (done > 0) r.bInputConsumed = 1;
    else if (done < 0) r.nConsumeError = -done;
  }
  if (HandedUp* up = HandedUpOf(m, false))
    std::erase_if(up->inputs, [&](const InputToConsume& in) {
      return p.Consumed(in.path, {in.dev, in.ino, in.size, in.ctimeNs}) > 0;
    });
}

// After the outputs are placed, the other outputs are committed; when one
// of those fails, the placed files are put back. Otherwise the placement
// stands and records the inputs about to be consumed; when that record
// cannot be put on disk the run fails (76) as a failed placement does, its
// outputs put back and every source kept.
void StandOrUndo(MAPSTORUN* m, TavrIO* io, int workingBefore, int* working, int* result, Discards* drop) {
  OutputPlacement* p = PlacementOf(m);
  if (p == nullptr) return;
  if (workingBefore == 0 && *working != 0) {
    p->Undo();
    DropPlacement(m, p, drop);
    return;
  }
  PlaceFailure why;
  if (p->Commit(InputsToConsume(m, *working), &why)) return;
  DropPlacement(m, p, drop);
  if (why.inputTaken) {
    // Another consumer (a second watch or server on the folder) ran the
    // input and took it first: this run did not happen. Its outputs are put
    // back, nothing of it is consumed, and the report says why.
    qrx::runtime::NoteSystemReasonText(why.reason);
    RollBackEveryCard(m);
    if (*working == 0) *working = *result = kMapInputAdptFail;
    return;
  }
  TavrIOHandle* h = why.card >= 0 && why.card < TotalCards(m) ? HandleOf(io, why.card) : nullptr;
  NoteFailure(h, why);
  if (h != nullptr && h->nAdapterRC >= 0) h->nAdapterRC = kRenameFailed;
  qrx::runtime::NoteSystemReasonText(why.reason);
  RollBackEveryCard(m);
  if (*working == 0) *working = *result = kMapOutputAdptFail;
}

}  // namespace
}  // namespace commandrun

extern "C" int KeepPlacementJournal(MAPSTORUN* m) {
  return m != nullptr && m->lpPlacement != nullptr && PlacementOf(m)->KeepJournal() ? 1 : 0;
}

void ConsumeClaimedInputs(MAPSTORUN* m) {
  OutputPlacement* p = m != nullptr ? PlacementOf(m) : nullptr;
  if (p == nullptr) return;
  p->DropClaims();
  MarkConsumed(m, *p);
}

extern "C" void SettleOutputs(MAPSTORUN* m) {
  if (m == nullptr || m->lpPlacement == nullptr) return;
  OutputPlacement* p = PlacementOf(m);
  m->lpPlacement = nullptr;
  p->Settle();
  delete p;
}

extern "C" int RenameShadowFile(TavrIOState* st, MAPSTORUN* m, const char* actual,
                                const char* target, int input, int append, int card) {
  PlaceFailure why;
  int rc = 0;
  if (input) {
    rc = PlaceShadow(st, m, actual, target, input, append, card, &why);
  } else {
    // An output alone is placed as the end of a map places its outputs: on
    // disk first, and an append that fails is cut back.
    OutputToPlace o;
    o.card = card;
    o.shadow = actual;
    o.target = target;
    o.append = append != 0;
    OutputPlacement p([m](int c, int status) { ReportOutputStatus(m, c, status); });
    if (p.Place({o}, &why) && p.Commit({}, &why)) {
      p.Settle();
    } else {
      rc = kRenameFailed;
    }
  }
  if (rc != 0) errno = why.error;
  return rc;
}

namespace {
thread_local int tlsCutByStop = 0;
}  // namespace

extern "C" int CleanupCutByStop(void) { return tlsCutByStop; }

extern "C" void RollBackEveryCard(MAPSTORUN* m) {
  if (m == nullptr || m->lpCardRun == nullptr) return;
  for (int i = 0; i < TotalCards(m); ++i) {
    m->lpCardRun[i].bRollback = 1;
    qrx::adapters::ForceCardSessionRollback(m->lpCardRun[i].lpAdapterSession);
  }
}

extern "C" int DoCleanup(MAPSTORUN* m, TavrIO* io, int code, int final, int card) {
  if (m->lpCardRun == nullptr || m->optBlock.lpCards == nullptr) return code;
  int16_t shown = 0;
  int working = IsSuccess(&shown, m->dwFailMask, static_cast<int16_t>(code)) ? 0 : code;
  int result = code;
  // Adapters served through platform objects read the map's code here.
  if (m->hMapObj) vpiPropertySetInteger(static_cast<VPIOBJ>(m->hMapObj), VPI_P_RC, 0, working);
  // File cards are settled once, at the end of the map. Then every output
  // is settled before any source is consumed (a dequeue committed, mail
  // deleted), and a failure to place an output is the code the sources are
  // settled with. Output files go first, all or nothing, as they alone can
  // be put back should an adapter output's commit fail after them.
  // Sources are settled only there, once each, whatever their scope: a
  // source read in bursts keeps its unit of work open across the bursts,
  // since what it read is in outputs that are placed only at the map's end.
  const bool end = final && card == -1;
  const unsigned long cutBefore = sysio::PausesCutOnThisThread();
  if (end) tlsCutByStop = 0;
  if (card == -1 && !end) RuleCleanups(m, &working, &result, Side::kOutputs);
  Discards drop;
  std::optional<sysio::SourcesSettling> sourcesAfterOutputs;
  if (end) {
    SettleOutputs(m);  // a placement left by an earlier pass
    result = PlaceFileOutputs(m, io, &working, result, &drop);
    const int placedWith = working;
    if (m->hMapObj) vpiPropertySetInteger(static_cast<VPIOBJ>(m->hMapObj), VPI_P_RC, 0, working);
    for (Phase phase : {Phase::kSends, Phase::kHeld}) {
      RuleCleanups(m, &working, &result, Side::kOutputs, phase);
      result = SettleAdapterCards(m, io, &working, result, final, card, Side::kOutputs, phase);
      SettleHandedSessions(m, &working, &result, Side::kOutputs, phase);
      if (m->hMapObj) vpiPropertySetInteger(static_cast<VPIOBJ>(m->hMapObj), VPI_P_RC, 0, working);
    }
    StandOrUndo(m, io, placedWith, &working, &result, &drop);
    // An output step that failed because a stop cut its retries failed by
    // the stop, not by the run's data: the run is settled as one cut short,
    // every card rolled back, so that no source is consumed (whatever the
    // cards' OnFailure) and the next start runs it again.
    if (working != 0 && sysio::PausesCutOnThisThread() != cutBefore) {
      RollBackEveryCard(m);
      tlsCutByStop = 1;
    }
    // Else what the run placed stands (or it failed by its data): a source
    // left now would run twice, so the pauses of its settlement let the
    // run finish as a read from a peer does.
    if (tlsCutByStop == 0) sourcesAfterOutputs.emplace();
    if (m->hMapObj) vpiPropertySetInteger(static_cast<VPIOBJ>(m->hMapObj), VPI_P_RC, 0, working);
    RuleCleanups(m, &working, &result, Side::kInputs);
    ReleaseRuleCleanups(m);
  }
  result = SettleAdapterCards(m, io, &working, result, final, card, end ? Side::kInputs : Side::kOutputs);
  if (end) SettleHandedSessions(m, &working, &result, Side::kInputs);
  if (m->hMapObj) vpiPropertySetInteger(static_cast<VPIOBJ>(m->hMapObj), VPI_P_RC, 0, working);
  if (card == -1) {
    WriteAdapterBackups(m, io, result, final);
    if (!ResetOutputStreams(m, io, final)) return kMapNoMemory;
  }
  if (!end) return result;
  const int n = TotalCards(m);
  result = SettleFileCards(m, io, &working, result, Side::kInputs, &drop);
  WriteBackups(m, io, result);
  // Dropped shadows hold no one's data any more: one left is a leftover the
  // next start removes.
  for (int i : drop) (void)sysio::RemoveFile(m->lpCardRun[i].lpszActualName);
  for (int i = 0; i < n; ++i) {
    CloseBackup(m, io->lpState, i);
    std::free(m->lpCardRun[i].lpszActualName);
    m->lpCardRun[i].lpszActualName = nullptr;
    ReleaseShadowDescriptor(&m->lpCardRun[i]);
    std::free(m->lpCardRun[i].lpDBInfo);
    m->lpCardRun[i].lpDBInfo = nullptr;
    qrx::adapters::ReleaseCardSession(&m->lpCardRun[i].lpAdapterSession);
  }
  return result;
}
