// The opener for outside-named files (see include/sysio/opener.h).
#include "sysio/opener.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "sysio/trusted_path.h"

namespace sysio {
namespace {

// The server's effective user: the product never changes it, so it is
// asked once rather than at every open.
uid_t ServerUser() {
  static const uid_t euid = geteuid();
  return euid;
}

// The process's file-creation mask as last read from /proc (-1: not yet).
std::atomic<int> gUmask{-1};

int ReadUmask() {
  // 022, the usual mask, when /proc cannot tell.
  mode_t mask = 022;
  FILE* f = fopen("/proc/self/status", "re");
  if (f == nullptr) return static_cast<int>(mask);
  char line[256];
  unsigned value = 0;
  while (fgets(line, sizeof line, f) != nullptr)
    if (sscanf(line, "Umask: %o", &value) == 1) mask = static_cast<mode_t>(value & 0777);
  (void)fclose(f);  // read-only: nothing to lose
  return static_cast<int>(mask);
}

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "it is a named pipe (FIFO), not a regular file";
  if (S_ISDIR(mode)) return "it is a directory, not a regular file";
  if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a regular file";
  if (S_ISLNK(mode)) return "it is a symbolic link, which is not followed";
  return "it is not a regular file";
}

Opened Refuse(const std::string& path, std::string reason, int error_number = 0) {
  Opened r;
  r.error_number = error_number;
  r.reason = std::move(reason);
  r.error = "file '" + path + "' not opened: " + r.reason;
  return r;
}

// Why a failed open failed, looking at what stands at the name: a planted
// pipe opened for writing without a reader fails with ENXIO, a link with
// ELOOP, and both say more by their kind than by the errno text.
Opened RefuseFailedOpen(int folder, const std::string& path, int error_number,
                        const std::string& refusal) {
  if (!refusal.empty()) return Refuse(path, refusal, error_number);
  struct stat st {};
  if (error_number != ENOENT && fstatat(folder, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(st.st_mode))
    return Refuse(path, KindOf(st.st_mode), error_number);
  return Refuse(path, strerror(error_number), error_number);
}

// Why an existing file of the given status may not be reused, or empty.
bool IsNullDevice(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

std::string ExistingProblem(const struct stat& st, const OpenSpec& how) {
  if (how.nullDevice && IsNullDevice(st)) return "";
  if (!S_ISREG(st.st_mode)) return KindOf(st.st_mode);
  if (!how.anyOwner && st.st_uid != ServerUser() && st.st_uid != 0)
    return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  const mode_t granted = (how.shared | (how.setMode ? how.mode : 0)) & (S_IWGRP | S_IWOTH);
  if (st.st_mode & (S_IWGRP | S_IWOTH) & ~granted) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("other users may write it (mode ") + mode +
           "); remove it or take their write permission away";
  }
  return "";
}

int OpenOnce(int folder, const std::string& path, const OpenSpec& how, bool exclusive, std::string* refusal) {
  int flags = how.access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (how.append) flags |= O_APPEND;
  if (exclusive) flags |= O_CREAT | O_EXCL;
  // A new file starts with no more than its own mode allows (the umask
  // may take more away: the mode is set once the file is known to be ours,
  // when it differs); set-id and sticky bits only ever by fchmod.
  // No link on the way is followed unless it is trusted (trusted_path.h).
  PathOpen o = OpenAlongPath(folder, path, flags, how.mode & 0777,
                             how.followLink ? LastName::kAnyLink : LastName::kNoLink);
  if (!o.ok()) {
    *refusal = std::move(o.refusal);
    errno = o.error_number;
  }
  return o.fd;
}

// The open itself: a new file created exclusively (so that it is known to
// be ours), else the existing one, retried if the name changes in between.
int OpenRaw(int folder, const std::string& path, const OpenSpec& how, bool* created, std::string* refusal) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (how.create) {
      const int fd = OpenOnce(folder, path, how, true, refusal);
      if (fd >= 0) {
        *created = true;
        return fd;
      }
      if (errno != EEXIST || how.exclusive) return -1;
    }
    const int fd = OpenOnce(folder, path, how, false, refusal);
    if (fd >= 0 || !how.create || errno != ENOENT) return fd;
  }
  return -1;
}

// Why an existing regular file with more than one name may not be used
// (trusted_path.h); its folder is looked at only then, so that the usual
// open costs no call more.
std::string LinkCountProblem(int folder, const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return "";
  struct stat dir {};
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos && folder != AT_FDCWD) {
    if (fstat(folder, &dir) != 0) return std::string("its folder's status cannot be read: ") + strerror(errno);
  } else {
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    PathOpen d = OpenAlongPath(folder, parent, O_PATH | O_DIRECTORY, 0, LastName::kTrustedLink);
    const int rc = d.ok() ? fstat(d.fd, &dir) : -1;
    const int e = d.ok() ? errno : d.error_number;
    if (d.ok()) (void)close(d.fd);  // a path descriptor
    if (rc != 0) return std::string("its folder's status cannot be read: ") + strerror(e);
  }
  return HardLinkProblem(dir, st);
}

Opened Accept(int folder, const std::string& path, const OpenSpec& how, int fd, bool created) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    (void)close(fd);
    return Refuse(path, std::string("its status cannot be read: ") + strerror(e), e);
  }
  std::string problem = created ? std::string() : ExistingProblem(st, how);
  if (problem.empty() && !created) problem = LinkCountProblem(folder, path, st);
  if (!problem.empty()) {
    (void)close(fd);
    return Refuse(path, problem);
  }
  if (how.nullDevice && IsNullDevice(st)) {
    Opened r;
    r.fd = fd;
    r.st = st;
    return r;
  }
  if ((created || how.setMode) && (st.st_mode & 07777) != (how.mode & 07777) &&
      fchmod(fd, how.mode & 07777) != 0) {
    const int e = errno;
    (void)close(fd);
    return Refuse(path, std::string("its mode cannot be set: ") + strerror(e), e);
  }
  if (created || how.setMode) st.st_mode = (st.st_mode & S_IFMT) | (how.mode & 07777);
  if (how.truncate && !created && ftruncate(fd, 0) != 0) {
    const int e = errno;
    (void)close(fd);
    return Refuse(path, std::string("it cannot be emptied: ") + strerror(e), e);
  }
  if (how.truncate && !created) st.st_size = 0;
  // Only a regular file (or the null device) gets here, and on those the
  // non-blocking flag the open used changes nothing: reads and writes wait
  // for the disk all the same. So it stays, and costs no further calls.
  Opened r;
  r.fd = fd;
  r.created = created;
  r.st = st;
  return r;
}

}  // namespace

OpenSpec ForReading() { return OpenSpec{}; }

OpenSpec ForAppending(mode_t mode) {
  OpenSpec s;
  s.access = O_WRONLY;
  s.create = true;
  s.append = true;
  s.mode = mode;
  s.setMode = true;
  return s;
}

OpenSpec ForInput() {
  OpenSpec s;
  s.anyOwner = true;
  s.shared = S_IWGRP | S_IWOTH;
  return s;
}

mode_t UmaskedMode(mode_t mode) {
  // Read once: the mask is the operator's, set before the program starts,
  // and the product never changes it (reading it with umask(2) would change
  // it for a moment under the other threads).
  int mask = gUmask.load(std::memory_order_relaxed);
  if (mask < 0) {
    mask = ReadUmask();
    gUmask.store(mask, std::memory_order_relaxed);
  }
  return mode & ~static_cast<mode_t>(mask);
}

void RereadUmask() { gUmask.store(ReadUmask(), std::memory_order_relaxed); }

bool Opened::missing() const { return fd < 0 && error_number == ENOENT; }

Opened OpenFile(const std::string& path, const OpenSpec& how) { return OpenFileAt(AT_FDCWD, path, how); }

Opened OpenFileAt(int folder, const std::string& path, const OpenSpec& how) {
  if (path.empty()) return Refuse(path, "no file name given", ENOENT);
  if (path.find('\0') != std::string::npos) return Refuse(path, "the name holds a zero byte");
  bool created = false;
  std::string refusal;
  const int fd = OpenRaw(folder, path, how, &created, &refusal);
  if (fd < 0) return RefuseFailedOpen(folder, path, errno, refusal);
  return Accept(folder, path, how, fd, created);
}

FILE* OpenStream(const std::string& path, const OpenSpec& how, const char* fdmode,
                 std::string* error) {
  Opened o = OpenFile(path, how);
  if (!o.ok()) {
    if (error) *error = o.error;
    return nullptr;
  }
  FILE* f = fdopen(o.fd, fdmode);
  if (f == nullptr) {
    if (error) *error = "file '" + path + "' not opened: " + strerror(errno);
    (void)close(o.fd);
  }
  return f;
}

FileText ReadWholeFile(const std::string& path, size_t cap, const OpenSpec& how) {
  return ReadWholeFileAt(AT_FDCWD, path, cap, how);
}

FileText ReadWholeFileAt(int folder, const std::string& path, size_t cap, const OpenSpec& how) {
  FileText r;
  Opened o = OpenFileAt(folder, path, how);
  if (!o.ok()) {
    r.missing = o.missing();
    r.reason = o.reason;
    r.error = o.error;
    return r;
  }
  // One byte past the cap tells a file that fits from one that does not.
  std::string buf;
  buf.resize(cap < 65536 ? cap + 1 : 65536);
  while (r.text.size() <= cap) {
    const size_t want = std::min(buf.size(), cap + 1 - r.text.size());
    const ssize_t n = read(o.fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.reason = strerror(errno);
      r.error = "file '" + path + "' not read: " + r.reason;
      (void)close(o.fd);
      return r;
    }
    if (n == 0) break;
    r.text.append(buf.data(), static_cast<size_t>(n));
  }
  (void)close(o.fd);
  if (r.text.size() > cap) {
    r.text.resize(cap);
    r.truncated = true;
  }
  r.ok = true;
  return r;
}

}  // namespace sysio
