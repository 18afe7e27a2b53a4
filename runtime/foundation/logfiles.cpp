// Openers and closers of the runtime's own files, through the opener for
// outside-named files (the logs among them through the one opener of logs,
// which also refuses a file the server reads or another server's log): no link followed, no pipe or device, created
// exclusively when missing (so two processes starting together cannot
// truncate each other's first records) and given mode 0600 with fchmod
// instead of clearing the process's file-creation mask, which would leak
// into files other threads create. They are the server's user's alone: in a
// temporary folder that others share, a file another user put at one of
// these names is refused with the reason, never written or trusted.
#include "runtime/foundation/logfiles.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/foundation/debuglog.h"
#include "sysio/logopen.h"
#include "sysio/opener.h"

extern "C" {
int ghTavrAbortLog = -1;
}

namespace {

// directory + "/" + name without its leading "/", or "" when too long.
std::string BuildPath(const char* directory, const char* name) {
  if (name == nullptr) return "";
  const size_t dirLen = strlen(directory);
  if (dirLen + strlen(name) > TAVR_MAX_PATH) return "";
  std::string path(directory, dirLen);
  path += '/';
  path += (name[0] == '/') ? name + 1 : name;
  return path;
}

bool DirectoryExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The runtime's own files: read-write, mode 0600 whatever the mask; a
// planted link or pipe, a file of another user, or one that others may
// write (it may hold anything, and a writer may still have it open) is
// refused.
sysio::OpenSpec OwnFileSpec() {
  sysio::OpenSpec how;
  how.access = O_RDWR;
  how.create = true;
  how.mode = 0600;
  return how;
}

sysio::LogRequest OwnLogSpec(const char* kind) {
  sysio::LogRequest req;
  req.kind = kind;
  req.how = OwnFileSpec();
  return req;
}

// As OpenWith, through the one opener of logs.
int OpenLogWith(const char* path, const sysio::LogRequest& req, bool oneLink) {
  if (path == nullptr) return -1;
  sysio::Opened o = sysio::OpenLog(path, req);
  struct stat st;
  if (o.ok() && oneLink && fstat(o.fd, &st) == 0 && st.st_nlink > 1) {
    sysio::ForgetLog(o.fd);
    (void)close(o.fd);  // nothing written yet
    o.fd = -1;
    o.error = std::string("file '") + path + "' not opened: it has " + std::to_string(st.st_nlink) +
              " names (hard links); remove it";
    sysio::NoteRefusedLog(req.kind + " " + path + ": it has " + std::to_string(st.st_nlink) + " names (hard links)");
  }
  if (!o.ok() && !o.missing()) (void)fprintf(stderr, "%s %s\n", req.kind.c_str(), o.error.c_str());
  if (!o.ok()) errno = o.error_number != 0 ? o.error_number : EPERM;
  return o.fd;
}

// A log the runtime names itself (debug files in the temporary folder,
// events.txt in the home), through the one opener of logs.
int OpenIn(const char* directory, const char* name, const char* kind) {
  const std::string path = BuildPath(directory, name);
  return path.empty() ? -1 : OpenLogWith(path.c_str(), OwnLogSpec(kind), true);
}

void CloseAndClear(int* fd) {
  if (fd == nullptr) return;
  if (*fd != -1) {
    sysio::ForgetLog(*fd);
    (void)close(*fd);
  }
  *fd = -1;
}

}  // namespace

extern "C" {

// The refusal's reason goes to standard error, where a failed start is read.
// A file of the server's own with a second name is refused too: another
// user may have linked it there from a file the server must not write.
static int OpenWith(const char* path, const sysio::OpenSpec& how, bool oneLink) {
  if (path == nullptr) return -1;
  sysio::Opened o = sysio::OpenFile(path, how);
  struct stat st;
  if (o.ok() && oneLink && fstat(o.fd, &st) == 0 && st.st_nlink > 1) {
    (void)close(o.fd);  // nothing written yet
    o.fd = -1;
    o.error = std::string("file '") + path + "' not opened: it has " + std::to_string(st.st_nlink) +
              " names (hard links); remove it";
  }
  if (!o.ok() && !o.missing()) (void)fprintf(stderr, "%s\n", o.error.c_str());
  if (!o.ok()) errno = o.error_number != 0 ? o.error_number : EPERM;
  return o.fd;
}

int tavrOpenRuntimeFile(const char* path) { return OpenWith(path, OwnFileSpec(), true); }

int fnOpenDebug(const char* name) {
  if (gnTavrDoDebug == 0) return 0;
  return OpenIn(gszTavrTmpDir, name, "runtime debug log");
}

void fnCloseDebug(int* fd) {
  if (gnTavrDoDebug == 0) return;
  CloseAndClear(fd);
}

int fnOpenAbortLog(void) {
  ghTavrAbortLog = -1;
  if (!DirectoryExists(gszTavrTmpDir)) return -1;
  ghTavrAbortLog = OpenIn(gszTavrTmpDir, "/qrxAbort.log", "abort log");
  return ghTavrAbortLog == -1 ? -1 : 0;
}

void fnDoAbortLog(const char* text) {
  if (ghTavrAbortLog == -1) return;
  char when[64];
  const time_t now = time(nullptr);
  if (ctime_r(&now, when) == nullptr) when[0] = '\0';
  std::string entry = when;
  entry += text ? text : "";
  entry += "\n\n";
  lseek(ghTavrAbortLog, 0, SEEK_END);
  if (write(ghTavrAbortLog, entry.data(), entry.size()) < 0) { /* nothing more to do */ }
  fnCloseAbortLog();
}

void fnCloseAbortLog(void) { CloseAndClear(&ghTavrAbortLog); }

int fnOpenTxt(const char* name) { return OpenIn(gszTavrHomeDir, name, "events log"); }

void fnCloseTxt(int* fd) { CloseAndClear(fd); }

int fnOpenQelsDebug(const char* path, int inTmpDir) {
  if (inTmpDir != 0) return OpenIn(gszTavrTmpDir, path, "map debug file");
  // A file named by the DebugLog setting (the message log's name, whose mode
  // is the operator's): the message log's file, taken as the message log
  // takes it.
  sysio::LogRequest req;
  req.kind = "message log";
  req.how = OwnFileSpec();
  req.how.mode = 0666;
  req.how.shared = 0666;
  req.lock = sysio::LogLock::kShared;
  req.looksLike = sysio::LooksLikeMessageLog;
  return OpenLogWith(path, req, false);
}

void fnCloseQelsDebug(int* fd) { CloseAndClear(fd); }

int fnOpenShmFile(const char* name) {
  if (gnTavrDoFileLocks == 0) return 0;
  if (name == nullptr) return -1;
  std::string path = gszTavrTmpDir;
  path += '/';
  path += (name[0] == '/') ? name + 1 : name;
  return tavrOpenRuntimeFile(path.c_str());
}

void fnCloseShmFile(int* fd) {
  if (gnTavrDoFileLocks == 0) return;
  CloseAndClear(fd);
}

}  // extern "C"
