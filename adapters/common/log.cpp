// One writer for every log: kind filters, lazy open of errors-only logs, the
// date/time/id prefix, echo to standard error, and the closing lines.
#include "log.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/logtext.h"
#include "base/secrets.h"
#include "logfile.h"
#include "paths.h"
#include "platform/qrixpi.h"
#include "result.h"
#include "timeutil.h"

namespace {

const uint32_t kPrefixFlags = LOG_SHOWDATE | LOG_SHOWTIME | LOG_PGMR | LOG_SHOWTID | LOG_SHOWPID;

bool KindPasses(const LogInfo* log, int kind) {
  switch (kind) {
    case MSG_VERBOSE: return (log->flags & LOG_VERBOSE) != 0;
    case MSG_BRIEF: return (log->flags & LOG_VERBOSE) == 0;
    case MSG_PGMR: return (log->flags & LOG_PGMR) != 0;
    case MSG_X: return (log->flags & LOG_HOLDX) == 0;
    case MSG_EXTENDED: return (log->flags & LOG_EXTENDED) != 0;
    default: return true;
  }
}

std::string Prefix(const LogInfo* log) {
  std::string p;
  const uint32_t f = log->flags;
  char date[16], clock[16];
  GetDateAndTime(clock, sizeof clock, date, sizeof date);
  if ((f & LOG_SHOWDATE) && (f & LOG_SHOWTIME)) p = std::string(date) + " " + clock + " ";
  else if (f & LOG_SHOWDATE) p = std::string(date) + " ";
  else if (f & LOG_SHOWTIME) p = std::string(clock) + " ";
  char ids[32];
  if (f & LOG_SHOWPID) {
    snprintf(ids, sizeof ids, "%04d%c", vpiProcessId(), (f & LOG_SHOWTID) ? ':' : ' ');
    p += ids;
  }
  if (f & LOG_SHOWTID) {
    snprintf(ids, sizeof ids, "%04d ", vpiThreadId());
    p += ids;
  }
  return p;
}

// A line as it may stand in a log file: a peer's text (a server's reply, a
// message's header) brings no line end of its own, for every reply and
// header line is split at its line feed before it is logged; its other
// control characters (a carriage return, a terminal escape) are shown as
// \xNN, so that whoever reads the log sees no overwritten or forged line.
// Line feeds and tabs are the writer's own layout and stay as they are.
std::string Shown(const std::string& body) {
  std::string out;
  out.reserve(body.size());
  for (const char c : body) {
    if (c == '\n' || c == '\t' || !base::IsControlCharacter(static_cast<unsigned char>(c))) out += c;
    else out += base::EscapeControls(std::string_view(&c, 1));
  }
  return out;
}

void Write(LogInfo* log, int kind, const char* format, va_list args) {
  if (format == nullptr || log == nullptr) return;
  if (kind == MSG_X && (log->flags & LOG_HOLDX)) return;
  if (!IsActiveLog(log)) {
    if (kind != MSG_ERROR || log->pendingName[0] == '\0') return;
    // Tried once: a log that cannot be opened stays closed.
    const bool opened = OpenLog(log, log->pendingName, (log->flags & LOG_NEWFILE) != 0, 0, nullptr) != 0;
    log->pendingName[0] = '\0';
    if (!opened) return;
  }
  if (!KindPasses(log, kind)) return;
  if ((log->flags & LOG_ERRORSONLY) && kind != MSG_ERROR) return;
  if (fseek(log->file, 0, SEEK_END) != 0) return;

  va_list copy;
  va_copy(copy, args);
  const int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string body(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(body.data(), body.size() + 1, format, args);

  std::string line;
  const bool bracket = kind == MSG_PGMR && format[0] != '[';
  if ((log->flags & kPrefixFlags) || bracket) line = Prefix(log);
  // Every trace and debug line of the adapters passes here: what a caller
  // forgot to mask is masked all the same.
  body = Shown(base::MaskSecretsKeepingLength(body));
  if (bracket) line += "[" + body + "]";
  else line += body;
  line += "\n";
  (void)fwrite(line.data(), 1, line.size(), log->file);  // a log cannot report its own failed write
  (void)fflush(log->file);  // a log cannot report its own failed write
  if (log->flags & LOG_VISUAL) {
    (void)fwrite(line.data(), 1, line.size(), stderr);
    (void)fflush(stderr);
  }
}

}  // namespace

extern "C" {

QRX_EXPORT int loOpenLog(LogInfo* log, const char* path, uint32_t flags, const char* sizeText,
                         void* out) {
  if (log == nullptr || path == nullptr) return 0;
  log->flags = flags;
  log->prefixRoom = (flags & (LOG_SHOWDATE | LOG_SHOWTIME | LOG_PGMR | LOG_SHOWTID | LOG_SHOWPID))
                        ? 40
                        : 0;
  const long size = static_cast<long>(GetSizeParamValue(sizeText));
  if (flags & LOG_ERRORSONLY) {
    snprintf(log->pendingName, sizeof log->pendingName, "%s", path);
    return 1;
  }
  return OpenLog(log, path, (flags & LOG_NEWFILE) != 0, size, out);
}

QRX_EXPORT int OpenLog(LogInfo* log, const char* path, int truncate, long, void*) {
  if (log == nullptr) return 0;
  log->lastMsgNum = 0;
  log->isOpen = 0;
  if (log->file == nullptr) {
    if (path == nullptr || path[0] == '\0') return 0;
    std::string why;
    log->file = OpenLogFile(path, truncate != 0, &why);
    if (log->file == nullptr) {
      // The log itself cannot say so: standard error does.
      (void)fprintf(stderr, "Log file '%s' not opened: %s.\n", path, why.c_str());
      return 0;
    }
  }
  log->isOpen = 1;
  pmsg(log, "[OpenLog: logfile %p opened.]", static_cast<void*>(log->file));
  return 1;
}

QRX_EXPORT int OpenLogEx(LogInfo* log, const char* path, int truncate, const char* sizeText,
                         int verbose, void* out) {
  uint32_t flags = (truncate ? LOG_NEWFILE : 0) | (verbose ? LOG_VERBOSE : 0);
  return loOpenLog(log, path, flags, sizeText, out);
}

QRX_EXPORT void CloseLog(LogInfo* log, int code) {
  if (log == nullptr) return;
  if (IsActiveLog(log)) {
    log->lastMsgNum = code;
    char clock[16], date[16];
    GetDateAndTime(clock, sizeof clock, date, sizeof date);
    switch (code) {
      case LOGCLOSE_NONE: break;
      case LOGCLOSE_DEFERRED: msg(log, "Run Completed at %s on %s.  Cleanup deferred.", clock, date); break;
      case LOGCLOSE_COMPLETED: msg(log, "Run Completed at %s on %s.", clock, date); break;
      case LOGCLOSE_AUDITEND: msg(log, "\nEND %s AUDIT", GetAdapterType(nullptr)); break;
      case LOGCLOSE_TERMINATED: msg(log, "Run Terminated at %s on %s.", clock, date); break;
      default: msg(log, "Internal Error: Exit Code %d.", code); break;
    }
    if (code == LOGCLOSE_DEFERRED) {
      msg(log, " ");
      (void)fflush(log->file);  // a log cannot report its own failed write
      return;
    }
    pmsg(log, "[CloseLog: logfile %p closed.]", static_cast<void*>(log->file));
    msg(log, " ");
    (void)fclose(log->file);  // a log cannot report its own failed write
    log->file = nullptr;
    log->isOpen = 0;
  } else if (code == LOGCLOSE_DEFERRED) {
    return;
  }
  log->pendingName[0] = '\0';
  if (IsGlobalLog(log)) SetGlobalLog(nullptr);
}

QRX_EXPORT int IsActiveLog(const LogInfo* log) {
  return log != nullptr && log->isOpen && log->file != nullptr;
}
QRX_EXPORT int IsVerboseLog(const LogInfo* log) { return log && (log->flags & LOG_VERBOSE) ? 1 : 0; }
QRX_EXPORT int IsExtendedLog(const LogInfo* log) { return log && (log->flags & LOG_EXTENDED) ? 1 : 0; }
QRX_EXPORT int IsErrorLog(const LogInfo* log) { return log && (log->flags & LOG_ERRORSONLY) ? 1 : 0; }
QRX_EXPORT int GetLogFD(const LogInfo* log) { return IsActiveLog(log) ? fileno(log->file) : -1; }
QRX_EXPORT int GetLastMsgNum(const LogInfo* log) { return log ? log->lastMsgNum : -1; }

QRX_EXPORT void postmsgV(LogInfo* log, int kind, const char* format, va_list args) {
  Write(log, kind, format, args);
}

QRX_EXPORT void postmsg(LogInfo* log, int kind, const char* format, ...) {
  va_list a;
  va_start(a, format);
  Write(log, kind, format, a);
  va_end(a);
}

#define DEFINE_WRITER(name, kind)                          \
  QRX_EXPORT void name(LogInfo* log, const char* format, ...) { \
    va_list a;                                             \
    va_start(a, format);                                   \
    Write(log, kind, format, a);                           \
    va_end(a);                                             \
  }
DEFINE_WRITER(msg, MSG_ALWAYS)
DEFINE_WRITER(vmsg, MSG_VERBOSE)
DEFINE_WRITER(bmsg, MSG_BRIEF)
DEFINE_WRITER(emsg, MSG_ERROR)
DEFINE_WRITER(pmsg, MSG_PGMR)
DEFINE_WRITER(xmsg, MSG_X)
DEFINE_WRITER(zmsg, MSG_EXTENDED)
#undef DEFINE_WRITER

QRX_EXPORT void rmsg(LogInfo* log, int code, const char* format, ...) {
  va_list a, b;
  va_start(a, format);
  va_copy(b, a);
  Write(log, MSG_ERROR, format, a);
  SetTavrinexResultV(code, format, b);
  va_end(b);
  va_end(a);
}

QRX_EXPORT int LogAssert(LogInfo* log, int condition, const char* text, const char* file,
                         int line) {
  if (!condition) msg(log, "Warning!  Assertion '%s' failed! (%s:%d)", text, file, line);
  return 0;
}

QRX_EXPORT int rcLogAssert(LogInfo* log, int condition, const char* text, const char* file,
                           int line) {
  LogAssert(log, condition, text, file, line);
  return condition ? 1 : 0;
}

QRX_EXPORT int LogLastError(LogInfo* log, const char* name) {
  const int e = errno;
  msg(log, "%s returned %d.", name ? name : "System Call", e);
  return e;
}

QRX_EXPORT unsigned long GetSizeParamValue(const char* text) {
  if (text == nullptr) return 0;
  char* end = nullptr;
  unsigned long v = strtoul(text, &end, 0);
  while (*end == ' ' || *end == '\t') ++end;
  if (*end == 'K' || *end == 'k') v *= 1024;
  else if (*end == 'M' || *end == 'm') v *= 1048576;
  return v;
}

// A bare number without K or M is accepted: it is a size in bytes.
QRX_EXPORT int IsValidSizeParam(const char* text) {
  if (text == nullptr) return 0;
  char* end = nullptr;
  (void)strtoul(text, &end, 0);  // only where the number ends is wanted
  if (end == text) return 0;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end == 'K' || *end == 'k' || *end == 'M' || *end == 'm') ++end;
  return *end == '\0' ? 1 : 0;
}

QRX_EXPORT void Nowhere(const char*, ...) {}
QRX_EXPORT int IsMctLog(void) { return 0; }
QRX_EXPORT void _DebugEnvironment(LogInfo*) {}

}  // extern "C"
