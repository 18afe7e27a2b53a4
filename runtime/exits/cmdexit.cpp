// Command exits: the exit text (with its argument) is a command of the map's
// author, run by the shell; the map's data reaches it either as further
// arguments or in a private temporary file, and never passes through the
// shell: the data words are handed over as positional parameters ("$@"), so
// quotes, semicolons or `$(...)` in the data stay plain text. Whatever the
// command writes to its standard output is the exit's result data.
#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/exits/exitproc.h"
#include "runtime/foundation/debuglog.h"
#include "mapcodes.h"
#include "runtime/cardio/tavrio_internal.h"
#include "sysio/paths.h"

extern char** environ;

namespace {

constexpr size_t kPiece = 80;
constexpr size_t kGrow = 65535;

int32_t Fail(EXITPARAM* ep, int code, const char* what) {
  ep->nReturn = code;
  TAVR_DEBUG(errno, what, "");
  return 0;
}

bool FileMode(const char* arg) {
  if (arg == nullptr) return false;
  while (*arg == ' ' || *arg == '\t') ++arg;
  return strncasecmp(arg, "file=", 5) == 0;
}

// The data as words split at blanks, as the shell would split it.
std::vector<std::string> DataWords(const EXITPARAM* ep) {
  std::vector<std::string> words;
  const char* data = static_cast<const char*>(ep->lpDataToApp);
  if (data == nullptr) return words;
  std::string text(data, strnlen(data, ep->dwToLen));
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// A private temporary file holding the data; "" after a failure (code set).
std::string WriteTempFile(const EXITPARAM* ep, int* code) {
  const char* dir = std::getenv("QRX_TMP_DIR");
  const std::string folder = dir && *dir ? dir : "/tmp";
  if (folder.size() + 14 >= 4096) {
    *code = kIoTempName;
    return "";
  }
  std::string name;
  sysio::PathResult why;
  const int fd = sysio::CreateTemporary(folder, "qrxexit", "", 0600, &name, &why);  // the data may be private
  if (fd < 0) {
    *code = kIoCreateTempFile;
    return "";
  }
  const char* p = static_cast<const char*>(ep->lpDataToApp);
  size_t left = p ? ep->dwToLen : 0;
  while (left > 0) {
    ssize_t w = write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      (void)close(fd);
      (void)sysio::RemoveFile(name);  // the write failure is what gets reported
      *code = kIoWriteTemp;
      return "";
    }
    if (w == 0) break;
    p += w;
    left -= size_t(w);
  }
  if (close(fd) != 0) {
    (void)sysio::RemoveFile(name);  // a part-written file is no input for the command
    *code = kIoWriteTemp;
    return "";
  }
  return name;
}

// Starts /bin/sh -c script with the given positional parameters, its
// standard output on *out. The child's pid, or -1.
pid_t Start(const std::string& script, const std::vector<std::string>& params, int* out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<char*> argv;
  std::string sh = "/bin/sh", dashc = "-c", zero = "sh";
  argv.push_back(sh.data());
  argv.push_back(dashc.data());
  argv.push_back(const_cast<char*>(script.c_str()));
  argv.push_back(zero.data());
  for (const std::string& p : params) argv.push_back(const_cast<char*>(p.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  // The command gets no standard input of ours, so it can never wait on it.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  (void)close(fds[1]);
  if (rc != 0) {
    (void)close(fds[0]);
    errno = rc;
    return -1;
  }
  *out = fds[0];
  return pid;
}

// Reads the command's output in 80-byte pieces into a buffer grown 65535
// bytes at a time. False when memory ran out.
bool ReadOutput(int fd, EXITPARAM* ep) {
  char* buf = nullptr;
  size_t cap = 0, used = 0;
  char piece[kPiece];
  for (;;) {
    ssize_t got = read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (used + size_t(got) > cap) {
      char* grown = static_cast<char*>(std::realloc(buf, cap + kGrow));
      if (grown == nullptr) {
        std::free(buf);
        ep->lpDataFromApp = nullptr;
        ep->dwFromLen = 0;
        return false;
      }
      std::memset(grown + cap, 0, kGrow);
      buf = grown;
      cap += kGrow;
    }
    std::memcpy(buf + used, piece, size_t(got));
    used += size_t(got);
  }
  ep->lpDataFromApp = buf;
  ep->dwFromLen = uint32_t(used);
  return true;
}

}  // namespace

extern "C" int32_t TavrExit(TavrIOState* st, char* text, char* arg, EXITPARAM* ep) {
  ep->nReturn = EXITPARAM_RC_FAILED;  // until the command has run
  if (MAPSTORUN* m = qrx::cardio::MapOf(st)) ep->dwMapInstance = m->dwInstance;
  if (text == nullptr) return Fail(ep, kIoMemAlloc, "TavrExit(): no command");
  bool fileMode = FileMode(arg);
  std::string tmp;
  std::string script = text;
  std::vector<std::string> params;
  if (fileMode) {
    int code = 0;
    tmp = WriteTempFile(ep, &code);
    if (tmp.empty()) return Fail(ep, code, "TavrExit(): temporary file");
    script += " \"$1\"";
    params.push_back(tmp);
  } else {
    script += " ";
    script += arg ? arg : "";
    script += " \"$@\"";
    params = DataWords(ep);
  }
  int out = -1;
  pid_t pid = Start(script, params, &out);
  if (pid < 0) {
    if (!tmp.empty()) (void)sysio::RemoveFile(tmp);  // a temporary file of ours; the run already has its result
    return Fail(ep, kIoOpenPipe, "TavrExit(): command not started");
  }
  bool read = ReadOutput(out, ep);
  (void)close(out);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (!tmp.empty()) (void)sysio::RemoveFile(tmp);  // a temporary file of ours; the run already has its result
  if (!read) return Fail(ep, kIoNoMemStream, "TavrExit(): no memory for the output");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    ep->nReturn = 0;
    return 1;
  }
  char line[80];
  std::snprintf(line, sizeof line, "TavrExit Application Error; Returned: %ld",
                long(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
  TAVR_DEBUG(0, line, "");
  ep->nReturn = kIoPipeClose;
  return 0;
}
