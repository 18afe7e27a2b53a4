// Work files, the end of a job, reports to the caller, short property reads,
// the platform adapter object and traced memory functions.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "instance.h"
#include "qrx_export.h"

extern "C" {

QRX_EXPORT void DeleteWorkfile(AdapterInstance* instance, const char* path);
QRX_EXPORT void DeleteWorkfileEx(AdapterInstance* instance, const char* path, int kind);
QRX_EXPORT void DeleteWorkfileCondLog(LogInfo* log, int keep, const char* path, int kind);
QRX_EXPORT void EOJ(AdapterInstance* instance, int code);
QRX_EXPORT void _terminst(AdapterInstance** instance);
QRX_EXPORT void HandleError(AdapterInstance* instance, const char* text);
QRX_EXPORT void StatusProcMessage(AdapterInstance* instance, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

QRX_EXPORT int doGetPropInt(void* obj, int id);
QRX_EXPORT void* doGetPropObj(void* obj, int id);
QRX_EXPORT void* doGetPropPtr(void* obj, int id);
QRX_EXPORT char* doGetPropText(void* obj, int id);
QRX_EXPORT long doStreamGetSize(void* stream);
QRX_EXPORT int doinithadapt(void** object, void* card, void* operations,
                            AdapterInstance* instance);

QRX_EXPORT void* better_realloc(void* block, size_t size, size_t keep);
QRX_EXPORT int best_realloc(void** block, size_t size, size_t keep);
QRX_EXPORT void set_memtrace_opt(int bits);
QRX_EXPORT int valid_addr(const void* pointer, const char* what, const char* file, int line);
QRX_EXPORT void* malloc_traced(size_t size, const char* file, int line);
QRX_EXPORT void* realloc_traced(void* block, size_t size, const char* file, int line);
QRX_EXPORT void free_traced(void* block, const char* file, int line);
QRX_EXPORT void* calloc_traced(size_t count, size_t size, const char* file, int line);
QRX_EXPORT char* _strdup_traced(const char* text, const char* file, int line);
QRX_EXPORT void* better_realloc_traced(void* block, size_t size, size_t keep, const char* file,
                                       int line);
QRX_EXPORT int best_realloc_traced(void** block, size_t size, size_t keep, const char* file,
                                   int line);

}  // extern "C"

// Live instances: an instance that took over another's session keeps a
// pointer to that instance's trace; the owner may end its job first, so the
// pointer is used only while its instance is still registered.
void RegisterInstance(AdapterInstance* instance);
bool IsLiveTrace(const LogInfo* trace);

// Property ids of the platform objects read here.
enum {
  PROP_OWNER = 2,
  PROP_MAP_PATH = 100,
  PROP_TRACE_MODE = 165,
  PROP_TRACE_FILE = 167,
  PROP_CARD_MODE = 212,
  PROP_ONSUCCESS = 306,
  PROP_ONFAILURE = 307,
  PROP_RETRY_COUNT = 309,
  PROP_RETRY_INTERVAL = 310,
  PROP_FETCH_UNIT = 313,
  PROP_INSTANCE = 317,
  PROP_COMMAND_LINE = 318,
  PROP_INPUT_STREAM = 319,
  PROP_ADAPTER_TRACE_FILE = 1001,
  PROP_ADAPTER_AUDIT_FILE = 1004,
  PROP_ADAPTER_KEEP_LOCAL = 1006
};
