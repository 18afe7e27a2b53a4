// Placing a run's outputs all or nothing (see outputplacement.h).
#include "runtime/commandrun/outputplacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "runtime/commandrun/foldersync.h"
#include "runtime/commandrun/placementjournal.h"
#include "runtime/foundation/debuglog.h"
#include "sysio/consume.h"
#include "sysio/folder.h"
#include "sysio/trusted_path.h"

namespace commandrun {

struct OutputPlacement::Entry {
  OutputToPlace out;
  JournalTarget j;                                  // kind, names and identities
  std::shared_ptr<sysio::Folder> folder, shadowDir;  // the target's folder, the shadow's
  std::string shadowName;
  int appendFd = -1;  // an appended target, open until the run stands or is undone
  bool placed = false;
};

namespace {

constexpr size_t kCopyBlock = 1 << 20;

// Targets some run is placing onto right now, by the identity of their
// folder and their name: two spellings of one path are one target.
std::mutex g_targetsMu;
std::condition_variable g_targetsFree;
std::set<std::string> g_targets;

void LockTargets(const std::vector<std::string>& targets) {
  std::unique_lock<std::mutex> lock(g_targetsMu);
  g_targetsFree.wait(lock, [&] {
    return std::none_of(targets.begin(), targets.end(), [](const std::string& t) { return g_targets.count(t) != 0; });
  });
  g_targets.insert(targets.begin(), targets.end());
}

void UnlockTargets(const std::vector<std::string>& targets) {
  {
    std::lock_guard<std::mutex> lock(g_targetsMu);
    for (const std::string& t : targets) g_targets.erase(t);
  }
  g_targetsFree.notify_all();
}

std::string TargetKey(const OutputPlacement::Entry& e) {
  return std::to_string(e.j.folderDev) + ":" + std::to_string(e.j.folderIno) + "/" + e.j.name;
}

// The shadow's name with its ".tmp" (if any) replaced by `ending`.
std::string Beside(const std::string& shadow, const char* ending) {
  std::string base = shadow;
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".tmp") == 0) base.resize(base.size() - 4);
  return base + ending;
}

void CloseFd(int* fd) {
  if (*fd >= 0) (void)close(*fd);  // synced when written; a close error has nothing left to lose
  *fd = -1;
}

bool SameFile(const struct stat& sb, uint64_t dev, uint64_t ino) {
  return static_cast<uint64_t>(sb.st_dev) == dev && static_cast<uint64_t>(sb.st_ino) == ino;
}

// Writes everything `in` holds after `out`'s end (the target is open with
// O_APPEND, so every write lands at the end, whoever else writes); 0 or the
// errno, with *added the bytes written.
int CopyAll(int in, int out, uint64_t* added) {
  std::string buf(kCopyBlock, '\0');
  for (;;) {
    ssize_t got = read(in, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (ssize_t done = 0; done < got;) {
      ssize_t n = write(out, buf.data() + done, static_cast<size_t>(got - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : ENOSPC;
      done += n;
      *added += static_cast<uint64_t>(n);
    }
  }
}

// Cuts an appended target back to its length before the run, through the
// descriptor the append was made with: only that file, and only while what
// follows that length can be this run's bytes. A target rotated away is cut
// where it now is; a file that took its name is never touched. True when
// the target holds what it held before.
bool CutBack(const OutputPlacement::Entry& e) {
  struct stat sb;
  if (e.appendFd < 0 || fstat(e.appendFd, &sb) != 0) return false;
  const uint64_t size = static_cast<uint64_t>(sb.st_size);
  if (size == e.j.oldLength) return true;
  if (size < e.j.oldLength || size > e.j.oldLength + e.j.added) {
    TAVR_DEBUG(0, "Error - an appended target changed since the append, not cut back: ", e.out.target.c_str());
    return false;
  }
  return ftruncate(e.appendFd, static_cast<off_t>(e.j.oldLength)) == 0 && fsync(e.appendFd) == 0;
}

// Is the entry in the target's folder the file this run placed?
bool StandsThere(const OutputPlacement::Entry& e) {
  struct stat sb;
  return e.folder->Status(e.j.name, &sb) == 0 && S_ISREG(sb.st_mode) && SameFile(sb, e.j.dev, e.j.ino);
}

// Puts one placed output back; false when that failed. What the run wrote
// goes back under its shadow's name, for the backups taken after.
bool UndoOne(const OutputPlacement::Entry& e) {
  switch (e.j.kind) {
    case PlacedKind::kAppended:
      return CutBack(e);
    case PlacedKind::kReplaced: {
      // Only over the file this run placed (or where the target went
      // missing): one that took the name since is newer than both. A second
      // name for the run's data first, so that the target is never missing;
      // two renames where the folder has no second names (a kill between
      // them is put right by the journal).
      struct stat sb;
      const bool missing = e.folder->Status(e.j.name, &sb) == ENOENT;
      if (!missing && !StandsThere(e)) return true;
      if (!missing && e.folder->Link(e.j.name, *e.shadowDir, e.shadowName) != 0 &&
          e.folder->Rename(e.j.name, *e.shadowDir, e.shadowName) != 0)
        return false;
      return e.folder->Rename(e.j.keep, *e.folder, e.j.name) == 0;
    }
    case PlacedKind::kNew:
      if (!StandsThere(e)) return true;
      return e.folder->Rename(e.j.name, *e.shadowDir, e.shadowName) == 0;
  }
  return false;
}

// Removes a kept copy while it is the one this run kept.
void DropKeep(const OutputPlacement::Entry& e) {
  struct stat sb;
  if (e.j.keep.empty() || e.folder->Status(e.j.keep, &sb) != 0 || !SameFile(sb, e.j.keepDev, e.j.keepIno)) return;
  (void)e.folder->Remove(e.j.keep);  // a kept copy left is removed at the next start
}

// A copy of the target under the keep name, for a folder that cannot give
// it a second name: the target's data, mode and (where the server may set
// it) owner, so that a target put back from it is what it was. 0 or errno.
int CopyTarget(OutputPlacement::Entry& e, const struct stat& target) {
  sysio::OpenSpec reading = sysio::ForReading();
  reading.anyOwner = true;  // only read: the copy is the server's own
  sysio::Opened in = e.folder->OpenFile(e.j.name, reading);
  if (!in.ok()) return in.error_number != 0 ? in.error_number : EPERM;
  sysio::OpenSpec writing;
  writing.access = O_WRONLY;
  writing.create = writing.exclusive = true;
  writing.mode = target.st_mode & 07777;
  sysio::Opened out = e.folder->OpenFile(e.j.keep, writing);
  int rc = out.ok() ? 0 : (out.error_number != 0 ? out.error_number : EPERM);
  uint64_t copied = 0;
  if (rc == 0) rc = CopyAll(in.fd, out.fd, &copied);
  if (rc == 0 && fchown(out.fd, target.st_uid, target.st_gid) == 0)
    (void)fchmod(out.fd, target.st_mode & 07777);  // a change of owner clears set-id bits
  struct stat sb;
  if (rc == 0 && (fsync(out.fd) != 0 || fstat(out.fd, &sb) != 0)) rc = errno;
  if (rc == 0) {
    e.j.keepDev = static_cast<uint64_t>(sb.st_dev);
    e.j.keepIno = static_cast<uint64_t>(sb.st_ino);
    e.j.keepSize = static_cast<uint64_t>(sb.st_size);
  }
  if (out.ok() && close(out.fd) != 0 && rc == 0) rc = errno;
  (void)close(in.fd);  // read only
  if (rc != 0 && out.ok()) (void)e.folder->Remove(e.j.keep);  // a part copy; the copy's failure is reported
  return rc;
}

// The target as it was stays under a second name until the run is
// settled: a link where the folder allows one, else a copy.
int KeepTarget(OutputPlacement::Entry& e, const struct stat& target) {
  e.j.kind = PlacedKind::kReplaced;
  e.j.keep = Beside(e.shadowName, ".keep");
  struct stat old;
  // One left by an earlier run, or planted: the name is the server's.
  if (e.folder->Status(e.j.keep, &old) == 0 && !S_ISDIR(old.st_mode)) (void)e.folder->Remove(e.j.keep);
  if (e.folder->Link(e.j.name, *e.folder, e.j.keep) == 0) {
    e.j.keepDev = static_cast<uint64_t>(target.st_dev);
    e.j.keepIno = static_cast<uint64_t>(target.st_ino);
    e.j.keepSize = static_cast<uint64_t>(target.st_size);
    return 0;
  }
  return CopyTarget(e, target);
}

// Opens an existing target for appending, by the opener's rules: never a
// link, a pipe or a device, never another user's file or one others may
// write.
int OpenForAppend(OutputPlacement::Entry& e, std::string* reason) {
  sysio::OpenSpec how;
  how.access = O_WRONLY;
  how.append = true;
  sysio::Opened o = e.folder->OpenFile(e.j.name, how);
  if (!o.ok()) {
    *reason = o.reason;
    return o.error_number != 0 ? o.error_number : EPERM;
  }
  struct stat sb;
  if (fstat(o.fd, &sb) != 0) {
    const int rc = errno;
    (void)close(o.fd);  // nothing written
    return rc;
  }
  e.appendFd = o.fd;
  e.j.kind = PlacedKind::kAppended;
  e.j.dev = static_cast<uint64_t>(sb.st_dev);
  e.j.ino = static_cast<uint64_t>(sb.st_ino);
  e.j.oldLength = static_cast<uint64_t>(sb.st_size);
  return 0;
}

// The run's own shadow, read: whatever mode the card gave it, never through
// a link, a pipe or a device.
sysio::Opened OpenShadow(const OutputPlacement::Entry& e) {
  sysio::OpenSpec how = sysio::ForReading();
  how.shared = S_IWGRP | S_IWOTH;
  return e.shadowDir->OpenFile(e.shadowName, how);
}

// Syncs the shadow's data (unless the writer did at close); 0 or errno.
int SyncShadow(const OutputPlacement::Entry& e) {
  if (e.out.syncError >= 0) return e.out.syncError;
  sysio::Opened o = OpenShadow(e);
  if (!o.ok()) return o.error_number != 0 ? o.error_number : EPERM;
  const int rc = fsync(o.fd) == 0 ? 0 : errno;
  (void)close(o.fd);  // opened only to sync it
  return rc;
}

// In a folder other users may write, a name that another user holds is
// theirs: the output neither replaces it nor appends to it, as the folder's
// sticky bit keeps users from doing to each other. "" when the name may be
// used.
std::string ForeignName(const sysio::Folder& folder, const struct stat& entry) {
  if (entry.st_uid == geteuid()) return "";
  struct stat dir {};
  if (fstat(folder.fd(), &dir) != 0) return "the status of its folder cannot be read";
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) == 0) return "";
  return "it belongs to another user (uid " + std::to_string(entry.st_uid) + ") in a folder others may write";
}

// Only an output of an append card or a replaced target cannot be repeated
// by running the input again: a run killed halfway needs the journal to cut
// the appends back (or to remove the target an append card made, which the
// input run again would append to) and to put the kept targets back, and
// one killed after it placed them to consume its inputs.
bool NeedsJournal(const OutputPlacement::Entry& e) { return e.j.kind != PlacedKind::kNew || e.out.append; }

// Opens the folders of one output: the target's and the shadow's.
int OpenFolders(OutputPlacement::Entry& e) {
  std::string dir;
  sysio::SplitPath(e.out.target, &dir, &e.j.name);
  e.folder = std::make_shared<sysio::Folder>(sysio::Folder::Open(dir));
  if (!e.folder->ok()) return e.folder->error();
  e.j.folder = e.folder->path();
  e.j.folderDev = e.folder->dev();
  e.j.folderIno = e.folder->ino();
  sysio::SplitPath(e.out.shadow, &dir, &e.shadowName);
  e.shadowDir = std::make_shared<sysio::Folder>(sysio::Folder::Open(dir));
  return e.shadowDir->ok() ? 0 : e.shadowDir->error();
}

}  // namespace

OutputPlacement::OutputPlacement(StatusFn status) : status_(std::move(status)) {}

OutputPlacement::~OutputPlacement() {
  if (committed_) Settle();
  else Undo();
}

// Decides how the output is placed and keeps what an undo needs. The shadow
// is on disk before anything is placed.
bool OutputPlacement::Prepare(Entry& e, PlaceFailure* why) {
  auto fail = [&](const char* key, int error, std::string reason = std::string()) {
    *why = PlaceFailure{e.out.card, key, error, std::move(reason)};
    return false;
  };
  int rc = SyncShadow(e);
  if (rc != 0) return fail("AdptShadowSyncFail", rc);
  struct stat shadow, target;
  if ((rc = e.shadowDir->Status(e.shadowName, &shadow)) != 0) return fail("AdptShadowRenameFail", rc);
  if (!S_ISREG(shadow.st_mode)) return fail("AdptShadowRenameFail", EINVAL, "the shadow is not a regular file");
  e.j.added = static_cast<uint64_t>(shadow.st_size);
  const bool exists = e.folder->Status(e.j.name, &target) == 0;
  if (e.out.append && exists && (S_ISREG(target.st_mode) || S_ISLNK(target.st_mode))) {
    std::string reason;
    rc = OpenForAppend(e, &reason);
    return rc == 0 || fail("AdptShadowRenameFail", rc, reason);
  }
  // (An append target passed the opener's owner checks above.)
  if (exists) {
    std::string foreign = ForeignName(*e.folder, target);
    // A replaced target with a second name in a folder others may write
    // may be another file of the server's, linked there.
    struct stat dir {};
    if (foreign.empty() && S_ISREG(target.st_mode) && target.st_nlink > 1 && fstat(e.folder->fd(), &dir) == 0)
      foreign = sysio::HardLinkProblem(dir, target);
    if (!foreign.empty()) return fail("AdptShadowRenameFail", EPERM, std::move(foreign));
  }
  e.j.dev = static_cast<uint64_t>(shadow.st_dev);
  e.j.ino = static_cast<uint64_t>(shadow.st_ino);
  e.j.size = static_cast<uint64_t>(shadow.st_size);
  if (!exists || !S_ISREG(target.st_mode)) return true;  // a folder there fails the rename itself
  rc = KeepTarget(e, target);
  return rc == 0 || fail("AdptShadowRenameFail", rc);
}

bool OutputPlacement::PlaceOne(Entry& e, PlaceFailure* why) {
  int rc = 0;
  for (int attempt = 0; attempt <= e.out.retries; ++attempt) {
    if (attempt > 0 && e.out.retryWait > 0) sleep(static_cast<unsigned>(e.out.retryWait));
    if (e.j.kind == PlacedKind::kAppended) {
      sysio::Opened in = OpenShadow(e);
      uint64_t added = 0;
      rc = in.ok() ? CopyAll(in.fd, e.appendFd, &added) : (in.error_number != 0 ? in.error_number : EPERM);
      if (in.ok()) (void)close(in.fd);  // read only
      // The appended data is on disk once the descriptor that wrote it is synced.
      if (rc == 0 && fsync(e.appendFd) != 0) rc = errno;
      // A part append is cut back at once (the undo checks it again).
      if (rc != 0) (void)CutBack(e);
      // Appended: the shadow goes at once, so that nothing appends it twice
      // (an undo cuts the target back and needs no shadow).
      if (rc == 0 && e.shadowDir->Remove(e.shadowName) != 0)
        TAVR_DEBUG(errno, "Error - cannot remove an appended shadow: ", e.out.shadow.c_str());
    } else {
      if (status_) status_(e.out.card, 5);
      rc = e.shadowDir->Rename(e.shadowName, *e.folder, e.j.name);
      if (rc == 0 && status_) status_(e.out.card, 6);
    }
    if (rc == 0) {
      e.placed = true;
      return true;
    }
    TAVR_DEBUG(rc, "Error - cannot place output: ", e.out.target.c_str());
  }
  *why = PlaceFailure{e.out.card, "AdptShadowRenameFail", rc, {}};
  return false;
}

bool OutputPlacement::WriteJournal() {
  bool needed = std::any_of(entries_.begin(), entries_.end(), NeedsJournal);
  if (!needed) return true;
  std::vector<JournalTarget> targets;
  for (const Entry& e : entries_) targets.push_back(e.j);
  journal_ = std::make_unique<PlacementJournal>();
  errno = journal_->Begin(targets);
  return errno == 0;
}

bool OutputPlacement::Place(const std::vector<OutputToPlace>& outputs, PlaceFailure* why) {
  entries_.clear();
  for (const OutputToPlace& o : outputs) {
    Entry e;
    e.out = o;
    if (int rc = OpenFolders(e)) {
      // A folder refused along its path says why (a link on the way).
      const sysio::Folder* bad = e.folder->ok() ? e.shadowDir.get() : e.folder.get();
      *why = PlaceFailure{o.card, "AdptShadowRenameFail", rc, bad->refused() ? bad->why() : std::string()};
      entries_.clear();
      return false;
    }
    entries_.push_back(std::move(e));
  }
  for (const Entry& e : entries_) locked_.push_back(TargetKey(e));
  std::sort(locked_.begin(), locked_.end());
  locked_.erase(std::unique(locked_.begin(), locked_.end()), locked_.end());
  LockTargets(locked_);
  bool ok = true;
  for (Entry& e : entries_)
    if (ok) ok = Prepare(e, why);
  if (ok && !WriteJournal()) {
    const auto first = std::find_if(entries_.begin(), entries_.end(), NeedsJournal);
    *why = PlaceFailure{first->out.card, "AdptShadowSyncFail", errno, {}};
    ok = false;
  }
  for (Entry& e : entries_)
    if (ok) ok = PlaceOne(e, why);
  // The renames survive a crash of the machine once their folders are synced.
  std::set<std::string> folders;
  for (const Entry& e : entries_)
    if (e.placed && e.j.kind != PlacedKind::kAppended) folders.insert(e.folder->path());
  for (const std::string& dir : folders) {
    if (!ok) break;
    if (int rc = SyncFolder(dir)) {
      int card = -1;
      for (const Entry& e : entries_)
        if (card < 0 && e.placed && e.folder->path() == dir) card = e.out.card;
      *why = PlaceFailure{card, "AdptShadowSyncFail", rc, {}};
      ok = false;
    }
  }
  if (ok) return true;
  Undo();
  return false;
}

void OutputPlacement::Undo() {
  const bool any = std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.placed; });
  // The undo is journaled too: a kill in its middle is finished at the next start.
  if (any && journal_)
    if (const int rc = journal_->Undoing())
      TAVR_DEBUG(rc, "Error - cannot record an undo in a placement journal", "");
  bool allBack = true;
  std::set<std::string> folders;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    Entry& e = *it;
    if (e.placed) {
      if (!UndoOne(e)) {
        allBack = false;
        TAVR_DEBUG(errno, "Error - cannot put back the target of a failed run: ", e.out.target.c_str());
      }
      folders.insert(e.folder->path());
      e.placed = false;
    }
  }
  for (const std::string& dir : folders) SyncFolder(dir);
  // A target not put back keeps its copy and the journal, for the next start.
  if (allBack) {
    for (const Entry& e : entries_) DropKeep(e);
    if (journal_) journal_->Remove();
  }
  journal_.reset();
  for (Entry& e : entries_) CloseFd(&e.appendFd);
  entries_.clear();
  ReleaseTargets();
}

void OutputPlacement::Commit(const std::vector<InputToConsume>& inputs) {
  committed_ = true;
  if (journal_) {
    std::vector<JournalInput> records;
    for (const InputToConsume& in : inputs) records.push_back({in.path, {in.dev, in.ino, in.size, in.ctimeNs}});
    if (int rc = journal_->Commit(records)) TAVR_DEBUG(rc, "Error - cannot record a placed run in its journal", "");
  }
  for (Entry& e : entries_) CloseFd(&e.appendFd);
  ReleaseTargets();
}

void OutputPlacement::Settle() {
  for (const Entry& e : entries_) DropKeep(e);
  // A settled run's journal left behind finds its inputs gone or changed.
  if (journal_) journal_->Remove();
  journal_.reset();
  for (Entry& e : entries_) CloseFd(&e.appendFd);
  entries_.clear();
  ReleaseTargets();
}

void OutputPlacement::ReleaseTargets() {
  if (locked_.empty()) return;
  UnlockTargets(locked_);
  locked_.clear();
}

}  // namespace commandrun
