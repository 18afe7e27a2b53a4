// The debug log: multi-line debug records written, while the debug switch is
// on, to a file shared by every process that uses the same temporary
// directory, plus the console writer and the time text of the records.
// Threads: fnDoDebug may be called from any thread of any process; each record
// is written whole under gmtDebug and process semaphore 712. The settings
// below are written once during single-threaded start-up.
#pragma once

#include "runtime/foundation/critsect.h"

#ifdef __cplusplus
extern "C" {
#endif

// Process-wide settings (written by tavrEnvSetup and the start-up).
extern int gnTavrDoDebug;        // 1 when the debug log is on
extern int glMaxDebugFileSize;   // size cap of the channel-1 file, bytes
extern int gnTavrDoFileLocks;    // 1 when cross-process file locking is on
extern char gszTavrTmpDir[260];
extern char* gpszTavrTmpDir;
extern char gszTavrHomeDir[260];
extern char* gpszTavrHomeDir;
extern int gpidNo;               // the process id printed in every record

// Debug channels: 1 is the one every caller uses; 2 and 3 are reserved and
// stay closed (-1).
extern int ghTavrDebugInfo;
extern int ghTavrDebugDirMon;
extern int ghTavrDebugRmgr;
extern CRITICAL_SECTION gmtDebug;   // channel 1; also the message-log lock
extern CRITICAL_SECTION gmtDirMon;  // channel 2
extern CRITICAL_SECTION gmtRmgr;    // channel 3

enum { TAVR_DEFAULT_DEBUG_FILE_SIZE = 524288, TAVR_MAX_DEBUG_FILE_SIZE = 10000000 };
// The longest message line of a record, "]\n" included.
enum { TAVR_DEBUG_LINE_MAX = 1024 };

// Writes text to standard error and flushes it; returns 0.
int tavr_printf(const char* text);
// Writes the current time as "Www Mmm dd hh:mm:ss.uuuuuu yyyy": 31 characters and
// the terminator, so the buffer needs 32 bytes. Returns 0; if the clock is
// unreadable the text is left empty and -1 is returned.
int ctimeMS(char* buffer);
// Writes one debug record (see debuglog.cpp for its lines). 0 when written or
// when debug is off (nothing is touched then); -1 when the channel is not open
// or a lock fails.
int fnDoDebug(const char* file, long line, long err, const char* msg,
              const char* extra, int channel);
// The record writer called under the channel's locks: -1 for descriptor -1.
int fnDD(const char* file, long line, long err, const char* msg,
         const char* extra, int fd);

// A debug record of this source line (the usual way callers report).
#define TAVR_DEBUG(err, msg, extra) fnDoDebug(__FILE__, __LINE__, (err), (msg), (extra), 1)

#ifdef __cplusplus
}
#endif
