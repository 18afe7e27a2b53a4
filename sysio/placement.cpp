// The one placement of files written by name (see include/sysio/placement.h).
#include "sysio/placement.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>

#include "log_registry.h"
#include "sysio/bookkeeping_name.h"
#include "sysio/own_files.h"

namespace sysio {
namespace {

// Where the marks of live logs lie: far past any data a log holds, so that
// no write or read of the log's lines meets them. Byte kMarks is a held-
// alone log's; each process marks byte kMarks + 1 + (its id mod kSpan).
constexpr off_t kMarks = 0x7fffffff00000000LL;
constexpr off_t kSpan = off_t{1} << 22;
// Runs' files kept for the checks; the oldest go beyond this.
constexpr size_t kRunFilesKept = 8192;
// Runs' targets noted by name and not looked at yet, at most: past this
// they are looked at at once, a short while under the registry's lock.
constexpr size_t kRunTargetsUnlooked = 256;
// A live log's lock file, beside it: ".qrxlive-<device>-<inode>".
constexpr char kLiveLockPrefix[] = ".qrxlive-";

bool Same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "a device";
}

// Whether a writer in place may write into a file of this type where it
// stands (a character device or a FIFO); nothing else is written so.
bool TakesWritesInPlace(mode_t mode) { return S_ISCHR(mode) || S_ISFIFO(mode); }

// Why a link at `name` in `folder` may not be placed at, judged by what it
// finally leads to, or "": a link to a device, FIFO or socket is never
// replaced, and is written into only by a writer in place (atomic_write.h
// writes through the link then). A link to a regular file, to a folder or
// to nothing is the caller's to replace or refuse as a link.
std::string LinkProblem(int folder, const std::string& name, const Placing& how) {
  if (how.noLink) return "it is a symbolic link, which is not followed";
  struct stat to {};
  if (fstatat(folder, name.c_str(), &to, 0) != 0 || S_ISREG(to.st_mode) || S_ISDIR(to.st_mode)) return "";
  if (how.intoDevice && TakesWritesInPlace(to.st_mode)) return "";
  return std::string("it is a symbolic link to ") + KindOf(to.st_mode) + ", which a " + how.kind + " never replaces";
}

void NoteIdentityLocked(LogRegistry& r, const RunFile& file);

// The runs' targets noted by name become files known by identity, each
// by one look at the file at its name now. A link there is not followed:
// the run replaces the link itself, or refuses to append through it, so
// what it leads to is never the run's (another user's link at an output's
// name would make the server refuse its own logs).
// REQUIRES the registry's lock.
void LookAtRunTargets(LogRegistry& r) {
  for (const NamedPath& t : r.runTargets) {
    struct stat st {};
    if (lstat(t.path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      NoteIdentityLocked(r, {st.st_dev, st.st_ino, t.what, t.path, false});
  }
  r.runTargets.clear();
}

// Why the file of identity `st` is one the process reads or keeps, or "".
// REQUIRES the registry's lock.
std::string KeptProblem(LogRegistry& r, const struct stat& st, const Placing& how) {
  for (const NamedPath& f : r.files) {
    struct stat named {};
    if ((!how.sameKindShares || f.logKind != how.kind) && stat(f.path.c_str(), &named) == 0 && Same(named, st))
      return "it is the server's own " + f.what + " " + f.path;
  }
  for (const LiveLog& l : r.live)
    if (l.dev == st.st_dev && l.ino == st.st_ino && !(how.sameKindShares && l.kind == how.kind))
      return "it is the server's own " + l.kind + ", which no other log shares";
  // Its name must still lead to it: a file removed since (an output a
  // later watch consumed) may have left its number to a new file. A file
  // known by the descriptor a run wrote or read it through is still the
  // file at its name itself; a link put there since leads elsewhere.
  // An output may take what runs placed or appended to, never a file a
  // run reads.
  if (!how.isOutput) LookAtRunTargets(r);
  const RunFile* f = r.runFiles.Find(st.st_dev, st.st_ino);
  if (f != nullptr && (!how.isOutput || f->what == kRunInput)) {
    struct stat named {};
    const int looked = f->followed ? stat(f->path.c_str(), &named) : lstat(f->path.c_str(), &named);
    if (looked == 0 && Same(named, st)) return "it is the " + f->what + " " + f->path;
  }
  return "";
}

// Why a new file in the folder of identity `folder` would be taken as an
// input, or "". REQUIRES the registry's lock.
std::string WatchedProblem(LogRegistry& r, const struct stat& folder) {
  for (const NamedPath& f : r.folders) {
    struct stat st {};
    if (!f.path.empty() && stat(f.path.c_str(), &st) == 0 && Same(st, folder))
      return "it lies in the server's " + f.what + " " + f.path + ", whose files are taken as inputs";
  }
  return "";
}

// Whether a mark stands over [from, from + len) of `fd`'s file: a write
// lock that begins there. A read lock asked for conflicts with write locks
// only, so readers' locks are never seen; a writer's lock over the whole
// file (an append under way, held from its first byte to its commit) is
// no mark either.
bool MarkOver(int fd, off_t from, off_t len) {
  struct flock l {};
  l.l_type = F_RDLCK;
  l.l_whence = SEEK_SET;
  l.l_start = from;
  l.l_len = len;
  if (fcntl(fd, F_OFD_GETLK, &l) != 0) return false;  // a file system without locks: nothing to learn
  return l.l_type == F_WRLCK && l.l_start >= kMarks;
}

bool MarkByte(int fd, off_t at) {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = at;
  l.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &l) == 0;
}

// A descriptor of an existing regular file at `name` for the probe, or -1.
int ProbeDescriptor(int folder, const std::string& name) {
  return openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
}

// Why the marks on `fd` (the log itself, or its lock file) show another
// server's live log, or "".
std::string MarksProblem(int fd, bool exclusive) {
  if (MarkOver(fd, kMarks, 1))
    return "it is the report log of another event server that is running (that server holds its mark)";
  if (exclusive && MarkOver(fd, kMarks + 1, kSpan))
    return "it is the message log of another event server that is running (that server holds its mark)";
  return "";
}

// Whether this process's marks stand on `fd`'s file (made now where they
// can be): the report log's byte when `exclusive`, and its own byte.
bool MakeMarks(int fd, bool exclusive) {
  const off_t own = kMarks + 1 + static_cast<off_t>(getpid()) % kSpan;
  const bool alone = !exclusive || MarkByte(fd, kMarks);
  return MarkByte(fd, own) && alone;
}

std::string LiveLockName(const struct stat& log) {
  return kLiveLockPrefix + std::to_string(static_cast<uint64_t>(log.st_dev)) + "-" +
         std::to_string(static_cast<uint64_t>(log.st_ino));
}

// The lock file of the log of status `log` in `folder`, open read-only for
// a look, when it is a regular file of the server's user that no one else
// may write (only such a file holds marks of this user's servers alone);
// else -1.
int LiveLockToLook(int folder, const struct stat& log) {
  const int fd = ProbeDescriptor(folder, LiveLockName(log));
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return fd;
  if (fd >= 0) (void)close(fd);  // read only
  return -1;
}

// The marks of a log whose own bytes a reader's lock keeps them from, on
// its lock file beside it (made if missing): the lock file's descriptor,
// or -1 with *foreign set where another server's marks stand there, or
// with nothing set where no lock file can be had.
int MarkLiveLock(int folder, const struct stat& log, bool exclusive, std::string* foreign) {
  OpenSpec how;
  how.access = O_RDWR;
  how.create = true;
  how.mode = 0600;
  const Opened o = OpenFileAt(folder, LiveLockName(log), how);
  if (!o.ok()) return -1;
  *foreign = MarksProblem(o.fd, exclusive);
  if (foreign->empty() && MakeMarks(o.fd, exclusive)) return o.fd;
  (void)close(o.fd);  // nothing written
  return -1;
}

}  // namespace

// The folder the entry `name` of `folder` lies in, open for look-ups (the
// caller closes it), or -1.
int EntryFolder(int folder, const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  return openat(folder, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

std::string ForeignMarkProblem(int fd, bool exclusive, int folder) {
  std::string problem = MarksProblem(fd, exclusive);
  struct stat st {};
  if (!problem.empty() || folder < 0 || fstat(fd, &st) != 0) return problem;
  const int lock = LiveLockToLook(folder, st);
  if (lock < 0) return problem;
  problem = MarksProblem(lock, exclusive);
  (void)close(lock);  // read only
  return problem;
}

std::string MarkLiveLog(int fd, bool exclusive, int folder, int* lockFile) {
  *lockFile = -1;
  const std::string other = ForeignMarkProblem(fd, exclusive, folder);
  if (!other.empty()) return other;
  if (MakeMarks(fd, exclusive)) return MarksProblem(fd, exclusive);
  // A read lock over the marks' bytes, which anyone who may read the log
  // can take, keeps them off the log: they go on its lock file, which only
  // the server's user may open. Where none can be had the log is still
  // this server's, only unmarked (a second server is then kept from it by
  // its own home's lock alone).
  struct stat st {};
  std::string foreign;
  if (folder >= 0 && fstat(fd, &st) == 0) *lockFile = MarkLiveLock(folder, st, exclusive, &foreign);
  if (!foreign.empty()) return foreign;
  return MarksProblem(fd, exclusive);
}

bool HoldsLiveLogAlone(int fd) {
  if (MarkByte(fd, kMarks)) return true;
  LogRegistry& r = *qrx_sysio_log_registry();
  std::lock_guard<std::mutex> g(r.mu);
  for (const LiveLog& l : r.live)
    if (l.fd == fd && l.lockFile >= 0) return MarkByte(l.lockFile, kMarks);
  return false;
}

std::string PlacementProblem(const struct stat* st, const struct stat* folder, std::string_view leaf,
                             const Placing& how, int fd, int entryFolder) {
  // A link at the name is the opener's to follow or refuse; a rename
  // replaces the link itself, never what it leads to. A folder is never
  // replaced by a file: the caller's rename or open fails on it with its
  // own error.
  if (st != nullptr && !S_ISREG(st->st_mode) && !S_ISLNK(st->st_mode) && !S_ISDIR(st->st_mode)) {
    const bool inPlace = how.intoDevice && TakesWritesInPlace(st->st_mode);
    if (!inPlace) return std::string("it is ") + KindOf(st->st_mode) + ", which a " + how.kind + " never replaces";
  }
  LogRegistry& r = *qrx_sysio_log_registry();
  std::string problem;
  {
    std::lock_guard<std::mutex> g(r.mu);
    if (st != nullptr && S_ISREG(st->st_mode)) problem = KeptProblem(r, *st, how);
    // In a watched folder a file would be taken as an input once written.
    if (problem.empty() && folder != nullptr && !how.watchedFolderOk) problem = WatchedProblem(r, *folder);
  }
  // After the files it knows, which say more (its own home lock by name).
  if (problem.empty() && IsBookkeepingName(leaf))
    problem = "the name " + std::string(leaf) + " is kept for the server's own bookkeeping";
  // Another user's file is never replaced or written at all (the opener
  // and the rename refuse it, and the caller may place beside it): its
  // content is not this check's to judge.
  if (problem.empty() && fd >= 0 && st != nullptr && S_ISREG(st->st_mode) && st->st_size == 0 &&
      st->st_uid == geteuid() && how.looksLike != nullptr && how.emptyIsForeign)
    problem = "it is an empty file, not a " + how.kind + "; name a new file or an earlier " + how.kind;
  if (problem.empty() && fd >= 0 && st != nullptr && S_ISREG(st->st_mode) && st->st_size > 0 &&
      st->st_uid == geteuid() && how.looksLike != nullptr && !how.looksLike(fd))
    problem = "it holds something other than a " + how.kind + "; name a new file or an earlier " + how.kind;
  if (problem.empty() && fd >= 0 && st != nullptr && S_ISREG(st->st_mode)) {
    bool ours = false;
    {
      std::lock_guard<std::mutex> g(r.mu);
      for (const LiveLog& l : r.live) ours = ours || (l.dev == st->st_dev && l.ino == st->st_ino);
    }
    if (!ours) problem = ForeignMarkProblem(fd, true, entryFolder);
  }
  return problem;
}

std::string PlacementProblemAsSeen(int folder, const std::string& name, const struct stat* seen,
                                   const Placing& how) {
  const size_t slash = name.rfind('/');
  const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  // The folder of the server's journals holds its bookkeeping alone.
  if (folder == AT_FDCWD)
    if (std::string kept = KeptFolderProblem(name); !kept.empty()) return kept;
  struct stat dir {};
  // The folder matters only where a watched folder is refused.
  const bool haveDir = !how.watchedFolderOk && fstatat(folder, parent.c_str(), &dir, 0) == 0;
  if (seen != nullptr && S_ISLNK(seen->st_mode))
    if (std::string problem = LinkProblem(folder, name, how); !problem.empty()) return problem;
  const int fd = seen != nullptr && S_ISREG(seen->st_mode) ? ProbeDescriptor(folder, name) : -1;
  const int entryFolder = fd >= 0 ? EntryFolder(folder, name) : -1;
  std::string problem = PlacementProblem(seen, haveDir ? &dir : nullptr, leaf, how, fd, entryFolder);
  if (entryFolder >= 0) (void)close(entryFolder);  // a look-up only
  if (fd >= 0) (void)close(fd);  // a read-only probe; closing drops no lock of ours
  return problem;
}

std::string PlacementProblemAt(int folder, const std::string& name, const Placing& how) {
  struct stat st {};
  const bool exists = fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return std::string("its status cannot be read: ") + strerror(errno);
  return PlacementProblemAsSeen(folder, name, exists ? &st : nullptr, how);
}

std::string PlacementProblemOf(const std::string& path, const Placing& how) {
  return PlacementProblemAt(AT_FDCWD, path, how);
}

namespace {

// A rename replaces what stands at the name: it never writes in place.
Placing Replacing(const Placing& how) {
  Placing p = how;
  p.intoDevice = false;
  return p;
}

}  // namespace

namespace {

std::atomic<PlaceWindowHook> gPlaceWindow{nullptr};

void InWindow(PlaceWindow w, const Folder& from, const std::string& name) { ReachPlaceWindow(w, from, name); }

// Whether the entry `name` of `folder` is itself the file of status `file`.
bool Reaches(int folder, const std::string& name, const struct stat& file) {
  struct stat st {};
  return fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && Same(st, file);
}

std::string NotPlaced(const Folder& into, const std::string& to, const std::string& problem) {
  return "file '" + into.PathOf(to) + "' not written: " + problem;
}

// The old name must lead to the file written, right before the rename.
int ProveOldName(const Folder& from, const std::string& fromName, const struct stat& mine, const Folder& into,
                 const std::string& to, std::string* why) {
  if (Reaches(from.fd(), fromName, mine)) return 0;
  if (why != nullptr)
    *why = NotPlaced(into, to, "another file took the name " + from.PathOf(fromName) +
                                   " of the file written for it, which is not placed");
  return EAGAIN;
}

// After the rename the new name must lead to the file written. Where it
// does not, either the old name was swapped for another file between the
// proof and the rename, or another process replaced the placed file at
// once (two servers writing one output). Which of the two cannot be told
// afterwards, so nothing is moved: moving the file back could take another
// writer's good output away. The placement fails with the reason and the
// run keeps its input.
int ProveNewName(const Folder& from, const std::string& fromName, const struct stat& mine, const Folder& into,
                 const std::string& to, std::string* why) {
  if (Reaches(into.fd(), to, mine)) return 0;
  if (why != nullptr)
    *why = NotPlaced(into, to,
                     "another file took the name " + from.PathOf(fromName) +
                         " of the file written for it while it was placed, or another process replaced it at once;"
                         " what stands at the name now is not the server's output");
  return ESTALE;
}

// The rename itself, between the two proofs.
// The proof after the rename cannot tell a swap before it from a later
// rename over the same name: runs of this process that place one target at
// once (puts from several host threads) would each take the other's file
// for a swap and move it away. Each rename and its proofs are therefore
// one step among this process's placements that touch either of its
// names. The steps are kept apart by the last part of each name, which every
// spelling of an entry shares: renames of other names (a burst's outputs,
// each its own) do not wait for each other.
constexpr size_t kRenameSteps = 64;
std::mutex gRenameSteps[kRenameSteps];

size_t StepOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  return std::hash<std::string_view>{}(slash == std::string::npos ? std::string_view(name)
                                                                   : std::string_view(name).substr(slash + 1)) %
         kRenameSteps;
}

int RenameProven(const Folder& from, const std::string& fromName, const struct stat& mine, const Folder& into,
                 const std::string& to, bool noReplace, std::string* why) {
  // Taken in the order of their numbers: two steps never wait for each other.
  const size_t a = std::min(StepOf(fromName), StepOf(to)), b = std::max(StepOf(fromName), StepOf(to));
  std::unique_lock<std::mutex> first(gRenameSteps[a]), second;
  if (b != a) second = std::unique_lock<std::mutex>(gRenameSteps[b]);
  if (const int rc = ProveOldName(from, fromName, mine, into, to, why)) return rc;
  InWindow(PlaceWindow::kProved, from, fromName);
  if (const int rc = from.Rename(fromName, into, to, noReplace)) return rc;
  if (const int rc = ProveNewName(from, fromName, mine, into, to, why)) return rc;
  InWindow(PlaceWindow::kPlaced, into, to);
  return 0;
}

}  // namespace

bool NameReaches(int folder, const std::string& name, int fd) {
  struct stat mine {};
  return fstat(fd, &mine) == 0 && Reaches(folder, name, mine);
}

int RemoveIfReaches(const Folder& folder, const std::string& name, int fd) {
  struct stat mine {};
  if (fstat(fd, &mine) != 0) return errno;
  // Between the look and the removal only someone who may already remove
  // the entry can put another in its place.
  if (!Reaches(folder.fd(), name, mine)) return EAGAIN;
  return folder.Remove(name);
}

void SetPlaceWindowForTest(PlaceWindowHook hook) { gPlaceWindow.store(hook); }

void ReachPlaceWindow(PlaceWindow w, const Folder& folder, const std::string& name) {
  if (const PlaceWindowHook hook = gPlaceWindow.load()) hook(w, folder.fd(), name.c_str());
}

PathResult PlaceByRename(int fd, const std::string& from, const std::string& to, const Placing& asked) {
  const Placing how = Replacing(asked);
  PathResult r;
  auto refused = [&](const std::string& problem) {
    r.reason = problem;
    r.error = "file '" + to + "' not written: " + problem;
    return r;
  };
  if (const std::string problem = PlacementProblemOf(to, how); !problem.empty()) return refused(problem);
  std::string fromDir, fromName, toDir, toName;
  SplitPath(from, &fromDir, &fromName);
  SplitPath(to, &toDir, &toName);
  const Folder a = Folder::Open(fromDir, false), b = Folder::Open(toDir, false);
  for (const Folder* f : {&a, &b})
    if (!f->ok()) {
      r.error_number = f->error();
      if (f->refused()) return refused(f->why());
      r.reason = strerror(f->error());
      r.error = f->why();
      return r;
    }
  // Replacing an entry removes it: one of another user (a file, a link, a
  // pipe) stays theirs.
  struct stat st {};
  if (b.Status(toName, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      r.error_number = EISDIR;
      return refused("the new name is a directory");
    }
    if (st.st_uid != geteuid())
      return refused("the file at the new name belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  struct stat mine {};
  if (fstat(fd, &mine) != 0) {
    r.error_number = errno;
    r.reason = strerror(r.error_number);
    r.error = "file '" + to + "' not written: " + r.reason;
    return r;
  }
  InWindow(PlaceWindow::kLooked, a, fromName);
  std::string why;
  const int rc = RenameProven(a, fromName, mine, b, toName, false, &why);
  if (rc == 0) {
    r.ok = true;
    return r;
  }
  r.error_number = rc;
  if (!why.empty()) {
    r.reason = why;
    r.error = why;
  } else {
    r.reason = strerror(rc);
    r.error = "file '" + to + "' not written: " + r.reason;
  }
  return r;
}

int PlaceByRenameAt(const Folder& from, const std::string& fromName, int fd, const Folder& into, const std::string& to,
                    const Placing& asked, std::string* why, const struct stat* known) {
  const Placing how = Replacing(asked);
  struct stat mine {};
  if (known != nullptr) {
    mine.st_dev = known->st_dev;
    mine.st_ino = known->st_ino;
  } else if (fstat(fd, &mine) != 0) {
    return errno;
  }
  InWindow(PlaceWindow::kLooked, from, fromName);
  // What the name alone says first; then a rename that refuses to replace
  // is the look at the name: where it places the file, nothing stood
  // there. Only where something stands (or the file system cannot refuse,
  // EINVAL) is it looked at, right before the rename that replaces it, so
  // that a file put under the name since the caller's own look is judged
  // too.
  std::string problem = KeptFolderProblem(into.PathOf(to));
  if (problem.empty()) problem = PlacementProblemAsSeen(into.fd(), to, nullptr, how);
  if (problem.empty()) {
    const int rc = RenameProven(from, fromName, mine, into, to, true, why);
    if (rc != EEXIST && rc != EINVAL) return rc;
    if (how.onlyWhereFree) {
      // A file system that cannot refuse to replace: only where nothing
      // stands just before.
      struct stat st {};
      const int look = rc == EINVAL ? into.Status(to, &st) : 0;
      if (look == ENOENT) return RenameProven(from, fromName, mine, into, to, false, why);
      if (why != nullptr) *why = "file '" + into.PathOf(to) + "' not written: another file took its name meanwhile";
      return look == 0 ? EEXIST : look;
    }
    problem = PlacementProblemAt(into.fd(), to, how);
  }
  if (!problem.empty()) {
    if (why != nullptr) *why = NotPlaced(into, to, problem);
    return EPERM;
  }
  return RenameProven(from, fromName, mine, into, to, false, why);
}

namespace {

void NoteIdentityLocked(LogRegistry& r, const RunFile& file) {
  // A file noted again (an input every run reads) becomes the most recent:
  // the bound forgets the files no run has touched for longest, never one
  // still in use because it was first seen early.
  r.runFiles.Note(file, kRunFilesKept);
}

// A file known by identity under its path: a target noted by that name is
// the very file the run placed there, and needs no look of its own.
void NoteIdentity(const RunFile& file) {
  LogRegistry& r = *qrx_sysio_log_registry();
  std::lock_guard<std::mutex> g(r.mu);
  std::erase_if(r.runTargets, [&](const NamedPath& t) { return t.path == file.path; });
  NoteIdentityLocked(r, file);
}

}  // namespace

void NoteRunFile(int fd, const std::string& what, const std::string& path) {
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) NoteIdentity({st.st_dev, st.st_ino, what, path, false});
}

void NoteRunFile(const std::string& path, const std::string& what) {
  // Only its identity is kept, and only compared: what the name leads to
  // now (a tool reads what its links lead to).
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) NoteIdentity({st.st_dev, st.st_ino, what, path, true});
}

void NoteRunFile(dev_t dev, ino_t ino, const std::string& what, const std::string& path) {
  NoteIdentity({dev, ino, what, path, false});
}

void NoteRunTarget(const std::string& path, const std::string& what) {
  LogRegistry& r = *qrx_sysio_log_registry();
  std::lock_guard<std::mutex> g(r.mu);
  // Runs that never place (failed ones) leave their names; past the bound
  // they are looked at, as a check would, rather than kept unbounded.
  if (r.runTargets.size() >= kRunTargetsUnlooked) LookAtRunTargets(r);
  r.runTargets.push_back({path, what, ""});
}

}  // namespace sysio
