// Consuming an input only while it is the file read (see consume.h).
#include "sysio/consume.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sysio/aside_book.h"
#include "sysio/claim.h"
#include "sysio/claim_marks.h"
#include "sysio/folder.h"
#include "sysio/fresh_name.h"
#include "sysio/own_files.h"

namespace sysio {
namespace {

// The process's id, asked once and again in a forked child: the road of
// every consumed input passes here.
std::atomic<pid_t> gOwnPid{0};

pid_t OwnPid() {
  static std::once_flag forkHook;
  std::call_once(forkHook, [] { pthread_atfork(nullptr, nullptr, [] { gOwnPid.store(0); }); });
  pid_t pid = gOwnPid.load(std::memory_order_relaxed);
  if (pid == 0) gOwnPid.store(pid = getpid());
  return pid;
}

// A fresh aside name for one removal: the prefix, the consumer's process
// (by which a later start tells whether it still runs) and a number of its
// own.
std::string AsideName() {
  return FreshName(std::string(kConsumeAsidePrefix) + std::to_string(OwnPid()) + ".", "");
}

// Renames `from` to `to` in the folder without replacing what stands at
// `to` (EEXIST then). A filesystem that cannot rename so (EINVAL: NFS,
// some FUSE ones) gets a plain rename when nothing stood at `to` just
// before: for an aside name, which no one can guess, that is as good.
int RenameIfFree(const Folder& folder, const std::string& from, const std::string& to) {
  int rc = folder.Rename(from, folder, to, true);
  if (rc != EINVAL) return rc;
  struct stat st {};
  if ((rc = folder.Status(to, &st)) != ENOENT) return rc == 0 ? EEXIST : rc;
  return folder.Rename(from, folder, to, false);
}

// An absolute path without its "." and "..", and empty names: where no
// link lies on the way, each ".." leads to the folder that holds the one
// before it, so the result names the same folder as the kernel does.
std::string WithoutDots(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Where the folder is, as the kernel names it: a relative path, or one
// through links, would name another folder for a later start (and for the
// operator). A folder reached from an absolute path without any link on
// the way is named by that path, its dots taken out: the kernel's own
// name for it needs no call. Without /proc, the path as given serves when
// it is absolute: a start compares the folder it reaches with the identity
// booked.
std::string KernelPathOf(const Folder& folder) {
  if (folder.reachedWithoutLinks() && !folder.path().empty() && folder.path()[0] == '/')
    return WithoutDots(folder.path());
  char real[PATH_MAX];
  const std::string self_link = "/proc/self/fd/" + std::to_string(folder.fd());
  const ssize_t n = readlink(self_link.c_str(), real, sizeof real - 1);
  if (n > 0) return std::string(real, static_cast<size_t>(n));
  if (!folder.path().empty() && folder.path()[0] == '/') return folder.path();
  return std::string();
}

// The booking of a move of `name` (whose status `own` the consumer
// checked) to `aside` in the folder.
AsideBooking BookingOf(const Folder& folder, const std::string& name, const struct stat& own,
                       const std::string& aside) {
  AsideBooking b;
  struct stat self {};
  if (fstat(folder.fd(), &self) == 0) {
    b.folderDev = static_cast<uint64_t>(self.st_dev);
    b.folderIno = static_cast<uint64_t>(self.st_ino);
  }
  b.folder = KernelPathOf(folder);
  b.name = name;
  b.aside = aside;
  b.dev = static_cast<uint64_t>(own.st_dev);
  b.ino = static_cast<uint64_t>(own.st_ino);
  b.size = static_cast<uint64_t>(own.st_size);
  b.mtimeNs = static_cast<int64_t>(own.st_mtim.tv_sec) * 1000000000 + own.st_mtim.tv_nsec;
  return b;
}

// An entry under a name as looked at: a link's own size and modification
// time, or a file's. A rename changes the change time, so after a move
// size and modification time stand for "not written since".
struct LookedEntry {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtimeNs = 0;
  static LookedEntry Of(const struct stat& st) {
    return LookedEntry{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                       static_cast<uint64_t>(st.st_size),
                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  bool operator==(const LookedEntry&) const = default;
};

// The entry at `name` is still `own`, and the file it leads to still the
// version read (its change time included): looked at again once the
// booking is on disk, since a file rewritten in place during the booking's
// syncs may have got its size and modification time back.
bool StillAsRead(const Folder& folder, const std::string& name, const LookedEntry& own, const FileVersion& read) {
  struct stat again {}, st {};
  int rc = folder.Status(name, &again);
  st = again;
  if (rc == 0 && S_ISLNK(again.st_mode)) rc = folder.StatusThrough(name, &st);
  return rc == 0 && LookedEntry::Of(again) == own && VersionOf(st) == read;
}

// Moves the entry at `name` (as looked at: `own`, leading to the version
// `read`) to `aside`, whose booking is on disk, while it is still that
// file: 0, or the errno (ESTALE: the file changed while it was booked, and
// stays). The booking goes unless the move was made.
int MoveBooked(const Folder& folder, const std::string& name, const LookedEntry& own, const FileVersion& read,
               const std::string& aside) {
  if (!StillAsRead(folder, name, own, read)) {
    DropAsideBooking(aside);
    return ESTALE;
  }
  const int rc = RenameIfFree(folder, name, aside);
  if (rc != 0) DropAsideBooking(aside);
  return rc;
}

// Moves the entry at `name` (status `own`, leading to the version `read`)
// aside under a fresh name, booked first where bookings are kept; an entry
// already at a name tried belongs to someone else and is left alone. The
// aside name, or "" with the errno in `error` (ESTALE: the file changed
// while it was booked, and stays).
std::string MoveAside(const Folder& folder, const std::string& name, const struct stat& own, const FileVersion& read,
                      int* error) {
  constexpr int kTries = 8;
  for (int i = 0; i < kTries; ++i) {
    std::string aside = AsideName();
    if (AsideBooksKept()) {
      const AsideBooking b = BookingOf(folder, name, own, aside);
      // Unbooked, a kill after the move would leave the input where no
      // start looks: the input stays under its name instead.
      *error = b.folder.empty() || b.folder[0] != '/' ? EIO : BookAside(b);
      if (*error != 0) return std::string();
      *error = MoveBooked(folder, name, LookedEntry::Of(own), read, aside);
    } else {
      *error = RenameIfFree(folder, name, aside);
    }
    if (*error == 0) return aside;
    if (*error != EEXIST) break;
  }
  return std::string();
}

// Puts an entry found aside back under its name. When the name was taken
// meanwhile, the entry stays aside with its booking and the operator is
// told: it may be a file someone else put under the name, which is not the
// run's to remove, and the next start puts it back once the name is free.
// Where a rename cannot refuse to replace, a link (which never replaces)
// gives the entry its name back before the aside name goes. The booking
// goes with the aside; one that stays keeps its booking for the next start.
void PutBack(const Folder& folder, const std::string& aside, const std::string& name) {
  int rc = folder.Rename(aside, folder, name, true);
  if (rc == EINVAL && (rc = folder.Link(aside, folder, name)) == 0) rc = folder.Remove(aside);
  else if (rc == EINVAL || rc == EPERM || rc == EMLINK || rc == EOPNOTSUPP) rc = RenameIfFree(folder, aside, name);
  if (rc == 0) {
    DropAsideBooking(aside);
    return;
  }
  const std::string dir = KernelPathOf(folder);
  const std::string where = (dir.empty() ? folder.PathOf(aside) : dir + "/" + aside) + " (named " + name + ")";
  if (rc == EEXIST) NoteAside("Left moved aside, its name being taken by another file: " + where);
  else NoteAside("Cannot put back under its name a file moved aside: " + where + ": " + strerror(rc));
}

// What stands under `name`: `own` the entry itself, `st` the file it is
// (through a link, the file the link names). 0 or the errno.
int LookAtName(const Folder& folder, const std::string& name, struct stat* own, struct stat* st) {
  int rc = folder.Status(name, own);
  *st = *own;
  if (rc == 0 && S_ISLNK(own->st_mode)) rc = folder.StatusThrough(name, st);
  return rc;
}

}  // namespace

FileVersion VersionOf(const struct stat& st) {
  FileVersion v;
  v.dev = static_cast<uint64_t>(st.st_dev);
  v.ino = static_cast<uint64_t>(st.st_ino);
  v.size = static_cast<uint64_t>(st.st_size);
  v.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return v;
}

bool IsConsumeAsideName(const std::string& name) { return ConsumerOfAside(name) != 0; }

pid_t ConsumerOfAside(const std::string& name) {
  const std::string prefix = kConsumeAsidePrefix;
  if (name.compare(0, prefix.size(), prefix) != 0) return 0;
  const size_t dot = name.find('.', prefix.size());
  if (dot == std::string::npos || dot == prefix.size() || dot + 1 == name.size()) return 0;
  long pid = 0;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (i == dot) continue;
    if (name[i] < '0' || name[i] > '9') return 0;
    if (i < dot && (pid = pid * 10 + (name[i] - '0')) > 0x7fffffff) return 0;
  }
  return static_cast<pid_t>(pid);
}

ConsumeResult ConsumeInput(const std::string& path, const FileVersion& read) {
  ConsumeResult r;
  // What stands under the name is looked at and removed through its folder,
  // opened once: a consumer that knows the input is gone already (the
  // resource manager after the run removed it) does not call this at all.
  std::string dir, name;
  SplitPath(path, &dir, &name);
  Folder folder = Folder::Open(dir, false);  // its entries only: its own identity is not needed
  if (!folder.ok()) {
    r.what = folder.error() == ENOENT ? Consumed::kGone : Consumed::kFailed;
    r.error = folder.error();
    return r;
  }
  struct stat own {}, st {};
  int rc = LookAtName(folder, name, &own, &st);
  if (rc == ENOENT) {
    r.what = Consumed::kGone;
    return r;
  }
  const FileVersion now = VersionOf(st);
  if (rc != 0 || !S_ISREG(st.st_mode) || now.dev != read.dev || now.ino != read.ino) {
    r.what = Consumed::kOther;
    return r;
  }
  if (!OwnFileProblem(st, path).empty()) {
    r.error = EPERM;  // the server's own file is no one's input to remove
    return r;
  }
  if (!(now == read)) {
    r.what = Consumed::kChanged;
    return r;
  }
  // A file moved onto the name since the look above is moved aside with
  // it, found out there and put back.
  const std::string aside = MoveAside(folder, name, own, read, &rc);
  if (rc == ENOENT) {
    r.what = Consumed::kGone;
    return r;
  }
  if (rc == ESTALE) {
    r.what = Consumed::kChanged;
    return r;
  }
  if (rc != 0) {
    r.what = Consumed::kFailed;
    r.error = rc;
    return r;
  }
  struct stat moved {};
  if (folder.Status(aside, &moved) != 0 || !(LookedEntry::Of(moved) == LookedEntry::Of(own))) {
    PutBack(folder, aside, name);
    r.what = Consumed::kOther;
    return r;
  }
  rc = folder.Remove(aside);
  if (rc != 0) {
    PutBack(folder, aside, name);
    r.what = Consumed::kFailed;
    r.error = rc;
    return r;
  }
  DropAsideBooking(aside);
  r.what = Consumed::kRemoved;
  return r;
}

// ---- Claims (claim.h): the same checks and moves, split at the commit ----

namespace {

int64_t Ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The entry aside is still the one the claim moved: same file, neither
// written to nor renamed since (any of that changes its change time).
bool StillMoved(const struct stat& st, const InputClaim& c) {
  return static_cast<uint64_t>(st.st_dev) == c.entryDev && static_cast<uint64_t>(st.st_ino) == c.entryIno &&
         static_cast<uint64_t>(st.st_size) == c.entrySize && Ns(st.st_mtim) == c.entryMtimeNs &&
         Ns(st.st_ctim) == c.entryCtimeNs;
}

// The claimed input's folder: the one the claim opened, else opened now.
std::shared_ptr<const Folder> FolderOf(const InputClaim& c, std::string* name) {
  std::string dir;
  SplitPath(c.path, &dir, name);
  if (c.folder) return c.folder;
  return std::make_shared<const Folder>(Folder::Open(dir, false));
}

LookedEntry LookedOf(const InputClaim& c) { return LookedEntry{c.lookedDev, c.lookedIno, c.lookedSize, c.lookedMtimeNs}; }

// The claim booked ahead (BookClaimAhead) moves its input to the aside
// booked once the booking is on disk: 0, or the errno (the booking is
// gone; ESTALE, ENOENT and EEXIST: the claim is made afresh).
int MovedAsBookedAhead(const Folder& folder, const std::string& name, InputClaim* c) {
  c->ahead = false;
  int rc = AwaitAsideBooking(c->aside, c->entered);
  if (rc == 0) rc = MoveBooked(folder, name, LookedOf(*c), c->read, c->aside);
  if (rc == 0) {
    c->booked = true;
    c->journaled = false;
  } else {
    c->aside.clear();
  }
  return rc;
}

// The claim's entry (of the identity, size and modification time kept in
// `c->looked*`) was moved to `c->aside`: claimed when that is still the
// entry there, else a file moved onto the name after the look (over the
// one read, or after another consumer took it), which goes back and runs.
ClaimResult MovedAside(const Folder& folder, const std::string& name, InputClaim* c) {
  ClaimResult r;
  struct stat moved {};
  if (folder.Status(c->aside, &moved) != 0 || !(LookedEntry::Of(moved) == LookedOf(*c))) {
    PutBack(folder, c->aside, name);
    r.what = Claimed::kOther;
    return r;
  }
  c->moved = true;
  c->entryDev = static_cast<uint64_t>(moved.st_dev);
  c->entryIno = static_cast<uint64_t>(moved.st_ino);
  c->entrySize = static_cast<uint64_t>(moved.st_size);
  c->entryMtimeNs = Ns(moved.st_mtim);
  c->entryCtimeNs = Ns(moved.st_ctim);
  r.what = Claimed::kClaimed;
  return r;
}

}  // namespace

std::string NewClaimAside() { return AsideName(); }

void BookClaimAhead(InputClaim* c) {
  if (!AsideBooksKept() || !c->aside.empty() || c->moved || c->ahead) return;
  std::string name;
  // Kept for the claim only once booked: a folder that failed to open now
  // (a passing EMFILE) is opened afresh by the claim.
  const std::shared_ptr<const Folder> opened = FolderOf(*c, &name);
  const Folder& folder = *opened;
  if (!folder.ok()) return;
  struct stat own {}, st {};
  if (LookAtName(folder, name, &own, &st) != 0 || !S_ISREG(st.st_mode) || !(VersionOf(st) == c->read)) return;
  // The server's own file is left to the claim's own look, which refuses it.
  if (!OwnFileProblem(st, c->path).empty()) return;
  const std::string aside = AsideName();
  const AsideBooking b = BookingOf(folder, name, own, aside);
  AsideTicket entered;
  if (b.folder.empty() || b.folder[0] != '/' || BookAsideAhead(b, &entered) != 0) return;
  c->folder = opened;
  c->aside = aside;
  c->ahead = true;
  c->entered = entered;
  c->lookedDev = b.dev;
  c->lookedIno = b.ino;
  c->lookedSize = b.size;
  c->lookedMtimeNs = b.mtimeNs;
}

void ForgetClaimAhead(InputClaim* c) {
  if (!c->ahead) return;
  DropAsideBooking(c->aside);
  c->aside.clear();
  c->ahead = false;
}

ClaimResult ClaimInput(InputClaim* c) {
  ClaimResult r;
  // Two runs that read one version are told apart here, before any look:
  // once a newer file stands under the name, both would find "another
  // file" and stand (claim_marks.h).
  if (c->marker == 0) c->marker = NewClaimMarker();
  if (!MarkClaimedVersion(c->read, c->marker)) {
    r.what = Claimed::kTaken;
    return r;
  }
  std::string name;
  c->folder = FolderOf(*c, &name);
  const Folder& folder = *c->folder;
  if (!folder.ok()) {
    r.what = folder.error() == ENOENT ? Claimed::kTaken : Claimed::kFailed;
    r.error = folder.error();
    return r;
  }
  int rc = 0;
  if (c->ahead && (rc = MovedAsBookedAhead(folder, name, c)) == 0) return MovedAside(folder, name, c);
  if (rc != 0 && rc != ENOENT && rc != ESTALE && rc != EEXIST) {
    r.error = rc;  // its booking's sync failed: nothing is moved
    return r;
  }
  struct stat own {}, st {};
  rc = LookAtName(folder, name, &own, &st);
  const FileVersion now = VersionOf(st);
  // Gone: the file read was taken. Another file under the name replaced
  // it (a producer's rename over it): the run that read the first is the
  // only one that has it, and the newer file runs after it.
  if (rc == ENOENT) {
    r.what = Claimed::kTaken;
    return r;
  }
  if (rc == 0 && (!S_ISREG(st.st_mode) || now.dev != c->read.dev || now.ino != c->read.ino)) {
    r.what = Claimed::kOther;
    return r;
  }
  if (rc != 0 || !OwnFileProblem(st, c->path).empty()) {
    r.error = rc != 0 ? rc : EPERM;  // the server's own file is no one's input to take
    return r;
  }
  if (!(now == c->read)) {
    r.what = Claimed::kChanged;
    return r;
  }
  c->booked = c->aside.empty();
  c->journaled = !c->booked;
  if (c->booked) {
    c->aside = MoveAside(folder, name, own, c->read, &rc);
    c->booked = AsideBooksKept();
    if (rc == ESTALE) {  // written to while its move was booked: it runs again
      r.what = Claimed::kChanged;
      return r;
    }
  } else {
    // The journal that named the aside is on disk: the move needs no booking.
    rc = RenameIfFree(folder, name, c->aside);
  }
  if (rc == ENOENT) {  // another consumer moved it first
    r.what = Claimed::kTaken;
    return r;
  }
  if (rc != 0) {
    r.error = rc;
    return r;
  }
  c->lookedDev = static_cast<uint64_t>(own.st_dev);
  c->lookedIno = static_cast<uint64_t>(own.st_ino);
  c->lookedSize = static_cast<uint64_t>(own.st_size);
  c->lookedMtimeNs = Ns(own.st_mtim);
  return MovedAside(folder, name, c);
}

int DropClaimedInput(const InputClaim& c) {
  if (!c.moved) return 0;
  std::string name;
  const std::shared_ptr<const Folder> opened = FolderOf(c, &name);
  const Folder& folder = *opened;
  if (!folder.ok()) return folder.error();
  struct stat st {};
  int rc = folder.Status(c.aside, &st);
  if (rc == ENOENT) {
    if (c.booked) DropAsideBooking(c.aside);
    return 0;
  }
  if (rc == 0 && !StillMoved(st, c)) {
    PutBack(folder, c.aside, name);  // written to while aside: it runs again
    return 0;
  }
  if (rc == 0) rc = folder.Remove(c.aside);
  if (rc != 0) {
    // The run stood: put back, the input would run again. Where the next
    // start removes it (the kept journal or its booking names it), it
    // waits aside for that start.
    if (!c.journaled && !c.booked) PutBack(folder, c.aside, name);
    return rc;
  }
  if (c.booked) DropAsideBooking(c.aside);  // a journaled claim has none
  return 0;
}

void ReturnClaimedInput(const InputClaim& c) {
  if (c.marker != 0) UnmarkClaimedVersion(c.read, c.marker);
  if (!c.moved) return;
  std::string name;
  const std::shared_ptr<const Folder> opened = FolderOf(c, &name);
  if (opened->ok()) PutBack(*opened, c.aside, name);
  else NoteAside("Cannot put back under its name an input moved aside: " + c.path + " (" + c.aside + "): " + opened->why());
}

std::string SettleLeftClaim(const InputClaim& c, bool consumed, int64_t movedCtimeNs) {
  std::string name;
  const std::shared_ptr<const Folder> opened = FolderOf(c, &name);
  const Folder& folder = *opened;
  if (!folder.ok())
    return folder.error() == ENOENT ? std::string()
                                    : "Cannot look for the input a killed run had moved aside: " + folder.why();
  struct stat own {}, st {};
  int rc = folder.Status(c.aside, &own);
  if (rc == ENOENT) return std::string();  // never moved, or settled before the kill
  st = own;
  if (rc == 0 && S_ISLNK(own.st_mode)) rc = folder.StatusThrough(c.aside, &st);
  if (rc != 0 || static_cast<uint64_t>(st.st_dev) != c.read.dev || static_cast<uint64_t>(st.st_ino) != c.read.ino)
    return "Left moved aside, not the input a killed run had claimed: " + folder.PathOf(c.aside) + " (named " + name +
           ")";
  if (consumed && Ns(own.st_ctim) == movedCtimeNs && static_cast<uint64_t>(st.st_size) == c.read.size) {
    if ((rc = folder.Remove(c.aside)) == 0) return "Removed the input of a killed run whose outputs were placed: " + c.path;
    return "Cannot remove the input of a killed run whose outputs were placed: " + c.path + " (moved aside as " +
           c.aside + "): " + strerror(rc);
  }
  PutBack(folder, c.aside, name);
  struct stat back {};
  if (folder.Status(name, &back) == 0 && back.st_dev == own.st_dev && back.st_ino == own.st_ino)
    return consumed ? "Put back under its name the input of a killed run, written to since its run: " + c.path
                    : "Put back under its name the input of a killed run whose outputs were undone: " + c.path;
  return std::string();  // PutBack named it
}

}  // namespace sysio
