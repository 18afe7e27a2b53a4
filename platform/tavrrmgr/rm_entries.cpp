// Bookings of pending inputs and running maps. A run entry takes over the
// pending entries of its inputs and releases them when it ends; the file
// inputs whose delete flags are still set at that moment were consumed and
// are deleted (input_removal.cpp). A file booked here is tied to the claim of
// the event that reported it, so it is not reported again while booked.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "exports.h"
#include "input_removal.h"
#include "journal.h"
#include "rm_table.h"

using qrx::rm::ConsumedInput;
using qrx::rm::HandleKind;
using qrx::rm::JournalLine;
using qrx::rm::PendingEntry;
using qrx::rm::RunEntry;
using qrx::rm::Table;

namespace {

constexpr size_t kMaxName = 2055;   // a card name's longest text
constexpr uint16_t kFileSource = 0;
RMRUNENTRY BookRun(Table& t, RunEntry&& run, uint16_t cardCount,
                   const uint32_t* pends, bool* wakePump) {
  RMRUNENTRY h = t.NewRunHandle();
  for (uint16_t i = 0; i < cardCount; ++i) {
    run.pends.push_back(pends[i]);
    auto it = t.pending.find(pends[i]);
    if (pends[i] != 0 && it != t.pending.end()) it->second.owner = h;
  }
  t.runs.emplace(h, std::move(run));
  *wakePump = t.CountsChangedWakeLater();
  return h;
}

struct RunEnd {
  int consumed = 0;  // file inputs whose flag is set at removal
  int kept = 0;      // file inputs whose flag is clear
  bool wakePump = false;  // once the table's lock is left
  std::vector<ConsumedInput> inputs;  // to delete, once the lock is left
};

// The file a run kept, as it stands at the run's end (looked at under the
// table lock, so that the watcher's notices of the run's own moves of it,
// however late it reads them, are told from later moves: see ForgetLeft).
std::optional<qrx::rm::FileId> KeptFile(const Table& t, const PendingEntry& p) {
  if (p.sourceType != kFileSource || p.name.empty()) return std::nullopt;
  return qrx::rm::StatFile(p.name, t.timings.followLinks);
}

// Ends a run booking and releases its inputs' pending entries.
RunEnd EndRun(Table& t, RMRUNENTRY h, const RunEntry& run) {
  RunEnd end;
  for (size_t i = 0; i < run.pends.size(); ++i) {
    auto it = t.pending.find(run.pends[i]);
    if (run.pends[i] == 0 || it == t.pending.end() || it->second.owner != h) {
      continue;
    }
    const PendingEntry& p = it->second;
    // A run that took a replacement over has dealt with that file: it is not
    // reported again as new (a booking that ends without a run is, since
    // nothing ran on it).
    const std::optional<qrx::rm::FileId> ran = p.rebooked ? p.reported : std::nullopt;
    const bool consumed = p.sourceType == kFileSource && run.delFlags != nullptr && run.delFlags[i] != 0;
    if (p.sourceType == kFileSource) (consumed ? end.consumed : end.kept) += 1;
    // The claims of a consumed input stay with its entry until its removal
    // says whether they go or stay.
    if (consumed)
      end.inputs.push_back({p.name, p.file, p.deleteMode, run.delFlags[i] == RM_DELETE_DONE, it->first, ran});
    else
      t.claims.Release(it->first, ran, KeptFile(t, p));
    t.pending.erase(it);
  }
  t.runs.erase(h);
  end.wakePump = t.CountsChangedWakeLater();
  return end;
}

bool FollowsLinks(Table& t) {
  std::lock_guard<std::mutex> lock(t.mu);
  return t.timings.followLinks;
}

// The watch number's trigger object, or null.
RMOBJ WatchObject(Table& t, uint16_t watch) {
  for (const qrx::rm::Trigger& tr : t.triggers) {
    if (tr.watch == watch) return tr.object;
  }
  return nullptr;
}

// Whether a watch reported the file at `path` and its claim waits for a
// booking: the booking then takes the file as that report saw it.
bool ReportedByWatch(Table& t, uint16_t watch, const std::string& path) {
  std::lock_guard<std::mutex> lock(t.mu);
  return t.claims.HasFree(WatchObject(t, watch), path);
}

}  // namespace

extern "C" RMPENDING RMAddPendingEntry(HRM hrm, uint16_t watch,
                                       uint16_t sourceType, const void* input,
                                       uint16_t priority, uint16_t deleteMode,
                                       int32_t pid) {
  Table& t = Table::Get();
  RMPENDING h = RM_ENTRY_FAILED;
  // The record belongs to a temporary instance: keep a copy of its name.
  const char* name = static_cast<const char*>(input);
  std::string copy = name ? std::string(name, strnlen(name, kMaxName)) : "";
  // The file as it is booked: a watch's event carries the look the watch
  // took at it just now (the same look, links followed or not as the
  // watch takes them), so only a file no watch reported is looked at here.
  const bool fileSource = sourceType == kFileSource && !copy.empty();
  const bool reported = fileSource && ReportedByWatch(t, watch, copy);
  std::optional<qrx::rm::FileId> file;
  if (fileSource && !reported) file = qrx::rm::StatFile(copy, FollowsLinks(t));
  {
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.IsLive(hrm, HandleKind::kManager) && input != nullptr &&
        !t.TakeFailure("RMAddPendingEntry")) {
      h = t.NewPendingHandle();
      PendingEntry& p = t.pending.emplace(h, PendingEntry{watch, sourceType, priority,
                                          deleteMode, pid, copy, 0, file, std::nullopt})
                            .first->second;
      if (sourceType == kFileSource) {
        p.reported = t.claims.Own(WatchObject(t, watch), copy, h);
      }
      // A claim the watch gave up meanwhile: the name is looked at after all.
      if (reported) p.file = p.reported ? p.reported : qrx::rm::StatFile(copy, t.timings.followLinks);
    } else if (sourceType == kFileSource) {
      // The host could not book the file and drops the event: let the next
      // scan report it again rather than leave it unnoticed.
      t.claims.Drop(WatchObject(t, watch), copy);
      t.wake.notify_all();
    }
  }
  JournalLine("RMAddPendingEntry").Num("watch", watch).Num("type", sourceType)
      .Num("priority", priority).Num("delete", deleteMode).Num("pid", pid)
      .Num("result", h).Text("name", name ? copy.c_str() : nullptr).Write();
  return h;
}

extern "C" int RMGetPendingFile(HRM hrm, RMPENDING entry, uint64_t* dev,
                                uint64_t* ino, int32_t* followsLinks) {
  Table& t = Table::Get();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.pending.find(entry);
  if (!t.IsLive(hrm, HandleKind::kManager) || it == t.pending.end() ||
      it->second.sourceType != kFileSource) {
    return -1;
  }
  // The event's file, not whatever stood under the name when it was booked.
  const PendingEntry& p = it->second;
  const std::optional<qrx::rm::FileId>& id = p.reported ? p.reported : p.file;
  if (!id) return -1;
  if (dev) *dev = static_cast<uint64_t>(id->dev);
  if (ino) *ino = static_cast<uint64_t>(id->ino);
  if (followsLinks) *followsLinks = t.timings.followLinks ? 1 : 0;
  return 0;
}

extern "C" int RMRemovePendingEntry(HRMTABLE hpt, RMPENDING entry,
                                    int32_t pid) {
  Table& t = Table::Get();
  int rc = -1;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.pending.find(entry);
    if (t.IsLive(hpt, HandleKind::kTable) && it != t.pending.end() &&
        it->second.owner == 0 && it->second.pid == pid) {
      t.claims.Release(entry);
      t.pending.erase(it);
      t.CountsChanged();
      rc = 0;
    }
  }
  JournalLine("RMRemovePendingEntry").Num("entry", entry).Num("pid", pid)
      .Num("result", rc).Write();
  return rc;
}

extern "C" RMRUNENTRY RMAddRunEntry(HRM hrm, uint16_t watch,
                                    const CARDINFO* cards, uint16_t cardCount,
                                    const char* audit, const char* workPrefix,
                                    uint32_t instance, int32_t pid,
                                    uint16_t priority, uint64_t workerThread,
                                    uint32_t* pends, uint8_t* delFlags) {
  Table& t = Table::Get();
  RMRUNENTRY h = RM_ENTRY_FAILED;
  bool wakePump = false;
  bool arraysOk = cardCount == 0 ||
                  (cards != nullptr && pends != nullptr && delFlags != nullptr);
  {
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.IsLive(hrm, HandleKind::kManager) && arraysOk &&
        !t.TakeFailure("RMAddRunEntry")) {
      RunEntry run;
      run.watch = watch;
      run.instance = instance;
      run.pid = pid;
      run.priority = priority;
      run.worker = workerThread;
      run.audit = audit ? audit : "";
      run.workPrefix = workPrefix ? workPrefix : "";
      run.delFlags = delFlags;
      h = BookRun(t, std::move(run), cardCount, pends, &wakePump);
    }
  }
  if (wakePump) t.WakePump();
  JournalLine("RMAddRunEntry").Num("watch", watch).Num("cards", cardCount)
      .Num("instance", instance).Num("pid", pid).Num("priority", priority)
      .Num("result", h).Write();
  return h;
}

extern "C" int RMRunMetOtherRun(HRM hrm, RMRUNENTRY entry, int fd) {
  Table& t = Table::Get();
  int rc = -1;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    const auto it = t.runs.find(entry);
    if (fd >= 0 && t.IsLive(hrm, HandleKind::kManager) && it != t.runs.end()) {
      for (const uint32_t pend : it->second.pends) {
        const auto p = t.pending.find(pend);
        if (pend == 0 || p == t.pending.end() || p->second.sourceType != kFileSource || p->second.name.empty()) continue;
        t.heldBack.Add(p->second.name, fd);
      }
      rc = 0;
    }
  }
  if (fd >= 0) (void)close(fd);  // read only; the waits hold their own
  JournalLine("RMRunMetOtherRun").Num("entry", entry).Num("result", rc).Write();
  return rc;
}

extern "C" int RMRunWaitsForLock(HRM hrm, RMRUNENTRY entry, const RMLockWait* wait) {
  Table& t = Table::Get();
  int rc = -1;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    const auto it = t.runs.find(entry);
    if (wait != nullptr && t.IsLive(hrm, HandleKind::kManager) && it != t.runs.end()) {
      // One wait per file, whatever the number of inputs (held_back.h).
      qrx::rm::HeldBack::LockPlace place;
      place.folderFd = wait->folderFd;
      place.lockName = wait->lockName != nullptr ? wait->lockName : "";
      place.stood = wait->lockStood != 0;
      place.dev = wait->lockDev;
      place.ino = wait->lockIno;
      place.targetName = wait->targetName != nullptr ? wait->targetName : "";
      for (const uint32_t pend : it->second.pends) {
        const auto p = t.pending.find(pend);
        if (pend == 0 || p == t.pending.end() || p->second.sourceType != kFileSource || p->second.name.empty()) continue;
        t.heldBack.AddLockWait(p->second.name, wait->fd, place);
      }
      rc = 0;
    }
  }
  // The waits hold descriptors of their own.
  if (wait != nullptr && wait->fd >= 0) (void)close(wait->fd);
  if (wait != nullptr && wait->folderFd >= 0) (void)close(wait->folderFd);
  JournalLine("RMRunWaitsForLock").Num("entry", entry).Num("result", rc).Write();
  return rc;
}

extern "C" int RMRemoveRunEntry(HRM hrm, RMRUNENTRY entry, int32_t pid) {
  Table& t = Table::Get();
  int rc = -1;
  RunEnd end;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.runs.find(entry);
    if (t.IsLive(hrm, HandleKind::kManager) && it != t.runs.end() &&
        it->second.pid == pid) {
      RunEntry run = std::move(it->second);
      end = EndRun(t, entry, run);
      rc = 0;
    }
  }
  if (end.wakePump) t.WakePump();
  const qrx::rm::RemovedInputs removed = qrx::rm::DeleteConsumedInputs(end.inputs);
  const std::vector<std::string>& deleted = removed.deleted;
  if (!end.inputs.empty()) {
    // Only the claims of this run's own entries: another watch (or card)
    // that was reported the same name, maybe a newer file under it that it
    // ran already, keeps its claim. A consumed input's claims stay, marked
    // with the time it was known gone: the watch may have looked at the
    // folder before it went and be about to report it; a file it finds
    // there by a later look came since.
    const auto goneAt = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(t.mu);
    for (size_t i = 0; i < end.inputs.size(); ++i) {
      const ConsumedInput& in = end.inputs[i];
      switch (removed.outcome[i]) {
        case sysio::Consumed::kRemoved:
        case sysio::Consumed::kGone: t.claims.ReleaseGone(in.entry, goneAt, in.ran); break;
        case sysio::Consumed::kChanged: t.claims.Forget(in.entry); break;
        default: t.claims.Release(in.entry, in.ran); break;
      }
    }
    if (!removed.changed.empty()) t.wake.notify_all();
  }
  JournalLine("RMRemoveRunEntry").Num("entry", entry).Num("pid", pid)
      .Num("consumed", end.consumed).Num("kept", end.kept)
      .Num("deleted", static_cast<int64_t>(deleted.size())).Num("result", rc)
      .Write();
  return rc;
}
