// Openers and closers of the runtime's own files. A file is opened without
// following a symbolic link, created exclusively when missing (so two
// processes starting together cannot truncate each other's first records)
// and given mode 0666 with fchmod instead of clearing the process's
// file-creation mask, which would leak into files other threads create.
#include "runtime/foundation/logfiles.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/foundation/debuglog.h"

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

int tavrOpenRuntimeFile(const char* path) {
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(path, flags | O_CREAT | O_EXCL, 0666);
  if (fd != -1) {
    (void)fchmod(fd, 0666);  // the mode the runtime's shared files need, whatever the mask
    return fd;
  }
  if (errno != EEXIST) return -1;
  return open(path, flags);
}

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
  return path == nullptr ? -1 : tavrOpenRuntimeFile(path);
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
