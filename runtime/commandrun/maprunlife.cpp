// A map run's life cycle after the engine (see maprunlife.h).
#include "runtime/commandrun/maprunlife.h"

#include <cstdlib>

#include "runtime/cardio/runfiles.h"
#include "runtime/cardio/statuscodes.h"
#include "runtime/commandrun/cardoverrides.h"
#include "runtime/commandrun/handedup.h"
#include "runtime/commandrun/rundriver.h"
#include "runtime/exits/exitlib.h"
#include "runtime/exits/runexit.h"

namespace commandrun {

SettledRun SettleMapRun(MAPSTORUN* m, TavrIO* io, int engine, RunHooks& hooks) {
  SettledRun out;
  int16_t ignored = 0;
  const bool cutShort = hooks.Stopping() && !IsSuccess(&ignored, m->dwFailMask, static_cast<int16_t>(engine));
  if (cutShort) RollBackEveryCard(m);
  hooks.Settling(true);
  out.code = DoCleanup(m, io, static_cast<uint16_t>(engine), 1, -1);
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
  DeleteIOfiles(io, out.consumed ? 1 : 0);
  RunHooks::Leftovers left;
  if (out.consumed) ConsumeHandedUpInputs(m, &left.inputs);
  if (HandedUp* up = IsSubMapLevel(m) ? nullptr : HandedUpOf(m, false)) left.sources = up->unsettled;
  DropHandedUp(m);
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
