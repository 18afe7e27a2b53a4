// Trace, audit and debug logs of an adapter: one LogInfo per log, one writer
// per message kind, a per-thread "global log" for programmer messages and a
// process-wide debug log switched on from the environment.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "exitparam.h"
#include "qrx_export.h"
#include "qrx_static_assert.h"

struct AdapterInstance;

extern "C" {

// Flag bits of a log.
static const uint32_t LOG_VERBOSE = 0x1;
static const uint32_t LOG_SHOWDATE = 0x2;
static const uint32_t LOG_SHOWTIME = 0x4;
static const uint32_t LOG_NEWFILE = 0x8;
static const uint32_t LOG_VISUAL = 0x10;
static const uint32_t LOG_ERRORSONLY = 0x20;
static const uint32_t LOG_PGMR = 0x40;
static const uint32_t LOG_HOLDX = 0x80;
static const uint32_t LOG_EXTENDED = 0x100;
static const uint32_t LOG_SHOWTID = 0x200;
static const uint32_t LOG_SHOWPID = 0x400;
static const uint32_t LOG_ADAPTERTRACE = 0x800;

// Message kinds.
enum { MSG_ALWAYS = 0, MSG_VERBOSE = 1, MSG_BRIEF = 2, MSG_ERROR = 3, MSG_PGMR = 4,
       MSG_X = 5, MSG_EXTENDED = 6 };

// CloseLog codes.
enum { LOGCLOSE_NONE = 0, LOGCLOSE_DEFERRED = 1, LOGCLOSE_COMPLETED = 2,
       LOGCLOSE_AUDITEND = 5, LOGCLOSE_TERMINATED = 100 };

typedef struct LogInfo {
  int32_t prefixRoom;      // 40 when a prefix is shown, else 0
  int32_t isOpen;          // 1 after a successful open
  FILE* file;              // null when closed
  uint32_t flags;          // LOG_* bits
  char pendingName[256];   // errors-only log: file to open at the first error
  int32_t lastMsgNum;      // code of the last CloseLog
  uint8_t reserved[16];
} LogInfo;

QRX_STATIC_ASSERT(sizeof(LogInfo) == 296, "LogInfo size");

QRX_EXPORT int loOpenLog(LogInfo* log, const char* path, uint32_t flags, const char* sizeText,
                         void* out);
QRX_EXPORT int OpenLog(LogInfo* log, const char* path, int truncate, long size, void* out);
QRX_EXPORT int OpenLogEx(LogInfo* log, const char* path, int truncate, const char* sizeText,
                         int verbose, void* out);
QRX_EXPORT void CloseLog(LogInfo* log, int code);

QRX_EXPORT int IsActiveLog(const LogInfo* log);
QRX_EXPORT int IsVerboseLog(const LogInfo* log);
QRX_EXPORT int IsExtendedLog(const LogInfo* log);
QRX_EXPORT int IsErrorLog(const LogInfo* log);
QRX_EXPORT int GetLogFD(const LogInfo* log);
QRX_EXPORT int GetLastMsgNum(const LogInfo* log);

QRX_EXPORT void postmsgV(LogInfo* log, int kind, const char* format, va_list args);
QRX_EXPORT void postmsg(LogInfo* log, int kind, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
QRX_EXPORT void msg(LogInfo* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
QRX_EXPORT void vmsg(LogInfo* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
QRX_EXPORT void bmsg(LogInfo* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
QRX_EXPORT void emsg(LogInfo* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
QRX_EXPORT void pmsg(LogInfo* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
QRX_EXPORT void xmsg(LogInfo* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
QRX_EXPORT void zmsg(LogInfo* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Kind 3, and the same text recorded as the thread's result with `code`.
QRX_EXPORT void rmsg(LogInfo* log, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Global log (per thread) and the process-wide debug log.
QRX_EXPORT int InitGlobalLog(void);
QRX_EXPORT void TermGlobalLog(void);
QRX_EXPORT void SetGlobalLog(LogInfo* log);
QRX_EXPORT LogInfo* GetGlobalLog(void);
QRX_EXPORT int IsGlobalLog(const LogInfo* log);
QRX_EXPORT int InitDebugLogEx(const char* path, int always);
QRX_EXPORT int InitDebugLog(void);
QRX_EXPORT void ReInitDebugLog(void);
QRX_EXPORT void TermDebugLog(void);
QRX_EXPORT void WriteDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
QRX_EXPORT void WriteDebugX(const char* format, ...) __attribute__((format(printf, 1, 2)));
QRX_EXPORT void _DebugInput(const EXITPARAM* record);

QRX_EXPORT int LogAssert(LogInfo* log, int condition, const char* text, const char* file, int line);
QRX_EXPORT int rcLogAssert(LogInfo* log, int condition, const char* text, const char* file,
                           int line);
QRX_EXPORT int LogLastError(LogInfo* log, const char* name);
QRX_EXPORT unsigned long GetSizeParamValue(const char* text);
QRX_EXPORT int IsValidSizeParam(const char* text);
QRX_EXPORT void Nowhere(const char* format, ...);
QRX_EXPORT int IsMctLog(void);
QRX_EXPORT void _DebugEnvironment(LogInfo* log);

// Opening lines of a trace and of an audit log. The hooks write lines of the
// adapter's own (trace prolog; audit hook whose result StartAuditLog returns).
typedef void (*TraceHook)(LogInfo* log);
typedef int (*AuditHook)(struct AdapterInstance* instance);
QRX_EXPORT void StartDebugLog(struct AdapterInstance* instance, TraceHook hook);
QRX_EXPORT int StartAuditLog(struct AdapterInstance* instance, const char* adapterType,
                             AuditHook hook);

}  // extern "C"
