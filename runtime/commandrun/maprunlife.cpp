// A map run's life cycle, from its booking to its settlement (see maprunlife.h).
#include "runtime/commandrun/maprunlife.h"

#include <cerrno>
#include <cstdlib>

#include "runtime/cardio/runfiles.h"
#include "runtime/cardio/statuscodes.h"
#include "runtime/commandrun/cardoverrides.h"
#include "runtime/commandrun/handedup.h"
#include "runtime/commandrun/runchain.h"
#include "runtime/commandrun/rundriver.h"
#include "runtime/exits/exitlib.h"
#include "runtime/exits/runexit.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/commandrun/cmdparser.h"
#include "sysio/claim_marks.h"
#include "sysio/logopen.h"
#include "sysio/retry_pause.h"

namespace commandrun {
namespace {

// Shadow files for the file cards, in card order: 0, or the code of the
// cause that stopped them (a name that could not be stored, or an input
// that could not be copied whole).
int MakeShadows(MAPSTORUN* m, TavrIO* io) {
  for (uint32_t i = 0; i < m->optBlock.dwCardCount; ++i) {
    if (m->optBlock.lpCards[i].wAdapterType != ADAPTER_FILE) continue;
    if (CheckForShadowFile(m, io->lpState, static_cast<int>(i))) continue;
    return m->lpCardRun[i].lpszActualName == nullptr ? kMapNoMemory : kIoShadow;
  }
  return 0;
}

// Ends a run before the engine: what it made for itself goes, and the host
// is told why.
LivedRun NotStarted(MAPSTORUN* m, TavrIO* io, RunHooks& hooks, RunStep step, int code) {
  DropShadows(m, io);
  if (step == RunStep::kMapObjects || step == RunStep::kAudit) CloseRunAuditEarly(m, io);
  LivedRun out;
  out.step = step;
  out.code = code;
  hooks.FailedStart(m, io, step, code);
  return out;
}

}  // namespace

int EnterMapFolder(MAPSTORUN* m, qrx::cardio::PlainWorkClaim* work) {
  m->nUniqueFile = static_cast<int32_t>(__atomic_add_fetch(&uUniqueFile, 1, __ATOMIC_SEQ_CST));
  // Every map a run loads, at every RUN depth, is a file the server reads:
  // no log, audit log, trace or output may ever be written into it. The
  // note's look at the map also shows its folder reached: only a map not
  // found leaves the folder to a look of its own.
  const bool mapStands =
      SplitMapPath(m) != 0 && sysio::NoteServerFile(m->szMapPath, m->bSubRun ? "RUN sub-map" : "map");
  if (!mapStands && !GotoMapDirectory(m)) {
    TAVR_DEBUG(errno, "Error - the map's folder cannot be reached: ", m->szMapPath);
    return kIoInvMapDir;
  }
  // A name that does not fit its field is never cut (it is left as it was);
  // the run goes on and the name is only logged.
  if (!FixDirectories(m)) TAVR_DEBUG(errno, "Error - a run file name does not fit: ", m->szMapPath);
  work->Take(m);
  return 0;
}

LivedRun LiveMapRun(MAPSTORUN* m, TavrIO* io, RunHooks& hooks) {
  // Retry pauses that the stop cuts on this thread from here to the end of
  // the engine are this run's (RUN sub-maps run on it too): each ended one
  // of its steps before its retries did.
  const unsigned long cutBefore = sysio::PausesCutOnThisThread();
  // From before its inputs are read to its settlement: the claim of a
  // version another run read too is decided by marks that live as long.
  const sysio::RunInFlight inFlight;
  if (!hooks.Book(m, io)) return NotStarted(m, io, hooks, RunStep::kBooking, kMapResourceMgrFail);
  if (int code = MakeShadows(m, io)) return NotStarted(m, io, hooks, RunStep::kShadows, code);
  if (!OpenRunAudit(m, io)) return NotStarted(m, io, hooks, RunStep::kAudit, kMapOpenAuditFail);
  if (!hooks.MakeMapObjects(m, io)) return NotStarted(m, io, hooks, RunStep::kMapObjects, kMapNoMemory);
  // Exit libraries stay loaded while any map runs.
  ExitLibNoteRun(1);
  io->lpState->bRunStarted = 1;
  if (m->nEcho > 1) SortEchoData(m);
  // An event run is the first of its worker's chain of map runs, so that a
  // RUN of its own map is known as the cycle it is (see runchain.h).
  const RunChainLink outermost(m->szMapPath, ChainRole::kOutermost);
  const int engine = hooks.RunEngine(m, io);
  const bool stepCut = sysio::PausesCutOnThisThread() != cutBefore;
  LivedRun out;
  out.started = true;
  out.settled = SettleMapRun(m, io, engine, hooks, stepCut);
  out.code = out.settled.code;
  ExitLibNoteRun(-1);
  return out;
}

namespace {

// An input card whose removal failed after its run stood.
bool AnInputStayedByFailure(const MAPSTORUN* m) {
  if (m->lpCardRun == nullptr) return false;
  for (uint32_t i = 0; i < m->optBlock.dwCardCount; ++i)
    if (m->lpCardRun[i].bInputSide && m->lpCardRun[i].nConsumeError != 0) return true;
  return false;
}

}  // namespace

SettledRun SettleMapRun(MAPSTORUN* m, TavrIO* io, int engine, RunHooks& hooks, bool stepCutByStop) {
  SettledRun out;
  int16_t ignored = 0;
  const bool engineFailed = !IsSuccess(&ignored, m->dwFailMask, static_cast<int16_t>(engine));
  bool cutShort = stepCutByStop || (hooks.Stopping() && engineFailed);
  if (cutShort) RollBackEveryCard(m);
  // A step the stop cut (a card never opened, an adapter call given up)
  // fails only that step: the map may still end well without it. Its
  // success is not the run's: the run ends as one the stop ended.
  if (stepCutByStop && !engineFailed) {
    engine = kMapUserAborted;
    m->wResult = static_cast<int16_t>(engine);
  }
  hooks.Settling(true);
  out.code = DoCleanup(m, io, static_cast<uint16_t>(engine), 1, -1);
  // A stop that cut the retries of an output step failed the run, which the
  // clean-up then rolled back whole: it too was cut short by the stop.
  if (CleanupCutByStop() != 0) cutShort = true;
  // The sub-maps this run's RUN exits loaded (or held in the cache) go with it.
  ReleaseSubMaps(m, io);
  hooks.CleanedUp(m, io, out.code, cutShort);
  FinishRunAudit(m, io, out.code);
  out.success = IsSuccess(&out.shown, m->dwFailMask, static_cast<int16_t>(out.code)) != 0;
  hooks.Judged(m, io, out.code, out.success, out.shown);
  // A map that ran settles its cards' data: after a success by OnSuccess,
  // after a failure only the cards whose OnFailure is Commit. A RUN sub-map
  // hands its inputs up; the outermost map consumes them once it stands.
  out.consumed = out.success || m->bOnlySourcesUnsettled != 0;
  // The inputs the commit claimed go first (the card settlement below then
  // leaves them be); a run that did not stand gave them back already.
  ConsumeClaimedInputs(m);
  DeleteIOfiles(io, out.consumed ? 1 : 0);
  RunHooks::Leftovers left;
  if (out.consumed) ConsumeHandedUpInputs(m, &left.inputs);
  if (HandedUp* up = IsSubMapLevel(m) ? nullptr : HandedUpOf(m, false)) {
    left.sources = up->unsettled;
    left.warnings = *up->warnings;
    if (!out.consumed) left.committed = up->committed;
  }
  DropHandedUp(m);
  if (out.consumed && (!left.inputs.empty() || AnInputStayedByFailure(m)))
    left.unrecorded = KeepPlacementJournal(m) == 0;
  SettleOutputs(m);
  hooks.Settling(false);
  hooks.Consumed(m, io, out.consumed, left);
  if (m->bDeleteWork) DeleteWorkFiles(m);
  // The engine hands a result text back only with code 30; it is the run's.
  std::free(m->lpEngineResult);
  m->lpEngineResult = nullptr;
  m->dwEngineResultLen = 0;
  return out;
}

void SettleUnstartedRun(MAPSTORUN* m) {
  DropHandedUp(m);
  SettleOutputs(m);
}

}  // namespace commandrun
