// The message catalogue: numbered operator messages read from the resource
// bundle in 18 id blocks (level x component), and the filter that maps a
// message id to its entry and checks its level mask.
// Threads: built once by InitLogMsgs before other threads start, read-only
// afterwards; GetLogMessageOffset may be called from any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include <cstddef>
extern "C" {
#endif

typedef struct LogCatalogEntry {
  int32_t id;
  char code[20];
  char text[100];
} LogCatalogEntry;

// The three component level masks followed by 6 further bytes, the block the
// control commands read and replace.
typedef struct LoggingFlags {
  uint16_t wMask[3];  // Launcher, Resource Manager, Connections Manager
  uint8_t bReserved[6];
} LoggingFlags;

#ifdef __cplusplus
static_assert(sizeof(LogCatalogEntry) == 124, "catalogue entry layout");
static_assert(offsetof(LogCatalogEntry, text) == 24, "catalogue entry layout");
static_assert(sizeof(LoggingFlags) == 12, "logging flags are a 12-byte block");
static_assert(offsetof(LoggingFlags, bReserved) == 6, "three masks first");
#endif

enum { LOG_CATALOG_SIZE = 500, LOG_BLOCKS = 18 };
// Components (index into LoggingFlags.wMask).
enum { LOG_COMP_LAUNCHER = 0, LOG_COMP_RESMGR = 1, LOG_COMP_CONNMGR = 2 };
// Level bits of a mask.
enum {
  LOG_TRACE = 0x01, LOG_DEBUG = 0x02, LOG_INFO = 0x04,
  LOG_WARNING = 0x08, LOG_ERROR = 0x10, LOG_FATAL = 0x20
};

extern LogCatalogEntry esLog[LOG_CATALOG_SIZE];
extern int nlogOffset[LOG_BLOCKS + 1];
extern int nhighestLogOffset;

// Reads the catalogue texts from the bundle into esLog.
void InitLogArray(void);
// Builds the catalogue and the block starts.
void InitLogMsgs(void);
// The entry index of id, -1 when the catalogue does not hold it, -2 when its
// level is off in masks.
int GetLogMessageOffset(int id, const LoggingFlags* masks);
// The catalogue code of an id ("QRXLN2104I") into code (20 bytes).
void FormatLogCode(int id, char* code);

#ifdef __cplusplus
}
#include <functional>
#include <string>
// Builds the catalogue from any text source (the bundle in production, a
// table in tests); the source returns "" for a missing id key ("0101"...).
void BuildLogCatalogue(const std::function<std::string(const char* key)>& lookup);
#endif
