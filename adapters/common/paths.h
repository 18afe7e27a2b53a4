// Work directory, default file names, path splitting and the adapter type.
#pragma once

#include "qrx_export.h"

extern "C" {

QRX_EXPORT const char* GetAdapterPath(void);
QRX_EXPORT char* GetDefaultNameEx(void* module, char* buffer, int size, const char* extension,
                                  const char* directory);
QRX_EXPORT char* GetDefaultName(void* module, char* buffer, int size, const char* extension);
QRX_EXPORT char* ChangeFileExt(char* path, const char* extension);
QRX_EXPORT void _splitpath(const char* path, char* drive, char* directory, char* name,
                           char* extension);
QRX_EXPORT char* GetFilePath(const char* path, char* out);
QRX_EXPORT char* GetFileName(const char* path, char* out);
QRX_EXPORT char* _strupr(char* text);
// The adapter's type (its file name without folder, extension and a leading
// "T4", in upper case) in a 32-byte text the library keeps for the calling
// thread, rebuilt at each call; valid until the thread's next call.
QRX_EXPORT char* GetAdapterType(void* module);
QRX_EXPORT char* GetEnginePath(char* buffer, int size);
QRX_EXPORT int IsLauncherEngine(void);
QRX_EXPORT int IsCommandEngine(void);

}  // extern "C"

// Path pieces are each at most 260 bytes with their NUL.
enum { ADPT_PATH_MAX = 260 };
