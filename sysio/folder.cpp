// Path operations relative to a folder opened once (see folder.h).
#include "sysio/folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "sysio/trusted_path.h"

namespace sysio {
namespace {

int ErrnoOf(int rc) { return rc == 0 ? 0 : errno; }

}  // namespace

Folder::~Folder() {
  if (fd_ >= 0) (void)close(fd_);  // a folder read only
}

Folder::Folder(Folder&& other) noexcept { *this = std::move(other); }

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) (void)close(fd_);  // a folder read only
  fd_ = std::exchange(other.fd_, -1);
  error_ = other.error_;
  refused_ = other.refused_;
  noLinks_ = other.noLinks_;
  dev_ = other.dev_;
  ino_ = other.ino_;
  path_ = std::move(other.path_);
  why_ = std::move(other.why_);
  return *this;
}

// A folder's descriptor and status, or the reason it is not one.
Folder Folder::Adopt(std::string path, int fd, int error, std::string refusal, bool identify) {
  Folder f;
  f.path_ = std::move(path);
  struct stat st {};
  if (fd >= 0 && identify && fstat(fd, &st) != 0) error = errno;
  if (fd < 0 || error != 0) {
    f.error_ = refusal.empty() ? error : EPERM;
    f.refused_ = !refusal.empty();
    f.why_ = refusal.empty() ? "folder '" + f.path_ + "' not opened: " + strerror(error)
                             : "folder '" + f.path_ + "' refused: " + refusal;
    if (fd >= 0) (void)close(fd);  // a folder read only
    return f;
  }
  f.fd_ = fd;
  f.dev_ = static_cast<uint64_t>(st.st_dev);
  f.ino_ = static_cast<uint64_t>(st.st_ino);
  return f;
}

Folder Folder::Open(const std::string& path, bool identify) {
  const std::string shown = path.empty() ? "." : path;
  PathOpen o = OpenAlongPath(AT_FDCWD, shown, O_RDONLY | O_DIRECTORY, 0, LastName::kTrustedLink);
  Folder f = Adopt(shown, o.fd, o.error_number, std::move(o.refusal), identify);
  f.noLinks_ = f.ok() && o.noLinkOnTheWay;
  return f;
}

Folder Folder::OpenPrivate(const std::string& path) {
  std::string parent, name;
  SplitPath(path, &parent, &name);
  Folder holder = Open(parent);
  if (!holder.ok()) {
    holder.path_ = path;
    holder.why_ = "folder '" + path + "' not made: " + holder.why_;
    return holder;
  }
  if (name.empty() || name == "." || name == "..") {
    // "dir/" or "dir/.": the folder named is the holder itself.
    holder.path_ = path;
    return Private(std::move(holder));
  }
  if (mkdirat(holder.fd(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    Folder f;
    f.path_ = path;
    f.error_ = errno;
    f.why_ = "folder '" + path + "' not made: " + strerror(f.error_);
    return f;
  }
  // The last step is never a link: the folder must be this very one.
  const int fd = openat(holder.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return Private(Adopt(path, fd, fd < 0 ? errno : 0, std::string()));
}

// The private folder must be the server's own, written by no one else.
Folder Folder::Private(Folder f) {
  if (!f.ok()) return f;
  struct stat st {};
  if (fstat(f.fd_, &st) != 0) {
    Folder failed;
    failed.path_ = f.path_;
    failed.error_ = errno;
    failed.why_ = "folder '" + f.path_ + "' not opened: " + strerror(failed.error_);
    return failed;
  }
  // The folder is the server's own: one of its user's that others may
  // write (made by hand, or under a loose umask) is made right, once.
  if (st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && fchmod(f.fd_, 0700) == 0)
    st.st_mode = (st.st_mode & ~07777) | 0700;
  if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char text[160];
    snprintf(text, sizeof text, "it belongs to uid %u with mode %04o; it must be the server's own (uid %u) "
             "and writable by no one else", static_cast<unsigned>(st.st_uid),
             static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(geteuid()));
    Folder refused;
    refused.path_ = f.path_;
    refused.error_ = EPERM;
    refused.refused_ = true;
    refused.why_ = "folder '" + f.path_ + "' refused: " + text;
    return refused;
  }
  return f;
}

std::string Folder::PathOf(const std::string& name) const {
  if (path_ == "/") return "/" + name;
  return path_ + "/" + name;
}

int Folder::Status(const std::string& name, struct stat* st) const {
  return ErrnoOf(fstatat(fd_, name.c_str(), st, AT_SYMLINK_NOFOLLOW));
}

int Folder::StatusThrough(const std::string& name, struct stat* st) const {
  return ErrnoOf(fstatat(fd_, name.c_str(), st, 0));
}

Opened Folder::OpenFile(const std::string& name, const OpenSpec& how) const {
  return OpenFileAt(fd_, name, how);
}

int Folder::Rename(const std::string& from, const Folder& into, const std::string& to, bool noReplace) const {
  if (noReplace) return ErrnoOf(renameat2(fd_, from.c_str(), into.fd_, to.c_str(), RENAME_NOREPLACE));
  return ErrnoOf(renameat(fd_, from.c_str(), into.fd_, to.c_str()));
}

int Folder::Link(const std::string& from, const Folder& into, const std::string& to) const {
  return ErrnoOf(linkat(fd_, from.c_str(), into.fd_, to.c_str(), 0));
}

int Folder::Remove(const std::string& name) const { return ErrnoOf(unlinkat(fd_, name.c_str(), 0)); }

int Folder::RemoveOwn(const std::string& name) const {
  struct stat st {};
  if (const int rc = Status(name, &st)) return rc;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  // Between the look and the removal only someone who may already remove
  // the entry can put another in its place: the removal adds nothing to
  // what they can do.
  if (st.st_uid != geteuid()) return EPERM;
  return Remove(name);
}

int Folder::MakeFolder(const std::string& name, mode_t mode) const {
  return ErrnoOf(mkdirat(fd_, name.c_str(), mode));
}

int Folder::Sync() const { return ErrnoOf(fsync(fd_)); }

DIR* Folder::List() const {
  // A second descriptor: the listing's position is its own.
  const int fd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    (void)close(fd);  // a folder read only
    errno = e;
  }
  return d;
}

std::vector<std::string> Folder::Names() const {
  std::vector<std::string> names;
  DIR* d = List();
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  (void)closedir(d);  // a folder read only
  return names;
}

void SplitPath(const std::string& path, std::string* folder, std::string* name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder->clear();
    *name = path;
    return;
  }
  *folder = slash == 0 ? "/" : path.substr(0, slash);
  *name = path.substr(slash + 1);
}

}  // namespace sysio
