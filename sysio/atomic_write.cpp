// Whole-file replacement through a synced temporary (see atomic_write.h).
#include "sysio/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "sysio/opener.h"

namespace sysio {
namespace {

// The folder part of `path` ("dir/" for "dir/name", "" for a bare name).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

AtomicWriteResult Failed(const std::string& path, const char* what, int error_number) {
  AtomicWriteResult r;
  r.error_number = error_number;
  r.error = "cannot write " + path + ": " + what + " (" + std::strerror(error_number) + ")";
  return r;
}

// Creates a new temporary in `folder`; its descriptor, or -1 with errno set.
int CreateTemporary(const std::string& folder, const std::string& prefix, mode_t mode,
                    std::string* tmp) {
  static std::atomic<unsigned long> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    *tmp = folder + prefix + std::to_string(++counter) + ".tmp";
    const int fd = open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && fchmod(fd, UmaskedMode(mode) & 07777) != 0) {
      const int e = errno;
      (void)close(fd);  // nothing written yet
      (void)unlink(tmp->c_str());  // our own new temporary
      errno = e;
      return -1;
    }
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is EEXIST: a hundred names in a row were taken
}

// Writes all of `data`; errno set on failure.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes, syncs and closes the temporary: null, or the step that failed
// with *error_number set.
const char* Fill(int fd, std::string_view data, int* error_number) {
  const char* step = nullptr;
  if (!WriteAll(fd, data)) step = "cannot write its temporary file";
  else if (fsync(fd) != 0) step = "cannot sync its temporary file";
  if (step != nullptr) *error_number = errno;
  if (close(fd) != 0 && step == nullptr) {
    step = "cannot close its temporary file";
    *error_number = errno;
  }
  return step;
}

// 0, or the errno of the failed open or sync.
int SyncFolder(const std::string& folder) {
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = fsync(fd) == 0 ? 0 : errno;
  (void)close(fd);
  return rc;
}

}  // namespace

AtomicWriteResult WriteAtomically(const std::string& path, std::string_view data,
                                  const AtomicWriteSpec& how) {
  const std::string folder = FolderOf(path);
  // The rename replaces whatever name stands there; a file of another user
  // in a folder others share is theirs, and is not replaced.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != geteuid()) {
    AtomicWriteResult r;
    r.error = "cannot write " + path + ": it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    return r;
  }
  std::string prefix = how.temporaryPrefix;
  if (prefix.empty()) prefix = path.substr(folder.size()) + "." + std::to_string(getpid()) + ".";
  std::string tmp;
  const int fd = CreateTemporary(folder, prefix, how.mode, &tmp);
  if (fd < 0) return Failed(path, "cannot create a temporary file beside it", errno);
  int error_number = 0;
  const char* step = Fill(fd, data, &error_number);
  if (step == nullptr && rename(tmp.c_str(), path.c_str()) != 0) {
    step = "cannot rename its temporary file over it";
    error_number = errno;
  }
  if (step != nullptr) {
    (void)unlink(tmp.c_str());  // the step that failed is what gets reported
    return Failed(path, step, error_number);
  }
  if (const int rc = SyncFolder(folder)) return Failed(path, "replaced, but its folder cannot be synced", rc);
  AtomicWriteResult r;
  r.ok = true;
  return r;
}

}  // namespace sysio
