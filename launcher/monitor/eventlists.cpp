// Status event records: the failure, function-failure and running-map lists
// that DoStat feeds, the reply builders of the status list commands and the
// server-wide pending limit (InitPendingHigh pauses every trigger,
// InitPendingLow continues them). Lists change under gmtStatus (the
// running-map slots under gmtRunMap too); the failure lists keep at most
// kMaxKept entries, dropping the oldest, so that replies stay bounded.
#include "launcher/monitor/eventlists.h"

#include "launcher/core/cardtext.h"

#include <pthread.h>

#include <cstring>
#include <deque>
#include <vector>

#include "launcher/config/qslfile.h"
#include "launcher/config/settings.h"
#include "launcher/core/globals.h"
#include "launcher/core/support.h"
#include "launcher/record/stats.h"
#include "launcher/dispatch/runinfo.h"
#include "launcher/monitor/servers.h"
#include "launcher/dispatch/threadparam.h"
#include "launcher/dispatch/triggerpause.h"
#include "launcher/dispatch/triggers.h"
#include "platform/tavradpt.h"
#include "platform/tavrrmgr.h"
#include "runtime/cardio/maprun_records.h"
#include "runtime/cardio/statuscodes.h"
#include "runtime/foundation/msgids.h"

// A run's record is the runs' own (dispatch/runinfo.h).
using qrx::launcher::GetRunInfo;
using qrx::launcher::RunInfo;
using qrx::launcher::RunInfoDone;

namespace monitor {

namespace {

constexpr size_t kMaxKept = 10000;
constexpr size_t kCardRecord = 276;

struct FailureRecord {
  int32_t watch, instance, start;
  uint16_t code, card;
  int32_t cardStatus;
};

// Never destroyed: workers may report while the process exits.
auto& gFailures = *new std::deque<FailureRecord>;
auto& gFunctionFailures = *new std::deque<FunctionFailure>;
auto& gRunning = *new std::vector<const THREADPARAM*>;  // slots; null = free (gmtRunMap)
thread_local const FunctionFailure* tlFailure = nullptr;

void PutFailure(uint8_t* at, const FailureRecord& f) {
  PutBE32(at, f.watch);
  PutBE32(at + 4, f.instance);
  PutBE32(at + 8, f.start);
  PutBE16(at + 12, f.code);
  PutBE16(at + 14, f.card);
  PutBE32(at + 16, f.cardStatus);
}

void AddCard(WireBuffer& b, uint8_t flag, uint16_t type, const char* name) {
  uint8_t* r = b.Grow(kCardRecord);
  r[0] = flag;
  char shortName[11] = "";
  if (GetAdptString(shortName, type, 2, sizeof shortName, nullptr) == nullptr) shortName[0] = '\0';
  PutText(r + 1, 11, shortName);
  PutText(r + 12, 261, qrx::launcher::ShownCardText(type, name).c_str());
}

void AddInstanceCards(WireBuffer& b, const THREADPARAM* tp, bool pendingFlags) {
  uint32_t n = static_cast<uint32_t>(tp->wInputs) + tp->wOutputs;
  for (uint32_t i = 0; i < n && tp->lpIO != nullptr; ++i) {
    const THREADIO& io = tp->lpIO[i];
    uint8_t flag = pendingFlags && i < tp->wInputs && !io.bPresent ? 1 : 0;
    AddCard(b, flag, io.wType, io.szName);
  }
}

}  // namespace

void InitEventLogStuff() {
  pthread_mutex_lock(&gmtStatus);
  gFailures.clear();
  gFunctionFailures.clear();
  pthread_mutex_lock(&gmtRunMap);
  gRunning.assign(100, nullptr);
  pthread_mutex_unlock(&gmtRunMap);
  pthread_mutex_unlock(&gmtStatus);
}

void FreeEventLogStuff() {
  pthread_mutex_lock(&gmtStatus);
  gFailures.clear();
  gFunctionFailures.clear();
  pthread_mutex_lock(&gmtRunMap);
  gRunning.clear();
  pthread_mutex_unlock(&gmtRunMap);
  pthread_mutex_unlock(&gmtStatus);
}

void EventRunFailed(THREADPARAM* tp) {
  if (tp == nullptr) return;
  FailureRecord f{static_cast<int32_t>(tp->dwWatch), static_cast<int32_t>(tp->dwInstance),
                  static_cast<int32_t>(tp->tRunStart), static_cast<uint16_t>(tp->wReturnCode), 0, 0};
  // The worker records the first card whose I/O failed in the run context.
  if (const MAPSTORUN* m = tp->lpRun) {
    f.card = static_cast<uint16_t>(m->nCardsEnded);
    f.cardStatus = m->nCardsEnded != 0 ? m->nCardPhase : 0;
  }
  uint8_t record[20];
  PutFailure(record, f);
  SendMapFailure(record);
  if (gFailures.size() >= kMaxKept) gFailures.pop_front();
  gFailures.push_back(f);
}

void EventRunStarted(THREADPARAM* tp) {
  if (tp == nullptr) return;
  pthread_mutex_lock(&gmtRunMap);
  size_t slot = 0;
  while (slot < gRunning.size() && gRunning[slot] != nullptr) ++slot;
  if (slot == gRunning.size()) gRunning.resize(gRunning.size() + 100, nullptr);
  gRunning[slot] = tp;
  pthread_mutex_unlock(&gmtRunMap);
}

void EventRunEnded(THREADPARAM* tp) {
  if (tp == nullptr) return;
  pthread_mutex_lock(&gmtRunMap);
  for (auto& s : gRunning)
    if (s == tp) s = nullptr;
  pthread_mutex_unlock(&gmtRunMap);
  RunInfoDone(tp, false);
}

// Runs under gmtStatus after the pending count changed. Compared unsigned as
// the thresholds are, but a count below zero (a transient of concurrent
// updates) is taken as 0 so that it never pauses every trigger.
void EventPendingCheck() {
  int32_t pending = tavrStat.nPending;
  uint32_t value = pending < 0 ? 0 : static_cast<uint32_t>(pending);
  SendThresholdInfo(1, static_cast<int32_t>(value));
  if (nInitPendingHigh == 0) return;
  if (value >= static_cast<uint32_t>(nInitPendingHigh) && !bInitPendingMet) {
    bInitPendingMet = 1;
    LauncherLogMsg(kMsgAllTriggersPaused, "");
    SettleTriggerPause();
  } else if (value <= static_cast<uint32_t>(nInitPendingLow) && bInitPendingMet) {
    bInitPendingMet = 0;
    LauncherLogMsg(kMsgAllTriggersContinued, "");
    // A server pause keeps them paused; its resume continues them.
    SettleTriggerPause();
  }
}

void RecordFunctionFailure(THREADPARAM* tp, const FunctionFailure* f) {
  if (f == nullptr) return;
  tlFailure = f;
  DoStat(kStatFunctionFailure, 0, tp);
  tlFailure = nullptr;
}

void EventFunctionFailure(THREADPARAM* tp) {
  if (tlFailure == nullptr) return;
  FunctionFailure f = *tlFailure;
  if (tp != nullptr) {
    f.dwWatch = tp->dwWatch;
    f.dwInstance = tp->dwInstance;
  }
  f.wCount = 1;
  f.szName[sizeof f.szName - 1] = '\0';
  if (gFunctionFailures.size() >= kMaxKept) gFunctionFailures.pop_front();
  gFunctionFailures.push_back(f);
}

void BuildWatchList(ListReply& out) {
  for (uint32_t w = 0; w < se.dwCount && w < kMaxWatches; ++w) {
    const EVENT_TRIGGER& e = (*se.lpWatches)[w];
    const TIMETORUN& t = ttr[w];
    uint8_t* r = out.buffer.Grow(616);
    PutBE32(r, w);
    PutText(r + 4, 34, t.szSystemName);
    PutText(r + 38, 34, e.szMapName);
    PutText(r + 72, 264, e.szMapFile);
    PutText(r + 336, 264, t.szQslPath);
    PutBE32(r + 600, e.tt.wInterval);
    PutBE32(r + 604, e.tt.wIntervalUnit);
    PutBE32(r + 608, e.wInputCount);
    PutBE32(r + 612, e.wOutputCount);
    for (uint16_t i = 0; i < e.wInputCount && e.lpInputCards; ++i) {
      const MAPINPUTCARDS& c = e.lpInputCards[i];
      AddCard(out.buffer, static_cast<uint8_t>(c.bTrigger), c.wSourceType, c.szSource);
    }
    for (uint16_t i = 0; i < e.wOutputCount && e.lpOutputCards; ++i) {
      const MAPOUTPUTCARDS& c = e.lpOutputCards[i];
      AddCard(out.buffer, 0, c.wTargetType, c.szTarget);
    }
    ++out.count;
  }
}

void BuildFailureList(ListReply& out) {
  for (const FailureRecord& f : gFailures) PutFailure(out.buffer.Grow(20), f);
  out.count = static_cast<uint32_t>(gFailures.size());
}

void BuildRunningMapList(ListReply& out) {
  pthread_mutex_lock(&gmtRunMap);
  for (const THREADPARAM* tp : gRunning) {
    if (tp == nullptr) continue;
    RunInfo info = GetRunInfo(tp);
    uint8_t* r = out.buffer.Grow(320);
    PutBE32(r, tp->dwWatch);
    PutBE32(r + 4, tp->dwInstance);
    PutBE32(r + 8, static_cast<uint32_t>(info.progressCode));
    PutBE32(r + 12, static_cast<uint32_t>(info.progressCard));
    PutBE32(r + 16, tp->wInputs);
    PutBE32(r + 20, tp->wOutputs);
    PutText(r + 24, 34, info.progressText.c_str());
    PutText(r + 58, 262, info.auditPath.c_str());
    AddInstanceCards(out.buffer, tp, false);
    ++out.count;
  }
  pthread_mutex_unlock(&gmtRunMap);
}

// Takes every watch's pending lock in watch order (the order the pending
// lists keep), so it runs under gmtStatInfo and not gmtStatus.
void BuildPendingList(ListReply& out) {
  uint32_t watches = se.dwCount < kMaxWatches ? se.dwCount : kMaxWatches;
  for (uint32_t w = 0; w < watches; ++w) pthread_mutex_lock(&ttr[w].csPending);
  for (uint32_t w = 0; w < watches; ++w) {
    for (THREADPARAM* tp = FirstPending(w); tp != nullptr; tp = NextPending(w, tp)) {
      uint8_t* r = out.buffer.Grow(24);
      PutBE32(r, w);
      PutBE32(r + 4, tp->dwInstance);
      PutBE32(r + 8, tp->wInputs);
      PutBE32(r + 12, tp->wOutputs);
      AddInstanceCards(out.buffer, tp, true);
      ++out.count;  // counted as listed, so count and records always agree
    }
  }
  for (uint32_t w = watches; w-- > 0;) pthread_mutex_unlock(&ttr[w].csPending);
}

void BuildFunctionFailureList(ListReply& out) {
  for (const FunctionFailure& f : gFunctionFailures) {
    uint8_t* r = out.buffer.Grow(52);
    PutBE32(r, f.dwWatch);
    PutBE32(r + 4, f.dwInstance);
    PutBE32(r + 8, f.dwKind);
    PutBE32(r + 12, static_cast<uint32_t>(f.nResult));
    PutBE16(r + 16, 1);
    memcpy(r + 18, f.szName, 34);
  }
  out.count = static_cast<uint32_t>(gFunctionFailures.size());
}

void BuildLimitsList(ListReply& out) {
  uint8_t* r = out.buffer.Grow(16);
  PutBE32(r, gnMaxThreads);
  PutBE32(r + 4, gnWatchMaxThreads);
  PutBE32(r + 8, nInitPendingHigh);
  PutBE32(r + 12, nInitPendingLow);
  out.count = 1;
}

}  // namespace monitor
