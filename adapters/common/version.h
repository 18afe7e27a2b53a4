// Version texts written at the top of every trace and in the audit banner.
#pragma once

#include "qrx_export.h"

// Declares the version getters, the call that logs the version lines, and the keys they look up.
// The getters that fill a buffer return the length copied, 0 when there is nothing to copy, and
// cut a text that does not fit.
struct LogInfo;

extern "C" {

// A const object at namespace scope is local to its source file by default; this extern
// declaration gives the definition in version.cpp external linkage.
QRX_EXPORT extern const char szVersion[];

QRX_EXPORT int GetVersionInfo(void* module, const char* key, char* buffer, int size);
QRX_EXPORT int GetFileVersion(void* module, char* buffer, int size);
QRX_EXPORT int GetAdapterVersion(void* module, char* buffer, int size);
QRX_EXPORT int GetAdapterDesc(void* module, char* buffer, int size);
QRX_EXPORT int GetAdapterProductVersion(void* module, char* buffer, int size);
QRX_EXPORT int GetAdapterCompany(void* module, char* buffer, int size);
QRX_EXPORT int GetAdapterLegal(void* module, char* buffer, int size);
QRX_EXPORT int GetTavrinexVersion(void* module, char* buffer, int size);
QRX_EXPORT const char* GetTavrVer(void);
QRX_EXPORT const char* GetAdptVer(void);
QRX_EXPORT void PostVersionInfo(void* module, struct LogInfo* log);

}  // extern "C"

// Keys of the version texts.
#define IDS_VERSION_KEY_FILEVERSION "FileVersion"
// Lookup compares these texts, not the macro names, so callers that pass a literal key depend on
// the exact spelling.
#define IDS_VERSION_KEY_FILEDESCRIPTION "FileDescription"
#define IDS_VERSION_KEY_PRODUCTVERSION "ProductVersion"
#define IDS_VERSION_KEY_LEGALCOPYRIGHT "LegalCopyright"
#define IDS_VERSION_KEY_COMPANYNAME "CompanyName"
