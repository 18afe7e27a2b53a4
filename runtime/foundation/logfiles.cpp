// Openers and closers of the runtime's own files, through the opener for
// outside-named files: no link followed, no pipe or device, created
// exclusively when missing (so two processes starting together cannot
// truncate each other's first records) and given mode 0666 with fchmod
// instead of clearing the process's file-creation mask, which would leak
// into files other threads create.
#include "runtime/foundation/logfiles.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/foundation/debuglog.h"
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

int OpenIn(const char* directory, const char* name) {
  const std::string path = BuildPath(directory, name);
  return path.empty() ? -1 : tavrOpenRuntimeFile(path.c_str());
}

void CloseAndClear(int* fd) {
  if (fd == nullptr) return;
  if (*fd != -1) (void)close(*fd);
  *fd = -1;
}

}  // namespace

extern "C" {

// The runtime's shared files: read-write, mode 0666 whatever the mask (the
// servers of several users share them), a planted link or pipe refused.
static sysio::OpenSpec SharedFileSpec() {
  sysio::OpenSpec how;
  how.access = O_RDWR;
  how.create = true;
  how.mode = 0666;
  how.shared = 0666;
  return how;
}

static int OpenShared(const char* path, bool anyOwner) {
  if (path == nullptr) return -1;
  sysio::OpenSpec how = SharedFileSpec();
  how.anyOwner = anyOwner;
  const sysio::Opened o = sysio::OpenFile(path, how);
  if (!o.ok() && !o.missing()) (void)fprintf(stderr, "%s\n", o.error.c_str());
  if (!o.ok()) errno = o.error_number != 0 ? o.error_number : EPERM;
  return o.fd;
}

int tavrOpenRuntimeFile(const char* path) { return OpenShared(path, true); }

int fnOpenDebug(const char* name) {
  if (gnTavrDoDebug == 0) return 0;
  return OpenIn(gszTavrTmpDir, name);
}

void fnCloseDebug(int* fd) {
  if (gnTavrDoDebug == 0) return;
  CloseAndClear(fd);
}

int fnOpenAbortLog(void) {
  ghTavrAbortLog = -1;
  if (!DirectoryExists(gszTavrTmpDir)) return -1;
  ghTavrAbortLog = OpenIn(gszTavrTmpDir, "/qrxAbort.log");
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

int fnOpenTxt(const char* name) { return OpenIn(gszTavrHomeDir, name); }

void fnCloseTxt(int* fd) { CloseAndClear(fd); }

int fnOpenQelsDebug(const char* path, int inTmpDir) {
  if (inTmpDir != 0) return OpenIn(gszTavrTmpDir, path);
  // A file named by the DebugLog setting, in a folder that may be open to
  // others: one planted by another user is not written into.
  return OpenShared(path, false);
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
