// What a run records for those who watch it, per running instance (kept by
// the worker and the runtime's progress hooks, read by the report log and
// the monitor and status servers): its run numbers and
// ticks, its running-map slot, the audit path and a copy of the run's card
// records taken when the run ends (the run context itself is released by the
// worker soon after the end-of-run reports are made). Kept beside the
// instance record, keyed by it, from the start of the run until both the
// monitor's end packet and the statistics' run end are done.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runrecords.h"

struct THREADPARAM;
struct MAPSTORUN;

namespace qrx::launcher {

struct RunInfo {
  uint32_t serverRun = 0;   // 1 for the first run since start-up
  uint32_t watchRun = 0;    // 1 for the watch's first run
  uint32_t startTick = 0;
  uint32_t endTick = 0;
  bool auditOn = false;
  std::string auditPath;
  std::vector<CARDINFO> cards;  // masked names, no pointers
  // Where the run stands (the running-map list): the runtime's progress
  // code, the card in hand plus 1 (0 none) and its file or adapter name.
  int32_t progressCode = 0;
  int32_t progressCard = 0;
  std::string progressText;
  bool monitorDone = false;
  bool runEnded = false;
  // Why a failed run failed, when one of its cards said so: the card's
  // number (1-based, inputs first) and its text; 0 and "" otherwise.
  int failedCard = 0;
  std::string failure;
  // Why the map itself stopped (a failed function's code and text); ""
  // otherwise.
  std::string mapFailure;
};

// A copy of the instance's record (an empty one when there is none).
RunInfo GetRunInfo(const THREADPARAM* tp);
// Runs fn on the instance's record under the table's lock, making it first.
template <typename Fn>
void WithRunInfo(const THREADPARAM* tp, Fn fn);
// Marks one side done; the record goes once both are.
void RunInfoDone(const THREADPARAM* tp, bool monitorSide);

// Takes a copy of the run's cards with their masked names and no pointers.
void CaptureRunCards(const THREADPARAM* tp, const CARDINFO* cards, uint32_t count);
// Takes the cards of the instance's run context while it still has one.
void CaptureInstanceCards(const THREADPARAM* tp);

// A status call of the engine during a run of the event server (state: the
// run's I/O state, record: the engine's status record): the runtime keeps
// the run's progress and the instance's record gets a copy. Sub-runs are
// left out: the list shows the watch's own map.
void NoteEngineProgress(void* state, const void* record);
// The run's progress as the runtime keeps it, copied into its instance's
// record (the runtime's progress hook: an input read that may wait began).
void CopyRunProgress(const MAPSTORUN* m);

// The name a report shows for a card: its masked resource text when the
// alias library made one, else its resource text with any secret masked.
std::string ShownCardName(const CARDINFO& c);

// Internal: the locked table access behind WithRunInfo.
void LockRunInfo();
void UnlockRunInfo();
RunInfo& RunInfoOf(const THREADPARAM* tp);

template <typename Fn>
void WithRunInfo(const THREADPARAM* tp, Fn fn) {
  LockRunInfo();
  fn(RunInfoOf(tp));
  UnlockRunInfo();
}

}  // namespace qrx::launcher
