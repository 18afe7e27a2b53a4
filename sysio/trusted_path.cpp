// Opening along a path that no one else can steer (see trusted_path.h).
#include "sysio/trusted_path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <utility>

namespace sysio {
namespace {

// As many links on one path as the kernel itself follows.
constexpr int kMaxLinks = 40;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) (void)close(fd_);  // a path descriptor: nothing to lose
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void Reset(int fd) {
    if (fd_ >= 0) (void)close(fd_);  // a path descriptor: nothing to lose
    fd_ = fd;
  }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

PathOpen Failed(int error_number, std::string refusal = std::string()) {
  PathOpen r;
  r.error_number = error_number;
  r.refusal = std::move(refusal);
  return r;
}

std::string Octal(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string Joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Why the link `shown` (status `link`) in the folder `where` (status
// `holder`) may not be followed; empty when it may.
std::string LinkProblem(const std::string& shown, const struct stat& link, const std::string& where,
                        const struct stat& holder) {
  std::string why;
  if (!TrustedOwner(link.st_uid))
    why = "the link belongs to uid " + std::to_string(link.st_uid);
  else if (!TrustedOwner(holder.st_uid))
    why = "its folder '" + where + "' belongs to uid " + std::to_string(holder.st_uid);
  else if (OthersMayWrite(holder))
    why = "its folder '" + where + "' may be written by others (mode " + Octal(holder.st_mode) + ")";
  if (why.empty()) return why;
  return "'" + shown + "' on the way is a symbolic link and " + why +
         "; a link on a location's path is followed only when it and its folder belong to root or the "
         "server's user and no one else may write that folder";
}

// The names of `path`, in order ("" and "." left out).
void Split(const std::string& path, std::deque<std::string>* names, bool atFront) {
  std::deque<std::string> found;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string name = path.substr(start, slash - start);
    if (!name.empty() && name != ".") found.push_back(std::move(name));
    start = slash + 1;
  }
  if (atFront) names->insert(names->begin(), found.begin(), found.end());
  else *names = std::move(found);
}

// The one-call way: the kernel refuses any link on the path (ELOOP).
int OpenNoLinks(int at, const std::string& path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, at, path.c_str(), &how, sizeof how));
}

// A folder opened on the way, with its status and the path shown for it.
struct Step {
  Fd fd;
  struct stat st {};
  std::string shown;
};

int StartAt(int at, const std::string& path, Step* cur) {
  const bool absolute = !path.empty() && path[0] == '/';
  cur->fd.Reset(openat(absolute ? AT_FDCWD : at, absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  cur->shown = absolute ? "/" : "";
  if (cur->fd.get() < 0 || fstat(cur->fd.get(), &cur->st) != 0) return errno;
  return 0;
}

// The walk, one name at a time, for a path the kernel found a link on.
PathOpen Walk(int at, const std::string& path, int flags, mode_t mode, LastName last) {
  Step cur;
  if (int e = StartAt(at, path, &cur)) return Failed(e);
  std::deque<std::string> names;
  Split(path, &names, false);
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    const std::string shown = Joined(cur.shown, name);
    if (names.empty() && last != LastName::kTrustedLink) {
      const int f = (flags | O_CLOEXEC) | (last == LastName::kNoLink ? O_NOFOLLOW : 0);
      const int fd = openat(cur.fd.get(), name.c_str(), f, mode);
      return fd >= 0 ? PathOpen{fd, 0, {}} : Failed(errno);
    }
    Fd next(openat(cur.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (next.get() < 0 || fstat(next.get(), &st) != 0) return Failed(errno);
    if (S_ISLNK(st.st_mode)) {
      std::string why = LinkProblem(shown, st, cur.shown.empty() ? "." : cur.shown, cur.st);
      if (!why.empty()) return Failed(ELOOP, std::move(why));
      if (++links > kMaxLinks) return Failed(ELOOP, "more than 40 symbolic links on the way to '" + path + "'");
      std::string target(PATH_MAX, '\0');
      const ssize_t n = readlinkat(next.get(), "", target.data(), target.size());
      if (n < 0) return Failed(errno);
      if (static_cast<size_t>(n) >= target.size()) return Failed(ENAMETOOLONG);
      target.resize(static_cast<size_t>(n));
      Split(target, &names, true);
      if (!target.empty() && target[0] == '/') {
        if (int e = StartAt(AT_FDCWD, "/", &cur)) return Failed(e);
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return Failed(ENOTDIR);
    cur.fd.Reset(next.Release());
    cur.st = st;
    cur.shown = shown;
  }
  // The path named a folder (or "/"): open it with the caller's flags.
  const int fd = openat(cur.fd.get(), ".", (flags | O_CLOEXEC) & ~(O_CREAT | O_EXCL | O_NOFOLLOW), 0);
  return fd >= 0 ? PathOpen{fd, 0, {}} : Failed(errno);
}

}  // namespace

bool OthersMayWrite(const struct stat& folder) {
  return !TrustedOwner(folder.st_uid) || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string HardLinkProblem(const struct stat& folder, const struct stat& file) {
  if (!S_ISREG(file.st_mode) || file.st_nlink <= 1 || !OthersMayWrite(folder)) return "";
  return "it has " + std::to_string(file.st_nlink) +
         " names (hard links) in a folder others may write, so it may be another file linked there";
}

PathOpen OpenAlongPath(int at, const std::string& path, int flags, mode_t mode, LastName last) {
  if (path.empty()) return Failed(ENOENT);
  int f = flags | O_CLOEXEC;
  if (last == LastName::kNoLink) f |= O_NOFOLLOW;
  else f &= ~O_NOFOLLOW;
  const int fd = OpenNoLinks(at, path, f, mode);
  if (fd >= 0) return PathOpen{fd, 0, {}, true};
  // ELOOP: a link on the way, to be judged; the others mean the kernel
  // cannot do it in one call (too old, or a filter forbids the call).
  if (errno != ELOOP && errno != ENOSYS && errno != EPERM && errno != E2BIG && errno != EAGAIN &&
      errno != EXDEV)
    return Failed(errno);
  return Walk(at, path, f, mode, last);
}

}  // namespace sysio
