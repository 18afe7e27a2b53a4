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
#include "sysio/folder.h"
#include "sysio/logopen.h"
#include "sysio/opener.h"
#include "sysio/placement.h"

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

// What a log of the runtime's own begins with: the heading line the opener
// writes into a file it starts, and the lines an earlier version began it
// with (or that the log's own writer leaves first after emptying it).
struct OwnLogKind {
  const char* kind;
  const char* heading;
  bool (*looksLike)(int fd);
};

// The file's first line, up to `room` bytes; false when it cannot be read.
bool FirstLine(int fd, size_t room, std::string* line) {
  const auto head = sysio::LogHead(fd, room);
  if (!head) return false;
  *line = head->substr(0, head->find('\n'));
  return true;
}

// A debug log: a debug record ("PROCESS_ID: ...") after the writer emptied
// it at its size cap, or the registry's counters that its dump (written
// into the same kind of file, tavrshm.log) rewrites from the start.
bool LooksLikeDebugLog(int fd) {
  std::string line;
  if (!FirstLine(fd, 64, &line)) return false;
  return line.rfind("PROCESS_ID: ", 0) == 0 || line.rfind("Quantity In ID List:", 0) == 0;
}

// An abort log: each entry begins with the time as ctime(3) gives it.
bool LooksLikeAbortLog(int fd) {
  std::string line;
  if (!FirstLine(fd, 64, &line)) return false;
  struct tm when {};
  const char* rest = strptime(line.c_str(), "%a %b %d %H:%M:%S %Y", &when);
  return line.size() == 24 && rest != nullptr && *rest == '\0';
}

constexpr OwnLogKind kDebugLog = {"runtime debug log", "qrx runtime debug log started", LooksLikeDebugLog};
constexpr OwnLogKind kAbortLog = {"abort log", "qrx abort log started", LooksLikeAbortLog};
constexpr OwnLogKind kEventsLog = {"events log", "qrx events log started", nullptr};
// The map debug file in the temporary folder holds what the message log's
// file holds when the DebugLog setting names one.
constexpr OwnLogKind kMapDebugFile = {"map debug file", "qrx map debug file started", sysio::LooksLikeMessageLog};

// An existing file at the log's name is written only when it is an earlier
// log of its kind: an operator's file or a copy of a system file left in
// the temporary folder or the home is refused and left as it was.
sysio::LogRequest OwnLogSpec(const OwnLogKind& k) {
  sysio::LogRequest req;
  req.kind = k.kind;
  req.how = OwnFileSpec();
  req.heading = k.heading;
  req.looksLike = k.looksLike;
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
int OpenIn(const char* directory, const char* name, const OwnLogKind& kind) {
  const std::string path = BuildPath(directory, name);
  return path.empty() ? -1 : OpenLogWith(path.c_str(), OwnLogSpec(kind), true);
}

// Removes the log `name` in `directory` at a start when it is an earlier
// log of its kind (or empty): anything else at the name (an operator's
// file, a copy of a system file) stays as it is, and the open that follows
// refuses it with the reason. Removed while the name still reaches the file
// looked at, so a file put there since is never taken. 0, or -1.
int RemoveOwnLog(const char* directory, const char* name, const OwnLogKind& kind) {
  const std::string path = BuildPath(directory, name);
  if (path.empty()) return -1;
  sysio::LogRequest req = OwnLogSpec(kind);
  req.how.create = false;
  // The opener takes only an earlier log of the kind or an empty file.
  const sysio::Opened o = sysio::OpenLog(path, req);
  if (!o.ok()) return o.missing() ? 0 : -1;
  const sysio::Folder folder = sysio::Folder::Open(directory);
  const std::string leaf = path.substr(path.rfind('/') + 1);
  const int result = folder.ok() && sysio::RemoveIfReaches(folder, leaf, o.fd) == 0 ? 0 : -1;
  sysio::ForgetLog(o.fd);
  (void)close(o.fd);  // about to go: nothing more written
  return result;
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
  return OpenIn(gszTavrTmpDir, name, kDebugLog);
}

void fnCloseDebug(int* fd) {
  if (gnTavrDoDebug == 0) return;
  CloseAndClear(fd);
}

int fnOpenAbortLog(void) {
  ghTavrAbortLog = -1;
  if (!DirectoryExists(gszTavrTmpDir)) return -1;
  ghTavrAbortLog = OpenIn(gszTavrTmpDir, "/qrxAbort.log", kAbortLog);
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

int fnOpenTxt(const char* name) { return OpenIn(gszTavrHomeDir, name, kEventsLog); }

int fnRemoveTxt(const char* name) { return RemoveOwnLog(gszTavrHomeDir, name, kEventsLog); }

int fnRemoveQelsDebug(const char* name) { return RemoveOwnLog(gszTavrTmpDir, name, kMapDebugFile); }

void fnCloseTxt(int* fd) { CloseAndClear(fd); }

int fnOpenQelsDebug(const char* path, int inTmpDir) {
  if (inTmpDir != 0) return OpenIn(gszTavrTmpDir, path, kMapDebugFile);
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
