// Operations by name relative to a folder descriptor (see sysio/paths.h).
#include "sysio/paths.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sysio/fresh_name.h"
#include "sysio/opener.h"
#include "sysio/own_files.h"
#include "sysio/trusted_path.h"

namespace sysio {
namespace {

// Builds the failed result: `reason` holds the cause alone and `error` the whole sentence, so what
// "remove" and path "a/b" give "cannot remove 'a/b': " and the cause. An `error_number` of 0 marks
// a refusal by one of the checks here rather than by a system call.
PathResult Fail(const std::string& path, const std::string& what, std::string reason,
                int error_number) {
  PathResult r;
  r.error_number = error_number;
  r.reason = std::move(reason);
  r.error = "cannot " + what + " '" + path + "': " + r.reason;
  return r;
}

// The number is taken by value, so a caller passes errno straight from the failed call, or a copy
// saved before a close or another call could change it.
PathResult FailErrno(const std::string& path, const std::string& what, int error_number) {
  return Fail(path, what, strerror(error_number), error_number);
}

PathResult Ok() {
  PathResult r;
  r.ok = true;
  return r;
}

// A socket has no sentence of its own and gets the last one.
const char* KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "it is a symbolic link, which is not followed";
  if (S_ISFIFO(mode)) return "it is a named pipe (FIFO), not a regular file";
  if (S_ISDIR(mode)) return "it is a directory, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a regular file";
  return "it is not a regular file";
}

std::string OtherUser(const struct stat& st) {
  return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
}

// Asks for the effective user at each call. Root's files are not excepted, unlike in opener.cpp,
// where an existing file of uid 0 is accepted.
bool Ours(const struct stat& st) { return st.st_uid == geteuid(); }

// A descriptor of the folder that holds `path`, and the last component.
class Folder {
 public:
  // Splits at the last slash: "a/b" gives folder "a" and name "b", "b" gives "." and "b", "/b"
  // gives "/" and "b". A failed open is only recorded, so callers must test fd() before they use
  // the folder.
  explicit Folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    PathOpen o = OpenAlongPath(AT_FDCWD, folder, O_RDONLY | O_DIRECTORY, 0, LastName::kTrustedLink);
    fd_ = o.fd;
    error_ = o.error_number;
    refusal_ = std::move(o.refusal);
  }
  ~Folder() {
    if (fd_ >= 0) (void)close(fd_);  // read-only folder descriptor
  }
  // The descriptor has one owner; a copy would close it a second time, perhaps after the number
  // had been given to another file.
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  int fd() const { return fd_; }
  int error() const { return error_; }
  // Why it could not be opened, for the caller's message.
  PathResult Failure(const std::string& path, const std::string& what) const {
    // A refusal explains more than the errno text, so it is preferred when there is one.
    return refusal_.empty() ? FailErrno(path, what, error_) : Fail(path, what, refusal_, error_);
  }
  const char* name() const { return name_.c_str(); }
  // Looks at the entry itself, so a link is reported as a link. On false, errno still holds the
  // cause.
  bool Stat(struct stat* st) const { return fstatat(fd_, name(), st, AT_SYMLINK_NOFOLLOW) == 0; }

 private:
  int fd_ = -1;
  int error_ = 0;
  std::string name_, refusal_;
};

// Opens `path` without a link or waiting and checks it is a regular file
// (or, with folders, a folder) of the server's user; -1 with *r set.
int OpenOwn(const std::string& path, const std::string& what, int access, bool folders,
            PathResult* r) {
  PathOpen o = OpenAlongPath(AT_FDCWD, path, access | O_NONBLOCK | O_NOCTTY, 0, LastName::kNoLink);
  const int fd = o.fd;
  if (!o.refusal.empty()) {
    *r = Fail(path, what, o.refusal, o.error_number);
    return -1;
  }
  if (fd < 0) {
    // The error is kept before lstat can overwrite errno. The second look only improves the
    // message: a pipe without a reader fails a write-only open with ENXIO, and its kind says more
    // than that text.
    const int e = o.error_number;
    struct stat st {};
    if (e != ENOENT && lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
        !(folders && S_ISDIR(st.st_mode)))
      *r = Fail(path, what, KindOf(st.st_mode), e);
    else
      *r = FailErrno(path, what, e);
    return -1;
  }
  struct stat st {};
  std::string problem;
  // The checks look at the open descriptor, not the name again, so what was checked is what the
  // caller goes on to use, even if the name is replaced meanwhile.
  if (fstat(fd, &st) != 0) problem = strerror(errno);
  else if (!S_ISREG(st.st_mode) && !(folders && S_ISDIR(st.st_mode))) problem = KindOf(st.st_mode);
  else if (!Ours(st)) problem = OtherUser(st);
  if (!problem.empty()) {
    (void)close(fd);
    *r = Fail(path, what, problem, 0);
    return -1;
  }
  return fd;
}

}  // namespace

// Refusals made here with number 0 do not count as missing, so a caller that ignores missing files
// still sees them.
bool PathResult::missing() const { return !ok && error_number == ENOENT; }

namespace {

// Works on the entry through its folder's descriptor, with the owner check before the unlink.
// `byCard` adds the look at the server's own files, for regular files only.
PathResult Remove(const std::string& path, bool anyOwner, bool byCard) {
  const char* what = "remove";
  Folder f(path);
  if (f.fd() < 0) return f.Failure(path, what);
  struct stat st {};
  if (!f.Stat(&st)) return FailErrno(path, what, errno);
  // Refused here with EISDIR, so a folder gets a clear reason; the unlinkat below has no
  // AT_REMOVEDIR and would not remove one either.
  if (S_ISDIR(st.st_mode)) return Fail(path, what, KindOf(st.st_mode), EISDIR);
  // A link or a pipe is removed as a name, never what it leads to; any
  // entry of another user, of whatever kind, is theirs to keep.
  if (!anyOwner && !Ours(st)) return Fail(path, what, OtherUser(st), 0);
  if (byCard && S_ISREG(st.st_mode))
    if (std::string own = OwnFileProblem(st, path); !own.empty()) return Fail(path, what, own, 0);
  if (unlinkat(f.fd(), f.name(), 0) != 0) return FailErrno(path, what, errno);
  return Ok();
}

}  // namespace

PathResult RemoveFile(const std::string& path, bool anyOwner) { return Remove(path, anyOwner, false); }

PathResult RemoveCardFile(const std::string& path, bool anyOwner) { return Remove(path, anyOwner, true); }

PathResult RenameFile(const std::string& from, const std::string& to) {
  const std::string what = "rename to '" + to + "'";
  Folder a(from), b(to);
  if (a.fd() < 0) return a.Failure(from, what);
  if (b.fd() < 0) return b.Failure(from, what);
  struct stat st {};
  if (!a.Stat(&st)) return FailErrno(from, what, errno);
  // The look did not follow a link, so a link at the old name is refused here too.
  if (!S_ISREG(st.st_mode)) return Fail(from, what, KindOf(st.st_mode), 0);
  // Reuses `st` for the new name. A failed look counts as nothing to protect; if the cause was a
  // real error, renameat reports it.
  if (b.Stat(&st)) {
    if (S_ISDIR(st.st_mode)) return Fail(from, what, "the new name is a directory", EISDIR);
    // Replacing an entry removes it: one of another user (a file, a link,
    // a pipe) stays theirs.
    if (!Ours(st))
      return Fail(from, what, "the file at the new name belongs to another user (uid " +
                                  std::to_string(st.st_uid) + ")", 0);
  }
  // Both names are resolved in the folders opened above, so renaming a folder on either path in
  // between does not lead the move elsewhere.
  if (renameat(a.fd(), a.name(), b.fd(), b.name()) != 0) return FailErrno(from, what, errno);
  return Ok();
}

PathResult LinkFile(const std::string& from, const std::string& to) {
  const std::string what = "link to '" + to + "'";
  Folder a(from), b(to);
  if (a.fd() < 0) return a.Failure(from, what);
  if (b.fd() < 0) return b.Failure(from, what);
  struct stat st {};
  if (!a.Stat(&st)) return FailErrno(from, what, errno);
  if (!S_ISREG(st.st_mode)) return Fail(from, what, KindOf(st.st_mode), 0);
  // Needs no look at the new name, as RenameFile does: linkat never replaces an entry but fails
  // with EEXIST.
  if (linkat(a.fd(), a.name(), b.fd(), b.name(), 0) != 0) return FailErrno(from, what, errno);
  return Ok();
}

PathResult TruncateFile(const std::string& path, off_t size) {
  PathResult r;
  const int fd = OpenOwn(path, "truncate", O_WRONLY, false, &r);
  if (fd < 0) return r;
  // The error is saved before close can change errno. A size beyond the present end lengthens the
  // file with zero bytes.
  const int rc = ftruncate(fd, size) == 0 ? 0 : errno;
  (void)close(fd);  // nothing was written through it
  return rc == 0 ? Ok() : FailErrno(path, "truncate", rc);
}

PathResult ChangeMode(const std::string& path, mode_t mode) {
  // A socket cannot be opened: its mode is set by name, once the name is
  // known to be a socket of ours (no link: the check does not follow one).
  {
    // A folder that cannot be opened is passed over here; OpenOwn below meets the path again and
    // reports the failure.
    Folder f(path);
    struct stat st {};
    if (f.fd() >= 0 && f.Stat(&st) && S_ISSOCK(st.st_mode)) {
      if (!Ours(st)) return Fail(path, "change the mode of", OtherUser(st), 0);
      if (fchmodat(f.fd(), f.name(), mode & 07777, 0) != 0)
        return FailErrno(path, "change the mode of", errno);
      return Ok();
    }
  }
  PathResult r;
  // Folders are allowed here, unlike in TruncateFile.
  const int fd = OpenOwn(path, "change the mode of", O_RDONLY, true, &r);
  if (fd < 0) return r;
  const int rc = fchmod(fd, mode & 07777) == 0 ? 0 : errno;
  (void)close(fd);  // read-only descriptor
  return rc == 0 ? Ok() : FailErrno(path, "change the mode of", rc);
}

// Syncs the folder's entries, which makes a rename or a new name in it durable. The result is a
// bare error number, 0 for success, so the wording of a refusal is not passed on.
int SyncFolder(const std::string& path) {
  PathOpen o = OpenAlongPath(AT_FDCWD, path.empty() ? "." : path, O_RDONLY | O_DIRECTORY, 0, LastName::kTrustedLink);
  const int fd = o.fd;
  if (fd < 0) return o.error_number;
  const int rc = fsync(fd) == 0 ? 0 : errno;
  (void)close(fd);  // read-only folder descriptor
  return rc;
}

PathResult MakeFolder(const std::string& path, mode_t mode) {
  const char* what = "make the folder";
  Folder f(path);
  if (f.fd() < 0) return f.Failure(path, what);
  // Starts at 0700 so that no other user can enter before the final mode is set. EEXIST is no
  // failure yet: what stands there is opened and checked below.
  const bool made = mkdirat(f.fd(), f.name(), 0700) == 0;
  if (!made && errno != EEXIST) return FailErrno(path, what, errno);
  const int fd = openat(f.fd(), f.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    struct stat st {};
    // The open fails on a link or a file at the name, and the kind found there explains it better
    // than the errno text.
    if (f.Stat(&st) && !S_ISDIR(st.st_mode)) return Fail(path, what, KindOf(st.st_mode), e);
    return FailErrno(path, what, e);
  }
  struct stat st {};
  std::string problem;
  // The chain stops at the first problem, so the mode changes only after the checks pass. With
  // `mode` 0755 an existing folder of 0775 is refused, since 0775 & 0022 & ~0755 leaves 0020,
  // while one of 0700 is set to 0755. A new folder is always set, whatever the umask left.
  if (fstat(fd, &st) != 0) problem = strerror(errno);
  else if (!made && !Ours(st)) problem = OtherUser(st);
  else if (!made && (st.st_mode & (S_IWGRP | S_IWOTH) & ~mode))
    problem = "other users may write it; take their write permission away";
  else if ((made || (st.st_mode & 07777) != (mode & 07777)) && fchmod(fd, mode & 07777) != 0)
    problem = std::string("its mode cannot be set: ") + strerror(errno);
  (void)close(fd);  // read-only folder descriptor
  return problem.empty() ? Ok() : Fail(path, what, problem, 0);
}

// On success the caller owns the descriptor, which stays non-blocking. A write-only open fails
// with ENXIO while no reader has the pipe open.
int OpenFifo(const std::string& path, int access, PathResult* result) {
  const char* what = "open the pipe";
  PathOpen o = OpenAlongPath(AT_FDCWD, path, access | O_NONBLOCK | O_NOCTTY, 0, LastName::kNoLink);
  const int fd = o.fd;
  if (fd < 0) {
    *result = o.refusal.empty() ? FailErrno(path, what, o.error_number) : Fail(path, what, o.refusal, o.error_number);
    return -1;
  }
  struct stat st {};
  std::string problem;
  if (fstat(fd, &st) != 0) problem = strerror(errno);
  else if (!S_ISFIFO(st.st_mode)) problem = "it is not a named pipe";
  else if (!Ours(st)) problem = OtherUser(st);
  if (!problem.empty()) {
    (void)close(fd);
    *result = Fail(path, what, problem, 0);
    return -1;
  }
  *result = Ok();
  return fd;
}

PathResult MakeFifo(const std::string& path, mode_t mode) {
  const char* what = "make the pipe";
  Folder f(path);
  if (f.fd() < 0) return f.Failure(path, what);
  // An existing entry is let through, because OpenFifo then checks that it is a pipe of ours; its
  // mode is set like a new one's.
  if (mkfifoat(f.fd(), f.name(), 0600) != 0 && errno != EEXIST) return FailErrno(path, what, errno);
  // Opened for reading and writing so that the open cannot wait for a peer.
  PathResult r;
  const int fd = OpenFifo(path, O_RDWR, &r);
  if (fd < 0) return r;
  const int rc = fchmod(fd, mode & 07777) == 0 ? 0 : errno;
  (void)close(fd);  // nothing was written through it
  return rc == 0 ? Ok() : FailErrno(path, what, rc);
}

// Returns a read-write descriptor that the caller must close; `*name` is set only on success.
int CreateTemporary(const std::string& folder, const std::string& prefix, const std::string& suffix,
                    mode_t mode, std::string* name, PathResult* result) {
  // `shown` stands for the file in messages until a real name has been made.
  const std::string full = folder + "/" + prefix, shown = full + "XXXXXXXXXXXX" + suffix;
  Folder f(full);  // the folder that holds it, reached along a trusted path
  if (f.fd() < 0) {
    *result = f.Failure(shown, "create the temporary file");
    return -1;
  }
  int fd = -1;
  std::string leaf;
  // Only a name already taken leads to another try; any other error ends the loop at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // A name no one who may write the folder can take first.
    leaf = FreshShortName(f.name(), 12, suffix);
    // Created exclusively (O_EXCL), so never through a link.
    fd = openat(f.fd(), leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *result = FailErrno(shown, "create the temporary file", errno);
    return -1;
  }
  // Puts the made leaf in place of the prefix: folder "/d" and prefix "job" give `full` "/d/job",
  // from which "job" is cut, leaving "/d/" and the leaf.
  const std::string made = full.substr(0, full.size() - strlen(f.name())) + leaf;
  // The umask can narrow the mode given at creation, so the exact one is set here. On failure the
  // new file is removed, and the message is built before close can change errno.
  if (fchmod(fd, mode & 07777) != 0) {
    *result = FailErrno(made, "set the mode of the temporary file", errno);
    (void)close(fd);
    (void)unlinkat(f.fd(), leaf.c_str(), 0);  // our own new file
    return -1;
  }
  *name = made;
  *result = Ok();
  return fd;
}

}  // namespace sysio
