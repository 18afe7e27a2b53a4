// Watch instances and the pending lists (see threadparam.h): setting an
// instance up from its watch, copying it, and the per-watch lists with the
// high and low limits that pause and continue the watch's trigger.
#include "launcher/core/shownname.h"
#include "launcher/dispatch/threadparam.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/boundedcopy.h"
#include "launcher/core/globals.h"
#include "launcher/config/qslfile.h"
#include "launcher/dispatch/triggers.h"
#include "launcher/record/reportlog.h"
#include "launcher/record/stats.h"
#include "launcher/core/thread.h"
#include "launcher/dispatch/dispatchwake.h"
#include "platform/qrixpi.h"
#include "platform/tavrrmgr.h"
#include "launcher/dispatch/timetrigger.h"
#include "runtime/foundation/msglog.h"
#include "runtime/foundation/msgids.h"

namespace {

// Sets up watch instances and keeps the pending ones on per-watch lists. AllocThreadParam has to
// give an instance its card storage before FillThreadParam fills it from the watch;
// LinkPendingThread then puts a heap copy on the list and releases the original's storage. A
// bSingleTrigger watch uses the queue links in arrival order, other watches the ordered links, and
// dwPending counts either kind. Every link and unlink is followed by a check of that count against
// the high and low marks, which pause or continue the trigger. LinkPendingThread and
// NewTavrThreadParam lock csPending themselves, while the by-name functions and
// UnlinkPendingThread do not.
constexpr char kSource[] = "es_misc";

// A watch card's name field is smaller than an instance card's, and the
// watch reader checked that it ends with its zero: the copy always fits.
static_assert(sizeof MAPINPUTCARDS{}.szSource <= kThreadIoNameSize);
static_assert(sizeof MAPOUTPUTCARDS{}.szTarget <= kThreadIoNameSize);
template <size_t N>
void CopyName(char* to, const char (&from)[N]) {
  static_assert(N <= kThreadIoNameSize);
  // The read stops at the field's N bytes even if no zero is found there.
  const bool fits = base::CopyBounded(to, kThreadIoNameSize, std::string_view(from, strnlen(from, N)));
  assert(fits);
  (void)fits;
}

// Wildcard fields of an instance created by `card` (0xffff: the timer).
void FillWildcard(THREADPARAM* tp, const TIMETORUN& t, const EVENT_TRIGGER& e, uint16_t card) {
  tp->nWildCard = -1;
  // A card index already fixed on the watch wins over the creating card. Only the value -2 asks
  // for the fields to be worked out from `card`; in the other cases nWildCard stays -1.
  if (t.nWildCard >= 0) {
    tp->nWildCard = t.nWildCard;
    tp->wWildOffset = t.wWildOffset;
    tp->wWildSpan = t.wWildSpan;
    tp->wWildLen = t.wWildLen;
    return;
  }
  if (t.nWildCard != -2 || card == 0xffff || card >= e.wInputCount) return;
  const char* name = e.lpInputCards[card].szSource;
  const char* star = std::strchr(name, '*');
  if (star == nullptr) return;
  // The span runs from the first '*' to the last '*' or '?'. For "in/ab*cd?.x" the offset is 5,
  // the last wildcard is at 8, so the span is 4 and the length 11. The scan back stops at the '*'
  // found above at the latest, so the span is at least 1.
  size_t last = std::strlen(name) - 1;
  while (last > 0 && name[last] != '*' && name[last] != '?') --last;
  tp->nWildCard = static_cast<int16_t>(card);
  tp->wWildOffset = static_cast<uint16_t>(star - name);
  tp->wWildLen = static_cast<uint16_t>(std::strlen(name));
  tp->wWildSpan = static_cast<uint16_t>(last - (star - name) + 1);
}

// The first input card of watch w whose arrival triggers it, or wInputCount.
uint16_t FirstTriggerCard(uint32_t watch) {
  const EVENT_TRIGGER& e = (*se.lpWatches)[watch];
  uint16_t first = 0;
  while (first < e.wInputCount && !e.lpInputCards[first].bTrigger) ++first;
  return first;
}

// Places tp after (forward) or before (backward) node in the ordered list.
void InsertOrdered(TIMETORUN& t, THREADPARAM* node, THREADPARAM* tp, bool forward) {
  if (forward) {
    tp->pPrev = node;
    tp->pNext = node->pNext;
    // The old neighbour is repointed before node's own link is overwritten, since that link is the
    // way to it. Without a neighbour, tp becomes the new tail.
    if (node->pNext) node->pNext->pPrev = tp; else t.pPendingTail = tp;
    node->pNext = tp;
  } else {
    tp->pNext = node;
    tp->pPrev = node->pPrev;
    if (node->pPrev) node->pPrev->pNext = tp; else t.pPendingHead = tp;
    node->pPrev = tp;
  }
}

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

// Why the watch's trigger was paused or continued, with the counts.
std::string HiLoText(const char* what, uint32_t watch, const TIMETORUN& t, const EVENT_TRIGGER& e) {
  char line[128];
  snprintf(line, sizeof line, "HI-LO %s for watch %u - %u inits, hi=%d lo=%d", what, watch, t.dwPending.load(),
           e.nPendingHigh, e.nPendingLow);
  return line;
}

// Pauses the watch's trigger when its pending count reached the high mark.
void CheckHigh(uint32_t watch, TIMETORUN& t, const EVENT_TRIGGER& e) {
  // A high mark of zero or less turns the limit off. bHiLoPaused lets the trigger be paused once
  // per spell, however many instances are linked after that.
  if (e.nPendingHigh <= 0 || t.bHiLoPaused || gnStopLauncher) return;
  // The count is unsigned and is widened so that the comparison with the signed mark stays a
  // signed one.
  if (static_cast<int64_t>(t.dwPending) < e.nPendingHigh) return;
  if (t.hMapObject) RMPauseTrigger(t.hMapObject);
  t.bHiLoPaused = 1;
  ZN_LOG_MSG(kMsgWatchPaused, HiLoText("PAUSE", watch, t, e).c_str(), -1, kSource);
}

// Continues a trigger that CheckHigh paused, once the count has fallen to the low mark. With hi=10
// and lo=3 the pause comes at 10 pending and lasts through 9 to 4; at 3 the trigger goes on. The
// gap keeps it from switching at every single instance.
void CheckLow(uint32_t watch, TIMETORUN& t, const EVENT_TRIGGER& e) {
  if (!t.bHiLoPaused || gnStopLauncher) return;
  if (static_cast<int64_t>(t.dwPending) > e.nPendingLow) return;
  if (t.hMapObject) RMContinueTrigger(t.hMapObject);
  t.bHiLoPaused = 0;
  ZN_LOG_MSG(kMsgWatchContinued, HiLoText("CONTINUE", watch, t, e).c_str(), -1, kSource);
}

}  // namespace

bool HasWildcard(const char* text, bool questionToo) {
  return std::strchr(text, '*') != nullptr || (questionToo && std::strchr(text, '?') != nullptr);
}

// Inputs and outputs share one array, inputs first: output o is at wInputs + o. The counts are
// kept because FreeThreadParam and CopyThreadParam size their loops by them.
extern "C" int AllocThreadParam(THREADPARAM* tp, uint16_t inputs, uint16_t outputs) {
  size_t n = static_cast<size_t>(inputs) + outputs;
  // At least one entry is asked for, because calloc of zero entries may return null, which would
  // read as a failed allocation.
  tp->lpIO = static_cast<THREADIO*>(std::calloc(n ? n : 1, sizeof(THREADIO)));
  tp->bHasIO = tp->lpIO != nullptr;
  tp->wInputs = inputs;
  tp->wOutputs = outputs;
  return tp->bHasIO;
}

// Frees what the instance's cards hold but not the instance itself. The cleared pointer makes a
// second call do nothing.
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

// The instance needs fresh card storage from AllocThreadParam: the loops below clear lpszWildcard
// without freeing what was there. `card` is the input whose arrival creates the instance, or
// 0xffff for the timer, and matters only to the wildcard fields.
extern "C" int FillThreadParam(THREADPARAM* tp, uint16_t watch, uint16_t card) {
  const EVENT_TRIGGER& e = (*se.lpWatches)[watch];
  TIMETORUN& t = ttr[watch];
  // The path is borrowed from the watch, not copied, so the watch table has to outlive the
  // instance.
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
    ZN_LOG_MSG(kMsgNoCardStorageDebug, "fillthreadparam", -1, kSource);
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
    // An input that does not trigger counts as present from the start, so the instance waits only
    // for its triggering cards.
    io.bPresent = e.lpInputCards[i].bTrigger ? 0 : 1;
    io.bNeverArrived = 0;
    io.lpszWildcard = nullptr;
    io.dwWildcardLen = 0;
  }
  for (uint16_t o = 0; o < e.wOutputCount; ++o) {
    THREADIO& io = tp->lpIO[e.wInputCount + o];
    CopyName(io.szName, e.lpOutputCards[o].szTarget);
    io.wType = e.lpOutputCards[o].wTargetType;
    io.bPresent = 0;
    io.bRegistered = 0;
    io.lpszWildcard = nullptr;
    io.dwWildcardLen = 0;
  }
  // The instance count has its own lock, apart from csPending. ReleaseInstanceCount is the
  // counterpart that takes this one off again.
  pthread_mutex_lock(&t.csInstances);
  ++t.dwInstances;
  pthread_mutex_unlock(&t.csInstances);
  return 1;
}

// Copies field by field onto a zeroed record, so what is not named here, such as the journal with
// its entry arrays and the run record, starts empty and is not shared with the source. bOnHeap is
// left zero as well; LinkPendingThread sets it for its own copy.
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
    ZN_LOG_MSG(kMsgNoMemoryForInstanceCopy, "allocthreadparam", -1, kSource);
    return 0;
  }
  size_t n = static_cast<size_t>(from->wInputs) + from->wOutputs;
  // A source without card storage gives a copy whose cards are all zero.
  if (from->lpIO) std::memcpy(to->lpIO, from->lpIO, n * sizeof(THREADIO));
  for (size_t i = 0; i < n; ++i) {
    THREADIO& io = to->lpIO[i];
    if (io.lpszWildcard == nullptr) continue;
    // The bytewise copy above left this pointer aimed at the source's string. Each instance frees
    // its own wildcards, so the copy needs a string of its own.
    io.lpszWildcard = strdup(io.lpszWildcard);
    if (io.lpszWildcard == nullptr) {
      ZN_LOG_MSG(kMsgNoMemoryForInstanceCopy, "wildcard", -1, kSource);
      FreeThreadParam(to);
      return 0;
    }
  }
  return 1;
}

// Returns the linked copy, or null when memory ran out or the instance was refused. On each of
// these ways out tp loses its card storage, so the caller must go on with the returned copy and
// not with tp's cards.
extern "C" THREADPARAM* LinkPendingThread(THREADPARAM* tp, uint32_t watch) {
  TIMETORUN& t = ttr[watch];
  const EVENT_TRIGGER& e = (*se.lpWatches)[watch];
  // This and the next check only log; linking goes on.
  if (tp->bInList) ZN_LOG_MSG(kMsgAlreadyInPendingListDebug, "", -1, kSource);
  if (!tp->bHasIO) ZN_LOG_MSG(kMsgNoCardStorageDebug, "linkpendingthread", -1, kSource);
  auto* copy = static_cast<THREADPARAM*>(std::calloc(1, sizeof(THREADPARAM)));
  if (copy == nullptr || !CopyThreadParam(copy, tp)) {
    if (copy == nullptr) ZN_LOG_MSG(kMsgNoMemoryForPendingList, "", -1, kSource);
    std::free(copy);
    FreeThreadParam(tp);
    return nullptr;
  }
  copy->bOnHeap = 1;
  copy->bInList = 1;
  copy->tLinked = MonotonicSeconds();  // the expiry counts on the monotonic clock
  pthread_mutex_lock(&t.csPending);
  // With nothing pending there is no name to compare, so the copy is simply appended. A
  // bSingleTrigger watch appends in any case and so keeps arrival order.
  bool empty = t.dwPending == 0 || FirstPending(watch) == nullptr;
  if (empty || t.bSingleTrigger) {
    if (t.bSingleTrigger) AppendQueue(t, copy); else AppendOrdered(t, copy);
    ++t.dwPending;
  } else if (LinkPendingThreadByName(copy, watch) == nullptr) {
    // A file already pending under the same name would run twice.
    pthread_mutex_unlock(&t.csPending);
    // The refused copy was never linked, so nobody else can reach it and it is freed outside the
    // lock.
    FreeThreadParam(copy);
    std::free(copy);
    FreeThreadParam(tp);
    return nullptr;
  }
  // One pending instance more in the whole server: the server-wide marks of
  // [Launcher] may pause every trigger now.
  DoStat(kStatPending, 1, copy);
  ZN_LOG_MSG(kMsgAddedToPendingListTrace, copy->lpszMapPath, -1, kSource);
  // This serves the append path. After an insert by name the check has already run, and
  // bHiLoPaused keeps it from pausing twice.
  CheckHigh(watch, t, e);
  pthread_mutex_unlock(&t.csPending);
  FreeThreadParam(tp);
  // The dispatcher is woken only after csPending is released, so it need not wait for this thread
  // to get at the list.
  WakeDispatcher();
  return copy;
}

// Inserts tp by the name of the watch's first triggering card. The caller holds csPending, as
// LinkPendingThread does. The count is raised inside FindPendingThreadByName, so the caller must
// not raise it again.
extern "C" THREADPARAM* LinkPendingThreadByName(THREADPARAM* tp, uint32_t watch) {
  TIMETORUN& t = ttr[watch];
  uint16_t card = FirstTriggerCard(watch);
  // Without a triggering card there is no name to place the instance by, and nothing is linked.
  if (card >= tp->wInputs || tp->lpIO == nullptr) return nullptr;
  THREADPARAM* at = tp;
  if (!FindPendingThreadByName(&at, tp->lpIO[card].szName, watch, card, 1)) return nullptr;
  CheckHigh(watch, t, (*se.lpWatches)[watch]);
  return tp;
}

// Searches the ordered list for `name` on card `card`. With insert 0 it sets *tp to the instance
// found and returns 1, or returns 0. With insert 1 it links *tp and returns 1, or returns 0 when
// the file is already pending. The caller holds csPending.
extern "C" int FindPendingThreadByName(THREADPARAM** tp, const char* name, uint32_t watch, uint16_t card,
                                       int insert) {
  TIMETORUN& t = ttr[watch];
  THREADPARAM* node = t.pPendingHead;
  if (node == nullptr) {
    if (!insert) return 0;
    AppendOrdered(t, *tp);
    ++t.dwPending;
    return 1;
  }
  // Compares name with the node's card; 1 found (look-up), -1 refused
  // (insert of a file already pending), 0 go on. Only a file that arrived
  // for both instances would run twice: two instances that both still wait
  // for a file of one name (a fixed name, or one their wildcard made) each
  // take the next that comes, and refusing the second would drop the input
  // that made it.
  const bool arrived = insert && (*tp)->lpIO != nullptr && card < (*tp)->wInputs && (*tp)->lpIO[card].bPresent;
  auto compare = [&](THREADPARAM* p) {
    if (p->lpIO == nullptr || card >= p->wInputs + p->wOutputs) return 0;
    if (std::strcmp(name, p->lpIO[card].szName) != 0) return 0;
    if (!insert) return 1;
    if (p->lpIO[card].wType == ADAPTER_FILE && arrived && p->lpIO[card].bPresent) return -1;
    return 0;
  };
  auto verdict = [&](int c) {
    if (c == 1) *tp = node;
    if (c == -1) {
      ZN_LOG_MSG(kMsgAlreadyPendingDebug, qrx::launcher::ShownName(name).c_str(), -1, kSource);
      LLogNote(("Not run, left in place: " + qrx::launcher::ShownName(name) +
                ": an instance that has this input already waits for its other inputs")
                   .c_str());
    }
    // A refusal returns 0 just as a failed look-up does; LinkPendingThreadByName turns it into
    // null.
    return c == 1 ? 1 : 0;
  };
  // A halving search on a linked list: it walks in steps and compares the name only where it
  // lands. With 7 pending the steps are 4, 2 and 1. The loop ends once the step has come down to 1
  // for the second time, and the last direction tells on which side of the node to insert.
  uint32_t n = t.dwPending;
  uint32_t step = (n + 1) / 2;
  bool forward = true;
  if (int c = compare(node)) return verdict(c);
  for (int ones = 0; ones < 2;) {
    for (uint32_t k = 0; k < step; ++k) {
      THREADPARAM* next = forward ? node->pNext : node->pPrev;
      // A step that would leave the list stops at its end, so node is never null.
      if (next == nullptr) break;
      node = next;
    }
    if (int c = compare(node)) return verdict(c);
    // A time-triggered watch goes forward every time and so keeps arrival order: with 8 pending,
    // steps of 4, 2 and 1 from the head reach the tail. Otherwise names ascend in strcmp order,
    // and an equal name goes behind the one already there.
    forward = t.bTimeTrigger || (node->lpIO != nullptr && std::strcmp(name, node->lpIO[card].szName) >= 0);
    step = (step + 1) / 2;
    if (step <= 1) {
      step = 1;
      ++ones;
    }
  }
  if (!insert) return 0;
  InsertOrdered(t, node, *tp, forward);
  ++t.dwPending;
  return 1;
}

// Looks for a pending instance that still waits for this arrival. Returns 0 with the instance in
// *out, or 1 when there is none and the caller needs a new one; *out is then left as it was.
extern "C" int NewTavrThreadParam(THREADPARAM** out, uint16_t watch, uint16_t card, const char* name, uint32_t) {
  TIMETORUN& t = ttr[watch];
  const EVENT_TRIGGER& e = (*se.lpWatches)[watch];
  if (t.dwInstances == 0 || t.bSingleTrigger) return 1;
  int found = 0;
  pthread_mutex_lock(&t.csPending);
  if (!t.bWftNormal) {
    found = FindPendingThreadByName(out, name, watch, card, 0);
  } else {
    for (THREADPARAM* p = t.pQueueHead; p != nullptr && !found; p = p->pQNext) {
      if (p->lpIO == nullptr) {
        ZN_LOG_MSG(kMsgNoCardStorageDebug, "newtavrthreadparam", -1, kSource);
        continue;
      }
      const THREADIO& io = p->lpIO[card];
      // A card that already has its file cannot take a second one.
      if (io.bPresent) continue;
      if (card < e.wInputCount && e.lpInputCards[card].bTrigger &&
          strncasecmp(io.szName, name, std::strlen(io.szName)) != 0 && std::strchr(io.szName, '*') == nullptr)
        continue;
      *out = p;
      found = 1;
    }
  }
  pthread_mutex_unlock(&t.csPending);
  return found ? 0 : 1;
}

extern "C" int GetTavrThreadPriority(uint16_t priority) {
  switch (priority) {
    // Priorities count from 1 and the table from 0, so 5 reads index 4. Priority 3 and every value
    // not listed share index 2.
    case 1: case 2: case 4: case 5: return nThreadPriority[priority - 1];
    default: return nThreadPriority[2];
  }
}

// Takes tp off the list without freeing it; it stays the caller's. The links are chosen by
// bSingleTrigger as in LinkPendingThread, so that flag must not change while instances are
// pending.
extern "C" int UnlinkPendingThread(THREADPARAM* tp, uint32_t watch) {
  TIMETORUN& t = ttr[watch];
  if (t.bSingleTrigger) {
    if (tp->pQPrev) tp->pQPrev->pQNext = tp->pQNext; else t.pQueueHead = tp->pQNext;
    if (tp->pQNext) tp->pQNext->pQPrev = tp->pQPrev; else t.pQueueTail = tp->pQPrev;
  } else {
    if (tp->pPrev) tp->pPrev->pNext = tp->pNext; else t.pPendingHead = tp->pNext;
    if (tp->pNext) tp->pNext->pPrev = tp->pPrev; else t.pPendingTail = tp->pPrev;
  }
  tp->pNext = tp->pPrev = tp->pQNext = tp->pQPrev = nullptr;
  // The count is unsigned: going below zero would wrap to a huge value and hold the trigger at its
  // high mark.
  if (t.dwPending > 0) --t.dwPending;
  tp->bInList = 0;
  // Must follow the decrement, or the trigger would continue one instance too late.
  CheckLow(watch, t, (*se.lpWatches)[watch]);
  return 1;
}

// Takes back the count that FillThreadParam added, stopping at zero. At zero NewTavrThreadParam no
// longer searches the lists.
extern "C" void ReleaseInstanceCount(uint32_t watch) {
  TIMETORUN& t = ttr[watch];
  pthread_mutex_lock(&t.csInstances);
  if (t.dwInstances > 0) --t.dwInstances;
  pthread_mutex_unlock(&t.csInstances);
}

THREADPARAM* FirstPending(uint32_t watch) {
  return ttr[watch].bSingleTrigger ? ttr[watch].pQueueHead : ttr[watch].pPendingHead;
}

// Follows the same links as FirstPending. UnlinkPendingThread clears them, so a loop that unlinks
// must fetch the next instance first.
THREADPARAM* NextPending(uint32_t watch, THREADPARAM* tp) {
  return ttr[watch].bSingleTrigger ? tp->pQNext : tp->pNext;
}
