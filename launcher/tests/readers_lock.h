// A mere reader's lock: a process of another user (uid 65534) that may
// only read a file takes an open-file-description read lock on it, as
// anyone who may read a file can, and holds it until the object goes. The
// file is reached through its folder, opened by the test before the
// process gives up its rights, so that the folders above it need not be
// open to that user; that folder must be searchable and the file readable
// by others.
// Needs root (GTEST_SKIP otherwise, by the caller).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qrx::test {

class ReadersLock {
 public:
  // Locks [start, start + len) of `name` in `folder` (len 0: to any end).
  ReadersLock(const std::string& folder, const std::string& name, off_t start = 0, off_t len = 0) {
    const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int told[2], hold[2];
    if (dir < 0 || pipe2(told, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) {
      why_ = std::string("cannot set up: ") + std::strerror(errno);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) Hold(dir, name.c_str(), start, len, told[1], hold[0]);
    (void)close(told[1]);
    (void)close(hold[0]);
    (void)close(dir);
    hold_ = hold[1];
    int rc = -1;
    const ssize_t got = pid_ > 0 ? read(told[0], &rc, sizeof rc) : -1;
    (void)close(told[0]);
    if (got != static_cast<ssize_t>(sizeof rc)) why_ = "the reader did not report";
    else if (rc != 0) why_ = std::string("the reader's lock failed: ") + std::strerror(rc);
  }
  ReadersLock(const ReadersLock&) = delete;
  ReadersLock& operator=(const ReadersLock&) = delete;
  // The reader lets go when its pipe closes, and is waited for.
  ~ReadersLock() {
    if (hold_ >= 0) (void)close(hold_);
    int status = 0;
    if (pid_ > 0) (void)waitpid(pid_, &status, 0);
  }
  bool held() const { return why_.empty(); }
  const std::string& why() const { return why_; }

 private:
  // In the child: gives up root, opens the file read-only, locks, says how
  // that went, and holds the lock until the parent's end of `hold` closes.
  [[noreturn]] static void Hold(int dir, const char* name, off_t start, off_t len, int told, int hold) {
    // Only its own ends stay open: an end of the parent's kept here would
    // keep the pipe from closing.
    for (int fd = 3; fd < 4096; ++fd)
      if (fd != dir && fd != told && fd != hold) (void)close(fd);
    int rc = 0;
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      rc = errno;
    const int fd = rc == 0 ? openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (rc == 0 && fd < 0) rc = errno;
    struct flock l {};
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    l.l_start = start;
    l.l_len = len;
    if (rc == 0 && fcntl(fd, F_OFD_SETLK, &l) != 0) rc = errno;
    (void)!write(told, &rc, sizeof rc);
    char c;
    while (read(hold, &c, 1) > 0) {
    }
    _exit(0);
  }

  pid_t pid_ = -1;
  int hold_ = -1;
  std::string why_;
};

// Another program's write lock: a process of the test's own user opens the
// file at `path` for writing and takes an open-file-description write lock
// on the whole of it, as a second server or an editor may, and holds it
// until the object goes.
class WritersLock {
 public:
  explicit WritersLock(const std::string& path) {
    int told[2], hold[2];
    if (pipe2(told, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) {
      why_ = std::string("cannot set up: ") + std::strerror(errno);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      for (int fd = 3; fd < 4096; ++fd)
        if (fd != told[1] && fd != hold[0]) (void)close(fd);
      int rc = 0;
      const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      struct flock l {};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      if (fd < 0 || fcntl(fd, F_OFD_SETLK, &l) != 0) rc = errno;
      (void)!write(told[1], &rc, sizeof rc);
      char c;
      while (read(hold[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    (void)close(told[1]);
    (void)close(hold[0]);
    hold_ = hold[1];
    int rc = -1;
    const ssize_t got = pid_ > 0 ? read(told[0], &rc, sizeof rc) : -1;
    (void)close(told[0]);
    if (got != static_cast<ssize_t>(sizeof rc)) why_ = "the writer did not report";
    else if (rc != 0) why_ = std::string("the writer's lock failed: ") + std::strerror(rc);
  }
  WritersLock(const WritersLock&) = delete;
  WritersLock& operator=(const WritersLock&) = delete;
  ~WritersLock() {
    if (hold_ >= 0) (void)close(hold_);
    int status = 0;
    if (pid_ > 0) (void)waitpid(pid_, &status, 0);
  }
  bool held() const { return why_.empty(); }
  const std::string& why() const { return why_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::string why_;
};

// Whether a read lock stands over [start, start + len) of the file at
// `path`: what a writer's lock there would meet.
inline bool ReadLockStands(const std::string& path, off_t start = 0, off_t len = 0) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = start;
  l.l_len = len;
  const bool stands = fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type == F_RDLCK;
  (void)close(fd);  // nothing locked through it
  return stands;
}

}  // namespace qrx::test
