// Settling file cards after a run: a shadow is moved over its target (or
// appended to it), deleted, or kept, by the card's OnSuccess action and the
// map's outcome (see cardoverrides.h); then the cards' backups are written.
// A shadow that cannot be moved into place is kept and reported, never
// deleted: it may be the run's only copy of its output. Shadows that are
// dropped go only after the backups, so that a backup of a rolled-back
// output holds what this run wrote, not an older target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/foundation/resstrings.h"
#include "runtime/maprun/maprun_services.h"
#include "runtime/maprun/runfiles.h"
#include "runtime/maprun/statuscodes.h"
#include "runtime/runmap/boundedcopy.h"
#include "runtime/runmap/cardbackup.h"
#include "runtime/runmap/cardoverrides.h"

namespace runmap {
namespace {

constexpr int kRenameFailed = -99998;
constexpr size_t kCopyBlock = 32768;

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

bool AppendFile(TavrIOState* st, const char* actual, const char* target) {
  int32_t out = tavrOpen(st, target, TAVRIO_BACKUP_FILE, O_RDWR);
  if (out <= 0) return false;
  int32_t in = tavrOpen(st, actual, TAVRIO_BACKUP_FILE, O_RDONLY);
  bool ok = in > 0;
  if (ok) {
    Seek64(st, out, 0, SEEK_END);
    std::string buf(kCopyBlock, '\0');
    for (;;) {
      int32_t got = tavrRead(st, in, buf.data(), kCopyBlock);
      if (got < 0) { ok = false; break; }
      if (got > 0 && tavrWrite(st, out, buf.data(), static_cast<uint32_t>(got)) != got) {
        ok = false;
        break;
      }
      if (static_cast<size_t>(got) < kCopyBlock) break;
    }
    tavrClose(st, in, 0);
  }
  tavrClose(st, out, 0);
  return ok;
}

// Renames with the card's retries; on failure the handle carries the text.
int MoveIntoPlace(MAPSTORUN* m, TavrIOState* st, int i, TavrIOHandle* h) {
  const CARDINFO& c = m->optBlock.lpCards[i];
  const CardRunRecord& r = m->lpCardRun[i];
  bool input = (c.byCardFlags & CARD_FLAG_INPUT) != 0;
  bool append = (c.byCardFlags & CARD_FLAG_APPEND) != 0;
  for (int attempt = 0; attempt <= r.nCardRetries; ++attempt) {
    if (attempt > 0 && r.nCardRetryWait > 0) sleep(static_cast<unsigned>(r.nCardRetryWait));
    if (RenameShadowFile(st, m, r.lpszActualName, c.szResource, input, append, i) == 0) return 0;
  }
  if (h != nullptr) {
    char text[2000] = "";
    GetStringFromResource(nullptr, "AdptShadowRenameFail", text, sizeof text);
    CopyBounded(h->szAdapterMsg, sizeof h->szAdapterMsg, text);
  }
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

// Shadows whose data is not kept: removed once the backups are written.
using Discards = std::vector<int>;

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
        if (size != 0) return MoveIntoPlace(m, st, i, h);
        drop->push_back(i);
        bool input = (c.byCardFlags & CARD_FLAG_INPUT) != 0;
        if (!input && !(c.byCardFlags & CARD_FLAG_APPEND)) MarkNotCreated(m, i);
        return 0;
      }
      default:
        return MoveIntoPlace(m, st, i, h);
    }
  }
  if (r.bRollback) {
    drop->push_back(i);
    return 0;
  }
  return access(actual, F_OK) == 0 ? MoveIntoPlace(m, st, i, h) : 0;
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
    BackupFileCard(m, st, i, actual != nullptr && access(actual, F_OK) == 0 ? actual : c.szResource);
    r.dwBackupBurst = static_cast<uint64_t>(st->nBursts);
  }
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

// Messages 114 and 115 around a card's clean-up, through the run's log
// function (the event server's message log for its runs; none otherwise).
void LogCardCleanup(MAPSTORUN* m, int id, int card, int rc) {
  const RunRequest* rq = m->lpRunRequest;
  if (rq == nullptr || rq->lpfnLog == nullptr) return;
  const CARDINFO& c = m->optBlock.lpCards[card];
  int input = (c.byCardFlags & CARD_FLAG_INPUT) != 0;
  char text[96];
  if (id == 114)
    std::snprintf(text, sizeof text, "RUN map - CLEANUP: adpt=%d src=%d crd=%d", c.wAdapterType, input, card + 1);
  else
    std::snprintf(text, sizeof text, "RUN map - CLEANUP: adpt=%d src=%d crd=%d rc=%d", c.wAdapterType, input,
                  card + 1, rc);
  rq->lpfnLog(id, static_cast<int>(m->dwInstance), "tavrexit", text);
}

}  // namespace
}  // namespace runmap

using namespace runmap;

extern "C" int RenameShadowFile(TavrIOState* st, MAPSTORUN* m, const char* actual,
                                const char* target, int input, int append, int card) {
  if (input || !append || access(target, F_OK) != 0) {
    ReportOutputStatus(m, card, 5);
    if (tavrRename(st, actual, target, 0) != 0) return kRenameFailed;
    ReportOutputStatus(m, card, 6);
    return 0;
  }
  if (!AppendFile(st, actual, target)) return kRenameFailed;
  remove(actual);
  return 0;
}

extern "C" int DoCleanup(MAPSTORUN* m, TavrIO* io, int code, int final, int card) {
  // File cards are settled once, at the end of the map (their backups too);
  // at the end of a burst or of a card-scope card only adapter cards are
  // settled, by their adapters, which this run path does not drive.
  if (!final || card != -1 || m->lpCardRun == nullptr || m->optBlock.lpCards == nullptr)
    return code;
  int16_t shown = 0;
  int working = IsSuccess(&shown, m->dwFailMask, static_cast<int16_t>(code)) ? 0 : code;
  int result = code;
  const int n = TotalCards(m);
  Discards drop;
  // Outputs first, then inputs, each once.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < n; ++i) {
      bool input = i < m->nInputCards;
      if ((pass == 0) == input) continue;
      const CARDINFO& c = m->optBlock.lpCards[i];
      TavrIOHandle* h = HandleOf(io, i);
      if (h != nullptr) {
        if (h->bCleanedUp) continue;
        h->bCleanedUp = 1;
      }
      if (c.wAdapterType != ADAPTER_FILE || m->lpCardRun[i].lpszActualName == nullptr) continue;
      LogCardCleanup(m, 114, i, 0);
      int rc = SettleFileCard(m, io->lpState, i, working, h, &drop);
      LogCardCleanup(m, 115, i, rc);
      if (rc >= 0) continue;
      if (working == 0) {
        working = result = input ? 75 : 76;
      }
      if (h != nullptr && h->nAdapterRC >= 0) h->nAdapterRC = rc;
    }
  }
  WriteBackups(m, io, result);
  for (int i : drop) remove(m->lpCardRun[i].lpszActualName);
  for (int i = 0; i < n; ++i) {
    CloseBackup(m, io->lpState, i);
    std::free(m->lpCardRun[i].lpszActualName);
    m->lpCardRun[i].lpszActualName = nullptr;
  }
  return result;
}
