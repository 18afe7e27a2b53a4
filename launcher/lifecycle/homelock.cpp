// The home directory's lock (see homelock.h).
#include "launcher/lifecycle/homelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "sysio/folder.h"
#include "sysio/opener.h"

namespace {

sysio::Folder gHome;                   // the home as opened at start, held for the life of the process
int gLockFd = -1;                      // held open for the life of the process
std::vector<std::string> gRecorded;    // markers found in the file when locked
std::mutex gFileMu;                    // the file's writers, and the two below
std::vector<std::string> gMarkers;     // markers the file lists now
std::vector<std::string> gFolders;     // sub-map output folders it lists

// Writes the whole file: this process's id, the markers, the folders.
bool WriteLockFile() {
  std::string text = std::to_string(static_cast<long>(getpid())) + "\n";
  for (const std::string& m : gMarkers) text += m + "\n";
  for (const std::string& f : gFolders) text += f + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = pwrite(gLockFd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return ftruncate(gLockFd, static_cast<off_t>(text.size())) == 0;
}

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

[[noreturn]] void Fail(const std::string& cause) {
  (void)fprintf(stderr, "Start-up failed\n  cause: %s\n", cause.c_str());
  (void)fflush(stderr);
  exit(-1);
}

// The holder writes its id just after taking the lock: give it a moment.
long HolderPid(int fd) {
  for (int i = 0; i < 40; ++i) {
    std::string text = ReadAll(fd);
    char* end = nullptr;
    long pid = strtol(text.c_str(), &end, 10);
    if (end != text.c_str() && *end == '\n' && pid > 0) return pid;
    usleep(50000);
  }
  return -1;
}

// Root may write anywhere: a start as root on a home of another user (a
// service account's) would leave root's lock and status files there, which
// every later start as that user then fails on. Such a home is refused
// before anything in it is made or written.
void RefuseAnotherUsersHomeToRoot(const char* home) {
  struct stat st {};
  if (geteuid() != 0 || fstat(gHome.fd(), &st) != 0 || st.st_uid == 0) return;
  Fail("the home directory " + std::string(home) + " belongs to user " + std::to_string(st.st_uid) +
       ", and the server runs as root: files it made there would belong to root, and a start as that user could "
       "not use them; start the server as user " + std::to_string(st.st_uid) + " (nothing in the home was changed)");
}

}  // namespace

std::string HomeLockPath(const std::string& home) { return home + "/.launcherLock"; }

void LockHomeOrExit() {
  const char* home = getenv("QRX_HOME_DIR");
  struct stat st {};
  if (home == nullptr || stat(home, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::string path = HomeLockPath(home);
  // The home is opened once: its lock, status and the files the server
  // keeps there are reached through this folder from now on, never by the
  // path again, which may name another folder later.
  gHome = sysio::Folder::Open(home);
  if (!gHome.ok()) Fail("the home directory " + std::string(home) + " cannot be opened: " + gHome.why());
  RefuseAnotherUsersHomeToRoot(home);
  sysio::OpenSpec how;
  how.access = O_RDWR;
  how.create = true;
  how.mode = 0644;
  const sysio::Opened o = gHome.OpenFile(".launcherLock", how);
  if (!o.ok()) Fail("the home directory's lock file " + path + " cannot be opened: " + o.reason);
  const int fd = o.fd;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err != EWOULDBLOCK) Fail("the home directory's lock file " + path + " cannot be locked: " + strerror(err));
    long pid = HolderPid(fd);
    std::string who = pid > 0 ? "process ID " + std::to_string(pid) : "process ID unknown";
    Fail("another event server (" + who + ") is running on the home directory " + home);
  }
  gLockFd = fd;
  std::istringstream lines(ReadAll(fd));
  std::string line;
  std::getline(lines, line);  // the id of the server that held it before
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    (line[0] == '/' ? gFolders : gRecorded).push_back(line);
  }
  // Earlier markers stay listed until their leftovers are gone.
  if (!RecordRunMarkers(gRecorded))
    Fail("the home directory's lock file " + path + " cannot be written: " + strerror(errno));
}

std::vector<std::string> RecordedRunMarkers() { return gRecorded; }

bool RecordRunMarkers(const std::vector<std::string>& markers) {
  std::lock_guard<std::mutex> g(gFileMu);
  if (gLockFd < 0) return false;
  gMarkers = markers;
  return WriteLockFile();
}

std::vector<std::string> RecordedRunFolders() {
  std::lock_guard<std::mutex> g(gFileMu);
  return gFolders;
}

bool RecordRunFolder(const std::string& dir) {
  std::lock_guard<std::mutex> g(gFileMu);
  if (gLockFd < 0 || dir.empty() || dir[0] != '/' || dir.find('\n') != std::string::npos) return false;
  if (std::find(gFolders.begin(), gFolders.end(), dir) != gFolders.end()) return true;
  gFolders.push_back(dir);
  return WriteLockFile() && fsync(gLockFd) == 0;
}

const sysio::Folder& HeldHome() { return gHome; }

std::string HomeLostReason() {
  if (!gHome.ok() || gLockFd < 0) return "";
  const std::string& home = gHome.path();
  struct stat now {};
  if (stat(home.c_str(), &now) != 0)
    return "the home directory " + home + " is gone (" + strerror(errno) + ")";
  if (static_cast<uint64_t>(now.st_dev) != gHome.dev() || static_cast<uint64_t>(now.st_ino) != gHome.ino())
    return "the home directory " + home + " was replaced by another folder";
  struct stat held {};
  if (fstat(gHome.fd(), &held) == 0 && held.st_nlink == 0)
    return "the home directory " + home + " was removed";
  struct stat lock {};
  if (fstat(gLockFd, &lock) != 0) return "";
  if (lock.st_nlink == 0) return "the home directory's lock file " + HomeLockPath(home) + " was removed";
  struct stat named {};
  if (gHome.Status(".launcherLock", &named) != 0 || named.st_dev != lock.st_dev || named.st_ino != lock.st_ino)
    return "the home directory's lock file " + HomeLockPath(home) + " was replaced";
  return "";
}
