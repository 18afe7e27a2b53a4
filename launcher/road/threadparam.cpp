// Watch instances and the pending lists (see threadparam.h): setting an
// instance up from its watch, copying it, and the per-watch lists with the
// high and low limits that pause and continue the watch's trigger.
#include "launcher/road/threadparam.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/core/boundedcopy.h"
#include "launcher/core/globals.h"
#include "launcher/config/qslfile.h"
#include "launcher/road/triggers.h"
#include "launcher/monitor/monitoring.h"
#include "platform/qrixpi.h"
#include "platform/tavrrmgr.h"
#include "runtime/foundation/msglog.h"

namespace {

constexpr char kSource[] = "es_misc";

void Log(int id, const char* detail) { ZNLogMsg(id, detail, -1, kSource, __LINE__); }

// Card names are cut to what an instance card holds; a name too long for
// its card is refused later, where the run's card is filled.
void CopyName(char* to, const char* from) { CopyBounded(to, kThreadIoNameSize, from); }

// Wildcard fields of an instance created by `card` (0xffff: the timer).
void FillWildcard(THREADPARAM* tp, const TIMETORUN& t, const EVENT_TRIGGER& e, uint16_t card) {
  // Stays -1, meaning no wildcard, unless one of the two cases below applies: the watch already
  // has a wildcard card whose fields are copied, or its -2 asks for them to be worked out from the
  // card that created the instance.
  tp->nWildCard = -1;
  if (t.nWildCard >= 0) {
    tp->nWildCard = t.nWildCard;
    tp->wWildOffset = t.wWildOffset;
    tp->wWildSpan = t.wWildSpan;
    tp->wWildLen = t.wWildLen;
    return;
  }
  if (t.nWildCard != -2 || card == 0xffff || card >= e.wInputCount) return;
  // The wildcard part must begin with a star; a name with only question marks leaves nWildCard at
  // -1.
  const char* name = e.lpInputCards[card].szSource;
  const char* star = std::strchr(name, '*');
  if (star == nullptr) return;
  // Walks back to the last star or question mark. The star found above ends the walk at the
  // latest, so last is not before star.
  size_t last = std::strlen(name) - 1;
  while (last > 0 && name[last] != '*' && name[last] != '?') --last;
  tp->nWildCard = static_cast<int16_t>(card);
  tp->wWildOffset = static_cast<uint16_t>(star - name);
  tp->wWildLen = static_cast<uint16_t>(std::strlen(name));
  tp->wWildSpan = static_cast<uint16_t>(last - (star - name) + 1);
}

// The bound is checked before either card array is indexed; the instance must have its cards
// allocated.
bool IsFileTriggerInput(const THREADPARAM* tp, uint16_t card) {
  const EVENT_TRIGGER& e = (*se.lpWatches)[tp->dwWatch];
  return card < tp->wInputs && e.lpInputCards[card].bTrigger && tp->lpIO[card].wType == 0;
}

// An ordered-list instance whose first trigger card is a file already
// pending under the same name would run that file twice.
bool NameAlreadyPending(const THREADPARAM* tp, uint32_t watch) {
  const EVENT_TRIGGER& e = (*se.lpWatches)[watch];
  // Only the first trigger card decides; the names of further trigger cards are not compared.
  uint16_t first = 0;
  while (first < e.wInputCount && !e.lpInputCards[first].bTrigger) ++first;
  if (first >= e.wInputCount || !IsFileTriggerInput(tp, first) || !tp->lpIO[first].bPresent) return false;
  // Walks the ordered list, so the caller must hold the watch's csPending, as LinkPendingThread
  // does.
  for (THREADPARAM* p = ttr[watch].pPendingHead; p != nullptr; p = p->pNext)
    if (p->lpIO && p->lpIO[first].bPresent && std::strcmp(p->lpIO[first].szName, tp->lpIO[first].szName) == 0)
      return true;
  return false;
}

// The ordered list and the queue have separate link fields, and a pending instance is in the one
// that bSingleTrigger chooses. The caller holds csPending. Both links are overwritten because
// CopyThreadParam brought over those of the source.
void AppendOrdered(TIMETORUN& t, THREADPARAM* copy) {
  copy->pPrev = t.pPendingTail;
  copy->pNext = nullptr;
  if (t.pPendingTail) t.pPendingTail->pNext = copy; else t.pPendingHead = copy;
  t.pPendingTail = copy;
}

void AppendQueue(TIMETORUN& t, THREADPARAM* copy) {
  copy->pQPrev = t.pQueueTail;
  copy->pQNext = nullptr;
  if (t.pQueueTail) t.pQueueTail->pQNext = copy; else t.pQueueHead = copy;
  t.pQueueTail = copy;
}

// Says why the watch's trigger was paused or continued, with the counts.
void LogHiLo(int id, const char* what, uint32_t watch, const TIMETORUN& t, const EVENT_TRIGGER& e) {
  char line[128];
  snprintf(line, sizeof line, "HI-LO %s for watch %u - %u inits, hi=%d lo=%d", what, watch, t.dwPending.load(),
           e.nPendingHigh, e.nPendingLow);
  Log(id, line);
}

// Pauses the watch's trigger when its pending count reached the high mark.
void CheckHigh(uint32_t watch, TIMETORUN& t, const EVENT_TRIGGER& e) {
  // A high mark of 0 or less means no limit, and a watch already paused is not paused a second
  // time.
  if (e.nPendingHigh <= 0 || t.bHiLoPaused || gnStopLauncher) return;
  if (static_cast<int64_t>(t.dwPending) < e.nPendingHigh) return;
  // The flag is set even when there is no trigger object, so that CheckLow still ends the paused
  // state and logs it.
  if (t.hMapObject) RMPauseTrigger(t.hMapObject);
  t.bHiLoPaused = 1;
  LogHiLo(2123, "PAUSE", watch, t, e);
}

// Continues at the low mark, not just below the high one, so the trigger does not flip with every
// instance. With hi=5 and lo=2 it pauses at 5, stays paused at 4 and 3, and continues at 2.
void CheckLow(uint32_t watch, TIMETORUN& t, const EVENT_TRIGGER& e) {
  if (!t.bHiLoPaused || gnStopLauncher) return;
  if (static_cast<int64_t>(t.dwPending) > e.nPendingLow) return;
  if (t.hMapObject) RMContinueTrigger(t.hMapObject);
  t.bHiLoPaused = 0;
  LogHiLo(2124, "CONTINUE", watch, t, e);
}

}  // namespace

bool HasWildcard(const char* text, bool questionToo) {
  return std::strchr(text, '*') != nullptr || (questionToo && std::strchr(text, '?') != nullptr);
}

// Makes one zeroed array for inputs and outputs together. At least one element is asked for, so
// that a watch without cards still gets a pointer and null means out of memory. An array the
// instance already had is not freed.
extern "C" int AllocThreadParam(THREADPARAM* tp, uint16_t inputs, uint16_t outputs) {
  size_t n = static_cast<size_t>(inputs) + outputs;
  tp->lpIO = static_cast<THREADIO*>(std::calloc(n ? n : 1, sizeof(THREADIO)));
  tp->bHasIO = tp->lpIO != nullptr;
  tp->wInputs = inputs;
  tp->wOutputs = outputs;
  return tp->bHasIO;
}

// Frees the card array and the wildcard texts it owns, but not the instance itself. The pointer is
// cleared, so a second call does nothing.
extern "C" void FreeThreadParam(THREADPARAM* tp) {
  if (tp == nullptr || tp->lpIO == nullptr) return;
  for (uint32_t i = 0; i < static_cast<uint32_t>(tp->wInputs) + tp->wOutputs; ++i) {
    std::free(tp->lpIO[i].lpszWildcard);
    tp->lpIO[i].lpszWildcard = nullptr;
  }
  std::free(tp->lpIO);
  tp->lpIO = nullptr;
  tp->bHasIO = 0;
}

// Sets an instance up from its watch and counts it in dwInstances. AllocThreadParam must have run
// before with the watch's own card counts, because the loops below write that many cards.
extern "C" int FillThreadParam(THREADPARAM* tp, uint16_t watch, uint16_t card) {
  const EVENT_TRIGGER& e = (*se.lpWatches)[watch];
  TIMETORUN& t = ttr[watch];
  // Borrowed from the watch, not copied, so the watch table must outlive the instance.
  tp->lpszMapPath = e.szMapFile;
  tp->wInputs = e.wInputCount;
  tp->wOutputs = e.wOutputCount;
  tp->dwWatch = watch;
  tp->bInList = tp->bReady = 0;
  tp->tLinked = 0;
  tp->tDue = t.tNextRun;
  tp->wRunPriority = e.wPriority;
  // The control thread may be setting the trace records just now.
  pthread_mutex_lock(&gmtMonitor);
  std::memcpy(tp->trace, &t.trace, sizeof tp->trace);
  pthread_mutex_unlock(&gmtMonitor);
  if (!tp->bHasIO) {
    Log(1118, "fillthreadparam");
    return 1;
  }
  FillWildcard(tp, t, e, card);
  for (uint16_t i = 0; i < e.wInputCount; ++i) {
    THREADIO& io = tp->lpIO[i];
    CopyName(io.szName, e.lpInputCards[i].szSource);
    io.wType = e.lpInputCards[i].wSourceType;
    io.dwBoundLen = 0;
    io.bRegistered = 0;
    io.hPendingEntry = 0;
    // A trigger input starts as not present; any other input counts as present from the start.
    io.bPresent = e.lpInputCards[i].bTrigger ? 0 : 1;
    // An earlier text is overwritten, not freed, so the cards must not own one yet.
    io.lpszWildcard = nullptr;
    io.dwWildcardLen = 0;
  }
  for (uint16_t o = 0; o < e.wOutputCount; ++o) {
    // Outputs follow the inputs in the one array: with two inputs, output 0 is card 2.
    THREADIO& io = tp->lpIO[e.wInputCount + o];
    CopyName(io.szName, e.lpOutputCards[o].szTarget);
    io.wType = e.lpOutputCards[o].wTargetType;
    io.bPresent = 0;
    io.bRegistered = 0;
    io.lpszWildcard = nullptr;
    io.dwWildcardLen = 0;
  }
  pthread_mutex_lock(&t.csInstances);
  ++t.dwInstances;
  pthread_mutex_unlock(&t.csInstances);
  return 1;
}

// Makes a copy with cards and wildcard texts of its own. The target is cleared first, so it must
// own nothing. The list links are copied too, but that does not put the copy in a list; whoever
// links it must set them anew.
extern "C" int CopyThreadParam(THREADPARAM* to, const THREADPARAM* from) {
  std::memset(to, 0, sizeof *to);
  to->pNext = from->pNext;
  to->pPrev = from->pPrev;
  to->pQNext = from->pQNext;
  to->pQPrev = from->pQPrev;
  to->tDue = from->tDue;
  to->tLinked = from->tLinked;
  to->tRunStart = from->tRunStart;
  to->hWorkerThread = from->hWorkerThread;
  to->dwWatch = from->dwWatch;
  to->dwInstance = from->dwInstance;
  to->dwWarningMask = from->dwWarningMask;
  to->bReady = from->bReady;
  to->bInList = from->bInList;
  to->wRunPriority = from->wRunPriority;
  to->nWildCard = from->nWildCard;
  to->wWildOffset = from->wWildOffset;
  to->wWildSpan = from->wWildSpan;
  to->wWildLen = from->wWildLen;
  to->lpszMapPath = from->lpszMapPath;
  std::memcpy(to->trace, from->trace, sizeof to->trace);
  if (!AllocThreadParam(to, from->wInputs, from->wOutputs)) {
    Log(4112, "allocthreadparam");
    return 0;
  }
  size_t n = static_cast<size_t>(from->wInputs) + from->wOutputs;
  if (from->lpIO) std::memcpy(to->lpIO, from->lpIO, n * sizeof(THREADIO));
  for (size_t i = 0; i < n; ++i) {
    THREADIO& io = to->lpIO[i];
    if (io.lpszWildcard == nullptr) continue;
    // The copied bytes still point at the source's text, and FreeThreadParam frees the texts of
    // the instance it is given, so the copy needs its own.
    io.lpszWildcard = strdup(io.lpszWildcard);
    if (io.lpszWildcard == nullptr) {
      Log(4112, "wildcard");
      FreeThreadParam(to);
      return 0;
    }
  }
  return 1;
}

// Puts a heap copy of the instance in the watch's pending list and returns it, or null when memory
// runs out or the name is refused. On every path the cards of tp are freed, while tp itself stays
// the caller's; dwInstances is not changed here.
extern "C" THREADPARAM* LinkPendingThread(THREADPARAM* tp, uint32_t watch) {
  TIMETORUN& t = ttr[watch];
  const EVENT_TRIGGER& e = (*se.lpWatches)[watch];
  if (tp->bInList) Log(1124, "");
  if (!tp->bHasIO) Log(1118, "linkpendingthread");
  auto* copy = static_cast<THREADPARAM*>(std::calloc(1, sizeof(THREADPARAM)));
  if (copy == nullptr || !CopyThreadParam(copy, tp)) {
    // CopyThreadParam logs its own failures, so only the failed allocation is logged here.
    if (copy == nullptr) Log(4111, "");
    std::free(copy);
    FreeThreadParam(tp);
    return nullptr;
  }
  // Set after the copying, which leaves this field at zero.
  copy->bOnHeap = 1;
  copy->bInList = 1;
  copy->tLinked = time(nullptr);
  // Held from the name check until the copy is linked; otherwise two threads could both find a
  // name absent and link it twice.
  pthread_mutex_lock(&t.csPending);
  bool refused = !t.bSingleTrigger && !t.bTimeTrigger && NameAlreadyPending(copy, watch);
  if (refused) {
    pthread_mutex_unlock(&t.csPending);
    Log(1123, copy->lpIO[0].szName);
    FreeThreadParam(copy);
    std::free(copy);
    FreeThreadParam(tp);
    return nullptr;
  }
  if (t.bSingleTrigger) AppendQueue(t, copy); else AppendOrdered(t, copy);
  // Raised before CheckHigh reads it. DoStat then takes gmtStatus while csPending is held, so code
  // that holds gmtStatus must not wait for csPending.
  ++t.dwPending;
  // One pending instance more in the whole server: the server-wide marks of
  // [Launcher] may pause every trigger now.
  DoStat(kStatPending, 1, copy);
  ZNLogMsg(121, copy->lpszMapPath, -1, kSource, __LINE__);
  CheckHigh(watch, t, e);
  pthread_mutex_unlock(&t.csPending);
  FreeThreadParam(tp);
  return copy;
}

// Takes an instance out of its list without freeing it or lowering the server-wide count, which
// goes through DoStat. The caller holds csPending. The instance must be linked: with both links
// null it would be taken for the sole entry, and head and tail would be cleared.
extern "C" int UnlinkPendingThread(THREADPARAM* tp, uint32_t watch) {
  TIMETORUN& t = ttr[watch];
  if (t.bSingleTrigger) {
    if (tp->pQPrev) tp->pQPrev->pQNext = tp->pQNext; else t.pQueueHead = tp->pQNext;
    if (tp->pQNext) tp->pQNext->pQPrev = tp->pQPrev; else t.pQueueTail = tp->pQPrev;
  } else {
    if (tp->pPrev) tp->pPrev->pNext = tp->pNext; else t.pPendingHead = tp->pNext;
    if (tp->pNext) tp->pNext->pPrev = tp->pPrev; else t.pPendingTail = tp->pPrev;
  }
  // A loop that unlinks as it walks must fetch NextPending before this call.
  tp->pNext = tp->pPrev = tp->pQNext = tp->pQPrev = nullptr;
  // The count is unsigned; going below 0 would wrap to a huge value and keep CheckLow from
  // continuing the trigger.
  if (t.dwPending > 0) --t.dwPending;
  tp->bInList = 0;
  CheckLow(watch, t, (*se.lpWatches)[watch]);
  return 1;
}

// The counterpart of the count raised at the end of FillThreadParam, under the same lock; it stops
// at 0.
extern "C" void ReleaseInstanceCount(uint32_t watch) {
  TIMETORUN& t = ttr[watch];
  pthread_mutex_lock(&t.csInstances);
  if (t.dwInstances > 0) --t.dwInstances;
  pthread_mutex_unlock(&t.csInstances);
}

// Null when nothing is pending. Neither this nor NextPending locks, so hold csPending for the
// whole walk.
THREADPARAM* FirstPending(uint32_t watch) {
  return ttr[watch].bSingleTrigger ? ttr[watch].pQueueHead : ttr[watch].pPendingHead;
}

THREADPARAM* NextPending(uint32_t watch, THREADPARAM* tp) {
  return ttr[watch].bSingleTrigger ? tp->pQNext : tp->pNext;
}
