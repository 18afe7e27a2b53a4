// Launcher system files (.qsl): the on-disk sections of watches and the
// in-memory records of a watch (EVENT_TRIGGER with its input and output
// cards), the process-wide set of watches, and the reader that loads every
// file at start-up. Files of record versions 22 to 25 are read; older records
// are converted to the current (25) layout, which is also the memory layout.
// The converters read old records from a zero-filled buffer at least as large
// as the largest old record, so fields a version lacks read as zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/config/timetriggerrecord.h"
#include "runrecords.h"

extern "C" {

constexpr char kQslMagic[] = "TAVRINEX___LFH__";  // 16 characters, no terminator on disk

struct LauncherFileHeader {
  char szMagic[16];
  uint32_t dwWatches;     // watches in this section
  uint32_t dwNextHeader;  // offset of the next header; the file size for the last
  uint16_t wVersion;      // 22..25
  char szSystem[102];
};
static_assert(sizeof(LauncherFileHeader) == 128);
static_assert(offsetof(LauncherFileHeader, dwNextHeader) == 20);
static_assert(offsetof(LauncherFileHeader, szSystem) == 26);

struct MAPINPUTCARDS {
  uint32_t dwRetries;
  uint32_t dwRetrySecs;
  uint32_t bTrigger;        // arrival of this input triggers the watch
  uint32_t bReuseWork;
  uint32_t dwRollback;      // bit 0: roll back on map failure
  uint16_t wDelete;         // 0 keep, 1 delete, 2 delete when empty
  uint16_t wSourceType;     // 0 file, 5 database, 6 application, >=100 adapter
  char szSource[2050];
  char szBackup[262];
  int32_t dwCardFetchUnit;
  int32_t dwCardMode;
  int32_t bWarningsFail;
  uint16_t wScope;
  uint16_t wOverrideFlags;
  uint16_t wReserved2352;
  uint16_t wEValue;
  uint16_t wReserved2356;
  char szReserved2358[262];
};
static_assert(sizeof(MAPINPUTCARDS) == 2620);
static_assert(offsetof(MAPINPUTCARDS, szSource) == 24);
static_assert(offsetof(MAPINPUTCARDS, szBackup) == 2074);
static_assert(offsetof(MAPINPUTCARDS, dwCardFetchUnit) == 2336);
static_assert(offsetof(MAPINPUTCARDS, wScope) == 2348);
static_assert(offsetof(MAPINPUTCARDS, wEValue) == 2354);
static_assert(offsetof(MAPINPUTCARDS, szReserved2358) == 2358);

struct MAPOUTPUTCARDS {
  uint32_t dwRetries;
  uint32_t dwRetrySecs;
  uint32_t bAppend;
  uint32_t dwRollback;
  uint16_t wDelete;
  uint16_t wTargetType;
  char szTarget[2050];
  char szBackup[262];
  int32_t dwCardFetchUnit;
  int32_t dwCardMode;
  int32_t bWarningsFail;
  uint16_t wScope;
  uint16_t wOverrideFlags;
  uint16_t wReserved2348;
  uint16_t wEValue;
  uint16_t wReserved2352;
  char szReserved2354[262];
};
static_assert(sizeof(MAPOUTPUTCARDS) == 2616);
static_assert(offsetof(MAPOUTPUTCARDS, szTarget) == 20);
static_assert(offsetof(MAPOUTPUTCARDS, szBackup) == 2070);
static_assert(offsetof(MAPOUTPUTCARDS, dwCardFetchUnit) == 2332);
static_assert(offsetof(MAPOUTPUTCARDS, wEValue) == 2350);

struct EVENT_TRIGGER {
  MAPINPUTCARDS* lpInputCards;    // replaced on load
  uint64_t qwUnused8;
  MAPOUTPUTCARDS* lpOutputCards;  // replaced on load
  uint64_t qwUnused24;
  uint32_t dwMapRetries;
  uint32_t dwMapRetrySecs;
  uint32_t dwMapDelayMS;
  uint16_t wPendingExpiry;
  uint16_t wPendingExpiryUnit;    // 0 hours, 1 minutes, other seconds
  uint32_t dwWatchFlags;          // only bit 0 is kept
  uint16_t wInputCount;
  uint16_t wOutputCount;
  uint16_t wPriority;
  uint16_t wPad58;
  uint16_t wMaxInstances;
  uint16_t wPad62;
  char szMapFile[262];
  char szMapName[34];
  TIME_TRIGGER tt;
  EXEOPTS eo;
  int32_t nPendingHigh;
  int32_t nPendingLow;
  uint32_t dwPad1628;             // memory only
};
static_assert(sizeof(EVENT_TRIGGER) == 1632);
static_assert(offsetof(EVENT_TRIGGER, lpOutputCards) == 16);
static_assert(offsetof(EVENT_TRIGGER, dwMapRetries) == 32);
static_assert(offsetof(EVENT_TRIGGER, wPendingExpiry) == 44);
static_assert(offsetof(EVENT_TRIGGER, dwWatchFlags) == 48);
static_assert(offsetof(EVENT_TRIGGER, wInputCount) == 52);
static_assert(offsetof(EVENT_TRIGGER, wMaxInstances) == 60);
static_assert(offsetof(EVENT_TRIGGER, szMapFile) == 64);
static_assert(offsetof(EVENT_TRIGGER, szMapName) == 326);
static_assert(offsetof(EVENT_TRIGGER, tt) == 360);
static_assert(offsetof(EVENT_TRIGGER, eo) == 396);
static_assert(offsetof(EVENT_TRIGGER, nPendingHigh) == 1620);
static_assert(offsetof(EVENT_TRIGGER, nPendingLow) == 1624);

struct SYSTEM_EVENTS {
  EVENT_TRIGGER** lpWatches;  // handle cell: stays put while the array grows
  uint64_t qwUnused8;
  uint32_t dwCount;
  uint16_t wUnused20;
  char szSystem[298];
};
static_assert(sizeof(SYSTEM_EVENTS) == 320);
static_assert(offsetof(SYSTEM_EVENTS, dwCount) == 16);
static_assert(offsetof(SYSTEM_EVENTS, szSystem) == 22);

// On-disk record sizes of a record version; false for an unknown version.
struct QslRecordSizes {
  uint32_t watch, input, output;
};
bool QslSizesForVersion(uint16_t version, QslRecordSizes* sizes);

extern SYSTEM_EVENTS se;  // every watch of every launcher system file

int ReadLauncherFile(SYSTEM_EVENTS* se);
// Reads every file of `directory` matching `pattern` into se, in name order
// (qslsearch.cpp).
int tavrFindQslFiles(const char* directory, const char* pattern, SYSTEM_EVENTS* se);
int processQslFile(const char* directory, const char* name, SYSTEM_EVENTS* se);
// 1 done; 0 no memory; -1 a location's full path does not fit its field
// (reported).
int processQslWatch(EVENT_TRIGGER* watch, const char* qslPath, uint32_t w);
// 1 done; 0 when the card's full path does not fit its field (reported).
int processQslInput(EVENT_TRIGGER* watch, const char* qslPath, uint32_t w, uint16_t card);
int processQslOutput(EVENT_TRIGGER* watch, const char* qslPath, uint32_t w, uint16_t card);
// Resolves the name's aliases into result and makes a relative name absolute
// against the map's directory, in place. The name's buffer is a card field
// (2050 bytes) when resultSize is at least 2050, else a location field (260).
// 1 done; 0 when the full path does not fit that field (the name unchanged).
int GetFullPathFromMap(const char* mapPath, char* name, char* result, int resultSize,
                       const char* qslPath);

void ConvertET81toET(const void* oldRecord, EVENT_TRIGGER* out);
void ConvertET75toET(const void* oldRecord, EVENT_TRIGGER* out);
void ConvertMIC81toMIC(const void* oldRecord, MAPINPUTCARDS* out);
void ConvertMIC75toMIC(const void* oldRecord, MAPINPUTCARDS* out);
void ConvertMOC81toMOC(const void* oldRecord, MAPOUTPUTCARDS* out);
void ConvertMOC75toMOC(const void* oldRecord, MAPOUTPUTCARDS* out);

}  // extern "C"

// Largest number of watches all files together may define (the trigger table).
constexpr uint32_t kMaxWatches = 5000;

// Why watch `w`'s time trigger was turned off as it was loaded (off, with
// an interval or "once" set, which loading clears), or "". Start-up thread.
std::string TimeTriggerTurnedOff(uint32_t w);

namespace sysio { class Folder; }
// As processQslFile, with the file opened as entry `name` of the folder
// already held (`directory` is its path, for messages and relative names);
// a null folder opens "<directory>/<name>" along its path.
int processQslFileIn(const sysio::Folder* folder, const char* directory, const char* name, SYSTEM_EVENTS* se);
