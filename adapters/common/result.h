// Per-thread adapter results: deep code records a failure where it happens;
// the entry's last step merges it into the caller's call record.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "exitparam.h"
#include "qrx_export.h"

extern "C" {

typedef struct AdapterResult {
  int32_t code;             // 0 none, negative failure, positive warning
  char text[100];           // always NUL-terminated at its last byte
  char auditLogName[260];   // when set, the final status is appended there
} AdapterResult;

QRX_EXPORT int InitTavrinexResult(void);
QRX_EXPORT void TermTavrinexResult(void);
QRX_EXPORT void SetTavrinexResult(int code, const char* text);
QRX_EXPORT void SetTavrinexResultEx1(int code, const char* text, int force);
QRX_EXPORT void SetTavrinexResultV(int code, const char* format, va_list args);
QRX_EXPORT void SetTavrinexResultEx(int code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
QRX_EXPORT void SetTavrinexAuditLogName(const char* name);
QRX_EXPORT int GetTavrinexResult(AdapterResult* out);
QRX_EXPORT void HandleTavrinexResult(EXITPARAM* record, int code, const char* text);
QRX_EXPORT int HandleTavrinexResultVPI(void* object, int code, const char* text);

}  // extern "C"
