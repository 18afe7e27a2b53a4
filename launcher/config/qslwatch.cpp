// Finishing loaded watches and cards: time-trigger clean-up, full paths for
// the map's audit, trace and work locations and for file cards, the card
// arrays and the per-card names kept in the trigger table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <map>
#include <string>

#include "launcher/config/aliases.h"
#include "launcher/core/cardtext.h"
#include "launcher/core/support.h"
#include "launcher/record/reportlog.h"
#include "launcher/config/qslfile.h"
#include "launcher/core/triggertable.h"
#include "runtime/foundation/msgids.h"

namespace {

char* DupText(const char* text) { return text && *text ? strdup(text) : nullptr; }

// Card texts come with 2050-byte results, location texts (260 bytes) with
// smaller ones: the name's own buffer is as large as its field.
size_t NameFieldSize(int resultSize) { return resultSize >= 2050 ? 2050 : 260; }

// The watch's loading stops on a path that does not fit its field: a cut
// path would name another file or directory.
void ReportTooLong(const EVENT_TRIGGER* e, const char* what, const char* name, size_t field) {
  std::string text = std::string("Full path of the ") + what + " of map " + e->szMapFile + " is longer than " +
                     std::to_string(field - 1) + " characters: " + name;
  ReportError(text.c_str());
}

// A non-empty location text is made absolute in place; the alias result, when
// there is one, is what the trigger table keeps (null otherwise). False when
// the full path does not fit the location field.
bool FullLocation(EVENT_TRIGGER* e, char* text, const char* what, const char* qslPath, char** kept) {
  *kept = nullptr;
  if (!text[0]) return true;
  char result[261] = "";
  if (!GetFullPathFromMap(e->szMapFile, text, result, sizeof result, qslPath)) {
    ReportTooLong(e, what, text, NameFieldSize(sizeof result));
    return false;
  }
  *kept = DupText(result);
  return true;
}

bool EndsInTmp(const char* name) {
  size_t n = strlen(name);
  return n > 4 && strcasecmp(name + n - 4, ".tmp") == 0;
}

// The time triggers loading turned off, by watch, for the start-up
// warnings: an operator who set an interval and forgot on=1 gets a watch
// that never runs by the clock, without a word otherwise.
std::map<uint32_t, std::string> gTurnedOff;

void NoteTurnedOff(uint32_t w, const TIME_TRIGGER& tt) {
  gTurnedOff.erase(w);
  if (tt.bOn != 0 || (tt.wInterval == 0 && (tt.dwOptions & kTTOnceOnly) == 0)) return;
  const std::string asked = (tt.dwOptions & kTTOnceOnly) != 0
                                ? std::string("is set to run once")
                                : "has interval " + std::to_string(tt.wInterval) + " with unit " +
                                      std::to_string(tt.wIntervalUnit);
  gTurnedOff[w] = "its time trigger " + asked + " but is off (on=0), which clears it: it is no time trigger";
}

}  // namespace

std::string TimeTriggerTurnedOff(uint32_t w) {
  const auto it = gTurnedOff.find(w);
  return it == gTurnedOff.end() ? std::string() : it->second;
}

extern "C" int GetFullPathFromMap(const char* mapPath, char* name, char* result, int resultSize,
                                  const char* qslPath) {
  result[0] = '\0';
  if (mrah && qslPath) {
    uint16_t kind = 0, failure = 0;
    ResolveAlias(qslPath, name, NameFieldSize(resultSize), result, static_cast<size_t>(resultSize), &kind,
                 &failure);
    if (failure) LauncherLogMsg(kMsgAliasNotResolved, name);
  }
  if (name[0] == '/' || (name[0] && name[1] == ':')) return 1;
  std::string dir = mapPath;
  auto slash = dir.rfind('/');
  dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
  std::string full = dir + "/" + name;
  // Never cut: the name stays as it was and the caller fails the watch.
  size_t field = NameFieldSize(resultSize);
  if (full.size() >= field) return 0;
  memcpy(name, full.c_str(), full.size() + 1);
  return 1;
}

extern "C" int processQslWatch(EVENT_TRIGGER* e, const char* qslPath, uint32_t w) {
  char line[200];
  snprintf(line, sizeof line, "Watch %u (%s) - %d inputs, %d outputs, wft=%d, tt=%d, %d,%d,%x,%d", w,
           e->szMapName, e->wInputCount, e->wOutputCount, e->eo.nWorkFileMode, e->tt.bOn, e->tt.wInterval,
           e->tt.wIntervalUnit, e->tt.dwOptions, e->tt.bSkipIfBusy);
  LauncherLogMsg(kMsgWatchRead, line);
  NoteTurnedOff(w, e->tt);
  if (e->tt.bOn == 0) {
    e->tt.wInterval = 0;
    e->tt.dwOptions = 0;
  }
  if (const std::string bad = TimeTriggerOnTheOutOfRange(e->tt); !bad.empty()) {
    // Taken as it is, the value would carry into the next field and run the
    // watch hours or days off the time meant: the watch is refused.
    const std::string text = "watch " + std::to_string(w + 1) + " (map " + e->szMapFile + "): its time trigger (onthe=" +
                             std::to_string(e->tt.wOnTheHour) + "," + std::to_string(e->tt.wOnTheMinute) + "," +
                             std::to_string(e->tt.wOnTheSecond) + ") names " + bad +
                             ", which no clock shows: the watch is refused";
    ReportError(text.c_str());
    LLogAddCauseToStartup(text.c_str());
    return -1;
  }
  TIMETORUN& t = ttr[w];
  if (!FullLocation(e, e->eo.szAuditLocation, "audit location", qslPath, &t.lpszAuditPath) ||
      !FullLocation(e, e->eo.szTraceLocation, "trace location", qslPath, &t.lpszTracePath) ||
      !FullLocation(e, e->eo.szWorkDir, "work directory", qslPath, &t.lpszWorkPath))
    return -1;
  e->dwMapRetries = e->eo.bRetry ? e->eo.wRetryCount : 0;
  e->dwMapRetrySecs = e->eo.bRetry ? e->eo.wRetryInterval : 0;
  if (e->wInputCount) e->lpInputCards = static_cast<MAPINPUTCARDS*>(calloc(e->wInputCount, sizeof(MAPINPUTCARDS)));
  if (e->wOutputCount)
    e->lpOutputCards = static_cast<MAPOUTPUTCARDS*>(calloc(e->wOutputCount, sizeof(MAPOUTPUTCARDS)));
  size_t cards = size_t(e->wInputCount) + e->wOutputCount;
  if (cards) t.lpCardNames = static_cast<CardNameEntry*>(calloc(cards, sizeof(CardNameEntry)));
  if ((e->wInputCount && !e->lpInputCards) || (e->wOutputCount && !e->lpOutputCards) ||
      (cards && !t.lpCardNames)) {
    ReportKeyError("LauncherMemoryAllocationError");
    return 0;
  }
  return 1;
}

extern "C" int processQslInput(EVENT_TRIGGER* e, const char* qslPath, uint32_t w, uint16_t i) {
  MAPINPUTCARDS* c = &e->lpInputCards[i];
  char result[2050] = "";
  if (c->wSourceType == 0) {
    if (!GetFullPathFromMap(e->szMapFile, c->szSource, result, sizeof result, qslPath)) {
      ReportTooLong(e, ("source of input " + std::to_string(i + 1)).c_str(), c->szSource, sizeof c->szSource);
      return 0;
    }
    if (EndsInTmp(c->szSource)) c->bTrigger = 0;
    if (result[0]) ttr[w].lpCardNames[i].lpszName = strdup(result);
  }
  char line[160];
  snprintf(line, sizeof line, "Watch %u, input %d: type = %d, trigger = %u, delete = %d", w, i + 1, c->wSourceType,
           c->bTrigger, c->wDelete);
  LauncherLogMsg(kMsgCardRead, line);
  LauncherLogMsg(kMsgCardRead, result[0] ? result : qrx::launcher::ShownCardText(c->wSourceType, c->szSource).c_str());
  return 1;
}

extern "C" int processQslOutput(EVENT_TRIGGER* e, const char* qslPath, uint32_t w, uint16_t j) {
  MAPOUTPUTCARDS* c = &e->lpOutputCards[j];
  char result[2050] = "";
  if (c->wTargetType == 0) {
    if (!GetFullPathFromMap(e->szMapFile, c->szTarget, result, sizeof result, qslPath)) {
      ReportTooLong(e, ("target of output " + std::to_string(j + 1)).c_str(), c->szTarget, sizeof c->szTarget);
      return 0;
    }
    if (result[0]) ttr[w].lpCardNames[e->wInputCount + j].lpszName = strdup(result);
  }
  char line[160];
  snprintf(line, sizeof line, "Watch %u, output %d: type = %d, delete = %d", w, j + 1, c->wTargetType,
           c->wDelete);
  LauncherLogMsg(kMsgCardRead, line);
  LauncherLogMsg(kMsgCardRead, result[0] ? result : qrx::launcher::ShownCardText(c->wTargetType, c->szTarget).c_str());
  return 1;
}
