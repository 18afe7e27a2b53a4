// The id file of a process semaphore set (semidfile.h): opened through the
// runtime's own-file opener, locked, and known to be still the file at its
// name before it is trusted (an operator may remove or replace the file
// while another process waits for its lock).
#include "runtime/foundation/semidfile.h"

#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/ipcowner.h"
#include "runtime/foundation/logfiles.h"
#include "sysio/peer_reader.h"

namespace qrx::foundation {

namespace {

// A record is two decimal numbers and a newline; anything longer is not one.
constexpr size_t kRecordCap = 64;
// Rounds of "the name was removed or replaced while we waited".
constexpr int kReopenRounds = 100;

// Takes the exclusive lock, waiting in short steps, never past the bound of
// a process semaphore wait (QRX_IPC_WAIT_SECONDS) or a stop. 0 or errno.
int LockExclusive(int fd) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(IpcWaitBoundSeconds());
  const sysio::StopSignal stop = sysio::HostStop();
  int stepMs = 1;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (Clock::now() >= deadline) return ETIMEDOUT;
    if (stop.stopping && stop.stopping()) return ECANCELED;
    usleep(static_cast<useconds_t>(stepMs) * 1000);
    stepMs = std::min(stepMs * 2, 50);
  }
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string SemIdFile::NameOf(int project) { return ".tavrSem" + std::to_string(project); }

std::string SemIdFile::Path() const { return folder_.PathOf(name_); }

SemIdFile SemIdFile::OpenLocked(int project, bool create) {
  SemIdFile f;
  f.name_ = NameOf(project);
  f.folder_ = sysio::Folder::Open(gszTavrTmpDir);
  if (!f.folder_.ok()) {
    f.why_ = f.folder_.why();
    return f;
  }
  const std::string path = f.folder_.PathOf(f.name_);
  for (int round = 0; round < kReopenRounds; ++round) {
    struct stat atName;
    if (!create && f.folder_.Status(f.name_, &atName) == ENOENT) {
      f.missing_ = true;
      return f;
    }
    // The opener refuses a link, a pipe, a second name or another user's
    // file, and says why on standard error.
    const int fd = tavrOpenRuntimeFile(path.c_str());
    if (fd < 0) {
      f.why_ = "file '" + path + "' not opened: " + std::strerror(errno);
      return f;
    }
    if (const int rc = LockExclusive(fd); rc != 0) {
      (void)close(fd);
      f.why_ = "file '" + path + "' not locked: " +
               (rc == ETIMEDOUT ? "another process held its lock for over " + std::to_string(IpcWaitBoundSeconds()) +
                                      " s (QRX_IPC_WAIT_SECONDS)"
                                : std::string(std::strerror(rc)));
      return f;
    }
    struct stat held;
    if (fstat(fd, &held) == 0 && f.folder_.Status(f.name_, &atName) == 0 && SameFile(held, atName) &&
        held.st_nlink == 1) {
      f.fd_ = fd;
      return f;
    }
    (void)close(fd);  // removed (or replaced) by a last closer meanwhile: open the name again
  }
  f.why_ = "file '" + path + "' kept changing while it was opened";
  return f;
}

SemIdFile::~SemIdFile() {
  if (fd_ >= 0) (void)close(fd_);  // the lock goes with the descriptor
}

SemIdFile::SemIdFile(SemIdFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      fd_(std::exchange(other.fd_, -1)),
      missing_(other.missing_),
      name_(std::move(other.name_)),
      why_(std::move(other.why_)) {}

SemIdFile& SemIdFile::operator=(SemIdFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) (void)close(fd_);
    folder_ = std::move(other.folder_);
    fd_ = std::exchange(other.fd_, -1);
    missing_ = other.missing_;
    name_ = std::move(other.name_);
    why_ = std::move(other.why_);
  }
  return *this;
}

bool SemIdFile::Read(SemRecord* record) const {
  char text[kRecordCap + 1] = {};
  ssize_t n;
  do {
    n = pread(fd_, text, kRecordCap, 0);
  } while (n == -1 && errno == EINTR);
  if (n <= 0 || static_cast<size_t>(n) >= kRecordCap || text[n - 1] != '\n') return false;
  char* end = nullptr;
  errno = 0;
  const long id = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != ' ' || id < 0 || id > INT32_MAX) return false;
  const char* second = end + 1;
  const long long ready = std::strtoll(second, &end, 10);
  if (errno != 0 || end == second || *end != '\n' || ready < 0) return false;
  record->semId = static_cast<int>(id);
  record->readyTime = ready;
  return true;
}

bool SemIdFile::Write(const SemRecord& record) {
  char text[kRecordCap];
  const int n = std::snprintf(text, sizeof text, "%d %lld\n", record.semId, static_cast<long long>(record.readyTime));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return false;
  if (ftruncate(fd_, 0) != 0) return false;
  size_t done = 0;
  while (done < static_cast<size_t>(n)) {
    const ssize_t w = pwrite(fd_, text + done, static_cast<size_t>(n) - done, static_cast<off_t>(done));
    if (w == -1 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

bool SemIdFile::Clear() { return ftruncate(fd_, 0) == 0; }

}  // namespace qrx::foundation
