// Placing a run's outputs all or nothing (see outputplacement.h).
#include "runtime/commandrun/outputplacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <cstring>
#include <set>
#include <string>

#include "runtime/commandrun/appendlock.h"
#include "runtime/commandrun/appendundo.h"
#include "runtime/commandrun/foldersync.h"
#include "runtime/commandrun/placementjournal.h"
#include "runtime/commandrun/runmarks.h"
#include "runtime/commandrun/targetlocks.h"
#include "runtime/foundation/debuglog.h"
#include "sysio/aside_book.h"
#include "sysio/bookkeeping_name.h"
#include "sysio/claim_marks.h"
#include "sysio/consume.h"
#include "sysio/folder.h"
#include "sysio/fresh_name.h"
#include "sysio/opener.h"
#include "sysio/placement.h"
#include "sysio/retry_pause.h"
#include "sysio/trusted_path.h"

namespace commandrun {

struct OutputPlacement::Entry {
  OutputToPlace out;
  JournalTarget j;                                  // kind, names and identities
  std::shared_ptr<sysio::Folder> folder, shadowDir;  // the target's folder, the shadow's
  std::string shadowName;
  int appendFd = -1;  // an appended target, open (and locked) until the run stands or is undone
  AppendLock lock;    // its lock, taken and let go with it
  // The shadow, open from the check that it is the file the run's writer
  // wrote until the run stands or is undone: it is synced, copied and
  // renamed through this descriptor, never reached by its name again.
  int shadowFd = -1;
  bool shadowIsWriters = false;  // shadowFd is the writer's kept descriptor (out.writer closes it)
  uint64_t shadowSize = 0;  // what this output's own shadow holds (j.added grows with joined outputs)
  int joins = -1;     // the entry of an earlier output to the same file, which places and undoes both
  bool placed = false;
  uint64_t shadowDev = 0, shadowIno = 0;  // the shadow's identity, for the undo record
  std::unique_ptr<AppendUndo> undo;       // an appended target's undo record, while the append is in flight
  bool exists = false;  // the look before anything is locked: a file stood at the target's name,
  struct stat seen {};  // and what it was
  // Nothing stood at the name at the look under the locks: the output is
  // placed only while that holds (no copy of a file that came since is
  // kept, so replacing it could not be undone).
  bool nameWasFree = false;
  // Such an output's mark (runmarks.h), held from its rename to the run's
  // commit or undo: on the writer's descriptor of the shadow where that one
  // may write (markOnShadow), else on a descriptor of its own (markFd).
  bool markOnShadow = false;
  int markFd = -1;
};

namespace {

constexpr size_t kCopyBlock = 1 << 20;

// The keys a target is locked under in this process: its folder's identity
// and its name (two spellings of one path are one target, and a file not
// made yet has no other identity), and the file's own device and inode when
// it exists (two hard links to one file are one target).
void AddTargetKeys(const OutputPlacement::Entry& e, std::vector<std::string>* keys) {
  keys->push_back("N" + std::to_string(e.j.folderDev) + ":" + std::to_string(e.j.folderIno) + "/" + e.j.name);
  // A replacing output acts on the name alone (a rename over it); only an
  // append acts on the file, whatever name it is reached by: the file the
  // look before the locks found.
  if (!e.out.append) return;
  if (e.exists && S_ISREG(e.seen.st_mode))
    keys->push_back("F" + std::to_string(e.seen.st_dev) + ":" + std::to_string(e.seen.st_ino));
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

// The shadow's descriptor is let go: closed, unless it is the writer's own,
// which its holder closes; a mark made through it goes now, as one on a
// descriptor of its own would with its close.
void CloseShadow(OutputPlacement::Entry& e) {
  // The writer's descriptor held by this output alone is closed now: the
  // mark made through it goes with its close.
  if (e.shadowIsWriters && e.out.writer.use_count() == 1) {
    e.out.writer.reset();
    e.markOnShadow = false;
    e.shadowFd = -1;
  }
  if (e.markOnShadow) UnmarkThroughDescriptor(e.shadowFd);
  e.markOnShadow = false;
  if (e.shadowIsWriters) e.shadowFd = -1;
  CloseFd(&e.shadowFd);
  e.shadowIsWriters = false;
}

bool SameFile(const struct stat& sb, uint64_t dev, uint64_t ino) {
  return static_cast<uint64_t>(sb.st_dev) == dev && static_cast<uint64_t>(sb.st_ino) == ino;
}

// This thread's copy buffer, made once and never filled: the bytes copied
// through it are the only ones read back.
char* CopyBuffer() {
  thread_local std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kCopyBlock);
  return buf.get();
}

// Writes everything `in` holds, from its start, after `out`'s end (the
// target is open with O_APPEND, so every write lands at the end, whoever
// else writes); 0 or the errno, with *added the bytes written. `size`, when
// known, is what `in` holds: the copy ends there without a read that only
// finds the end. `in` is read at offsets of its own, so a retry reads the
// same bytes through the same descriptor.
int CopyAll(int in, int out, uint64_t* added, uint64_t size = UINT64_MAX) {
  char* buf = CopyBuffer();
  for (uint64_t copied = 0; copied < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyBlock, size - copied));
    ssize_t got = pread(in, buf, want, static_cast<off_t>(copied));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return size == UINT64_MAX ? 0 : EIO;  // the run's own shadow shrank under it
    copied += static_cast<uint64_t>(got);
    for (ssize_t done = 0; done < got;) {
      ssize_t n = write(out, buf + done, static_cast<size_t>(got - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : ENOSPC;
      done += n;
      *added += static_cast<uint64_t>(n);
    }
  }
  return 0;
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
  return e.folder->Status(e.j.name, &sb) == 0 && IsRecordedFile(sb, e.j.dev, e.j.ino);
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
      // The kept copy must still be the one kept: a file put at its name
      // since is never taken for the target's former content.
      if (e.folder->Status(e.j.keep, &sb) != 0 || !IsRecordedFile(sb, e.j.keepDev, e.j.keepIno)) return false;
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
  if (e.j.keep.empty() || e.folder->Status(e.j.keep, &sb) != 0 || !IsRecordedFile(sb, e.j.keepDev, e.j.keepIno))
    return;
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
  // The copy takes the owner and mode of the target looked at: only from
  // that very file (another put at its name since may be one its owner
  // may not read).
  if (!SameFile(in.st, static_cast<uint64_t>(target.st_dev), static_cast<uint64_t>(target.st_ino))) {
    (void)close(in.fd);  // read nothing
    return EAGAIN;
  }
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

// The target as it was under the second name e.j.keep: a link where the
// folder allows one, else a copy. EEXIST when something stands there.
int KeepUnder(OutputPlacement::Entry& e, const struct stat& target) {
  struct stat old;
  const int linked = e.folder->Link(e.j.name, *e.folder, e.j.keep);
  if (linked == EEXIST) return EEXIST;
  if (linked == 0) {
    // The name linked must have been the target looked at.
    if (e.folder->Status(e.j.keep, &old) != 0 || !SameFile(old, static_cast<uint64_t>(target.st_dev),
                                                            static_cast<uint64_t>(target.st_ino))) {
      (void)e.folder->RemoveOwn(e.j.keep);  // a second name made just now; another's stays
      return EAGAIN;
    }
    e.j.keepDev = static_cast<uint64_t>(target.st_dev);
    e.j.keepIno = static_cast<uint64_t>(target.st_ino);
    e.j.keepSize = static_cast<uint64_t>(target.st_size);
    return 0;
  }
  return CopyTarget(e, target);
}

// The target as it was stays under a second name until the run is
// settled. The shadow's name is seen in the target's folder while the run
// writes, so a name that followed from it could be taken beforehand by
// anyone who may make files there, failing every run that replaces a file
// (a folder there) or having the server remove their entry: the kept copy
// gets a fresh part of its own, and a name found taken is left to whoever
// took it and another is drawn.
int KeepTarget(OutputPlacement::Entry& e, const struct stat& target) {
  constexpr int kNamesTried = 8;
  e.j.kind = PlacedKind::kReplaced;
  int rc = EEXIST;
  for (int n = 0; rc == EEXIST && n < kNamesTried; ++n) {
    e.j.keep = sysio::FreshName(Beside(e.shadowName, "."), ".keep");
    rc = KeepUnder(e, target);
  }
  return rc;
}

// Group write on an append target is the server's own doing when its
// umask hands group write out (umask 002: a file it makes is 0664) and the
// group is the server's own: such a target is appended to on every run.
// Write for others, or for a group not the server's, stays a refusal.
bool ServerSharesWithItsGroup() { return (sysio::UmaskedMode(0666) & S_IWGRP) != 0; }

// Opens an existing target for appending, by the opener's rules: never a
// link, a pipe or a device, never another user's file or one others may
// write. `seen` is the target as found in its folder; the file opened must
// be that one. Nothing is locked yet (HoldAppend locks it): the length seen
// here is the one the run's journal names, and the length its undo works
// from is taken under the lock.
int OpenForAppend(OutputPlacement::Entry& e, const struct stat& seen, std::string* reason) {
  sysio::OpenSpec how;
  how.access = O_RDWR;  // read too: the undo of an append tells its bytes by reading them
  how.append = true;
  const bool groupShared = ServerSharesWithItsGroup();
  if (groupShared) how.shared = S_IWGRP;
  sysio::Opened o = e.folder->OpenFile(e.j.name, how);
  if (!o.ok()) {
    *reason = o.reason;
    return o.error_number != 0 ? o.error_number : EPERM;
  }
  // The opener's status is the descriptor's, whose identity never changes.
  const struct stat& sb = o.st;
  int rc = 0;
  if (!SameFile(sb, static_cast<uint64_t>(seen.st_dev), static_cast<uint64_t>(seen.st_ino))) {
    rc = EAGAIN;
    *reason = "another file took its name while it was opened";
  }
  if (rc == 0 && groupShared && (sb.st_mode & S_IWGRP) != 0 && sb.st_gid != getegid()) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(sb.st_mode & 07777));
    rc = EPERM;
    *reason = std::string("other users may write it (mode ") + mode + "): its group (gid " +
              std::to_string(sb.st_gid) + ") is not the server's own";
  }
  if (rc != 0) {
    (void)close(o.fd);  // nothing written
    return rc;
  }
  e.appendFd = o.fd;
  e.j.kind = PlacedKind::kAppended;
  e.j.dev = static_cast<uint64_t>(sb.st_dev);
  e.j.ino = static_cast<uint64_t>(sb.st_ino);
  e.j.oldLength = static_cast<uint64_t>(sb.st_size);
  // Where the run's journal is kept, its append must have an undo that
  // every later holder of the file's lock finds.
  e.j.undoRecord = PlacementJournalFolder() != nullptr;
  return 0;
}

// Takes the lock of a target OpenForAppend opened, from here to the run's
// commit or undo. An earlier writer that died with an append in flight left
// its undo where this one finds it: its bytes go before the length is
// taken, and what another process appended while this one waited is not
// this run's to cut back. Where the append's undo cannot be kept, it is not
// made. 0 or the errno with the reason; the descriptor stays the entry's.
int HoldAppend(OutputPlacement::Entry& e, std::string* reason) {
  int rc = e.lock.Take(*e.folder, e.j.name, e.appendFd, reason);
  std::vector<std::string> notes;
  bool keepsAttributes = false;
  if (rc == 0)
    rc = SettleLeftRecords(*e.folder, e.j.name, e.appendFd, sysio::FileId{e.j.dev, e.j.ino}, reason, &notes,
                           &keepsAttributes);
  // What was done (a killed writer's bytes taken out, a record set aside)
  // is the operator's to know: the program's report, where it has one.
  for (const std::string& note : notes) {
    TAVR_DEBUG(0, "INFO - ", note.c_str());
    sysio::NoteAside(note);
  }
  struct stat sb;
  if (rc == 0 && fstat(e.appendFd, &sb) != 0) {
    rc = errno;
    *reason = std::string("its status cannot be read: ") + std::strerror(rc);
  }
  if (rc != 0) return rc;
  e.j.oldLength = static_cast<uint64_t>(sb.st_size);
  if (e.j.undoRecord && !AppendUndo::HasPlace(*e.folder, keepsAttributes)) {
    *reason = "the undo of an append cannot be kept for it: its file system keeps no attributes of users, and "
              "others may write its folder";
    return ENOTSUP;
  }
  return 0;
}

// The run's own shadow, read: whatever mode the card gave it, never through
// a link, a pipe or a device.
sysio::Opened OpenShadow(const OutputPlacement::Entry& e) {
  sysio::OpenSpec how = sysio::ForReading();
  how.shared = S_IWGRP | S_IWOTH;
  return e.shadowDir->OpenFile(e.shadowName, how);
}

// An append target the run makes is one the next run appends to: it is
// made without write for others, whatever the umask (under umask 000 it
// would be 0666, which every later append refuses). Through the shadow's
// descriptor the check opened. 0 or errno.
int NoWriteForOthers(const OutputPlacement::Entry& e, const struct stat& shadow) {
  if ((shadow.st_mode & S_IWOTH) == 0) return 0;
  return fchmod(e.shadowFd, shadow.st_mode & 07777 & ~S_IWOTH) == 0 ? 0 : errno;
}

// A replacing output's shadow is reached by its writer's own descriptor,
// kept since the writer's close, and known by what that descriptor showed
// then (no file written since): no second open by its name, whose proof
// comes right before the rename. (An appended one is read from, which the
// writer's descriptor may not allow: it is opened by its name.) 0, or the
// failure's key and errno.
const char* TakeTheWritersShadow(OutputPlacement::Entry& e, struct stat* shadow, int* error) {
  const int fd = e.out.writer->fd();
  *shadow = {};
  shadow->st_mode = S_IFREG;  // the writer made it a regular file
  shadow->st_dev = static_cast<dev_t>(e.out.writtenDev);
  shadow->st_ino = static_cast<ino_t>(e.out.writtenIno);
  shadow->st_size = static_cast<off_t>(e.out.writtenSize);
  e.shadowFd = fd;
  e.shadowIsWriters = true;
  *error = e.out.syncError >= 0 ? e.out.syncError : fsync(fd) == 0 ? 0 : errno;
  return *error != 0 ? "AdptShadowSyncFail" : nullptr;
}

// The output's shadow, opened once for its checks, its sync (unless the
// writer synced it at close), its copy or rename: what is placed is the very
// file whose size was taken, and the file the run's writer wrote through its
// own descriptor (a shadow name that leads elsewhere now, where another user
// who may write the folder put a file, is not placed). 0, or the failure's
// key, errno and reason.
const char* OpenTheShadow(OutputPlacement::Entry& e, struct stat* shadow, int* error, std::string* reason) {
  if (e.out.writer && e.out.written && !e.out.append) return TakeTheWritersShadow(e, shadow, error);
  // Opened by its name for reading (its writer may have written it only),
  // and taken only where it is the writer's file: while the writer's
  // descriptor is kept open (e.out.writer) no other file can have its
  // device and inode.
  sysio::Opened o = OpenShadow(e);
  if (!o.ok()) {
    *error = o.error_number != 0 ? o.error_number : EPERM;
    *reason = o.reason;
    return e.out.syncError < 0 ? "AdptShadowSyncFail" : "AdptShadowRenameFail";
  }
  if (e.out.written && !SameFile(o.st, e.out.writtenDev, e.out.writtenIno)) {
    (void)close(o.fd);  // read nothing
    *error = EAGAIN;
    *reason = "another file took the shadow's name since the run wrote it";
    return "AdptShadowRenameFail";
  }
  e.shadowFd = o.fd;
  *shadow = o.st;
  *error = e.out.syncError >= 0 ? e.out.syncError : fsync(e.shadowFd) == 0 ? 0 : errno;
  return *error != 0 ? "AdptShadowSyncFail" : nullptr;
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

// Why a regular file of the server's user that others may write (beyond
// the bits the server gives its own new outputs) is not replaced, or "":
// what others may write may be theirs as much as the server's.
std::string OpenToOthers(const struct stat& target) {
  const mode_t foreign = target.st_mode & (S_IWGRP | S_IWOTH) & ~sysio::UmaskedMode(0666);
  if (!S_ISREG(target.st_mode) || foreign == 0) return "";
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(target.st_mode & 07777));
  return std::string("other users may write it (mode ") + mode + "); remove it or take their write permission away";
}

// Only an output of an append card or a replaced target cannot be repeated
// by running the input again: a run killed halfway needs the journal to cut
// the appends back (or to remove the target an append card made, which the
// input run again would append to) and to put the kept targets back, and
// one killed after it placed them to consume its inputs.
bool NeedsJournal(const OutputPlacement::Entry& e) { return e.j.kind != PlacedKind::kNew || e.out.append; }

// Opens the folders of one output: the target's and the shadow's, once
// when they are one (the shadow is written beside its target), and a folder
// an earlier output of the run opened is shared.
int OpenFolders(OutputPlacement::Entry& e, const std::vector<OutputPlacement::Entry>& earlier) {
  std::string dir, shadowDir;
  sysio::SplitPath(e.out.target, &dir, &e.j.name);
  sysio::SplitPath(e.out.shadow, &shadowDir, &e.shadowName);
  auto opened = [&](const std::string& path) -> std::shared_ptr<sysio::Folder> {
    for (const OutputPlacement::Entry& o : earlier) {
      if (o.folder && o.folder->path() == (path.empty() ? "." : path)) return o.folder;
      if (o.shadowDir && o.shadowDir->path() == (path.empty() ? "." : path)) return o.shadowDir;
    }
    return nullptr;
  };
  e.folder = opened(dir);
  if (!e.folder) e.folder = std::make_shared<sysio::Folder>(sysio::Folder::Open(dir));
  if (!e.folder->ok()) return e.folder->error();
  e.j.folder = e.folder->path();
  e.j.folderDev = e.folder->dev();
  e.j.folderIno = e.folder->ino();
  e.shadowDir = shadowDir == dir ? e.folder : opened(shadowDir);
  if (!e.shadowDir) e.shadowDir = std::make_shared<sysio::Folder>(sysio::Folder::Open(shadowDir));
  return e.shadowDir->ok() ? 0 : e.shadowDir->error();
}

// The earlier output of the run that an append joins, the latest first: one
// that replaces or makes the file at the same folder and name (the append
// goes after what that output puts there, not into the file it displaces),
// or one that appends to the same file: an existing target by its device
// and inode, one the run makes by its folder and name.
int JoinedTo(const std::vector<OutputPlacement::Entry>& entries, size_t i, const struct stat* target) {
  const OutputPlacement::Entry& e = entries[i];
  for (size_t k = i; k-- > 0;) {
    const OutputPlacement::Entry& o = entries[k];
    if (o.joins >= 0) continue;
    if (!o.out.append) {
      if (o.j.folderDev == e.j.folderDev && o.j.folderIno == e.j.folderIno && o.j.name == e.j.name)
        return static_cast<int>(k);
      continue;
    }
    if (target != nullptr && o.j.kind == PlacedKind::kAppended && SameFile(*target, o.j.dev, o.j.ino))
      return static_cast<int>(k);
    if (target == nullptr && o.j.kind == PlacedKind::kNew && o.j.folderDev == e.j.folderDev &&
        o.j.folderIno == e.j.folderIno && o.j.name == e.j.name)
      return static_cast<int>(k);
  }
  return -1;
}

// How the one placement takes a card's output: it replaces or appends to
// what earlier runs placed, and may lie in a watched folder (a chain of
// watches).
sysio::Placing OutputPlacing() {
  sysio::Placing how;
  how.kind = "output";
  how.isOutput = true;
  how.watchedFolderOk = true;
  return how;
}

}  // namespace

HeldDescriptor::~HeldDescriptor() {
  if (fd_ >= 0) (void)close(fd_);  // a shadow only read from since its writer closed it
}

OutputPlacement::OutputPlacement(StatusFn status) : status_(std::move(status)) {}

OutputPlacement::~OutputPlacement() {
  if (committed_) Settle();
  else Undo();
}

// Decides how the output is placed and keeps what an undo needs. The shadow
// is on disk before anything is placed. A second append of the run to one
// file joins the first: one entry, one length to cut back to, one lock.
// `locked`: the run holds its targets' locks (LockTargets), and the target
// is looked at again, since it may have come or gone while the run waited;
// else every output appends to a file that stood at the look before the
// locks, and that look serves. An append target is locked (HoldAppend)
// here only when `locked`.
bool OutputPlacement::Prepare(size_t i, PlaceFailure* why, bool locked) {
  Entry& e = entries_[i];
  auto fail = [&](const char* key, int error, std::string reason = std::string()) {
    *why = PlaceFailure{e.out.card, key, error, std::move(reason)};
    return false;
  };
  int rc = 0;
  struct stat shadow, target;
  // What the run placed is the file its writer's descriptor wrote: the
  // identity journaled and noted is the descriptor's, never the name's.
  if (e.shadowFd < 0) {
    sysio::ReachPlaceWindow(sysio::PlaceWindow::kWritten, *e.shadowDir, e.shadowName);
    std::string reason;
    if (const char* key = OpenTheShadow(e, &shadow, &rc, &reason)) return fail(key, rc, std::move(reason));
  } else if (fstat(e.shadowFd, &shadow) != 0) {
    return fail("AdptShadowRenameFail", errno);
  }
  e.shadowSize = e.j.added = static_cast<uint64_t>(shadow.st_size);
  e.shadowDev = e.out.written ? e.out.writtenDev : static_cast<uint64_t>(shadow.st_dev);
  e.shadowIno = e.out.written ? e.out.writtenIno : static_cast<uint64_t>(shadow.st_ino);
  target = e.seen;
  // Locked, the name is looked at again (the target may have come or gone
  // while the run waited); else the look before the locks serves.
  const int looked = locked ? e.folder->Status(e.j.name, &target) : e.exists ? 0 : ENOENT;
  if (looked != 0 && looked != ENOENT)
    return fail("AdptShadowRenameFail", EPERM, std::string("its status cannot be read: ") + std::strerror(looked));
  const bool exists = looked == 0;
  // The target passes the one placement before anything is placed: no
  // device, FIFO or socket is replaced, no file the server reads or keeps
  // (a map, the INI, a live log, a name kept for bookkeeping) is written.
  // The look above is the one the check judges. A file appended to is
  // judged on it alone: the probe for another server's live log is made by
  // its lock (AppendLock), which such a log's mark refuses.
  const bool appendsToFile = e.out.append && exists && S_ISREG(target.st_mode);
  if (const std::string problem =
          appendsToFile
              ? sysio::PlacementProblem(&target, nullptr, e.j.name, OutputPlacing())
              : sysio::PlacementProblemAsSeen(e.folder->fd(), e.j.name, exists ? &target : nullptr, OutputPlacing());
      !problem.empty())
    return fail("AdptShadowRenameFail", EPERM, problem);
  if (e.out.append && !exists && (rc = NoWriteForOthers(e, shadow)) != 0) return fail("AdptShadowRenameFail", rc);
  if (e.out.append) {
    const int lead = JoinedTo(entries_, i, exists && S_ISREG(target.st_mode) ? &target : nullptr);
    if (lead >= 0 && (!entries_[lead].out.append || exists == (entries_[lead].j.kind == PlacedKind::kAppended))) {
      Entry& first = entries_[lead];
      e.joins = lead;
      e.j.kind = first.j.kind;
      first.j.added += e.j.added;
      // The file the first output places grows by the append: that is its
      // identity in the journal once the run has placed everything.
      if (first.j.kind != PlacedKind::kAppended) first.j.size += e.j.added;
      return true;
    }
  }
  if (e.out.append && exists && (S_ISREG(target.st_mode) || S_ISLNK(target.st_mode))) {
    std::string reason;
    rc = OpenForAppend(e, target, &reason);
    if (rc == 0 && locked) rc = HoldAppend(e, &reason);
    return rc == 0 || fail("AdptShadowRenameFail", rc, reason);
  }
  // (An append target passed the opener's owner checks above.)
  if (exists) {
    std::string foreign = ForeignName(*e.folder, target);
    if (foreign.empty()) foreign = OpenToOthers(target);
    // A replaced target with a second name in a folder others may write
    // may be another file of the server's, linked there.
    struct stat dir {};
    if (foreign.empty() && S_ISREG(target.st_mode) && target.st_nlink > 1 && fstat(e.folder->fd(), &dir) == 0)
      foreign = sysio::HardLinkProblem(dir, target);
    if (!foreign.empty()) return fail("AdptShadowRenameFail", EPERM, std::move(foreign));
  }
  e.j.dev = e.shadowDev;
  e.j.ino = e.shadowIno;
  e.j.size = static_cast<uint64_t>(shadow.st_size);
  // An earlier output of this run to the same name is replaced by this
  // one, as the last of the run's writers: only a file from outside the
  // run is never replaced.
  const bool runPlacesItFirst = std::any_of(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                                            [&](const Entry& o) {
                                              return o.j.folderDev == e.j.folderDev && o.j.folderIno == e.j.folderIno &&
                                                     o.j.name == e.j.name;
                                            });
  e.nameWasFree = !exists && !runPlacesItFirst;
  if (!exists || !S_ISREG(target.st_mode)) return true;  // a folder there fails the rename itself
  rc = KeepTarget(e, target);
  return rc == 0 || fail("AdptShadowRenameFail", rc);
}

// Appends the output's shadow to its target: to the one this entry opened,
// or, for a second append of the run to one file, to the descriptor of the
// first (opened and locked once the first made the file). 0 or errno.
int OutputPlacement::AppendOne(Entry& e, std::string* reason) {
  Entry& owner = e.joins >= 0 ? entries_[static_cast<size_t>(e.joins)] : e;
  if (owner.appendFd < 0) {
    // The first output made the file: it is the run's own, by its identity.
    sysio::OpenSpec how;
    how.access = O_WRONLY;
    how.append = true;
    how.shared = S_IWGRP | S_IWOTH;  // the mode the run's shadow had
    sysio::Opened o = owner.folder->OpenFile(owner.j.name, how);
    if (!o.ok()) {
      *reason = o.reason;
      return o.error_number != 0 ? o.error_number : EPERM;
    }
    // A descriptor's device and inode never change: the opener's status
    // tells which file this is, locked or not.
    int rc = owner.lock.Take(*owner.folder, owner.j.name, o.fd, reason);
    if (rc == 0 && !SameFile(o.st, owner.j.dev, owner.j.ino)) {
      rc = EAGAIN;
      *reason = "another file took its name while it was placed";
    }
    if (rc != 0) {
      owner.lock.Release();
      (void)close(o.fd);  // nothing written
      return rc;
    }
    owner.appendFd = o.fd;
  }
  // The shadow opened when the output was prepared, read from its start
  // (a retry too): never opened again by its name.
  uint64_t added = 0;
  int rc = CopyAll(e.shadowFd, owner.appendFd, &added, e.shadowSize);
  // The appended data is on disk once the descriptor that wrote it is synced.
  if (rc == 0 && fsync(owner.appendFd) != 0) rc = errno;
  // A part append is cut back at once (the undo checks it again).
  if (rc != 0 && owner.j.kind == PlacedKind::kAppended) (void)CutBack(owner);
  // The shadow stays until the run stands: it tells the undo of the append
  // which bytes of the target are this run's.
  return rc;
}

// Whether a later output of the run appends to the file this one makes:
// its lock on the file would wait for this output's mark.
bool OutputPlacement::Joined(const Entry& e) const {
  const int self = static_cast<int>(&e - entries_.data());
  return std::any_of(entries_.begin(), entries_.end(), [self](const Entry& o) { return o.joins == self; });
}

bool OutputPlacement::PlaceOne(Entry& e, PlaceFailure* why) {
  int rc = 0;
  std::string reason;
  for (int attempt = 0; attempt <= e.out.retries; ++attempt) {
    // Only the pause between tries hears a stop: a try under way finishes,
    // and a cut pause fails the placement, which then puts back what it
    // placed.
    if (attempt > 0 && !sysio::PauseBeforeRetrySeconds(e.out.retryWait)) {
      if (reason.empty() && rc != 0) reason = std::strerror(rc);
      reason += reason.empty() ? sysio::kStopEndedRetries : std::string("; ") + sysio::kStopEndedRetries;
      break;
    }
    if (e.j.kind == PlacedKind::kAppended || e.joins >= 0) {
      rc = AppendOne(e, &reason);
    } else {
      if (status_) status_(e.out.card, 5);
      sysio::Placing how = OutputPlacing();
      // Another consumer's output put there since the look (two servers
      // on one folder) would be lost with this run's undo: it stays, this
      // run fails and keeps its input, and a later run replaces it with
      // a copy kept.
      how.onlyWhereFree = e.nameWasFree;
      if (e.nameWasFree && !e.markOnShadow && e.markFd < 0 && !Joined(e)) {
        // Through the writer's descriptor, open for writing: no second open.
        e.markOnShadow = e.shadowIsWriters && MarkThroughDescriptor(e.shadowFd);
        if (!e.markOnShadow) e.markFd = MarkMadeFile(*e.shadowDir, e.shadowName);
      }
      // The shadow's identity is the one its descriptor showed when it was
      // taken for this placement.
      struct stat written {};
      written.st_dev = static_cast<dev_t>(e.shadowDev);
      written.st_ino = static_cast<ino_t>(e.shadowIno);
      rc = sysio::PlaceByRenameAt(*e.shadowDir, e.shadowName, e.shadowFd, *e.folder, e.j.name, how, &reason,
                                  &written);
      if (rc == 0 && status_) status_(e.out.card, 6);
      if (rc == ESTALE) {
        // Renamed, but not the run's file: the undo puts the target back.
        e.placed = true;
        break;
      }
      if (rc == EAGAIN) break;  // the shadow's name leads elsewhere: another try meets the same
      if (rc == EEXIST && e.nameWasFree) {
        // Its server learns from that file when the other run has ended.
        NoteFileOfOtherRun(*e.folder, e.j.name);
        break;  // another try meets the same file
      }
    }
    if (rc == 0) {
      e.placed = true;
      // What a run wrote is never taken by a log or an audit log after.
      // Its identity is the descriptor's it was written through: the
      // appended file's, opened and checked before the copy; a renamed
      // shadow's, its writer's at close (never the name looked up now).
      const Entry& owner = e.joins >= 0 ? entries_[static_cast<size_t>(e.joins)] : e;
      if (owner.appendFd >= 0)
        sysio::NoteRunFile(static_cast<dev_t>(owner.j.dev), static_cast<ino_t>(owner.j.ino), "append target of a run",
                           e.out.target);
      else
        sysio::NoteRunFile(static_cast<dev_t>(e.shadowDev), static_cast<ino_t>(e.shadowIno), "output of a run",
                           e.out.target);
      return true;
    }
    TAVR_DEBUG(rc, "Error - cannot place output: ", e.out.target.c_str());
  }
  *why = PlaceFailure{e.out.card, "AdptShadowRenameFail", rc, reason};
  return false;
}

bool OutputPlacement::Journal(PlaceFailure* why) {
  if (WriteJournal()) return true;
  const auto first = std::find_if(entries_.begin(), entries_.end(), NeedsJournal);
  *why = PlaceFailure{first->out.card, "AdptShadowSyncFail", errno,
                      std::string("the run's placement journal cannot be written: ") + std::strerror(errno)};
  return false;
}

bool OutputPlacement::WriteJournal() {
  bool needed = std::any_of(entries_.begin(), entries_.end(), NeedsJournal);
  if (!needed) return true;
  // One record per target: a joined output is in its first output's.
  // An append's shadows go with it: the undo tells its bytes by them.
  std::vector<JournalTarget> targets;
  for (size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (e.joins >= 0) continue;
    e.j.shadows.clear();
    for (size_t k = i; k < entries_.size() && e.j.kind == PlacedKind::kAppended && e.j.undoRecord; ++k) {
      const Entry& o = entries_[k];
      if (k == i || o.joins == static_cast<int>(i))
        e.j.shadows.push_back({RealPathOf(*o.shadowDir), o.shadowName, o.shadowDev, o.shadowIno, o.shadowSize});
    }
    targets.push_back(e.j);
  }
  // The inputs the run may claim get their aside names now, so that the
  // journal names them before any of them is moved.
  std::vector<JournalClaim> claims;
  for (sysio::InputClaim& c : claims_) {
    c.aside = sysio::NewClaimAside();
    claims.push_back({c.path, c.read, c.aside});
  }
  journal_ = std::make_unique<PlacementJournal>();
  errno = journal_->Begin(targets, claims);
  // No journal kept (no folder set): a claim is booked as it is made.
  if (errno == 0 && !journal_->active())
    for (sysio::InputClaim& c : claims_) c.aside.clear();
  return errno == 0;
}

// Before the first byte of an append to an existing file, its undo goes
// where the file's next writer finds it: the file, its length, and the
// shadows whose bytes are appended (the entry's own, then those of the
// outputs joined to it, in the order they are appended).
bool OutputPlacement::WriteUndoRecords(PlaceFailure* why) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (e.joins >= 0 || e.j.kind != PlacedKind::kAppended || !e.j.undoRecord) continue;
    AppendRecord r;
    r.dev = e.j.dev;
    r.ino = e.j.ino;
    r.oldLength = e.j.oldLength;
    r.added = e.j.added;
    r.pid = static_cast<long>(getpid());
    r.shadows = e.j.shadows;
    bool known = journal_ && journal_->Identity(&r.journalFolder, &r.journal, &r.journalDev, &r.journalIno);
    for (const UndoShadow& sh : r.shadows) known = known && !sh.folder.empty();
    auto undo = std::make_unique<AppendUndo>();
    const int rc = known ? undo->Write(*e.folder, e.appendFd, r) : ENOENT;
    if (rc != 0) {
      *why = PlaceFailure{e.out.card, "AdptShadowSyncFail", rc,
                          std::string("the undo record of its append cannot be written: ") + std::strerror(rc)};
      return false;
    }
    e.undo = std::move(undo);
  }
  return true;
}

void OutputPlacement::WillConsume(const std::vector<InputToConsume>& inputs) {
  claims_.clear();
  for (const InputToConsume& in : inputs) {
    sysio::InputClaim c;
    c.path = in.path;
    c.read = {in.dev, in.ino, in.size, in.ctimeNs};
    claims_.push_back(std::move(c));
  }
}

// Moves each input aside before the commit (sysio/claim.h). An input named
// in the journal is moved under its journaled name; without a journal the
// move is booked as a consumed input's. False when another consumer took
// one first, or another run of this process claimed the version read: the
// run must not stand. An input that changed since its read,
// or that cannot be moved, stays unclaimed and is settled after the commit
// as before (it stays, to run again).
bool OutputPlacement::ClaimInputs(const std::vector<InputToConsume>& inputs, std::vector<JournalInput>* records,
                                  PlaceFailure* why) {
  const bool journaled = journal_ && journal_->active();
  for (const InputToConsume& in : inputs) {
    JournalInput rec{in.path, {in.dev, in.ino, in.size, in.ctimeNs}};
    // One file read by two maps of the run (a RUN sub-map's input the
    // outermost map reads too) is claimed once.
    const auto again = std::find_if(claims_.begin(), claims_.end(), [&](const sysio::InputClaim& c) {
      return c.moved && c.path == rec.path && c.read == rec.read;
    });
    if (again != claims_.end()) continue;
    auto it = std::find_if(claims_.begin(), claims_.end(), [&](const sysio::InputClaim& c) {
      return !c.moved && c.path == rec.path && c.read == rec.read && (!journaled || !c.aside.empty());
    });
    if (it == claims_.end() && !journaled) {
      sysio::InputClaim c;
      c.path = rec.path;
      c.read = rec.read;
      it = claims_.insert(claims_.end(), std::move(c));
    }
    if (it != claims_.end()) {
      if (!journaled && !it->ahead) it->aside.clear();  // booked ahead: it keeps its aside
      if (marker_ == 0) marker_ = sysio::NewClaimMarker();
      it->marker = marker_;
      sysio::ClaimResult r = sysio::ClaimInput(&*it);
      // Its move could not be booked (nor made): a journal names it instead.
      if (r.what == sysio::Claimed::kFailed && !journaled && NameClaimInJournal(&*it)) r = sysio::ClaimInput(&*it);
      if (r.what == sysio::Claimed::kTaken) {
        *why = PlaceFailure{-1, "AdptShadowRenameFail", 0,
                            "another consumer took the input of this run first, so its outputs are put back: " +
                                in.path};
        why->inputTaken = true;
        return false;
      }
      rec.claimed = r.what == sysio::Claimed::kClaimed && !it->booked;
      rec.movedCtimeNs = it->entryCtimeNs;
    }
    records->push_back(std::move(rec));
  }
  return true;
}

// A claim whose move could not be booked, in a run that kept no journal:
// named in one begun for it (or already begun for another such claim),
// on disk before the move, so that the run's commit is recorded there and
// a start after a kill settles the input by it. False where no journal can
// be written: the input stays unclaimed under its name.
bool OutputPlacement::NameClaimInJournal(sysio::InputClaim* c) {
  if (!journal_) journal_ = std::make_unique<PlacementJournal>();
  if (!journal_->active() && journal_->Begin({}) != 0) return false;
  if (!journal_->active()) return false;  // no journals kept by this process
  const std::string aside = sysio::NewClaimAside();
  if (journal_->AddClaims({{c->path, c->read, aside}}) != 0) return false;
  c->aside = aside;
  return true;
}

// Gives every claimed input back under its name (the run did not stand).
void OutputPlacement::ReturnClaims() {
  for (sysio::InputClaim& c : claims_) {
    sysio::ForgetClaimAhead(&c);
    sysio::ReturnClaimedInput(c);
    c.moved = false;
  }
}

bool OutputPlacement::Place(const std::vector<OutputToPlace>& outputs, PlaceFailure* why) {
  entries_.clear();
  for (const OutputToPlace& o : outputs) {
    Entry e;
    e.out = o;
    // A name kept for the server's records is never an output's, whatever
    // text named it: a record there would be taken for the server's own.
    std::string dir, leaf;
    sysio::SplitPath(o.target, &dir, &leaf);
    if (sysio::IsBookkeepingName(leaf)) {
      *why = PlaceFailure{o.card, "AdptShadowRenameFail", EPERM,
                          "the name " + leaf + " is kept for the server's own records: " + o.target};
      entries_.clear();
      return false;
    }
    if (int rc = OpenFolders(e, entries_)) {
      // A folder refused along its path says why (a link on the way).
      const sysio::Folder* bad = e.folder->ok() ? e.shadowDir.get() : e.folder.get();
      *why = PlaceFailure{o.card, "AdptShadowRenameFail", rc, bad->refused() ? bad->why() : std::string()};
      entries_.clear();
      return false;
    }
    entries_.push_back(std::move(e));
  }
  // Only an append looks before the locks: at the file its keys name, and
  // whether every output of the run appends to a file that stands.
  for (Entry& e : entries_)
    if (e.out.append) e.exists = e.folder->Status(e.j.name, &e.seen) == 0;
  // A run whose every output appends to a file that stands needs nothing
  // locked to prepare and journal its outputs: the journal, written and
  // synced first, keeps no other writer of its files waiting, and the runs
  // that write theirs at the same moment share their folder's sync. Its
  // appends' lengths are taken under the locks and carried by their undo
  // records. Any other run decides under the locks how each output is
  // placed (a file made or replaced by one run must not be made by another
  // meanwhile), and journals what it decided.
  const bool ahead = std::all_of(entries_.begin(), entries_.end(),
                                 [](const Entry& e) { return e.out.append && e.exists && S_ISREG(e.seen.st_mode); });
  bool ok = true;
  if (ahead) {
    for (size_t i = 0; i < entries_.size() && ok; ++i) ok = Prepare(i, why, false);
    if (ok) ok = Journal(why);
  }
  for (const Entry& e : entries_) AddTargetKeys(e, &locked_);
  std::sort(locked_.begin(), locked_.end());
  locked_.erase(std::unique(locked_.begin(), locked_.end()), locked_.end());
  LockTargets(locked_);
  if (ahead) {
    for (Entry& e : entries_) {
      if (!ok || e.appendFd < 0) continue;
      std::string reason;
      if (const int rc = HoldAppend(e, &reason)) {
        *why = PlaceFailure{e.out.card, "AdptShadowRenameFail", rc, reason};
        ok = false;
      }
    }
  } else {
    for (size_t i = 0; i < entries_.size() && ok; ++i) ok = Prepare(i, why, true);
    if (ok) ok = Journal(why);
  }
  // The inputs no journal names have their moves booked now, ahead of the
  // commit: the outputs' placing and syncs give the bookings of other runs
  // the time to carry these to disk with theirs.
  if (ok)
    for (sysio::InputClaim& c : claims_) sysio::BookClaimAhead(&c);
  if (ok) ok = WriteUndoRecords(why);
  for (Entry& e : entries_)
    if (ok) ok = PlaceOne(e, why);
  // The renames survive a crash of the machine once their folders are
  // synced: each folder once, through the descriptor the placement holds.
  std::set<const sysio::Folder*> synced;
  for (const Entry& e : entries_) {
    if (!ok) break;
    if (!e.placed || e.j.kind == PlacedKind::kAppended || e.joins >= 0 || !synced.insert(e.folder.get()).second)
      continue;
    if (int rc = SyncFolder(e.folder->path(), e.folder.get())) {
      *why = PlaceFailure{e.out.card, "AdptShadowSyncFail", rc, {}};
      ok = false;
    }
  }
  if (ok) return true;
  Undo();
  return false;
}

void OutputPlacement::Undo() {
  const bool any = std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.placed; });
  // The undo is journaled too: a kill in its middle is finished at the next
  // start (which undoes the same way when the record is missing).
  if (any && journal_)
    if (const int rc = journal_->Undoing())
      TAVR_DEBUG(rc, "Error - cannot record an undo in a placement journal", "");
  bool allBack = true;
  std::set<std::string> folders;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    Entry& e = *it;
    if (e.undo && e.undo->written()) {
      // Its bytes, whole or torn, placed or not, go by the record (an
      // append that failed midway may have left some); the record goes
      // only then, else the file's next writer takes them out.
      std::string note;
      if (!TakeOutAppend(*e.folder, e.j.name, e.appendFd, e.undo->record(), &note) || e.undo->Remove(true) != 0) {
        allBack = false;
        TAVR_DEBUG(errno, "Error - cannot put back the target of a failed run: ", note.c_str());
      }
      e.placed = false;
      folders.insert(e.folder->path());
      continue;
    }
    if (e.placed) {
      // A joined output is put back with the first output to its file.
      if (e.joins < 0 && !UndoOne(e)) {
        allBack = false;
        TAVR_DEBUG(errno, "Error - cannot put back the target of a failed run: ", e.out.target.c_str());
      }
      folders.insert(e.folder->path());
      e.placed = false;
    }
  }
  for (const std::string& dir : folders) SyncFolder(dir);
  // The inputs come back before the journal that names them goes.
  ReturnClaims();
  // A target not put back keeps its copy and the journal, for the next start.
  if (allBack) {
    for (const Entry& e : entries_) DropKeep(e);
    if (journal_) journal_->Remove();
  }
  journal_.reset();
  for (Entry& e : entries_) {
    CloseFd(&e.appendFd);
    e.lock.Release();
    CloseShadow(e);
    CloseFd(&e.markFd);
  }
  entries_.clear();
  ReleaseTargets();
}

bool OutputPlacement::Commit(const std::vector<InputToConsume>& inputs, PlaceFailure* why) {
  std::vector<JournalInput> records;
  if (!ClaimInputs(inputs, &records, why)) {
    Undo();
    return false;
  }
  if (journal_) {
    // A commit that is not on disk is none: a kill after the inputs went
    // would have the next start undo the outputs of a run whose inputs are
    // gone. The run fails and puts its outputs back instead.
    if (const int rc = journal_->Commit(records)) {
      const auto first = std::find_if(entries_.begin(), entries_.end(), NeedsJournal);
      *why = PlaceFailure{first != entries_.end() ? first->out.card : -1, "AdptShadowSyncFail", rc,
                          std::string("the run's commit cannot be recorded in its placement journal: ") +
                              std::strerror(rc)};
      Undo();
      return false;
    }
  }
  committed_ = true;
  committedInputs_ = std::move(records);
  // The run stands: the appended shadows go (no undo needs them once the
  // commit is on disk), then the undo records (not synced: one that comes
  // back is settled as a run that stood, by its journal), while the targets
  // are still locked.
  for (Entry& e : entries_) {
    const bool appended = e.j.kind == PlacedKind::kAppended || e.joins >= 0;
    if (e.placed && appended && sysio::RemoveIfReaches(*e.shadowDir, e.shadowName, e.shadowFd) != 0)
      TAVR_DEBUG(errno, "Error - cannot remove an appended shadow: ", e.out.shadow.c_str());
  }
  for (Entry& e : entries_)
    if (e.undo)
      if (const int rc = e.undo->Remove(false))
        TAVR_DEBUG(rc, "Error - cannot remove the undo record of an append: ", e.out.target.c_str());
  for (Entry& e : entries_) {
    CloseFd(&e.appendFd);
    e.lock.Release();
    CloseShadow(e);
    CloseFd(&e.markFd);
  }
  ReleaseTargets();
  return true;
}

// The run stands: its claimed inputs go (a start after a kill before this
// removes them by the journal, or by their bookings).
void OutputPlacement::DropClaims() {
  for (sysio::InputClaim& c : claims_) {
    sysio::ForgetClaimAhead(&c);  // booked, and not claimed at the commit
    if (!c.moved) continue;
    const int rc = sysio::DropClaimedInput(c);
    if (rc != 0) TAVR_DEBUG(rc, "Error - cannot remove an input moved aside: ", c.path.c_str());
    // Left aside under the name the journal gives it: the journal stays, so
    // that the next start removes it rather than run it again.
    if (rc != 0 && c.journaled) keepJournal_ = true;
    consumed_.emplace_back(c, rc);
    c.moved = false;
  }
}

bool OutputPlacement::KeepJournal() {
  keepJournal_ = true;
  if (!committed_) return false;
  if (journal_ && journal_->active()) return true;
  // A run that needed no journal records its commit now, inputs first.
  journal_ = std::make_unique<PlacementJournal>();
  if (journal_->Begin({}) == 0 && journal_->active() && journal_->Commit(committedInputs_) == 0) return true;
  journal_->Remove();
  journal_.reset();
  return false;
}

std::string OutputPlacement::ClaimedAt(const std::string& path, const sysio::FileVersion& read) const {
  for (const sysio::InputClaim& c : claims_)
    if (c.moved && c.path == path && c.read == read && c.folder) return c.folder->PathOf(c.aside);
  return std::string();
}

int OutputPlacement::Consumed(const std::string& path, const sysio::FileVersion& read) const {
  for (const auto& [c, rc] : consumed_)
    if (c.path == path && c.read == read) return rc == 0 ? 1 : -rc;
  return 0;
}
void OutputPlacement::Settle() {
  if (committed_) DropClaims();
  for (const Entry& e : entries_) DropKeep(e);
  // A settled run's journal left behind finds its inputs gone or changed.
  if (journal_ && !(committed_ && keepJournal_)) journal_->Remove();
  journal_.reset();
  for (Entry& e : entries_) {
    CloseFd(&e.appendFd);
    e.lock.Release();
    CloseShadow(e);
    CloseFd(&e.markFd);
  }
  entries_.clear();
  ReleaseTargets();
}

void OutputPlacement::ReleaseTargets() {
  if (locked_.empty()) return;
  UnlockTargets(locked_);
  locked_.clear();
}

}  // namespace commandrun
