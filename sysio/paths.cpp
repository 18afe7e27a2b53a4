// Operations by name relative to a folder descriptor (see sysio/paths.h).
#include "sysio/paths.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sysio/opener.h"

namespace sysio {
namespace {

PathResult Fail(const std::string& path, const std::string& what, std::string reason,
                int error_number) {
  PathResult r;
  r.error_number = error_number;
  r.reason = std::move(reason);
  r.error = "cannot " + what + " '" + path + "': " + r.reason;
  return r;
}

PathResult FailErrno(const std::string& path, const std::string& what, int error_number) {
  return Fail(path, what, strerror(error_number), error_number);
}

PathResult Ok() {
  PathResult r;
  r.ok = true;
  return r;
}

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

bool Ours(const struct stat& st) { return st.st_uid == geteuid(); }

// A descriptor of the folder that holds `path`, and the last component.
class Folder {
 public:
  explicit Folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    error_ = fd_ < 0 ? errno : 0;
  }
  ~Folder() {
    if (fd_ >= 0) (void)close(fd_);  // read-only folder descriptor
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  int fd() const { return fd_; }
  int error() const { return error_; }
  const char* name() const { return name_.c_str(); }
  bool Stat(struct stat* st) const { return fstatat(fd_, name(), st, AT_SYMLINK_NOFOLLOW) == 0; }

 private:
  int fd_ = -1;
  int error_ = 0;
  std::string name_;
};

// Opens `path` without a link or waiting and checks it is a regular file
// (or, with folders, a folder) of the server's user; -1 with *r set.
int OpenOwn(const std::string& path, const std::string& what, int access, bool folders,
            PathResult* r) {
  const int fd = open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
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

bool PathResult::missing() const { return !ok && error_number == ENOENT; }

PathResult RemoveFile(const std::string& path, bool anyOwner) {
  const char* what = "remove";
  Folder f(path);
  if (f.fd() < 0) return FailErrno(path, what, f.error());
  struct stat st {};
  if (!f.Stat(&st)) return FailErrno(path, what, errno);
  if (S_ISDIR(st.st_mode)) return Fail(path, what, KindOf(st.st_mode), EISDIR);
  // A link or a pipe is only a name here; a file of another user is theirs.
  if (S_ISREG(st.st_mode) && !anyOwner && !Ours(st)) return Fail(path, what, OtherUser(st), 0);
  if (unlinkat(f.fd(), f.name(), 0) != 0) return FailErrno(path, what, errno);
  return Ok();
}

PathResult RenameFile(const std::string& from, const std::string& to) {
  const std::string what = "rename to '" + to + "'";
  Folder a(from), b(to);
  if (a.fd() < 0) return FailErrno(from, what, a.error());
  if (b.fd() < 0) return FailErrno(from, what, b.error());
  struct stat st {};
  if (!a.Stat(&st)) return FailErrno(from, what, errno);
  if (!S_ISREG(st.st_mode)) return Fail(from, what, KindOf(st.st_mode), 0);
  if (b.Stat(&st)) {
    if (S_ISDIR(st.st_mode)) return Fail(from, what, "the new name is a directory", EISDIR);
    if (S_ISREG(st.st_mode) && !Ours(st))
      return Fail(from, what, "the file at the new name belongs to another user (uid " +
                                  std::to_string(st.st_uid) + ")", 0);
  }
  if (renameat(a.fd(), a.name(), b.fd(), b.name()) != 0) return FailErrno(from, what, errno);
  return Ok();
}

PathResult LinkFile(const std::string& from, const std::string& to) {
  const std::string what = "link to '" + to + "'";
  Folder a(from), b(to);
  if (a.fd() < 0) return FailErrno(from, what, a.error());
  if (b.fd() < 0) return FailErrno(from, what, b.error());
  struct stat st {};
  if (!a.Stat(&st)) return FailErrno(from, what, errno);
  if (!S_ISREG(st.st_mode)) return Fail(from, what, KindOf(st.st_mode), 0);
  if (linkat(a.fd(), a.name(), b.fd(), b.name(), 0) != 0) return FailErrno(from, what, errno);
  return Ok();
}

PathResult TruncateFile(const std::string& path, off_t size) {
  PathResult r;
  const int fd = OpenOwn(path, "truncate", O_WRONLY, false, &r);
  if (fd < 0) return r;
  const int rc = ftruncate(fd, size) == 0 ? 0 : errno;
  (void)close(fd);  // nothing was written through it
  return rc == 0 ? Ok() : FailErrno(path, "truncate", rc);
}

PathResult ChangeMode(const std::string& path, mode_t mode) {
  // A socket cannot be opened: its mode is set by name, once the name is
  // known to be a socket of ours (no link: the check does not follow one).
  {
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
  const int fd = OpenOwn(path, "change the mode of", O_RDONLY, true, &r);
  if (fd < 0) return r;
  const int rc = fchmod(fd, mode & 07777) == 0 ? 0 : errno;
  (void)close(fd);  // read-only descriptor
  return rc == 0 ? Ok() : FailErrno(path, "change the mode of", rc);
}

int SyncFolder(const std::string& path) {
  const int fd = open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = fsync(fd) == 0 ? 0 : errno;
  (void)close(fd);  // read-only folder descriptor
  return rc;
}

PathResult MakeFolder(const std::string& path, mode_t mode) {
  const char* what = "make the folder";
  Folder f(path);
  if (f.fd() < 0) return FailErrno(path, what, f.error());
  const bool made = mkdirat(f.fd(), f.name(), 0700) == 0;
  if (!made && errno != EEXIST) return FailErrno(path, what, errno);
  const int fd = openat(f.fd(), f.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    struct stat st {};
    if (f.Stat(&st) && !S_ISDIR(st.st_mode)) return Fail(path, what, KindOf(st.st_mode), e);
    return FailErrno(path, what, e);
  }
  struct stat st {};
  std::string problem;
  if (fstat(fd, &st) != 0) problem = strerror(errno);
  else if (!made && !Ours(st)) problem = OtherUser(st);
  else if (!made && (st.st_mode & (S_IWGRP | S_IWOTH) & ~mode))
    problem = "other users may write it; take their write permission away";
  else if ((made || (st.st_mode & 07777) != (mode & 07777)) && fchmod(fd, mode & 07777) != 0)
    problem = std::string("its mode cannot be set: ") + strerror(errno);
  (void)close(fd);  // read-only folder descriptor
  return problem.empty() ? Ok() : Fail(path, what, problem, 0);
}

int OpenFifo(const std::string& path, int access, PathResult* result) {
  const char* what = "open the pipe";
  const int fd = open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *result = FailErrno(path, what, errno);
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
  if (f.fd() < 0) return FailErrno(path, what, f.error());
  if (mkfifoat(f.fd(), f.name(), 0600) != 0 && errno != EEXIST) return FailErrno(path, what, errno);
  // Opened for reading and writing so that the open cannot wait for a peer.
  PathResult r;
  const int fd = OpenFifo(path, O_RDWR, &r);
  if (fd < 0) return r;
  const int rc = fchmod(fd, mode & 07777) == 0 ? 0 : errno;
  (void)close(fd);  // nothing was written through it
  return rc == 0 ? Ok() : FailErrno(path, what, rc);
}

int CreateTemporary(const std::string& folder, const std::string& prefix, const std::string& suffix,
                    mode_t mode, std::string* name, PathResult* result) {
  std::string tmpl = folder + "/" + prefix + "XXXXXX" + suffix;
  // mkostemps creates exclusively (O_EXCL), so never through a link.
  const int fd = mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    *result = FailErrno(tmpl, "create the temporary file", errno);
    return -1;
  }
  if (fchmod(fd, mode & 07777) != 0) {
    *result = FailErrno(tmpl, "set the mode of the temporary file", errno);
    (void)close(fd);
    (void)unlinkat(AT_FDCWD, tmpl.c_str(), 0);  // our own new file
    return -1;
  }
  *name = tmpl;
  *result = Ok();
  return fd;
}

}  // namespace sysio
