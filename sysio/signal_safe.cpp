// Signal-safe folder and file creation (see sysio/signal_safe.h). Only
// async-signal-safe calls: open, openat, mkdirat, fstat, pread, fchmod, fcntl,
// close.
#include "sysio/signal_safe.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sysio {
namespace {

// A descriptor of ours that group and others may not write beyond `mode`.
bool OwnedAndGuarded(int fd, mode_t mode, bool folder) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH) & ~mode) == 0;
}

// Whether the open regular file is empty or `isEarlier` knows its first
// bytes.
bool EarlierOrEmpty(int fd, SignalSafeRecognizer isEarlier) {
  char head[256];
  const ssize_t n = pread(fd, head, sizeof head, 0);
  if (n == 0) return true;
  return n > 0 && isEarlier != nullptr && isEarlier(head, static_cast<size_t>(n));
}

}  // namespace

int SignalSafeOwnFolder(const char* path, mode_t mode) { return SignalSafeOwnFolderAt(AT_FDCWD, path, mode); }

int SignalSafeOwnFolderAt(int dirfd, const char* name, mode_t mode) {
  const bool made = mkdirat(dirfd, name, 0700) == 0;
  if (!made && errno != EEXIST) return -1;
  const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!OwnedAndGuarded(fd, made ? 0 : mode, true) || (made && fchmod(fd, mode & 07777) != 0)) {
    (void)close(fd);  // read-only folder descriptor
    return -1;
  }
  return fd;
}

int SignalSafeOpenFolder(const char* path) {
  return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int SignalSafeAppendTo(int dirfd, const char* name, mode_t mode, SignalSafeRecognizer isEarlier) {
  // Read as well as written: an existing file's first bytes are looked at.
  const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = openat(dirfd, name, flags | O_CREAT | O_EXCL, 0600);
  const bool made = fd >= 0;
  if (!made && errno == EEXIST) fd = openat(dirfd, name, flags);
  if (fd < 0) return -1;
  if ((made && fchmod(fd, mode & 07777) != 0) || (!made && !OwnedAndGuarded(fd, mode, false))) {
    (void)close(fd);  // nothing written yet
    return -1;
  }
  if (!made && !EarlierOrEmpty(fd, isEarlier)) {
    (void)close(fd);  // nothing written: the file is someone else's
    errno = EEXIST;
    return -1;
  }
  // A regular file of ours: writes may wait again.
  const int fl = fcntl(fd, F_GETFL);
  if (fl != -1) (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace sysio
