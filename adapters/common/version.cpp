// The adapter's version texts, fixed at build time, and the version lines.
#include "version.h"

#include <stdlib.h>
#include <string.h>

#include "log.h"

namespace {

// Holds the version texts as constants and copies them out by key. A query runs in three steps on
// a VersionContext: Init looks the key up and duplicates the text, the middle call copies it into
// the caller's buffer, and Term frees the duplicate. _GetVersionInfo runs the steps in that order,
// and getters such as GetFileVersion are the same query with a fixed key. szVersion stands apart
// from the keyed texts, and PostVersionInfo writes both kinds to a log.
const char kFileVersion[] = "1.0.6";
const char kFileDescription[] = "e-mail Adapter";
const char kProductVersion[] = "1.4.x - 8.x";
const char kLegalNotice[] = "All rights reserved";
const char kCompanyNotice[] = "qrix project";
// The compiler fills in date and time when it compiles this source, so rebuilding other sources
// alone does not move them.
const char kBuildDate[] = __DATE__;
const char kBuildTime[] = __TIME__;
const char kLibraryBanner[] =
    "libadpt.a version is 2.1. Built for LINUX on " __DATE__ " at " __TIME__ ".";

// The lookup context of one version query (16 bytes: key and found text).
struct VersionContext {
  // Borrowed from the caller, not copied.
  const char* key;
  // Heap copy owned by the context until Term; null when the key is unknown or the copy failed.
  char* text;
};

// Keys match by exact text, case included. A null or unknown key gives null.
const char* TextOf(const char* key) {
  if (key == nullptr) return nullptr;
  if (strcmp(key, IDS_VERSION_KEY_FILEVERSION) == 0) return kFileVersion;
  if (strcmp(key, IDS_VERSION_KEY_FILEDESCRIPTION) == 0) return kFileDescription;
  if (strcmp(key, IDS_VERSION_KEY_PRODUCTVERSION) == 0) return kProductVersion;
  if (strcmp(key, IDS_VERSION_KEY_LEGALCOPYRIGHT) == 0) return kLegalNotice;
  if (strcmp(key, IDS_VERSION_KEY_COMPANYNAME) == 0) return kCompanyNotice;
  return nullptr;
}

}  // namespace

extern "C" {

const char szVersion[] = "8.2(183)";

// Overwrites the context without freeing what it held, so a context in use must go through Term
// before it is used again.
QRX_EXPORT int _GetVersionInfoEx_Init(VersionContext* ctx, const char* key) {
  ctx->key = key;
  const char* text = TextOf(key);
  ctx->text = text ? strdup(text) : nullptr;
  return ctx->text != nullptr;
}

QRX_EXPORT int _GetVersionInfoEx(VersionContext* ctx, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  // Clearing comes before the test for a missing text, so an unknown key leaves an empty string.
  // It also supplies the terminator that strncpy omits when it cuts a text: "1.0.6" into 4 bytes
  // gives "1.0" and returns 3.
  memset(buffer, 0, size);
  if (ctx->text == nullptr) return 0;
  strncpy(buffer, ctx->text, size - 1);
  return static_cast<int>(strlen(buffer));
}

QRX_EXPORT void _GetVersionInfoEx_Term(VersionContext* ctx) {
  free(ctx->text);
  // With the pointer cleared, a second Term frees null, which does nothing.
  ctx->text = nullptr;
}

QRX_EXPORT int _GetVersionInfo(void*, const char* key, char* buffer, int size) {
  VersionContext ctx{};
  // The result needs no test here: a failed Init leaves a null text, which the next call turns
  // into an empty buffer and 0.
  _GetVersionInfoEx_Init(&ctx, key);
  const int n = _GetVersionInfoEx(&ctx, buffer, size);
  _GetVersionInfoEx_Term(&ctx);
  return n;
}

QRX_EXPORT int GetVersionInfo(void* module, const char* key, char* buffer, int size) {
  return _GetVersionInfo(module, key, buffer, size);
}

QRX_EXPORT int GetFileVersion(void* m, char* b, int s) {
  return GetVersionInfo(m, IDS_VERSION_KEY_FILEVERSION, b, s);
}
QRX_EXPORT int GetAdapterVersion(void* m, char* b, int s) { return GetFileVersion(m, b, s); }
QRX_EXPORT int GetAdapterDesc(void* m, char* b, int s) {
  return GetVersionInfo(m, IDS_VERSION_KEY_FILEDESCRIPTION, b, s);
}
QRX_EXPORT int GetAdapterProductVersion(void* m, char* b, int s) {
  return GetVersionInfo(m, IDS_VERSION_KEY_PRODUCTVERSION, b, s);
}
QRX_EXPORT int GetAdapterCompany(void* m, char* b, int s) {
  return GetVersionInfo(m, IDS_VERSION_KEY_COMPANYNAME, b, s);
}
QRX_EXPORT int GetAdapterLegal(void* m, char* b, int s) {
  return GetVersionInfo(m, IDS_VERSION_KEY_LEGALCOPYRIGHT, b, s);
}

QRX_EXPORT int GetTavrinexVersion(void*, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  memset(buffer, 0, size);
  strncpy(buffer, szVersion, size - 1);
  return static_cast<int>(strlen(buffer));
}

// Points to static storage that callers must not free.
QRX_EXPORT const char* GetTavrVer(void) { return szVersion; }
// Returns null on every call, so callers must test it before using it as text.
QRX_EXPORT const char* GetAdptVer(void) { return nullptr; }

QRX_EXPORT void PostVersionInfo(void* module, LogInfo* log) {
  char desc[128], legal[128], company[128];
  GetAdapterDesc(module, desc, sizeof desc);
  // The getter empties the buffer when it finds no text, so testing the first character is enough.
  // Without a description the legal and company line is left out as well.
  if (desc[0] != '\0') {
    if (szVersion[0] != '\0') msg(log, "%s, Version %s", desc, szVersion);
    else msg(log, "%s, Developer Build.", desc);
    GetAdapterLegal(module, legal, sizeof legal);
    GetAdapterCompany(module, company, sizeof company);
    if (legal[0] != '\0') {
      if (company[0] != '\0') msg(log, "%s, %s", legal, company);
      else msg(log, "%s", legal);
    }
  }
  // Stands outside the description test, so the build lines are logged in either case.
  msg(log, "Built for LINUX on %s at %s.", kBuildDate, kBuildTime);
  pmsg(log, "%s", kLibraryBanner);
}

}  // extern "C"
