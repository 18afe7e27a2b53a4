// Run records whose byte layout the mapping engine fixes: EXEOPTS (a map's
// execution settings), CARDINFO (one card of a map; also the layout of card
// override records) and MapOptionBlock (the run-option block handed to every
// engine load and run). They cross the boundary to the engine, the platform
// interface and the event server's launcher system files, so every offset is
// fixed: little-endian, 64-bit pointers. Fields marked "engine" belong to the
// engine; the runtime copies them unchanged.
// Threads: plain data; the owner of the record decides who may touch it.
#ifndef QRX_RUNRECORDS_H
#define QRX_RUNRECORDS_H

#include "qrx_static_assert.h"
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A map's execution settings, as GetCardInfo returns them (1224 bytes).
typedef struct EXEOPTS {
  uint16_t wInputTraceMode;     // 0: 1 all inputs, 2 one card, 3 object range
  uint16_t wOutputTraceMode;    // 2: 1 all outputs, 2 one card
  uint32_t dwTraceFirst;        // 4: first object of the input trace range
  uint32_t dwTraceLast;         // 8: last object of the input trace range
  uint32_t dwWarningMask;       // 12: same bits as MAPSTORUN dwFailMask
  int32_t nWorkFileMode;        // 16: 0 plain, 1 unique (deleted), 2 memory
  int32_t bAudit;               // 20: audit log on
  int32_t bUniqueAudit;         // 24: unique audit file names
  int32_t nDataAudit;           // 28: level 0-3; bit 16 second format
  int32_t bAppendAudit;         // 32: append to the audit file
  int32_t nExecAudit;           // 36: execution audit level
  int32_t nMapSettingsAudit;    // 40: map-settings audit level
  int32_t nCardSettingsAudit;   // 44: card-settings audit level
  int32_t nBurstAudit;          // 48: burst audit level
  int32_t bAuditLocFlag1;       // 52: audit location flag 1
  int32_t bTrace;               // 56: trace on
  int32_t bTraceLocFlag1;       // 60: trace location flag 1
  int32_t bAuditLocFlag2;       // 64: audit location flag 2
  int32_t nEngine68;            // 68: engine
  int32_t bTraceInputs;         // 72
  int32_t bTraceOutputs;        // 76
  int32_t bTraceSummary;        // 80
  int32_t bValidateFirst;       // 84: validate until the first input in error
  int32_t nRestrictions;        // 88: 1 ignore restrictions, 2 the T flag
  int32_t bIgnorePresentation;  // 92
  int32_t bIgnoreSize;          // 96
  int32_t bDeleteWork;          // 100: delete work files
  int32_t bNoWorkDir;           // 104: 0 = szWorkDir names the work directory
  int32_t bUpdate;              // 108: update value present
  int32_t bAuditInMemory;       // 112
  int32_t bAuditSizePrefix;     // 116
  int32_t bRetry;               // 120: retry settings present
  int32_t bValidation;          // 124: validation and ignore settings present
  int32_t bCentury;             // 128: -D value present
  int32_t bAllWarningsAlike;    // 132
  int32_t nEngine136;           // 136: engine
  int32_t bTraceLocFlag2;       // 140: trace location flag 2
  uint16_t wCentury;            // 144: -D value
  uint16_t wTraceInCard;        // 146: traced input card
  uint16_t wTraceOutCard;       // 148: traced output card
  uint16_t wRetryCount;         // 150
  uint16_t wRetryInterval;      // 152: seconds
  uint16_t wPageSizeKB;         // 154
  uint16_t wPageCount;          // 156
  uint16_t wUpdate;             // 158: update value
  char szAuditLocation[260];    // 160
  uint8_t byEngine420[4];       // 420: engine
  char szTraceLocation[260];    // 424
  uint8_t byEngine684[4];       // 684: engine
  char szWorkDir[260];          // 688
  uint8_t byEngine948[4];       // 948: engine
  char szEngineText[264];       // 952: engine
  uint16_t wMapAdapterTraceMode;  // 1216: map-adapter trace mode
  uint16_t wEngine1218;         // 1218: engine
  uint8_t byEngine1220;         // 1220: engine
  uint8_t byEngine1221[3];      // 1221: engine
} EXEOPTS;

// CARDINFO byCardFlags bits.
enum {
  CARD_FLAG_INPUT = 0x01,
  CARD_FLAG_REUSE_WORK = 0x02,
  CARD_FLAG_APPEND = 0x04,
  CARD_FLAG_SHADOWED = 0x10
};

// CARDINFO wOverrideMask bits.
enum {
  CARD_OVR_ROLLBACK = 0x001, CARD_OVR_ONSUCCESS = 0x002, CARD_OVR_RETRY = 0x004,
  CARD_OVR_MODE = 0x008, CARD_OVR_SCOPE = 0x010, CARD_OVR_FETCH = 0x020,
  CARD_OVR_WARNINGS = 0x040, CARD_OVR_BACKUP = 0x080, CARD_OVR_E = 0x100
};

// Adapter kinds of wAdapterType (named adapters are 100 and above).
enum {
  ADAPTER_FILE = 0, ADAPTER_ECHO = 4, ADAPTER_DATABASE = 5, ADAPTER_APPLICATION = 6,
  ADAPTER_BACKUP_FILE = 21, ADAPTER_HANDLE = 22, ADAPTER_ECHO_ADDRESS = 24,
  ADAPTER_STREAM = 31, ADAPTER_FILLED_FILE = 32, ADAPTER_NAMED_FIRST = 100,
  // The socket adapter: a listener's messages live in the server's memory.
  ADAPTER_SOCKET = 101,
  // The named adapter whose cards never go through platform objects.
  ADAPTER_NO_OBJECTS = 113,
  // Kinds whose adapter is reached through the resource manager with the
  // address of the call record (platform properties 330 to 332).
  ADAPTER_RECORD_FIRST = 190, ADAPTER_RECORD_LAST = 200
};

// One card of a map (8072 bytes); a map's cards form an array, inputs first.
typedef struct CARDINFO {
  uint16_t wCardNumber;         // 0: 1..N; 1-based per side in an override
  uint16_t wAdapterType;        // 2: ADAPTER_* or a named adapter >= 100
  uint8_t byCardFlags;          // 4: CARD_FLAG_*
  char szCardName[33];          // 5: card name; empty in override records
  char szResource[2051];        // 38: source or target text
  uint8_t abyOverride[16];      // 2089: retry and clean-up block, later stats
  uint8_t byEngine2105[7];      // 2105: engine (stats use 2105..2108)
  int32_t bIntegral;            // 2112: 1 read whole, 0 in bursts
  int32_t nEngine2116;          // 2116: engine
  int32_t bBackup;              // 2120
  int32_t bBackupAlways;        // 2124
  int32_t bBackupMapDir;        // 2128
  int32_t bBackupAppend;        // 2132
  int32_t bRollback;            // 2136: on failure roll back (0 commit)
  int32_t bRetry;               // 2140
  int32_t bIgnoreWarnings;      // 2144
  uint16_t wOnSuccess;          // 2148: action bit 1, 2, 4 or 8
  uint16_t wScopeSetting;       // 2150: 1 map, 2 burst, 4 card
  uint16_t wRetryCount;         // 2152
  uint16_t wRetryInterval;      // 2154: seconds
  int32_t dwFetchUnit;          // 2156: records per burst (inputs)
  int32_t bBackupUnique;        // 2160
  uint16_t wBackupType;         // 2164: 21 = file
  uint16_t wOverrideMask;       // 2166: CARD_OVR_*
  uint8_t byOverrideE;          // 2168: E value 0 N, 1 A, 2 F, 3 S
  uint8_t byEngine2169[7];      // 2169: engine
  char szBackupPath[256];       // 2176
  char szOverrideText[260];     // 2432: the M text of an override
  uint8_t byEngineData[5372];   // 2692: engine
  void* lpMasked;               // 8064: masked texts pair (alias library)
} CARDINFO;

// The run-option block handed to every engine load and run (80 bytes).
typedef struct MapOptionBlock {
  CARDINFO* lpCards;            // 0: the map's card array
  char* lpszWorkPrefix;         // 8: work-file prefix; NULL = work in memory
  char* lpszTraceFile;          // 16: trace file path
  char* lpszHfnPath;            // 24: the engine's .hfn file
  uint32_t dwTraceFirst;        // 32: first object of the input trace range
  uint32_t dwTraceLast;         // 36: last object of the input trace range
  uint32_t dwPageSize;          // 40: bytes
  uint32_t dwCardCount;         // 44: number of cards
  int32_t hAuditFile;           // 48: audit I/O handle when data audit on, -1
  uint16_t wPageCount;          // 52
  uint16_t wTraceInCard;        // 54: 0 = not one card
  uint16_t wTraceOutCard;       // 56: 0 = not one card
  uint16_t wValidate;           // 58: 1 stop at first bad input, or -V value
  uint16_t wCentury;            // 60: -D value (0 or 1000-9999)
  uint8_t byTraceFlags;         // 62: 1 inputs, 2 outputs, 4 summary
  uint8_t byIgnoreFlags;        // 63: 1 restrictions, 2 size, 4 presentation, 8 T
  uint8_t byAuditFormat;        // 64: 1 = second data-audit format
  uint8_t byReserved65;         // 65: 0
  uint8_t byPad66[6];           // 66
  void* pprofInfo;              // 72: profiler information
} MapOptionBlock;

enum { MOB_TRACE_INPUTS = 1, MOB_TRACE_OUTPUTS = 2, MOB_TRACE_SUMMARY = 4 };
enum { MOB_IGNORE_RESTRICTIONS = 1, MOB_IGNORE_SIZE = 2, MOB_IGNORE_PRESENTATION = 4,
       MOB_IGNORE_T = 8 };

#ifdef __cplusplus
}  // extern "C"
#endif

QRX_STATIC_ASSERT(sizeof(EXEOPTS) == 1224, "EXEOPTS size");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, dwWarningMask) == 12, "EXEOPTS 12");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, nWorkFileMode) == 16, "EXEOPTS 16");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, bAudit) == 20, "EXEOPTS 20");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, nDataAudit) == 28, "EXEOPTS 28");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, nBurstAudit) == 48, "EXEOPTS 48");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, bTrace) == 56, "EXEOPTS 56");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, bAuditLocFlag2) == 64, "EXEOPTS 64");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, bTraceInputs) == 72, "EXEOPTS 72");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, bValidateFirst) == 84, "EXEOPTS 84");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, bDeleteWork) == 100, "EXEOPTS 100");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, bRetry) == 120, "EXEOPTS 120");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, bAllWarningsAlike) == 132, "EXEOPTS 132");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, bTraceLocFlag2) == 140, "EXEOPTS 140");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, wCentury) == 144, "EXEOPTS 144");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, wRetryCount) == 150, "EXEOPTS 150");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, wUpdate) == 158, "EXEOPTS 158");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, szAuditLocation) == 160, "EXEOPTS 160");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, szTraceLocation) == 424, "EXEOPTS 424");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, szWorkDir) == 688, "EXEOPTS 688");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, szEngineText) == 952, "EXEOPTS 952");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, wMapAdapterTraceMode) == 1216, "EXEOPTS 1216");
QRX_STATIC_ASSERT(offsetof(EXEOPTS, byEngine1220) == 1220, "EXEOPTS 1220");

QRX_STATIC_ASSERT(sizeof(CARDINFO) == 8072, "CARDINFO size");
QRX_STATIC_ASSERT(offsetof(CARDINFO, wAdapterType) == 2, "CARDINFO 2");
QRX_STATIC_ASSERT(offsetof(CARDINFO, byCardFlags) == 4, "CARDINFO 4");
QRX_STATIC_ASSERT(offsetof(CARDINFO, szCardName) == 5, "CARDINFO 5");
QRX_STATIC_ASSERT(offsetof(CARDINFO, szResource) == 38, "CARDINFO 38");
QRX_STATIC_ASSERT(offsetof(CARDINFO, abyOverride) == 2089, "CARDINFO 2089");
QRX_STATIC_ASSERT(offsetof(CARDINFO, bIntegral) == 2112, "CARDINFO 2112");
QRX_STATIC_ASSERT(offsetof(CARDINFO, bBackup) == 2120, "CARDINFO 2120");
QRX_STATIC_ASSERT(offsetof(CARDINFO, bRollback) == 2136, "CARDINFO 2136");
QRX_STATIC_ASSERT(offsetof(CARDINFO, bIgnoreWarnings) == 2144, "CARDINFO 2144");
QRX_STATIC_ASSERT(offsetof(CARDINFO, wOnSuccess) == 2148, "CARDINFO 2148");
QRX_STATIC_ASSERT(offsetof(CARDINFO, wScopeSetting) == 2150, "CARDINFO 2150");
QRX_STATIC_ASSERT(offsetof(CARDINFO, wRetryCount) == 2152, "CARDINFO 2152");
QRX_STATIC_ASSERT(offsetof(CARDINFO, dwFetchUnit) == 2156, "CARDINFO 2156");
QRX_STATIC_ASSERT(offsetof(CARDINFO, bBackupUnique) == 2160, "CARDINFO 2160");
QRX_STATIC_ASSERT(offsetof(CARDINFO, wBackupType) == 2164, "CARDINFO 2164");
QRX_STATIC_ASSERT(offsetof(CARDINFO, wOverrideMask) == 2166, "CARDINFO 2166");
QRX_STATIC_ASSERT(offsetof(CARDINFO, byOverrideE) == 2168, "CARDINFO 2168");
QRX_STATIC_ASSERT(offsetof(CARDINFO, szBackupPath) == 2176, "CARDINFO 2176");
QRX_STATIC_ASSERT(offsetof(CARDINFO, szOverrideText) == 2432, "CARDINFO 2432");
QRX_STATIC_ASSERT(offsetof(CARDINFO, lpMasked) == 8064, "CARDINFO 8064");

QRX_STATIC_ASSERT(sizeof(MapOptionBlock) == 80, "MapOptionBlock size");
QRX_STATIC_ASSERT(offsetof(MapOptionBlock, lpszWorkPrefix) == 8, "MOB 8");
QRX_STATIC_ASSERT(offsetof(MapOptionBlock, lpszTraceFile) == 16, "MOB 16");
QRX_STATIC_ASSERT(offsetof(MapOptionBlock, lpszHfnPath) == 24, "MOB 24");
QRX_STATIC_ASSERT(offsetof(MapOptionBlock, dwTraceFirst) == 32, "MOB 32");
QRX_STATIC_ASSERT(offsetof(MapOptionBlock, dwPageSize) == 40, "MOB 40");
QRX_STATIC_ASSERT(offsetof(MapOptionBlock, dwCardCount) == 44, "MOB 44");
QRX_STATIC_ASSERT(offsetof(MapOptionBlock, hAuditFile) == 48, "MOB 48");
QRX_STATIC_ASSERT(offsetof(MapOptionBlock, wPageCount) == 52, "MOB 52");
QRX_STATIC_ASSERT(offsetof(MapOptionBlock, wValidate) == 58, "MOB 58");
QRX_STATIC_ASSERT(offsetof(MapOptionBlock, wCentury) == 60, "MOB 60");
QRX_STATIC_ASSERT(offsetof(MapOptionBlock, byTraceFlags) == 62, "MOB 62");
QRX_STATIC_ASSERT(offsetof(MapOptionBlock, byIgnoreFlags) == 63, "MOB 63");
QRX_STATIC_ASSERT(offsetof(MapOptionBlock, byAuditFormat) == 64, "MOB 64");
QRX_STATIC_ASSERT(offsetof(MapOptionBlock, pprofInfo) == 72, "MOB 72");

#endif  // QRX_RUNRECORDS_H
