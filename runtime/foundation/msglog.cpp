// The message-log writer: filter by catalogue and level mask first (a range
// test and one comparison, no formatting, no allocation), format outside the
// lock, then write and flush the line under gmtDebug. The detail is the text
// inserted into the line, and it may come from anywhere (a file's name, a
// peer's reply, a client's request, a card's command): its secrets are
// masked and its control characters escaped here, for every caller, so that
// no detail shows a card's password, ends the line and forges one of its
// own, or carries a terminal escape.
#include "runtime/foundation/msglog.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "base/logtext.h"
#include "base/secrets.h"
#include "runtime/foundation/debuglog.h"
#include "sysio/logopen.h"

extern "C" {
LoggingFlags loggingFlags = {{0, 0, 0}, {0, 0, 0, 0, 0, 0}};
FILE* flog = nullptr;
int bqrixLogClosed = 1;
char gszQelsDebugFile[260] = "";
int logFilePermissions = 0666;
}

namespace {

constexpr const char* kSections[3] = {"Launcher", "Resource Manager", "Connections Manager"};
constexpr const char* kLevelKeys[6] = {"LogTrace", "LogDebug", "LogInfo",
                                       "LogWarning", "LogError", "LogFatal"};
// Hundreds digit of each component's message ids.
constexpr int kComponentHundreds[3] = {1, 3, 5};

// Every line the level masks let through passes here: a bound set on it
// holds for every caller.
std::atomic<MsgLogLineGate> lineGate{nullptr};

constexpr const char* kLineFormat = "%s - %s - tid:%6d inst:%6d - %s : %s (%.*s:%d)\n";

void WriteLine(const char* text, size_t len);

// Formats the line into a stack buffer and writes it; only a line that does
// not fit (a long detail) is formatted on the heap.
void FormatAndWrite(const LogCatalogEntry& e, const char* when, int instance,
                    const char* detail, const char* file, int line) {
  const int tid = vpiThreadId();
  int fileLen = 0;
  file = ShortSourceName(file, &fileLen);
  char local[2048];
  const int n = snprintf(local, sizeof local, kLineFormat, e.code, when, tid, instance, e.text,
                         detail, fileLen, file, line);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof local) {
    WriteLine(local, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  snprintf(big.data(), big.size(), kLineFormat, e.code, when, tid, instance, e.text, detail,
           fileLen, file, line);
  WriteLine(big.data(), static_cast<size_t>(n));
}

void WriteLine(const char* text, size_t len) {
  EnterCriticalSection(&gmtDebug);
  if (flog != nullptr && bqrixLogClosed == 0) {
    (void)fwrite(text, 1, len, flog);  // a log cannot report its own failed write
    (void)fflush(flog);  // a log cannot report its own failed write
  }
  LeaveCriticalSection(&gmtDebug);
}

constexpr char kKind[] = "message log";

// The log's name is a setting and may name any file: the one opener of
// logs refuses a planted pipe (which would hold every logging thread once
// its buffer filled), a file of another user (who could forge lines), a
// file the server reads or keeps, another server's live report log and a
// file that holds anything but message lines. The configured mode is set
// on the open file, never through the umask.
FILE* OpenLogFile(const char* path) {
  if (path == nullptr || *path == '\0') return nullptr;
  sysio::LogRequest req;
  req.kind = kKind;
  req.how = sysio::ForAppending(static_cast<mode_t>(logFilePermissions & 07777));
  req.how.access = O_RDWR;
  req.lock = sysio::LogLock::kShared;
  req.looksLike = sysio::LooksLikeMessageLog;
  const sysio::Opened o = sysio::OpenLog(path, req);
  if (!o.ok()) {
    (void)fprintf(stderr, "message log (DebugLog) %s\n", o.error.c_str());
    return nullptr;
  }
  FILE* stream = fdopen(o.fd, "a+");
  if (stream == nullptr) {
    sysio::ForgetLog(o.fd);
    (void)close(o.fd);  // nothing written through it
    (void)fprintf(stderr, "message log (DebugLog) file '%s' not opened: it cannot be used as a stream\n", path);
  }
  return stream;
}

}  // namespace

extern "C" {

int ctimeString(char* buffer) {
  char text[64];
  buffer[0] = '\0';
  const time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1) || ctime_r(&now, text) == nullptr) return -1;
  text[24] = '\0';
  memcpy(buffer, text, 25);
  return 0;
}

const char* ShortSourceName(const char* file, int* length) {
  if (file == nullptr) file = "";
  const char* slash = strrchr(file, '/');
  const char* name = slash != nullptr ? slash + 1 : file;
  const char* dot = strrchr(name, '.');
  const size_t n = dot != nullptr && dot != name ? static_cast<size_t>(dot - name) : strlen(name);
  if (length != nullptr) *length = static_cast<int>(n < 255 ? n : 255);
  return name;
}

int ZNLogMsg(int id, const char* detail, int instance, const char* file, int line) {
  if (bqrixLogClosed != 0) return 0;
  const int index = GetLogMessageOffset(id, &loggingFlags);
  if (index < 0) return 0;
  if (const MsgLogLineGate gate = lineGate.load(std::memory_order_acquire); gate != nullptr && gate(id) == 0) return 0;
  char when[32];
  ctimeString(when);
  const LogCatalogEntry& e = esLog[index];
  try {
    // Masked before it is escaped: a control character is a blank to the
    // masker, as to the adapters' readers.
    const std::string shown = base::EscapeControls(base::MaskSecretsKeepingLength(detail ? detail : ""));
    FormatAndWrite(e, when, instance, shown.c_str(), file ? file : "", line);
  } catch (const std::bad_alloc&) {
    char fallback[1024];
    int fileLen = 0;
    const char* shown = ShortSourceName(file, &fileLen);
    const int n = snprintf(fallback, sizeof fallback, kLineFormat, e.code, when, vpiThreadId(),
                           instance, e.text, "FAILED TO ALLOCATE MEMORY", fileLen, shown, line);
    if (n > 0) WriteLine(fallback, strnlen(fallback, sizeof fallback));
  }
  return 1;
}

void SetMsgLogLineGate(MsgLogLineGate gate) { lineGate.store(gate, std::memory_order_release); }

void LogLoggingFlags(const LoggingFlags* oldFlags, const LoggingFlags* newFlags) {
  if (oldFlags == nullptr || newFlags == nullptr) return;
  for (int c = 0; c < 3; ++c) {
    for (int level = 0; level < 6; ++level) {
      const unsigned bit = 1u << level;
      const bool wasOn = (oldFlags->wMask[c] & bit) != 0;
      const bool isOn = (newFlags->wMask[c] & bit) != 0;
      if (wasOn == isOn) continue;
      const int block = level * 1000 + kComponentHundreds[c] * 100;
      ZN_LOG_MSG(block + (isOn ? 1 : 2), "", -1, "msglog");
    }
  }
}

void INILoggingFlags(HPROFILE profile) {
  flog = OpenLogFile(gszQelsDebugFile);
  bqrixLogClosed = flog == nullptr ? 1 : 0;
  LoggingFlags fresh = {};
  for (int c = 0; c < 3; ++c) {
    for (int level = 0; level < 6; ++level) {
      if (myGetPrivateProfileInt(kSections[c], kLevelKeys[level], 0, profile) != 0)
        fresh.wMask[c] = static_cast<uint16_t>(fresh.wMask[c] | (1u << level));
    }
  }
  const LoggingFlags none = {};
  memcpy(loggingFlags.wMask, fresh.wMask, sizeof fresh.wMask);
  LogLoggingFlags(&none, &loggingFlags);
}

void TerminateQRIXLog(void) {
  EnterCriticalSection(&gmtDebug);
  bqrixLogClosed = 1;
  if (flog != nullptr) {
    sysio::ForgetLog(fileno(flog));
    (void)fclose(flog);  // a log cannot report its own failed write
  }
  flog = nullptr;
  LeaveCriticalSection(&gmtDebug);
}

int RecheckQRIXLog(void) {
  EnterCriticalSection(&gmtDebug);
  std::string problem;
  if (flog != nullptr) {
    try {
      problem = sysio::LogProblemNow(fileno(flog), gszQelsDebugFile, kKind);
    } catch (const std::bad_alloc&) {
      problem.clear();  // the log stays as it was opened
    }
  }
  if (!problem.empty()) {
    bqrixLogClosed = 1;
    sysio::DropLog(fileno(flog), gszQelsDebugFile);
    (void)fclose(flog);  // lines written before are the server's own
    flog = nullptr;
  }
  const int open = flog != nullptr ? 1 : 0;
  LeaveCriticalSection(&gmtDebug);
  if (!problem.empty()) {
    sysio::NoteRefusedLog(std::string(kKind) + " " + gszQelsDebugFile + ": " + problem);
    (void)fprintf(stderr, "message log (DebugLog) file '%s' not written from now on: %s\n", gszQelsDebugFile,
                  problem.c_str());
  }
  return open;
}

}  // extern "C"
