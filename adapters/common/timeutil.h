// The current date and time as text, for log lines and for mail headers.
#pragma once

#include <time.h>

#include "qrx_export.h"

extern "C" {

QRX_EXPORT int GetMillisec(void);
QRX_EXPORT double DoubleTime(void);
QRX_EXPORT void GetDateAndTime(char* timeBuffer, int timeSize, char* dateBuffer, int dateSize);
QRX_EXPORT char* GetTime_english(char* buffer, int size);
QRX_EXPORT char* GetTime(char* buffer, int size);
QRX_EXPORT int tzabbr(char* out, const struct tm* tm);
QRX_EXPORT int istzabbr(const char* text);
QRX_EXPORT char* LogTime(char* out);

}  // extern "C"
