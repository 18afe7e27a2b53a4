// The message log: the event server's operator log, one line per catalogue
// message, filtered by per-component level masks read from the INI file and
// changeable while the server runs.
// Threads: ZNLogMsg may be called from any thread (also the resource
// manager's); the line is formatted outside the lock and written under
// gmtDebug. INILoggingFlags and TerminateQRIXLog run at start-up and
// shut-down. The masks are read without a lock; a change takes effect for the
// next line.
#pragma once

#include <stdio.h>

#include "platform/qrixpi.h"
#include "runtime/foundation/catalogue.h"

#ifdef __cplusplus
extern "C" {
#endif

extern LoggingFlags loggingFlags;
extern FILE* flog;
extern int bqrixLogClosed;
// The message-log path and the mode given to it. These are the event
// server's settings; the configuration step writes them here before
// INILoggingFlags runs.
extern char gszQelsDebugFile[260];
extern int logFilePermissions;

// The name a log line shows for a source file, by one rule for every
// caller: its last path component without the extension
// ("launcher/lifecycle/startup.cpp" shows as "startup"). Returns where that
// name starts in `file` and sets *length to its characters (at most 255).
const char* ShortSourceName(const char* file, int* length);
// Writes one line; 1 when written, 0 when filtered out or the log is closed.
int ZNLogMsg(int id, const char* detail, int instance, const char* file, int line);
// ZNLogMsg tagged with the line that calls it: the log then points at the
// call that logged, never at a helper in between. `source` names the calling
// file; the line shows it through ShortSourceName.
#define ZN_LOG_MSG(id, detail, instance, source) \
  ZNLogMsg((id), (detail), (instance), (source), __LINE__)
// What decides, for a line its level lets through, whether it is written
// whole (1) or left out and counted (0). The event server sets one that
// bounds the lines a run can add; none: every line is written. Set it before
// lines may be written from other threads.
typedef int (*MsgLogLineGate)(int id);
void SetMsgLogLineGate(MsgLogLineGate gate);
// Opens the log and reads the level masks from the open INI profile.
void INILoggingFlags(HPROFILE profile);
// Logs every mask bit that differs between the two sets (on: block + 1, off:
// block + 2).
void LogLoggingFlags(const LoggingFlags* oldFlags, const LoggingFlags* newFlags);
// Closes the log; later lines are dropped.
void TerminateQRIXLog(void);
// Looks again at the open log once every file the server reads is known
// (a map, an input folder): one that turns out to be such a file is closed
// and its reason said on standard error. 1 when the log is still written.
int RecheckQRIXLog(void);
// ctime text of the current second without its newline (24 characters) into
// buffer (at least 26 bytes); 0, or -1 with an empty text.
int ctimeString(char* buffer);

#ifdef __cplusplus
}
#endif
