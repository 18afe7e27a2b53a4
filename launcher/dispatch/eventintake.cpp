// Event intake: binding the file adapter and the resource manager at
// start-up (InitAdapters), and turning trigger events into pending watch
// instances (LaunchAdapter): matching an event to an instance that waits for
// it, deriving the other cards' names from the event's wildcard text, booking
// the input and deciding readiness.
#include "launcher/dispatch/eventintake.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <cstdlib>
#include <cstring>

#include "base/boundedcopy.h"
#include "launcher/core/globals.h"
#include "launcher/core/triggertable.h"
#include "launcher/core/shownname.h"
#include "launcher/config/settings.h"
#include "launcher/dispatch/threadparam.h"
#include "launcher/record/reportlog.h"
#include "launcher/record/runlines.h"
#include "launcher/dispatch/runwatchers.h"
#include "launcher/dispatch/timetrigger.h"
#include "launcher/dispatch/triggers.h"
#include "launcher/dispatch/dispatchwake.h"
#include "launcher/dispatch/runreport.h"
#include "launcher/dispatch/eventletgo.h"
#include "platform/qresname.h"
#include "platform/qrixpi.h"
#include "platform/tavradpt.h"
#include "platform/tavrrmgr.h"
#include "runtime/foundation/msglog.h"
#include "runtime/cardio/resalias.h"
#include "runtime/cardio/runfiles.h"
#include "sysio/opener.h"
#include "runtime/foundation/msgids.h"

LPFNJOURNAL lpfnJournalFileTrigger = nullptr;

namespace {

constexpr char kSource[] = "adptstuf";
constexpr size_t kMaxEventName = RM_EVENT_SOURCE_MAX;
const char kEmpty[] = "";

// An event's name, and any text taken from it, fits a card's name whole: the
// intake refuses longer events before anything is named from them.
static_assert(kMaxEventName < kThreadIoNameSize, "a card's name must hold any event's name");

void CopyName(char* to, const std::string& from) {
  if (!base::CopyBounded(to, kThreadIoNameSize, from)) to[0] = '\0';  // no cut name ever names a file
}

// Opaque per-watch keys for the resource manager when the platform library
// made no map object for a watch: the manager never dereferences them.
char gWatchKeys[kMaxWatches];

}  // namespace

namespace {

// Room for a resolved text: far above what a card's name holds, so that the
// comparison below never meets the table's own "too long".
constexpr uint32_t kResolvedRoom = 1u << 16;

// `text` with the aliases of `context` resolved, as the run will resolve it.
std::string ResolvedAliases(const char* context, const std::string& text) {
  std::string buffer = text;
  buffer.resize(std::max<size_t>(kResolvedRoom, text.size() + 1), '\0');
  uint32_t size = static_cast<uint32_t>(buffer.size());
  uint16_t failure = 0;
  ResolveCommandLineAlias(mrah, context, buffer.data(), buffer.data(), nullptr, &size, nullptr, &failure);
  buffer.resize(strnlen(buffer.c_str(), buffer.size()));
  return buffer;
}

// The substitution is made on the configured text as written (its aliases
// resolve later, with secrets masked where shown); it must read as the one on
// the text with its aliases resolved first, or an alias value holding a quote
// or a blank beside the wildcard would let the event's text out of its value.
base::Substituted SameOnceResolved(base::Substituted r, const char* configured, const char* wildcards,
                                   std::string_view text, base::EventTextInto into, const char* context) {
  if (!r.ok || mrah == nullptr || context == nullptr) return r;
  base::Substituted first = base::SubstituteEventText(ResolvedAliases(context, configured), wildcards, text, into);
  if (first.ok && first.text == ResolvedAliases(context, r.text)) return r;
  r.ok = false;
  r.problem = first.ok ? "an alias in the card's text, once resolved, would change how the text reads there"
                       : first.problem + " (with the card's aliases resolved)";
  return r;
}

}  // namespace

const char* EventAliasContext(uint32_t w) {
  return mrah != nullptr && w < std::size(ttr) ? ttr[w].szQslPath : nullptr;
}

bool AliasesFollow(uint16_t type) { return type != ADAPTER_FILE && type != ADAPTER_BACKUP_FILE; }

base::Substituted CardTextWithEvent(const char* configured, const char* wildcards, std::string_view text,
                                    uint16_t type, bool input, const char* aliasContext) {
  base::EventTextInto into = type == ADAPTER_FILE || type == ADAPTER_BACKUP_FILE ? base::EventTextInto::kFileName
                             : type == ADPT_TYPE_EMAIL && input ? base::EventTextInto::kOptionFilter
                             : type == ADPT_TYPE_EMAIL  ? base::EventTextInto::kOptionText
                             : type == ADPT_TYPE_SOCKET ? base::EventTextInto::kDashEndsWord
                             : type == ADPT_TYPE_QUEUE_SERVER || type == ADPT_TYPE_QUEUE_CLIENT
                                 ? base::EventTextInto::kQueueCommand
                             : type == ADPT_TYPE_DB_QUEUE ? (input ? base::EventTextInto::kDbQueueFilter
                                                                   : base::EventTextInto::kDbQueueCommand)
                                                        : base::EventTextInto::kOtherCommand;
  base::Substituted r = SameOnceResolved(base::SubstituteEventText(configured, wildcards, text, into), configured,
                                         wildcards, text, into, aliasContext);
  if (r.ok && r.text.size() >= kThreadIoNameSize) {
    r.ok = false;
    r.problem = "the name it makes is longer than the " + std::to_string(kThreadIoNameSize - 1) +
                " characters a card's name holds";
  }
  return r;
}

std::string FirstTriggerText(const THREADPARAM* tp, const EVENT_TRIGGER& e) {
  for (uint16_t i = 0; tp->lpIO != nullptr && i < e.wInputCount; ++i) {
    const THREADIO& io = tp->lpIO[i];
    if (e.lpInputCards[i].bTrigger && io.dwWildcardLen != 0 && io.lpszWildcard != nullptr)
      return std::string(io.lpszWildcard, strnlen(io.lpszWildcard, io.dwWildcardLen));
  }
  return "";
}

extern "C" int MatchMask(const char* mask, const char* name) {
  while (*mask) {
    if (*mask == '*') {
      while (*mask == '*' || *mask == '?') {
        if (*mask == '?') {
          if (!*name) return 0;
          ++name;
        }
        ++mask;
      }
      if (!*mask) return 1;
      for (const char* p = name; *p; ++p)
        if (*p == *mask && MatchMask(mask, p)) return 1;
      return 0;
    }
    if (!*name || (*mask != '?' && *mask != *name)) return 0;
    ++mask;
    ++name;
  }
  return *name == '\0';
}

// Card `name` of an instance from its configured text and the event's text;
// a text that cannot be put in (the event's check let it through, so only a
// later change could do that) leaves the card without a name, which fails
// its run rather than naming another file.
static void NameFromEvent(char* name, const char* configured, const char* wildcards, const std::string& text,
                          uint16_t type, bool input, const char* aliasContext) {
  base::Substituted r =
      CardTextWithEvent(configured, wildcards, text, type, input, AliasesFollow(type) ? aliasContext : nullptr);
  if (!r.ok) {
    ZN_LOG_MSG(kMsgEventNameUnusable, (qrx::launcher::ShownName(text) + ": " + r.problem).c_str(), -1, kSource);
    name[0] = '\0';
    return;
  }
  CopyName(name, r.text);
}

extern "C" int ResolveWildCardsEx(THREADPARAM* tp, EVENT_TRIGGER* watch, uint16_t card,
                                  const char* wildcard, uint32_t length) {
  if (tp->nWildCard == -1) ZN_LOG_MSG(kMsgNoWildcardCardDebug, tp->lpszMapPath, -1, kSource);
  std::string text(wildcard, strnlen(wildcard, length));
  const char* aliases = EventAliasContext(tp->dwWatch);
  THREADIO& own = tp->lpIO[card];
  std::free(own.lpszWildcard);
  own.lpszWildcard = strdup(text.c_str());
  own.dwWildcardLen = own.lpszWildcard ? length : 0;
  if (own.lpszWildcard == nullptr) ZN_LOG_MSG(kMsgNoMemoryForWildcard, qrx::launcher::ShownName(own.szName).c_str(), -1, kSource);
  for (uint16_t i = 0; i < watch->wInputCount; ++i) {
    const MAPINPUTCARDS& m = watch->lpInputCards[i];
    THREADIO& io = tp->lpIO[i];
    if (i != card && !io.bPresent && HasWildcard(m.szSource)) {
      if (m.bTrigger && AdptTestCondition(m.wSourceType, 8)) {
        CopyName(io.szName, text);
        io.dwBoundLen = length;
      } else {
        NameFromEvent(io.szName, m.szSource, "*?", text, m.wSourceType, true, aliases);
      }
      ZN_LOG_MSG(kMsgInputNameFromWildcardDebug, qrx::launcher::ShownName(io.szName).c_str(), -1, kSource);
    } else if (!m.bTrigger && std::strchr(m.szSource, '*')) {
      NameFromEvent(io.szName, m.szSource, "*", text, m.wSourceType, true, aliases);
      ZN_LOG_MSG(kMsgInputNameFromWildcardDebug, qrx::launcher::ShownName(io.szName).c_str(), -1, kSource);
    }
  }
  for (uint16_t o = 0; o < watch->wOutputCount; ++o) {
    const MAPOUTPUTCARDS& m = watch->lpOutputCards[o];
    if (!std::strchr(m.szTarget, '*')) continue;
    NameFromEvent(tp->lpIO[watch->wInputCount + o].szName, m.szTarget, "*", text, m.wTargetType, false, aliases);
    ZN_LOG_MSG(kMsgOutputNameFromWildcardDebug, qrx::launcher::ShownName(tp->lpIO[watch->wInputCount + o].szName).c_str(), -1, kSource);
  }
  return 1;
}

// Every place of the watch that the text would go into: the cards whose
// names come from it (as ResolveWildCardsEx names them), the backups and the
// audit name that a '*' gives it.
std::string EventTextProblem(uint16_t w, uint16_t card, std::string_view text) {
  const EVENT_TRIGGER& e = (*se.lpWatches)[w];
  const char* aliases = EventAliasContext(w);
  auto check = [&](const char* configured, const char* wildcards, uint16_t type, const char* what,
                   bool input = false, bool aliasesFollow = false) -> std::string {
    base::Substituted r = CardTextWithEvent(configured, wildcards, text, type, input,
                                            aliasesFollow || AliasesFollow(type) ? aliases : nullptr);
    return r.ok ? "" : r.problem + " (" + what + ")";
  };
  std::string why;
  for (uint16_t i = 0; i < e.wInputCount && why.empty(); ++i) {
    const MAPINPUTCARDS& m = e.lpInputCards[i];
    if (i != card && HasWildcard(m.szSource) && !(m.bTrigger && AdptTestCondition(m.wSourceType, 8))) {
      why = check(m.szSource, "*?", m.wSourceType, "an input card", true);
      if (why.empty() && !m.bTrigger) why = check(m.szSource, "*", m.wSourceType, "an input card", true);
    }
    if (why.empty() && (m.wOverrideFlags & 0x4)) why = check(m.szBackup, "*", ADAPTER_FILE, "a backup");
  }
  for (uint16_t o = 0; o < e.wOutputCount && why.empty(); ++o) {
    const MAPOUTPUTCARDS& m = e.lpOutputCards[o];
    why = check(m.szTarget, "*", m.wTargetType, "an output card");
    if (why.empty() && (m.wOverrideFlags & 0x4)) why = check(m.szBackup, "*", ADAPTER_FILE, "a backup");
  }
  if (why.empty()) why = check(e.eo.szAuditLocation, "*", ADAPTER_FILE, "the audit name", false, true);
  return why;
}

namespace {

// Names of refused events remembered at most: a peer can bring endless
// different ones (a queue message's id, a file's name). Past it the memory
// starts again, and a name may be told once more.
constexpr size_t kRefusedNamesKept = 4096;

// An event whose wildcard text cannot be used is not run and its file stays
// where it is; the operator hears of it once per name, at the default
// levels, within the report log's budget of the watch for such lines.
void RefuseEvent(uint32_t watch, const std::string& name, const char* problem) {
  static std::mutex mu;
  static std::set<std::string> told;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (told.size() >= kRefusedNamesKept) told.clear();
    if (!told.insert(name).second) return;
  }
  std::string text = qrx::launcher::ShownName(name) + ": " + problem;
  ZN_LOG_MSG(kMsgEventNameUnusable, text.c_str(), -1, kSource);
  LLogWatchNote(watch, "event refused", "lines on events not run",
                "Not run, left in place: " + text + "; its name cannot be used in the watch's card names");
}

// The wildcard text an instance named its other cards from: that of an
// input that arrived on a trigger card whose name has a wildcard. False when
// no such input has arrived (nothing names the instance yet).
bool NamingText(const THREADPARAM* p, const EVENT_TRIGGER& e, std::string_view* text) {
  for (uint16_t i = 0; i < e.wInputCount; ++i) {
    const THREADIO& io = p->lpIO[i];
    const MAPINPUTCARDS& m = e.lpInputCards[i];
    if (m.bTrigger && io.bPresent && io.lpszWildcard != nullptr && HasWildcard(m.szSource)) {
      *text = std::string_view(io.lpszWildcard, strnlen(io.lpszWildcard, io.dwWildcardLen));
      return true;
    }
  }
  return false;
}

// Whether a missing trigger card of instance p may take an event with the
// wildcard text `text`: an instance whose other cards were named from an
// earlier event's text waits for the input of that name and no other (a
// partner joining another instance would run with the wrong half, and its
// output would take the other instance's name).
bool NameFits(const THREADPARAM* p, const EVENT_TRIGGER& e, uint16_t card, std::string_view text) {
  const THREADIO& io = p->lpIO[card];
  if (io.dwBoundLen != 0)
    return io.dwBoundLen == text.size() && std::strncmp(io.szName, text.data(), text.size()) == 0;
  std::string_view named;
  if (!HasWildcard(e.lpInputCards[card].szSource) || !NamingText(p, e, &named)) return true;
  return named == text;
}

// The pending instance that takes an event; the caller holds csPending.
THREADPARAM* FindTaker(uint16_t w, uint16_t card, const char* name, const char* text,
                       uint32_t length, bool* duplicate) {
  const EVENT_TRIGGER& e = (*se.lpWatches)[w];
  bool trigger = e.lpInputCards[card].bTrigger != 0;
  for (THREADPARAM* p = FirstPending(w); p != nullptr; p = NextPending(w, p)) {
    if (!p->lpIO) {
      ZN_LOG_MSG(kMsgNoCardStorageDebug, "", -1, kSource);
      continue;
    }
    THREADIO& io = p->lpIO[card];
    if (!io.bPresent) {
      if (!trigger || NameFits(p, e, card, std::string_view(text, length))) return p;
    } else if (trigger && std::strcmp(io.szName, name) == 0) {
      *duplicate = true;
      return p;
    }
  }
  return nullptr;
}

bool Complete(const THREADPARAM* tp, const EVENT_TRIGGER& e) {
  bool complete = true;
  for (uint16_t i = 0; i < e.wInputCount; ++i) {
    if (tp->lpIO[i].bPresent) continue;
    complete = false;
    char line[64];
    snprintf(line, sizeof line, "PEND: missing input %u for ", i + 1U);
    ZN_LOG_MSG(kMsgPendingMissingInput, (std::string(line) + e.szMapFile).c_str(), -1, kSource);
    ZN_LOG_MSG(kMsgPendingMissingInput, qrx::launcher::ShownName(tp->lpIO[i].szName).c_str(), -1, kSource);
  }
  return complete;
}

// Books the arrived card; false when the resource manager refused it.
bool Book(THREADPARAM* tp, const EVENT_TRIGGER& e, uint16_t w, uint16_t card) {
  THREADIO& io = tp->lpIO[card];
  if (io.wType == ADAPTER_DATABASE) return true;
  io.hPendingEntry = RMAddPendingEntry(hrm, w, io.wType, &io, e.wPriority,
                                       e.lpInputCards[card].wDelete, gpid);
  if (io.hPendingEntry == RM_ENTRY_FAILED) {
    ZN_LOG_MSG(kMsgPendingEntryRefused, qrx::launcher::ShownName(io.szName).c_str(), -1, kSource);
    io.hPendingEntry = 0;
    return false;
  }
  io.bRegistered = 1;
  return true;
}

// Marks the card, names the other cards, books and decides readiness. The
// instance is either private to the caller or its watch's csPending is held.
// False when the booking failed (nothing of the event is kept then).
bool TakeEvent(THREADPARAM* tp, uint16_t w, uint16_t card, const std::string& name,
               const char* text, uint32_t length, bool isNew) {
  EVENT_TRIGGER& e = (*se.lpWatches)[w];
  TIMETORUN& t = ttr[w];
  THREADIO& io = tp->lpIO[card];
  THREADIO before = io;
  CopyName(io.szName, name);
  io.bPresent = 1;
  if (HasWildcard(e.lpInputCards[card].szSource)) {
    before.lpszWildcard = nullptr;  // ResolveWildCardsEx frees the old copy
    ResolveWildCardsEx(tp, &e, card, text, length);
  }
  bool complete = Complete(tp, e);
  bool decided = false;
  if (complete && isNew && t.dwPending != 0) {
    decided = true;
  } else if (t.wTriggerMode == 1) {
    decided = true;
  } else if (complete && tp->tDue != 0 && time(nullptr) <= tp->tDue) {
    ZN_LOG_MSG(kMsgPendingUntilDue, e.szMapFile, -1, kSource);
    decided = true;
  } else if (complete && t.bRunning && t.bWftNormal) {
    ZN_LOG_MSG(kMsgPendingForRunningMap, e.szMapFile, -1, kSource);
    decided = true;
  }
  if (!Book(tp, e, w, card)) {
    // The card waits for a later event again, as it was before this one.
    char* wildcard = io.lpszWildcard;
    io = before;
    io.lpszWildcard = wildcard;
    io.bPresent = 0;
    return false;
  }
  // Ready only once the booking stands, so no run starts on an unbooked input.
  if (complete) {
    tp->bReady = 1;
    WakeDispatcher();
  }
  if (complete && !decided && (e.tt.dwOptions & kTTOnceOnly)) {
    uint16_t armed = 1;  // never back from "ran" (3) to "fired"
    t.wOnceState.compare_exchange_strong(armed, 2);
  }
  return true;
}

// Instances made by the event intake so far. A delivery that hands events
// back while a limit is met compares it before and after: an instance made
// meanwhile (later in the same delivery, or by another) may be the one a
// handed-back event completes, and the resource manager then asks about its
// held events again.
std::atomic<uint64_t> gInstancesMade{0};

// False when the event was not kept.
bool NewInstance(uint16_t w, uint16_t card, const std::string& name, const char* text, uint32_t length) {
  EVENT_TRIGGER& e = (*se.lpWatches)[w];
  TIMETORUN& t = ttr[w];
  THREADPARAM local{};
  if (!AllocThreadParam(&local, e.wInputCount, e.wOutputCount)) {
    ZN_LOG_MSG(kMsgNoMemoryForInstance, e.szMapFile, -1, kSource);
    return false;
  }
  FillThreadParam(&local, w, card);
  if (t.wTriggerMode == 0 && t.tNextRun != 0) t.tNextRun = NextRunAfter(&e.tt, t.tNextRun, time(nullptr));
  if (!TakeEvent(&local, w, card, name, text, length, true)) {
    FreeThreadParam(&local);
    ReleaseInstanceCount(w);
    return false;
  }
  if (LinkPendingThread(&local, w) == nullptr) {
    ZN_LOG_MSG(kMsgNotAddedToPendingList, e.szMapFile, -1, kSource);
    if (local.lpIO && local.lpIO[card].bRegistered)
      RMRemovePendingEntry(hpt, local.lpIO[card].hPendingEntry, gpid);
    FreeThreadParam(&local);
    ReleaseInstanceCount(w);
    return false;
  }
  ++gInstancesMade;
  return true;
}

// What became of one event.
enum class Intake {
  kKept,      // an instance took it
  kDropped,   // not kept: handed back to its adapter
  kHeldBack,  // it would start an instance while a pending limit is met:
              // handed back to the resource manager, which holds it
};

// Whether a pending limit holds back new instances of a watch: the server's
// ([Launcher] InitPendingHigh) or the watch's own (high, whose flag changes
// under csPending).
bool NewInstancesHeld(TIMETORUN& t) {
  if (bInitPendingMet != 0) return true;
  pthread_mutex_lock(&t.csPending);
  const bool paused = t.bHiLoPaused != 0;
  pthread_mutex_unlock(&t.csPending);
  return paused;
}

// The lines written while an event of watch `w` is taken count in that
// watch's budget of the message log (a peer sends as many as it likes); an
// event naming no watch of ours is written whole.
std::optional<record::RunLinesOfWatch> LinesOfEventsOf(uint32_t w) {
  if (w >= se.dwCount) return std::nullopt;
  return std::optional<record::RunLinesOfWatch>(std::in_place, w, WatchShown(w));
}

// One trigger event.
Intake OneEvent(TriggerCombo& c) {
  const auto lines = LinesOfEventsOf(c.wWatch);
  std::string name(c.lpszSource ? c.lpszSource : "");
  if (name.size() > kMaxEventName) {
    // Refused whole: a cut name would name another input, or none.
    ZN_LOG_MSG(kMsgEventNameTooLong, qrx::launcher::ShownName(name).c_str(), -1, kSource);
    const std::string why = "its name is " + std::to_string(name.size()) + " characters long, more than the " +
                            std::to_string(kMaxEventName) + " an event's name may have";
    RefuseEvent(c.wWatch, name, why.c_str());
    return Intake::kKept;
  }
  ZN_LOG_MSG(kMsgAdapterEventsReceived, qrx::launcher::ShownName(name).c_str(), -1, kSource);
  if (c.lpszWildcard == nullptr) c.lpszWildcard = const_cast<char*>(kEmpty);
  char line[400];
  snprintf(line, sizeof line, "wildcard len = %u -- %.300s for watch %u, card %u", c.dwWildcardLen,
           qrx::launcher::ShownName(std::string_view(c.lpszWildcard, strnlen(c.lpszWildcard, 80))).c_str(), c.wWatch, c.wCard);
  ZN_LOG_MSG(kMsgEventWildcardTextDebug, line, -1, kSource);
  uint16_t w = c.wWatch, card = c.wCard;
  // The resource manager and listening adapters are outside: check what
  // they name before it indexes anything.
  if (w >= se.dwCount || card >= (*se.lpWatches)[w].wInputCount || ttr[w].wOnceState >= 2) return Intake::kDropped;
  uint32_t length = static_cast<uint32_t>(strnlen(c.lpszWildcard, c.dwWildcardLen));
  // A NUL within the text's length would cut the names made from it short.
  std::string problem = length != c.dwWildcardLen ? "it holds a NUL character"
                                                  : EventTextProblem(w, card, std::string_view(c.lpszWildcard, length));
  if (!problem.empty()) {
    RefuseEvent(w, name, problem.c_str());
    return Intake::kDropped;
  }
  TIMETORUN& t = ttr[w];
  // Finding the instance an event joins, judging the limits and making a new
  // instance are one step: deliveries on several threads would otherwise
  // each find room for one more and pass the limit together, or each make an
  // instance for one set. Today every event comes through the resource
  // manager's one delivery thread (the adapters' listeners and the file
  // watcher hand theirs to its held list); only a delivery thread left
  // behind by a stop whose callback never returned, beside a new one, would
  // deliver on a second thread.
  static std::mutex admission;
  std::lock_guard<std::mutex> admitted(admission);
  if (t.dwInstances != 0 && !t.bSingleTrigger) {
    pthread_mutex_lock(&t.csPending);
    bool duplicate = false;
    THREADPARAM* taker = FindTaker(w, card, name.c_str(), c.lpszWildcard, length, &duplicate);
    if (taker != nullptr) {
      const bool kept = !duplicate && TakeEvent(taker, w, card, name, c.lpszWildcard, length, false);
      pthread_mutex_unlock(&t.csPending);
      return kept ? Intake::kKept : Intake::kDropped;
    }
    pthread_mutex_unlock(&t.csPending);
  }
  // Only what completes or adds to an instance already waiting passes a
  // pending limit: the limit bounds the instances, and holding back their
  // partners too would leave them waiting for ever.
  if (NewInstancesHeld(t)) return Intake::kHeldBack;
  return NewInstance(w, card, name, c.lpszWildcard, length) ? Intake::kKept : Intake::kDropped;
}

// The resource manager's question about an event that a pause holds:
// whether it completes or adds to an instance already waiting, which takes
// it whatever limit is met. Nothing is wanted while the server pauses or
// stops.
int WantedWhilePaused(uint16_t w, uint16_t card, const char* source, const char* wildcard, uint32_t length) {
  if (!gnInitedLauncher || gnStopLauncher || gnPauseLauncher || bReallyPaused || source == nullptr) return 0;
  if (w >= se.dwCount || card >= (*se.lpWatches)[w].wInputCount) return 0;
  TIMETORUN& t = ttr[w];
  if (t.dwInstances == 0 || t.bSingleTrigger || t.wOnceState >= 2) return 0;
  const char* text = wildcard != nullptr ? wildcard : kEmpty;
  pthread_mutex_lock(&t.csPending);
  bool duplicate = false;
  const THREADPARAM* taker = FindTaker(w, card, source, text, static_cast<uint32_t>(strnlen(text, length)), &duplicate);
  pthread_mutex_unlock(&t.csPending);
  return taker != nullptr && !duplicate ? 1 : 0;
}

}  // namespace

namespace {

// Every event of the call that no instance keeps goes back to its adapter
// (LetEventGo), whichever way it was dropped.
void LetAllGo(EXITPARAM* call, uint32_t from) {
  auto* combos = static_cast<TriggerCombo*>(call->lpv);
  for (uint32_t i = from; i < call->dwToLen && combos != nullptr; ++i) LetEventGo(combos[i]);
}

// Events handed over just before the pause took hold go back to the
// resource manager, which holds them until the resume: dropped, a file's
// claim would keep it from being reported again, and it would lie in its
// folder (its instance's partner written off) until a restart. Last first,
// so that they keep their order; one the manager cannot hold is let go.
void HoldAllAgain(EXITPARAM* call) {
  auto* combos = static_cast<TriggerCombo*>(call->lpv);
  for (uint32_t i = call->dwToLen; i > 0 && combos != nullptr; --i)
    if (RMHoldEventAgain(hpt, &combos[i - 1]) != 0) LetEventGo(combos[i - 1]);
  // Held as asked about already: a resume that came meanwhile has had its
  // questions asked, so they are asked again here.
  if (!bReallyPaused) AskAgainAboutHeldEvents();
}

}  // namespace

extern "C" void LaunchAdapter(EXITPARAM* call) {
  if (call == nullptr) return;
  while (!gnInitedLauncher && !gnStopLauncher) SleepMs(50);
  // A pending limit that is met is not waited out here: this is the
  // resource manager's delivery thread, and the partners that would bring
  // the count down come through it (see OneEvent).
  if (bReallyPaused) return HoldAllAgain(call);
  char line[80];
  snprintf(line, sizeof line, "launchadapter called with %u trigger combos", call->dwToLen);
  {
    // A delivery is counted with its first event's watch.
    const auto* first = static_cast<const TriggerCombo*>(call->lpv);
    const auto lines = LinesOfEventsOf(first != nullptr && call->dwToLen != 0 ? first->wWatch : se.dwCount);
    ZN_LOG_MSG(kMsgAdapterEventsReceived, line, -1, kSource);
  }
  if (gnStopLauncher) {
    ZN_LOG_MSG(kMsgAdapterEventsReceived, "returning due to shutdown", -1, kSource);
    return LetAllGo(call, 0);
  }
  auto* combos = static_cast<TriggerCombo*>(call->lpv);
  std::vector<uint32_t> heldBack;
  const uint64_t madeBefore = gInstancesMade.load();
  for (uint32_t i = 0; i < call->dwToLen && combos != nullptr; ++i) {
    const Intake what = OneEvent(combos[i]);
    if (what == Intake::kDropped) LetEventGo(combos[i]);
    if (what == Intake::kHeldBack) heldBack.push_back(i);
  }
  // Each goes back ahead of the events held already: last first, so that
  // they keep their order. One the manager cannot hold is let go.
  for (auto i = heldBack.rbegin(); i != heldBack.rend(); ++i)
    if (RMHoldEventAgain(hpt, &combos[*i]) != 0) LetEventGo(combos[*i]);
  // Handed back as not wanted, an event is not asked about again during the
  // pause: once an instance came to exist since this delivery began, every
  // held event is asked anew (after the hand-back, so that none is missed),
  // or a partner held back just before its instance was made would wait
  // until the limit falls, which that instance itself keeps from happening.
  if (gInstancesMade.load() != madeBefore) AskAgainAboutHeldEvents();
}

namespace {

int ThreshChanged(uint16_t kind, int32_t value) { return TellThresholdChanged(kind, value); }
int SendDetails(void* packet, uint16_t ignored, uint32_t length) {
  return TellDetails(packet, ignored, length);
}

typedef int (*LPFNEXIT)(EXITPARAM*);

bool BindJournal(VPILIB lib) {
  auto setDir = reinterpret_cast<LPFNEXIT>(vpiGetProcAddress(lib, "SetJournalDir"));
  lpfnJournalFileTrigger = reinterpret_cast<LPFNJOURNAL>(vpiGetProcAddress(lib, "JournalFileTrigger"));
  if (setDir == nullptr || lpfnJournalFileTrigger == nullptr) {
    ZN_LOG_MSG(kMsgFileAdapterIncomplete, "bad journaling functions", -1, kSource);
    return false;
  }
  EXITPARAM ep{};
  ep.dwSize = EXITPARAM_SIZE;
  ep.lpszMapDirectory = szT4FileJournalDir;
  setDir(&ep);
  ZN_LOG_MSG(kMsgJournalDirectorySet, szT4FileJournalDir, -1, kSource);
  return true;
}

bool HandExtras(VPILIB lib) {
  auto extrasFn = reinterpret_cast<LPFNEXIT>(vpiGetProcAddress(lib, "SetT4FileExtras"));
  if (extrasFn == nullptr) {
    ZN_LOG_MSG(kMsgFileAdapterIncomplete, "bad extras", -1, kSource);
    return false;
  }
  static T4FileExtras extras{};
  extras = T4FileExtras{szT4FileLog, szPIDandTIME, dwMaxFileLoop, dwWatchDirSleep, dwDirScanWaitTime,
                        gnTriggerTime};
  EXITPARAM ep{};
  ep.dwSize = EXITPARAM_SIZE;
  ep.lpv = &extras;
  extrasFn(&ep);
  ZN_LOG_MSG(kMsgFileAdapterExtrasSet, "", -1, kSource);
  return true;
}

// Lines of this run's file adapter log that name a HI / LO fault become
// start-up errors.
constexpr size_t kT4FileLogReadMax = 64u * 1024u * 1024u;

void ReportHiLoLines() {
  if (!szT4FileLog[0]) return;
  // The log's name is a setting: read as any outside-named file, at most
  // its first 64 MiB.
  const sysio::FileText file = sysio::ReadWholeFile(szT4FileLog, kT4FileLogReadMax);
  if (!file.ok) return;
  const std::string& text = file.text;
  if (text.find(szPIDandTIME) == std::string::npos) return;
  for (size_t at = text.find("HI / LO"); at != std::string::npos; at = text.find("HI / LO", at)) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) return;
    size_t cut = (end > at && text[end - 1] == '\r') ? end - 1 : end;
    LLogAddAdptErrorToStartup(text.substr(at, cut - at).c_str());
    at = end + 1;
  }
}

bool StartTriggers() {
  std::vector<RMOBJ> objects(se.dwCount);
  for (uint32_t w = 0; w < se.dwCount; ++w) {
    TIMETORUN& t = ttr[w];
    if (t.hMapObject == nullptr && t.bEventTrigger) t.hMapObject = &gWatchKeys[w];
    objects[w] = t.bEventTrigger ? t.hMapObject : nullptr;
    if (objects[w] && t.lpCardInfo) RMSetTriggerCards(objects[w], t.lpCardInfo, t.wCards);
  }
  int rc = RMInitTriggers(se.dwCount, objects.data());
  if (rc == 0) return true;
  char detail[64];
  snprintf(detail, sizeof detail, "rminittriggers returned %d", rc);
  ZN_LOG_MSG(kMsgTriggersNotStarted, detail, -1, kSource);
  ReportHiLoLines();
  return false;
}

void RestoreDbNames() {
  for (uint32_t w = 0; w < se.dwCount; ++w) {
    TIMETORUN& t = ttr[w];
    for (uint16_t k = 0; k < t.wDbNames && t.lpCardInfo; ++k) {
      const DbNameEntry& d = t.lpDbNames[k];
      if (d.wCard < t.wCards) {
        std::memcpy(t.lpCardInfo[d.wCard].szResource, d.szName, sizeof d.szName);
      }
    }
    std::free(t.lpDbNames);
    t.lpDbNames = nullptr;
    t.wDbNames = 0;
  }
}

}  // namespace

void AskAgainAboutHeldEvents() { RMSetWantedWhilePaused(hpt, WantedWhilePaused); }

extern "C" int InitAdapters() {
  static RMCallbackTable callbacks{sizeof(RMCallbackTable), 0, LaunchAdapter, ThreshChanged, SendDetails,
                                   SetMapStatus};
  static RMNotifyCallbackTable notify{sizeof(RMNotifyCallbackTable), 0, ThreshChanged, SendDetails};
  ZN_LOG_MSG(kMsgInitialisingAdaptersTrace, "", -1, kSource);
  static VPILIB lib = vpiLoadLibrary("t4file", 0, 0, nullptr, nullptr);
  if (lib == nullptr) {
    ZN_LOG_MSG(kMsgFileAdapterNotLoaded, "t4file", -1, kSource);
    return 0;
  }
  if (bJournalT4File && !BindJournal(lib)) return 0;
  if (!HandExtras(lib)) return 0;
  RMSetCallbacks(hpt, &callbacks);
  RM_RMSetCallbacks(hrm, &notify);
  RMSetWantedWhilePaused(hpt, WantedWhilePaused);
  int result = StartTriggers() ? 1 : 0;
  RestoreDbNames();
  ZN_LOG_MSG(kMsgAdaptersInitialisedTrace, "", -1, kSource);
  return result;
}
