// The entries through which a host program in the same process runs maps:
// it starts the API (InitPAPI), loads a map set from a file or a memory image
// once, optionally makes instances of it, runs the set or an instance many
// times with card data handed over in memory, reads the echoed outputs and
// the audit log back, and frees everything. Also the helpers that prepare
// RunMap requests (a preloaded instance, a profiler record, the caller's log
// function) and the card and database information of a map file.
// Nothing in the system calls these; a host binds them by name.
// Threads: runs of different sets or instances may run on different threads
// at once; InitPAPI and ExitPAPI are serialised; ProfileMap and
// DebugMapInstance set process-wide records and must not overlap other runs.
#ifndef QRX_RUNTIME_HOSTAPI_HOSTAPI_H
#define QRX_RUNTIME_HOSTAPI_HOSTAPI_H

#include <stddef.h>
#include <stdint.h>

#include "exitparam.h"
#include "qrx_export.h"
#include "qrx_static_assert.h"
#include "runrecords.h"
#include "runtime/exits/runexit.h"
#include "runtime/cardio/maprun_records.h"
#include "tavrio.h"

#ifdef __cplusplus
extern "C" {
#endif

// One piece of card data (16 bytes). In an output list, card 0 asks for the
// audit log.
typedef struct PAPIDataItem {
  char* lpData;       // 0: input data / output data inside the echo buffer
  uint32_t dwLen;     // 8
  uint16_t wCard;     // 12: 1-based card number within its side
  uint16_t wPad;      // 14
} PAPIDataItem;

// A list of data items (24 bytes); the echo buffer is filled by the run
// (outputs only) and released with FreeEchoData.
typedef struct PAPIDataList {
  char* lpEcho;            // 0
  PAPIDataItem* lpItems;   // 8
  uint16_t wCount;         // 16
  uint8_t byPad[6];        // 18
} PAPIDataList;

// What the in-process status procedure keeps between its calls of one run.
typedef struct PAPIStatusContext {
  void* hMapObj;           // the map object events are reported on
  int32_t nCardIndex;      // card index the events name (number = index + 1)
  uint32_t dwLastValue;    // last value reported
  int32_t nLastPhase;      // 1 input phase, 0 output phase
} PAPIStatusContext;

// A map instance: one more concurrent run of a loaded map set.
typedef struct PAPIMapInstance {
  RunSubMapEntry* lpEntry;     // the set's entry
  void* hInstance;             // the engine instance
  PAPIStatusContext status;
} PAPIMapInstance;

typedef int (*LPFNPAPISTATUS)(void* state, char* text, void* record);
typedef void (*LPFNRUNMAPLOG)(int id, const char* detail, int instance, const char* source,
                              int line);

QRX_STATIC_ASSERT(sizeof(PAPIDataItem) == 16, "data item size");
QRX_STATIC_ASSERT(offsetof(PAPIDataItem, dwLen) == 8, "data item 8");
QRX_STATIC_ASSERT(offsetof(PAPIDataItem, wCard) == 12, "data item 12");
QRX_STATIC_ASSERT(sizeof(PAPIDataList) == 24, "data list size");
QRX_STATIC_ASSERT(offsetof(PAPIDataList, lpItems) == 8, "data list 8");
QRX_STATIC_ASSERT(offsetof(PAPIDataList, wCount) == 16, "data list 16");

// Start and stop. InitPAPI: 0, 1 (table or alias file), 179 (runtime start)
// or the registry's code.
QRX_EXPORT int InitPAPI(const char* aliasFile);
QRX_EXPORT void ExitPAPI(void);
QRX_EXPORT int RefreshResourceNames(const char* aliasFile);
QRX_EXPORT int TavrInitAPI(void);
QRX_EXPORT void tavrInitAPI_Once(void);
QRX_EXPORT int TavrExitAPI(void);

// Map sets. LoadMapSet returns the set (a RUNPARENT whose lpSubMap is the
// loaded map) and hands the caller a copy of the options (*opts, freed by
// FreeMapSet's block argument) and the card records (*cards, caller frees).
QRX_EXPORT RUNPARENT* LoadMapSet(const char* path, EXEOPTS** opts, CARDINFO** cards,
                                 uint16_t* count, int16_t* error, const void* image,
                                 int32_t imageLen);
QRX_EXPORT int FreeMapSet(RUNPARENT* set, void* block);
QRX_EXPORT uint16_t RunMapSet(RUNPARENT* set, const EXEOPTS* opts, CARDINFO* cards,
                              uint16_t count, PAPIDataList* inputs, PAPIDataList* outputs,
                              char* text, uint16_t textLen);

// Instances.
QRX_EXPORT PAPIMapInstance* LoadMapInstance(RUNPARENT* set);
QRX_EXPORT PAPIMapInstance* LoadMapInstanceEx(RUNPARENT* set, LPFNPAPISTATUS* proc,
                                              void** context);
QRX_EXPORT int FreeMapInstance(PAPIMapInstance* inst);
QRX_EXPORT uint16_t RunMapInstance(PAPIMapInstance* inst, void* mapObj, const EXEOPTS* opts,
                                   CARDINFO* cards, uint16_t count, PAPIDataList* inputs,
                                   PAPIDataList* outputs, char* text, uint16_t textLen);
QRX_EXPORT uint16_t DebugMapInstance(PAPIMapInstance* inst, void* mapObj, const EXEOPTS* opts,
                                     CARDINFO* cards, uint16_t count, PAPIDataList* inputs,
                                     PAPIDataList* outputs, char* text, uint16_t textLen,
                                     void* debugCallbacks);

// Runs.
QRX_EXPORT uint16_t CallRunMap(void* mapObj, RUNPARENT* set, PAPIMapInstance* inst,
                               const EXEOPTS* opts, CARDINFO* cards, uint16_t count,
                               PAPIDataList* inputs, PAPIDataList* outputs, char* text,
                               uint16_t textLen);
QRX_EXPORT int FreeEchoData(PAPIDataList* outputs);
QRX_EXPORT int PAPIStatusProc(void* state, char* ignored, void* record);

// The in-memory map stream (I/O slots 0, 2, 3 and 5 while a map loads from
// an image held in handle item 0).
int32_t runtavOpen(TavrIOState* st, const char* path, uint16_t type, uint16_t flags);
int32_t runtavSeek(TavrIOState* st, int32_t h, uint32_t offset, int32_t whence);
int32_t runtavRead(TavrIOState* st, int32_t h, void* buffer, uint32_t count);
int32_t runtavClose(TavrIOState* st, int32_t h, int32_t mode);

// Map options.
QRX_EXPORT void DoMapOptionDefaults(MapOptionBlock* block, const EXEOPTS* opts, CARDINFO* cards,
                                    uint16_t count);

// Map information.
QRX_EXPORT int GetCardIOs(const char* path, CARDINFO** cards, uint16_t* count, EXEOPTS* opts,
                          int16_t* error);
QRX_EXPORT int GetDatabaseInfo(const char* path, const char* card, void** info);

// Preparing RunMap requests.
QRX_EXPORT RUNPARENT* InitializeRunMapInstance(const char* path);
QRX_EXPORT void RunMapUsesInstance(EXITPARAM* ep, RUNPARENT* inst, int use);
QRX_EXPORT int FreeRunMapInstance(RUNPARENT* inst);
QRX_EXPORT void ProfileMap(EXITPARAM* ep, void* profile);
QRX_EXPORT int run_ZNLogMsg(int id, const char* detail, int instance, const char* source,
                            int line);
// Sets the caller's log function that run_ZNLogMsg forwards to (null: none).
QRX_EXPORT void SetRunMapLogFunction(LPFNRUNMAPLOG fn);

// The API's resource-manager table (null while the API is stopped).
void* PAPITable(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QRX_RUNTIME_HOSTAPI_HOSTAPI_H
