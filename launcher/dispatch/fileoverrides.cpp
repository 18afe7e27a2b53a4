// Card overrides of event runs (see fileoverrides.h). The watch's card
// settings and the names the events supplied go into the run's card records
// and its per-card run records: actions, retries, scope, burst mode, backups,
// alias-resolved names, echo inputs, database and adapter texts and the
// delete entry of each card.
#include "launcher/core/shownname.h"
#include "launcher/dispatch/fileoverrides.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/config/aliases.h"
#include "launcher/config/qslfile.h"
#include "base/boundedcopy.h"
#include "launcher/dispatch/eventintake.h"
#include "launcher/dispatch/triggers.h"
#include "runtime/exits/adapterio.h"
#include "platform/qrixpi.h"
#include "platform/tavradpt.h"
#include "runtime/foundation/msglog.h"
#include "runtime/cardio/runfiles.h"
#include "runtime/commandrun/cardoverrides.h"
#include "runtime/commandrun/cmdparser.h"
#include "runtime/foundation/msgids.h"

namespace {

// Backup flags of a watch card.
enum : uint16_t {
  kBackupAlways = 0x1, kBackupAppend = 0x2, kBackupOn = 0x4, kBackupInLocation = 0x10, kBackupUnique = 0x20
};
constexpr uint32_t kAliasResultSize = 2050;
constexpr uint32_t kBackupAliasSize = 260;

uint16_t OnSuccessFor(uint16_t deleteSetting, uint16_t current) {
  switch (deleteSetting) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    default: return current;
  }
}

// The watch's card settings that inputs and outputs share.
struct WatchCard {
  uint32_t retries, retrySecs, rollback;
  uint16_t deleteMode, scope, flags, eValue;
  int32_t fetchUnit, mode, warningsFail;
  const char* backup;
};

WatchCard FromInput(const MAPINPUTCARDS& c) {
  return {c.dwRetries, c.dwRetrySecs, c.dwRollback, c.wDelete, c.wScope, c.wOverrideFlags, c.wEValue,
          c.dwCardFetchUnit, c.dwCardMode, c.bWarningsFail, c.szBackup};
}

WatchCard FromOutput(const MAPOUTPUTCARDS& c) {
  return {c.dwRetries, c.dwRetrySecs, c.dwRollback, c.wDelete, c.wScope, c.wOverrideFlags, c.wEValue,
          c.dwCardFetchUnit, c.dwCardMode, c.bWarningsFail, c.szBackup};
}

void Settle(CARDINFO& k, CardRunRecord& r, const WatchCard& c, bool input) {
  r.wActionIndex = c.deleteMode;
  r.bRollback = static_cast<int32_t>(c.rollback);
  r.nCardRetryWait = static_cast<int32_t>(c.retrySecs);
  r.nCardRetries = static_cast<int32_t>(c.retries);
  r.wCardScope = c.scope;
  r.dwUnitSize = static_cast<uint32_t>(c.fetchUnit);
  // An output card's burst mode follows the inputs (the last pass below).
  r.bBurstMode = input ? c.mode : 0;
  r.bWarnFail = c.warningsFail;
  k.dwFetchUnit = c.fetchUnit;
  k.bIntegral = c.mode == 0 ? 1 : 0;
  k.bIgnoreWarnings = c.warningsFail == 0 ? 1 : 0;
  k.bRollback = static_cast<int32_t>(c.rollback);
  k.wScopeSetting = c.scope;
  k.byOverrideE = static_cast<uint8_t>(c.eValue & 0xff);
  k.wOnSuccess = OnSuccessFor(c.deleteMode, k.wOnSuccess);
  k.wRetryCount = static_cast<uint16_t>(c.retries);
  k.wRetryInterval = static_cast<uint16_t>(c.retrySecs);
  k.bRetry = c.retries != 0;
}

// One of the card's two masked texts (0 resource, 1 backup), the pair made
// on first use. A text that cannot be stored is simply not kept.
void SetMasked(CARDINFO& k, int which, const char* text) {
  if (text[0] == '\0') return;
  auto* pair = static_cast<char**>(k.lpMasked);
  if (pair == nullptr) {
    pair = static_cast<char**>(GlobalAllocPtr(1, 2 * sizeof(char*)));
    if (pair == nullptr) return;
    k.lpMasked = pair;
  }
  std::free(pair[which]);
  pair[which] = strdup(text);
}

// "<dir>/<name>" with the map directory in front of a relative path.
std::string UnderMapDir(const MAPSTORUN* m, const std::string& path) {
  return path.empty() || path[0] == '/' ? path : std::string(m->szMapDir) + "/" + path;
}

// Says why a name the run needs was refused: it is longer than its field
// holds, and a cut name would read or write another file.
bool TooLong(const std::string& name, const char* what, size_t field, uint32_t instance) {
  ZN_LOG_MSG(kMsgEventNameUnusable,
             (qrx::launcher::ShownName(name) + ": the " + what + " is longer than " + std::to_string(field - 1) +
              " characters")
                 .c_str(),
             static_cast<int>(instance), "es_misc");
  return false;
}

// False when the backup location does not fit (the run does not start).
bool Backup(MAPSTORUN* m, int c, const WatchCard& w, const char* qslPath, uint32_t instance) {
  CARDINFO& k = m->optBlock.lpCards[c];
  CardRunRecord& r = m->lpCardRun[c];
  if (!base::CopyBounded(k.szBackupPath, sizeof k.szBackupPath, w.backup))
    return TooLong(w.backup, "backup path", sizeof k.szBackupPath, instance);
  r.wBackupMode = static_cast<uint16_t>(((w.flags & kBackupAlways) ? 1 : 2) + ((w.flags & kBackupAppend) ? 4 : 0));
  std::string location = w.backup;
  if (mrah != nullptr && !location.empty()) {
    char text[kBackupAliasSize] = "", masked[kBackupAliasSize] = "";
    if (!base::CopyBounded(text, sizeof text, location.c_str()))
      return TooLong(location, "backup path", sizeof text, instance);
    uint32_t size = kBackupAliasSize;
    uint16_t kind = k.wBackupType, failure = 0;
    ResolveCommandLineAlias(mrah, qslPath, text, text, masked, &size, &kind, &failure);
    SetMasked(k, 1, masked);
    k.wBackupType = kind;
    location = text;
  }
  size_t slash = location.rfind('/');
  if (slash == 0) slash = std::string::npos;  // a leading '/' alone names no directory
  std::string dir = slash == std::string::npos ? "" : location.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? location : location.substr(slash + 1);
  if (w.flags & kBackupUnique) {
    char name[600];
    snprintf(name, sizeof name, "%s_%s%s%d.%s%d.bak", "Tav", m->szMapBase, szPIDandTIME, m->nUniqueFile, "I",
             c + 1);
    file = name;
  }
  std::string path = ((w.flags & kBackupInLocation) ? dir : std::string(m->szMapDir) + "/") + file;
  const std::string full = UnderMapDir(m, path);
  if (!base::CopyBounded(k.szBackupPath, sizeof k.szBackupPath, full))
    return TooLong(full, "backup path", sizeof k.szBackupPath, instance);
  if (file.empty() || k.szBackupPath[0] == '\0') r.wBackupMode = 0;
  return true;
}

// The alias-resolved text of card c (its masked form into the card's pair);
// the instance card's kind follows the alias. False when the backup path in
// the map directory does not fit.
bool ResolveCardAlias(MAPSTORUN* m, THREADPARAM* tp, const TIMETORUN& t, int c) {
  CARDINFO& k = m->optBlock.lpCards[c];
  THREADIO& io = tp->lpIO[c];
  if (mrah == nullptr) return true;
  char* text = io.wType == ADAPTER_DATABASE ? io.szName : k.szResource;
  uint32_t capacity = io.wType == ADAPTER_DATABASE ? sizeof io.szName : sizeof k.szResource;
  std::string masked(kAliasResultSize, '\0');
  if (io.wType != ADAPTER_FILE) {
    uint32_t size = capacity < kAliasResultSize ? capacity : kAliasResultSize;
    uint16_t kind = io.wType, failure = 0;
    ResolveCommandLineAlias(mrah, t.szQslPath, text, text, masked.data(), &size, &kind, &failure);
    io.wType = kind;
  }
  masked.resize(strnlen(masked.c_str(), masked.size()));
  if (masked.empty() && t.lpCardNames != nullptr && t.lpCardNames[c].lpszName != nullptr)
    masked = t.lpCardNames[c].lpszName;
  SetMasked(k, 0, masked.c_str());
  if (k.szBackupPath[0] != '\0' && k.wBackupType == ADAPTER_BACKUP_FILE && k.szBackupPath[0] != '/') {
    const std::string full = UnderMapDir(m, k.szBackupPath);
    if (!base::CopyBounded(k.szBackupPath, sizeof k.szBackupPath, full))
      return TooLong(full, "backup path", sizeof k.szBackupPath, tp->dwInstance);
  }
  return true;
}

// A '*' in the backup path takes the instance's wildcard text, as one file
// name of the backup's folder; false when it cannot (the run does not start
// rather than back up to another name).
bool BackupWildcard(MAPSTORUN* m, const THREADPARAM* tp, const EVENT_TRIGGER& e, int c) {
  CARDINFO& k = m->optBlock.lpCards[c];
  if (std::strchr(k.szBackupPath, '*') == nullptr || tp->nWildCard == -1) return true;
  base::Substituted r = CardTextWithEvent(k.szBackupPath, "*", FirstTriggerText(tp, e), ADAPTER_FILE);
  if (!r.ok || !base::CopyBounded(k.szBackupPath, sizeof k.szBackupPath, r.text)) {
    ZN_LOG_MSG(kMsgEventNameUnusable, (qrx::launcher::ShownName(k.szBackupPath) + ": " +
                                       (r.ok ? std::string("the backup name does not fit") : r.problem)).c_str(),
               static_cast<int>(tp->dwInstance), "es_misc");
    return false;
  }
  ZN_LOG_MSG(kMsgMapPathFromWildcardDebug, qrx::launcher::ShownName(k.szBackupPath).c_str(), static_cast<int>(tp->dwInstance), "es_misc");
  return true;
}

// The card's adapter kind, its adapter text and how its data is deleted.
bool BindAdapter(MAPSTORUN* m, THREADPARAM* tp, int c) {
  CARDINFO& k = m->optBlock.lpCards[c];
  CardRunRecord& r = m->lpCardRun[c];
  const THREADIO& io = tp->lpIO[c];
  r.lpfnDelete = &DummyDelete;
  switch (io.wType) {
    case ADAPTER_DATABASE:
      if (io.szName[0] != '\0' && !DoDBoverride(m, c, io.szName)) return false;
      k.wAdapterType = ADAPTER_DATABASE;
      r.bObjectAdapter = AdptTestCondition(ADAPTER_DATABASE, ADPT_COND_OBJECTS) != 0;
      return true;
    case ADAPTER_APPLICATION:
    case ADAPTER_ECHO:
      // An echo input reads the run's echo data: it has no adapter library
      // whose names could make an adapter text.
      k.wAdapterType = io.wType;
      return true;
    case ADAPTER_FILE:
      k.wAdapterType = ADAPTER_FILE;
      if (lpfnFileDelete != nullptr) r.lpfnDelete = reinterpret_cast<LPFNDELETECARD>(lpfnFileDelete);
      return true;
    default:
      k.wAdapterType = io.wType;
      if (qrx::exits::IsRecordAdapterKind(io.wType)) {
        r.bObjectAdapter = 1;  // served by the resource manager, no library
        return true;
      }
      if (!GetAdapterShadow(m, c, io.wType)) return false;
      r.bObjectAdapter = AdptTestCondition(io.wType, ADPT_COND_OBJECTS) != 0;
      return true;
  }
}

}  // namespace

extern "C" int DoFileOverrides(THREADPARAM* tp, TavrIO*) {
  MAPSTORUN* m = tp->lpRun;
  const EVENT_TRIGGER& e = (*se.lpWatches)[tp->dwWatch];
  const TIMETORUN& t = ttr[tp->dwWatch];
  CARDINFO* cards = m->optBlock.lpCards;
  int n = static_cast<int>(m->optBlock.dwCardCount);
  if (cards == nullptr || tp->lpIO == nullptr || n != e.wInputCount + e.wOutputCount) return 0;
  m->lpCardRun = static_cast<CardRunRecord*>(GlobalAllocPtr(1, n * sizeof(CardRunRecord)));
  if (m->lpCardRun == nullptr) return 0;
  int inputs = 0;
  for (int c = 0; c < n; ++c) {
    CardRunRecord& r = m->lpCardRun[c];
    r.bInputSide = (cards[c].byCardFlags & CARD_FLAG_INPUT) != 0;
    r.nSideNumber = r.bInputSide ? c : c - inputs;
    if (r.bInputSide) ++inputs;
    std::memset(cards[c].abyOverride, 0, sizeof cards[c].abyOverride);
    cards[c].lpMasked = nullptr;
  }
  m->nInputCards = inputs;
  m->nEchoNext = m->nCardsOpened = m->nEcho = 0;
  const char* paths[3] = {t.lpszAuditPath, t.lpszTracePath, t.lpszWorkPath};
  for (int i = 0; i < 3; ++i)
    if (m->lpszCmdCopy[i] == nullptr && paths[i] != nullptr) m->lpszCmdCopy[i] = strdup(paths[i]);

  for (uint16_t i = 0; i < e.wInputCount; ++i) {
    const MAPINPUTCARDS& w = e.lpInputCards[i];
    CARDINFO& k = cards[i];
    Settle(k, m->lpCardRun[i], FromInput(w), true);
    k.byCardFlags = static_cast<uint8_t>(k.byCardFlags & ~CARD_FLAG_REUSE_WORK);
    if (w.bReuseWork && !m->bWorkInMemory) k.byCardFlags |= CARD_FLAG_REUSE_WORK;
    if ((w.wOverrideFlags & kBackupOn) && !Backup(m, i, FromInput(w), t.szQslPath, tp->dwInstance)) return 0;
  }
  for (uint16_t o = 0; o < e.wOutputCount; ++o) {
    const MAPOUTPUTCARDS& w = e.lpOutputCards[o];
    int c = e.wInputCount + o;
    CARDINFO& k = cards[c];
    Settle(k, m->lpCardRun[c], FromOutput(w), false);
    k.byCardFlags = static_cast<uint8_t>(k.byCardFlags & ~CARD_FLAG_APPEND);
    if (w.bAppend && tp->lpIO[c].wType == ADAPTER_FILE) k.byCardFlags |= CARD_FLAG_APPEND;
    if ((w.wOverrideFlags & kBackupOn) && !Backup(m, c, FromOutput(w), t.szQslPath, tp->dwInstance)) return 0;
  }

  m->bAnyBurst = 0;
  for (int c = 0; c < n; ++c) {
    CardRunRecord& r = m->lpCardRun[c];
    CARDINFO& k = cards[c];
    THREADIO& io = tp->lpIO[c];
    if (r.bBurstMode) m->bAnyBurst = 1;
    if (c >= m->nInputCards && m->bAnyBurst) r.bBurstMode = 1;
    // The names the events gave (or the configured ones) become the card
    // texts; a database card keeps the map's own text. A name that does not
    // fit is refused rather than cut: a shortened file name would make the
    // run read or write another file than the event named.
    if (io.wType != ADAPTER_DATABASE) {
      std::string name = io.wType == ADAPTER_FILE ? UnderMapDir(m, io.szName) : io.szName;
      if (!base::CopyBounded(k.szResource, sizeof k.szResource, name.c_str())) return 0;
    }
    if (!ResolveCardAlias(m, tp, t, c)) return 0;
    if (c < e.wInputCount && e.lpInputCards[c].wSourceType == ADAPTER_ECHO && !AddEchoInput(m, c)) return 0;
    if (!BackupWildcard(m, tp, e, c)) return 0;
    if (!BindAdapter(m, tp, c)) return 0;
  }
  return 1;
}
