// Finishing the placements of killed runs (see placementrecovery.h).
#include "runtime/commandrun/placementrecovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "runtime/commandrun/appendlock.h"
#include "runtime/commandrun/appendundo.h"
#include "runtime/commandrun/placementjournal.h"
#include "runtime/foundation/debuglog.h"
#include "sysio/bookkeeping_record.h"
#include "sysio/claim.h"
#include "sysio/consume.h"

namespace commandrun {
namespace {

void Note(std::vector<std::string>* notes, const std::string& text) {
  if (notes != nullptr) notes->push_back(text);
}

// Says so where the file at a recorded name has the recorded identity but
// is another user's: made there since, it is theirs and is left alone.
void NoteAnothers(const struct stat& sb, uint64_t dev, uint64_t ino, const std::string& path,
                  std::vector<std::string>* notes) {
  if (static_cast<uint64_t>(sb.st_dev) != dev || static_cast<uint64_t>(sb.st_ino) != ino || IsRecordedFile(sb, dev, ino))
    return;
  Note(notes, "Not acted on: " + path + " is no longer the file a killed run left there: it belongs to another user (uid " +
                  std::to_string(sb.st_uid) + ")");
}

bool Is(const struct stat& sb, uint64_t dev, uint64_t ino, uint64_t size) {
  return IsRecordedFile(sb, dev, ino) && static_cast<uint64_t>(sb.st_size) == size;
}

// The file a killed run placed, up to the size the journal recorded: the
// run's own file (its shadow's identity) is shorter when the kill came while
// a later output of the run was being appended to it. Longer, someone else
// wrote to it since, and it is theirs as much as the run's.
bool IsRunsOwn(const struct stat& sb, const JournalTarget& t) {
  return IsRecordedFile(sb, t.dev, t.ino) && static_cast<uint64_t>(sb.st_size) <= t.size;
}

// The target folders of one journal, each opened once and checked to be
// the folder the journal recorded and one recovery may act in.
class Folders {
 public:
  Folders(const TargetFolderCheck& mayTouch, std::vector<std::string>* notes) : mayTouch_(mayTouch), notes_(notes) {}
  const sysio::Folder* Of(const JournalTarget& t) {
    auto it = open_.find(t.folder);
    if (it != open_.end()) return it->second.get();
    auto f = std::make_unique<sysio::Folder>(sysio::Folder::Open(t.folder));
    const sysio::Folder* usable = f.get();
    if (!f->ok()) {
      Note(notes_, "Cannot open the folder of a killed run's output: " + f->why());
      usable = nullptr;
    } else if (f->dev() != t.folderDev || f->ino() != t.folderIno) {
      Note(notes_, "Not put back: the folder of a killed run's output is no longer the one it wrote to: " + t.folder);
      usable = nullptr;
    } else if (mayTouch_ && !mayTouch_(*f)) {
      Note(notes_, "Not put back: no watch of this home names the folder of a killed run's output: " + t.folder);
      usable = nullptr;
    }
    open_[t.folder] = usable != nullptr ? std::move(f) : nullptr;
    return usable;
  }
  void SyncAll() {
    for (auto& [path, f] : open_)
      if (f) (void)f->Sync();  // best effort: the journal is gone either way
  }

 private:
  const TargetFolderCheck& mayTouch_;
  std::vector<std::string>* notes_;
  std::map<std::string, std::unique_ptr<sysio::Folder>> open_;
};

// The append kept its undo where the file's next writer finds it: under
// the file's lock, the record is settled as any next writer settles it (the
// run's journal, read there, shows it did not stand). No record: the next
// writer settled it already, and bytes appended since are not this run's
// to cut.
bool SettleByRecord(const sysio::Folder& f, const JournalTarget& t, const std::string& name, int fd,
                    std::vector<std::string>* notes, bool stood = false) {
  const std::string path = f.PathOf(name);
  std::string reason;
  std::vector<std::string> done;
  AppendLock lock;
  int rc = lock.Take(f, name, fd, &reason);
  // Both callers found the descriptor to be the journal's target.
  if (rc == 0) rc = SettleLeftRecords(f, name, fd, sysio::FileId{t.dev, t.ino}, &reason, &done);
  if (rc != 0) {
    Note(notes, "Cannot settle an append of a killed run, its journal is kept for the next start: " + path + ": " +
                    reason);
    return false;
  }
  for (const std::string& d : done) Note(notes, "An append of a killed run: " + d);
  if (done.empty() && !stood)
    Note(notes, "Not cut back: nothing of a killed run's append is left to take out of " + path);
  return true;
}

// The file a killed run appended to, open for reading and writing, known by
// the identity its journal recorded: under its name, or else under whatever
// name it has now in its folder (a log rotated by renaming it, a new file
// made under its name). Looked for under other names only when the append
// kept its undo record, which goes with the file and tells the run's bytes
// by its shadows: a journal alone cuts by length, which on a file that
// only got the recorded identity since would cut another's bytes. *name is
// the name it was found under. Not ok when it stands in the folder under no
// name (moved elsewhere, removed); a failure to open it other than its
// absence is noted.
sysio::Opened OpenAppended(const sysio::Folder& f, const JournalTarget& t, std::string* name,
                           std::vector<std::string>* notes) {
  sysio::OpenSpec how;
  how.access = O_RDWR;
  auto isTarget = [&](const struct stat& sb) {
    return S_ISREG(sb.st_mode) && static_cast<uint64_t>(sb.st_dev) == t.dev &&
           static_cast<uint64_t>(sb.st_ino) == t.ino;
  };
  *name = t.name;
  sysio::Opened o = f.OpenFile(t.name, how);
  if (o.ok() && isTarget(o.st)) return o;
  if (o.ok()) (void)close(o.fd);  // another file, nothing written
  else if (!o.missing()) Note(notes, "Cannot cut back an append of a killed run: " + o.error);
  if (!t.undoRecord) return sysio::Opened{};
  for (const std::string& n : f.Names()) {
    struct stat sb {};
    if (n == t.name || f.Status(n, &sb) != 0 || !isTarget(sb)) continue;
    sysio::Opened other = f.OpenFile(n, how);
    if (other.ok() && isTarget(other.st)) {
      *name = n;
      return other;
    }
    if (other.ok()) (void)close(other.fd);  // another file took the name meanwhile
  }
  return sysio::Opened{};
}

// A killed run that stood may have left the undo records of its appends:
// they go now, under each file's lock (its journal, still there, shows the
// run stood), rather than wait for the file's next writer.
void DropRecords(const JournalContents& c, Folders* folders, std::vector<std::string>* notes) {
  for (const JournalTarget& t : c.targets) {
    if (t.kind != PlacedKind::kAppended || !t.undoRecord) continue;
    const sysio::Folder* f = folders->Of(t);
    if (f == nullptr) continue;
    std::string name;
    sysio::Opened o = OpenAppended(*f, t, &name, nullptr);
    if (!o.ok()) continue;
    SettleByRecord(*f, t, name, o.fd, notes, true);
    (void)close(o.fd);  // nothing written
  }
}

// False when the append's undo record could not be settled: the journal
// stays, so that whoever settles the record later finds the run did not
// stand.
bool CutBack(const sysio::Folder& f, const JournalTarget& t, std::vector<std::string>* notes) {
  std::string name;
  sysio::Opened o = OpenAppended(f, t, &name, notes);
  if (!o.ok()) {
    // Moved out of its folder or removed: what the run left in it cannot be
    // reached from here, so the operator is told how much and where.
    const std::string gone = t.undoRecord ? "is in its folder under no name now" : "is no longer under its name";
    // Its lock file, left by the kill, would stay for ever.
    AppendLock::DropLeftOver(f, t.dev, t.ino);
    Note(notes, "Not cut back: the file a killed run appended to " + gone + " (device " + std::to_string(t.dev) +
                    ", inode " + std::to_string(t.ino) + ", named " + f.PathOf(t.name) + " then): up to " +
                    std::to_string(t.added) + " bytes of that run's append may stand in it from byte " +
                    std::to_string(t.oldLength) + " on, wherever it is now");
    return true;
  }
  const std::string path = f.PathOf(name);
  if (name != t.name) Note(notes, "The file a killed run appended to is found under another name: " + path);
  struct stat sb;
  const bool known = fstat(o.fd, &sb) == 0;
  const uint64_t size = known ? static_cast<uint64_t>(sb.st_size) : 0;
  bool settled = true;
  if (known && t.undoRecord) {
    settled = SettleByRecord(f, t, name, o.fd, notes);
  } else if (!known) {
    Note(notes, "Cannot cut back an append of a killed run: " + path + ": " + std::strerror(errno));
  } else if (size > t.oldLength && size <= t.oldLength + t.added) {
    if (ftruncate(o.fd, static_cast<off_t>(t.oldLength)) == 0 && fsync(o.fd) == 0)
      Note(notes, "Cut an append of a killed run back to " + std::to_string(t.oldLength) + " bytes: " + path);
    else
      Note(notes, "Cannot cut back an append of a killed run: " + path + ": " + std::strerror(errno));
  } else if (size != t.oldLength) {
    Note(notes, "Not cut back: the target of a killed run's append changed since: " + path);
  }
  (void)close(o.fd);  // synced above when cut
  return settled;
}

void PutBackReplaced(const sysio::Folder& f, const JournalTarget& t, std::vector<std::string>* notes) {
  const std::string path = f.PathOf(t.name);
  struct stat keep, now;
  if (f.Status(t.keep, &keep) != 0) return;  // put back already
  if (!Is(keep, t.keepDev, t.keepIno, t.keepSize)) return NoteAnothers(keep, t.keepDev, t.keepIno, f.PathOf(t.keep), notes);
  const int rc = f.Status(t.name, &now);
  // The run's own output there, or nothing (a kill between the two renames
  // of an undo): the former content comes back. Anything else is newer.
  if (rc == 0 && !IsRunsOwn(now, t)) return NoteAnothers(now, t.dev, t.ino, path, notes);
  if (rc != 0 && rc != ENOENT) return;
  if (const int err = f.Rename(t.keep, f, t.name))
    Note(notes, "Cannot put back the file a killed run had replaced: " + path + ": " + std::strerror(err));
  else
    Note(notes, "Put back the file a killed run had replaced: " + path);
}

void RemoveNew(const sysio::Folder& f, const JournalTarget& t, std::vector<std::string>* notes) {
  struct stat sb;
  if (f.Status(t.name, &sb) != 0) return;
  if (!IsRunsOwn(sb, t)) return NoteAnothers(sb, t.dev, t.ino, f.PathOf(t.name), notes);
  if (f.Remove(t.name) == 0) Note(notes, "Removed an output of a killed run that had not ended: " + f.PathOf(t.name));
}

// A kept copy goes once its target no longer needs it.
void DropKeep(const sysio::Folder& f, const JournalTarget& t) {
  struct stat sb;
  if (t.keep.empty() || f.Status(t.keep, &sb) != 0 || !Is(sb, t.keepDev, t.keepIno, t.keepSize)) return;
  (void)f.Remove(t.keep);  // one left is removed as a leftover of the run
}

// False when an append's undo record is left unsettled.
bool PutBack(const JournalContents& c, Folders* folders, std::vector<std::string>* notes) {
  bool settled = true;
  for (auto it = c.targets.rbegin(); it != c.targets.rend(); ++it) {
    const sysio::Folder* f = folders->Of(*it);
    if (f == nullptr) continue;
    switch (it->kind) {
      case PlacedKind::kAppended: settled = CutBack(*f, *it, notes) && settled; break;
      case PlacedKind::kReplaced: PutBackReplaced(*f, *it, notes); break;
      case PlacedKind::kNew: RemoveNew(*f, *it, notes); break;
    }
  }
  return settled;
}

void ConsumeInputs(const JournalContents& c, std::vector<std::string>* notes) {
  for (const JournalInput& in : c.inputs) {
    const sysio::ConsumeResult r = sysio::ConsumeInput(in.path, in.read);
    if (r.what == sysio::Consumed::kRemoved)
      Note(notes, "Removed the input of a killed run whose outputs were placed: " + in.path);
    else if (r.what == sysio::Consumed::kFailed)
      Note(notes, "Cannot remove the input of a killed run whose outputs were placed: " + in.path + ": " +
                      std::strerror(r.error));
  }
}

// The inputs the run had claimed (moved aside before its commit): with the
// commit on disk, each goes while it is the entry the run moved (its commit
// record holds the entry's change time after the move); without, each comes
// back under its name, to run again.
void SettleClaims(const JournalContents& c, std::vector<std::string>* notes) {
  for (const JournalClaim& claim : c.claims) {
    sysio::InputClaim left;
    left.path = claim.path;
    left.read = claim.read;
    left.aside = claim.aside;
    const auto in = std::find_if(c.inputs.begin(), c.inputs.end(), [&](const JournalInput& i) {
      return i.claimed && i.path == claim.path && i.read == claim.read;
    });
    const bool consumed = c.placed && in != c.inputs.end();
    const std::string note = sysio::SettleLeftClaim(left, consumed, consumed ? in->movedCtimeNs : 0);
    if (!note.empty()) Note(notes, note);
  }
}

// The files a kept journal names that its settling will need: each
// append's shadows (which tell the killed run's bytes from others') and
// each replaced target's kept copy.
void NamedBy(const JournalContents& c, std::vector<sysio::FileId>* kept) {
  for (const JournalTarget& t : c.targets) {
    for (const UndoShadow& s : t.shadows) kept->push_back(sysio::FileId{s.dev, s.ino});
    if (!t.keep.empty()) kept->push_back(sysio::FileId{t.keepDev, t.keepIno});
  }
}

}  // namespace

void RecoverPlacement(const sysio::Folder& journals, const std::string& name, const TargetFolderCheck& mayTouch,
                      std::vector<std::string>* notes, std::vector<sysio::FileId>* kept) {
  const std::string path = journals.PathOf(name);
  // Acted on only when the server can prove it wrote it.
  const sysio::ProvenRecord text = sysio::ReadProvenRecord(journals.fd(), name, kJournalCap);
  JournalContents c;
  bool keep = false;
  if (text.proof == sysio::Proof::kMissing) {
    return;
  } else if (text.proof == sysio::Proof::kRefused) {
    Note(notes, "Not acted on: a journal the server cannot prove it wrote (" + text.why + "): " + path);
    return;
  } else if (text.proof == sysio::Proof::kUnreadable) {
    Note(notes, "Cannot read the journal of a killed run, nothing put back: " + path + ": " + text.why);
  } else if (!DecodeJournal(text.text, &c)) {
    Note(notes, "Not the journal of a run, nothing put back: " + path);
  } else {
    if (c.torn) Note(notes, "The last record of a killed run's journal was cut short; the records before it count: " + path);
    Folders folders(mayTouch, notes);
    if (c.placed) {
      SettleClaims(c, notes);
      ConsumeInputs(c, notes);
      DropRecords(c, &folders, notes);
    } else {
      keep = !PutBack(c, &folders, notes);
      SettleClaims(c, notes);
    }
    for (const JournalTarget& t : c.targets)
      if (const sysio::Folder* f = folders.Of(t)) DropKeep(*f, t);
    folders.SyncAll();
  }
  if (keep) {
    if (kept != nullptr) NamedBy(c, kept);
    return;
  }
  if (const int rc = journals.Remove(name)) TAVR_DEBUG(rc, "Error - cannot remove a recovered journal: ", path.c_str());
}

void RecoverPlacements(const TargetFolderCheck& mayTouch, std::vector<std::string>* notes,
                       std::vector<sysio::FileId>* kept) {
  const std::shared_ptr<const sysio::Folder> journals = PlacementJournalFolder();
  if (!journals) return;
  for (const std::string& name : journals->Names()) {
    struct stat sb;
    if (!IsPlacementJournal(name) || journals->Status(name, &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
    RecoverPlacement(*journals, name, mayTouch, notes, kept);
  }
  (void)journals->Sync();  // a journal that comes back is recovered again, each step checked
}

}  // namespace commandrun
