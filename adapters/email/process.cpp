// Process mode: the pipe form of the call record, the child side that runs
// entries by name from the jump table, and the caller side that starts a
// child, keeps it for a clean-up call and reaps it when it is done.
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "adapters/common/entry.h"
#include "adapters/common/log.h"
#include "adapters/common/result.h"
#include "exitparam_text.h"
#include "jumptable.h"

namespace {

// Received parts are bounded before anything is allocated for them.
constexpr int64_t kMaxName = 256;
constexpr int64_t kMaxCmdLine = 1 << 20;
constexpr int64_t kMaxData = UINT32_MAX;

// Reads `length` bytes of a part into a new heap block (NUL-terminated when
// `text`); null for length 0. 0, 12, or the read's result.
int ReadPart(int fd, int64_t length, bool text, char** out) {
  *out = nullptr;
  if (length == 0) return 0;
  char* block = static_cast<char*>(malloc(static_cast<size_t>(length) + (text ? 1 : 0)));
  if (block == nullptr) return 12;
  if (const int rc = safe_read(fd, block, static_cast<size_t>(length))) {
    free(block);
    return rc;
  }
  if (text) block[length] = '\0';
  *out = block;
  return 0;
}

void ClosePipe(int32_t* fd) {
  if (*fd >= 0) (void)close(*fd);
  *fd = -1;
}

void CloseAll(AdapterProcess* p) {
  ClosePipe(&p->toChild[0]);
  ClosePipe(&p->toChild[1]);
  ClosePipe(&p->fromChild[0]);
  ClosePipe(&p->fromChild[1]);
}

// The child is done (or is told so by its closed pipes): wait for it, so
// that no finished child is left behind as a zombie.
void Reap(AdapterProcess* p, bool stop) {
  CloseAll(p);
  if (p->pid <= 0) return;
  if (stop) kill(p->pid, SIGTERM);
  while (waitpid(p->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  p->pid = 0;
}

}  // namespace

extern "C" {

// Writes everything; a reader that has gone away gives EPIPE, not SIGPIPE
// (the signal would end the host process).
QRX_EXPORT int safe_write(int fd, const void* data, size_t length) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  int rc = 0;
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = errno;
      break;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  if (rc == EPIPE && !wasPending) {
    const timespec none{0, 0};
    sigtimedwait(&pipeSet, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc;
}

QRX_EXPORT int safe_read(int fd, void* buffer, size_t length) {
  char* p = static_cast<char*>(buffer);
  while (length > 0) {
    const ssize_t n = read(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EXITPARAM_PIPE_EOF;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

}  // extern "C"

namespace {

// A data pointer that is null is sent with length 0, whatever its length
// field says (a caller that freed its data must not make us read it).
// `whole`, when not null, is the record's whole message, sent after the
// parts (cut to EXITPARAM_PIPE_MAX_MESSAGE) with EXITPARAM_PIPE_MAGIC_WHOLE;
// otherwise the header carries `magic`.
int SendRecord(EXITPARAM* r, int fd, const char* name, int64_t magic, const std::string* whole) {
  WriteDebug("Sending ExitParam...");
  _DebugInput(r);
  ExitParamPipeHeader h{};
  h.magic = whole != nullptr ? int64_t{EXITPARAM_PIPE_MAGIC_WHOLE} : magic;
  h.nameLength = name ? static_cast<int64_t>(strlen(name)) : 0;
  h.cmdLineLength = r->lpszCmdLine ? static_cast<int64_t>(strlen(r->lpszCmdLine)) : 0;
  h.dwSize = r->dwSize;
  h.dwToLen = r->lpDataToApp ? r->dwToLen : 0;
  h.dwFromLen = r->lpDataFromApp ? r->dwFromLen : 0;
  h.uRetryCount = r->uRetryCount;
  h.uRetryInterval = r->uRetryInterval;
  h.bRollback = r->bRollback;
  h.bCleanup = r->bCleanup;
  h.nReturn = r->nReturn;
  memcpy(h.szErrMsg, r->szErrMsg, sizeof h.szErrMsg);
  memcpy(h.szFile, r->szFile, sizeof h.szFile);
  int rc = safe_write(fd, &h, sizeof h);
  if (rc == 0 && h.nameLength) rc = safe_write(fd, name, static_cast<size_t>(h.nameLength));
  if (rc == 0 && h.cmdLineLength) rc = safe_write(fd, r->lpszCmdLine, static_cast<size_t>(h.cmdLineLength));
  if (rc == 0 && h.dwToLen) rc = safe_write(fd, r->lpDataToApp, static_cast<size_t>(h.dwToLen));
  if (rc == 0 && h.dwFromLen) rc = safe_write(fd, r->lpDataFromApp, static_cast<size_t>(h.dwFromLen));
  if (rc == 0 && whole != nullptr) {
    const int64_t length =
        std::min(static_cast<int64_t>(whole->size()), static_cast<int64_t>(EXITPARAM_PIPE_MAX_MESSAGE));
    rc = safe_write(fd, &length, sizeof length);
    if (rc == 0 && length) rc = safe_write(fd, whole->data(), static_cast<size_t>(length));
  }
  return rc;
}

// The record changes only after the whole call record has arrived. The
// header's magic goes to *magic when it is not null.
int ReceiveRecord(EXITPARAM* r, int fd, char** name, int64_t* magic) {
  ExitParamPipeHeader h{};
  if (const int rc = safe_read(fd, &h, sizeof h)) return rc;
  if (h.nameLength < 0 || h.nameLength > kMaxName || h.cmdLineLength < 0 || h.cmdLineLength > kMaxCmdLine ||
      h.dwToLen < 0 || h.dwToLen > kMaxData || h.dwFromLen < 0 || h.dwFromLen > kMaxData)
    return EINVAL;
  char* parts[4] = {nullptr, nullptr, nullptr, nullptr};
  const int64_t lengths[4] = {h.nameLength, h.cmdLineLength, h.dwToLen, h.dwFromLen};
  int rc = 0;
  for (int i = 0; i < 4 && rc == 0; ++i) rc = ReadPart(fd, lengths[i], i < 2, &parts[i]);
  char* whole = nullptr;
  if (rc == 0 && h.magic == EXITPARAM_PIPE_MAGIC_WHOLE) {
    int64_t length = 0;
    rc = safe_read(fd, &length, sizeof length);
    if (rc == 0 && (length < 0 || length > EXITPARAM_PIPE_MAX_MESSAGE)) rc = EINVAL;
    if (rc == 0) rc = ReadPart(fd, length, true, &whole);
  }
  if (rc == 0 && parts[0] == nullptr) {
    parts[0] = static_cast<char*>(calloc(1, 1));
    if (parts[0] == nullptr) rc = 12;
  }
  if (rc != 0) {
    for (char* p : parts) free(p);
    free(whole);
    return rc;
  }
  r->dwSize = static_cast<uint32_t>(h.dwSize);
  r->dwToLen = static_cast<uint32_t>(h.dwToLen);
  r->dwFromLen = static_cast<uint32_t>(h.dwFromLen);
  r->uRetryCount = static_cast<uint32_t>(h.uRetryCount);
  r->uRetryInterval = static_cast<uint32_t>(h.uRetryInterval);
  r->bRollback = static_cast<int32_t>(h.bRollback);
  r->bCleanup = static_cast<int32_t>(h.bCleanup);
  r->nReturn = static_cast<int32_t>(h.nReturn);
  // Through the one setter, so that a whole message longer than szErrMsg
  // stays with the record for its readers (the report log).
  if (whole != nullptr && whole[0] != '\0') {
    ExitParamSetMessage(r, whole);
  } else {
    h.szErrMsg[sizeof h.szErrMsg - 1] = '\0';
    ExitParamSetMessage(r, h.szErrMsg);
  }
  free(whole);
  memcpy(r->szFile, h.szFile, sizeof r->szFile);
  r->szFile[sizeof r->szFile - 1] = '\0';
  r->lpszCmdLine = parts[1];
  r->lpDataToApp = parts[2];
  r->lpDataFromApp = parts[3];
  *name = parts[0];
  if (magic != nullptr) *magic = h.magic;
  WriteDebug("Received ExitParam...");
  _DebugInput(r);
  return 0;
}

// The answer to a request: in the whole form where the request asked for
// it and the message is longer than szErrMsg holds.
int SendAnswer(EXITPARAM* r, int fd, int64_t requestMagic) {
  if (requestMagic == EXITPARAM_PIPE_MAGIC_ASKS) {
    const std::string text = ExitParamMessageText(*r);
    if (text.size() > EXITPARAM_MSG_MAX) return SendRecord(r, fd, "", EXITPARAM_PIPE_MAGIC, &text);
  }
  return SendRecord(r, fd, "", EXITPARAM_PIPE_MAGIC, nullptr);
}

}  // namespace

extern "C" {

QRX_EXPORT int SendExitParam(EXITPARAM* r, int fd, const char* name) {
  return SendRecord(r, fd, name, EXITPARAM_PIPE_MAGIC, nullptr);
}

QRX_EXPORT int ReceiveExitParam(EXITPARAM* r, int fd, char** name) { return ReceiveRecord(r, fd, name, nullptr); }

// The child side: a call, and its clean-up call when the first announced
// one. The library is held started across both calls (a start of its own
// beside the entries' would start it twice). One record serves both calls, so what the entry kept in it (lpv and
// the extended fields, which the pipe does not carry) reaches the clean-up.
QRX_EXPORT int samain(void) {
  if (!HoldLibrary()) return -1;
  EXITPARAM r;
  memset(&r, 0, sizeof r);
  int result = 0;
  for (int call = 0; call < 2; ++call) {
    WriteDebug("samain: in Receive Loop");
    char* name = nullptr;
    int64_t asked = 0;
    if (ReceiveRecord(&r, 0, &name, &asked) != 0) {
      result = -3;
      break;
    }
    const JumpEntry* e = jumptable;
    while (e->name != nullptr && strcmp(e->name, name) != 0) ++e;
    free(name);
    if (e->name == nullptr) {
      result = -2;
      break;
    }
    e->entry(&r);
    free(r.lpszCmdLine);
    free(r.lpDataToApp);
    r.lpszCmdLine = nullptr;
    r.lpDataToApp = nullptr;
    const int sent = SendAnswer(&r, 1, asked);
    free(r.lpDataFromApp);
    r.lpDataFromApp = nullptr;
    r.dwFromLen = 0;
    if (sent != 0) {
      result = -4;
      break;
    }
    if (!r.bCleanup) break;
  }
  ReleaseLibrary();
  return result;
}

QRX_EXPORT int start_adapter(AdapterProcess* p, const char* program) {
  p->toChild[0] = p->toChild[1] = p->fromChild[0] = p->fromChild[1] = -1;
  // Close-on-exec, so that children the host starts elsewhere never hold
  // these pipes open (the child's own ends are duplicated onto 0 and 1).
  if (pipe2(p->toChild, O_CLOEXEC) != 0) return 2000 + errno;
  if (pipe2(p->fromChild, O_CLOEXEC) != 0) {
    const int e = errno;
    CloseAll(p);
    return 2000 + e;
  }
  pid_t pid = fork();
  if (pid < 0 && errno == EAGAIN) {
    int reaped = 0;
    while (waitpid(-1, nullptr, WNOHANG) > 0) ++reaped;
    if (reaped == 0) {
      CloseAll(p);
      return 3011;
    }
    pid = fork();  // a process slot was freed: one more try
  }
  if (pid < 0) {
    const int e = errno;
    CloseAll(p);
    return 3000 + e;
  }
  if (pid > 0) {
    ClosePipe(&p->toChild[0]);
    ClosePipe(&p->fromChild[1]);
    p->pid = pid;
    return 0;
  }
  ClosePipe(&p->toChild[1]);
  ClosePipe(&p->fromChild[0]);
  if (dup2(p->toChild[0], 0) < 0) _exit(errno);
  if (dup2(p->fromChild[1], 1) < 0) _exit(errno);
  for (int fd = 3; fd <= 15; ++fd) (void)close(fd);
  if (p->toChild[0] > 15) (void)close(p->toChild[0]);
  if (p->fromChild[1] > 15) (void)close(p->fromChild[1]);
  if (program != nullptr && program[0] != '\0') {
    execlp(program, program, static_cast<char*>(nullptr));
    perror(program);
    const char* path = getenv("PATH");
    (void)fprintf(stderr, "PATH is %s\n", path ? path : "");
    _exit(0);
  }
  samain();
  _exit(0);
}

// The caller's command line and input data stay the caller's: the copies
// the exchange brings back are freed and the caller's pointers restored.
QRX_EXPORT AdapterProcess* call_adapter(EXITPARAM* r, const char* name, const char* program) {
  AdapterProcess* p = nullptr;
  const bool first = r->bCleanup == 0;
  if (!first) {
    p = static_cast<AdapterProcess*>(r->lpv);
    if (p == nullptr) {
      HandleTavrinexResult(r, -1, "Could not load adapter.");
      return nullptr;
    }
    r->lpv = p->next;
  } else {
    p = static_cast<AdapterProcess*>(calloc(1, sizeof(AdapterProcess)));
    if (p == nullptr) {
      HandleTavrinexResult(r, -1, "Insufficient memory to continue.");
      return nullptr;
    }
    if (const int c = start_adapter(p, program)) {
      free(p);
      HandleTavrinexResult(r, -c, "Could not load adapter.");
      return nullptr;
    }
  }
  char* const cmdLine = r->lpszCmdLine;
  void* const toApp = r->lpDataToApp;
  int code = 0;
  const char* text = nullptr;
  char* answered = nullptr;
  if (SendRecord(r, p->toChild[1], name, EXITPARAM_PIPE_MAGIC_ASKS, nullptr) != 0) {
    code = -3;
    text = "Error Sending Data.";
  } else if (ReceiveRecord(r, p->fromChild[0], &answered, nullptr) != 0) {
    code = -4;
    text = "Error Receiving Data.";
  }
  free(answered);
  if (r->lpszCmdLine != cmdLine) free(r->lpszCmdLine);
  if (r->lpDataToApp != toApp) free(r->lpDataToApp);
  r->lpszCmdLine = cmdLine;
  r->lpDataToApp = toApp;
  if (code != 0) {
    Reap(p, true);
    free(p);
    HandleTavrinexResult(r, code, text);
    return nullptr;
  }
  if (first && r->bCleanup) {
    p->next = static_cast<AdapterProcess*>(r->lpv);
    r->lpv = p;
    return p;
  }
  Reap(p, false);
  free(p);
  return nullptr;
}

}  // extern "C"
