// The exit callback the runtime hands to the engine with every map it loads
// or runs, its dispatcher and the exit kinds it serves: library and
// function-library exits, command exits, RUN, GET/PUT and database
// functions, query exits and validators. Every handler reports in nReturn
// and szErrMsg of the engine's record and returns 1 (served) or 0 (failed).
// Threads: map threads call these concurrently, each with its own record.
#ifndef QRX_RUNTIME_EXITS_EXITPROC_H
#define QRX_RUNTIME_EXITS_EXITPROC_H

#include <stdint.h>

#include "exitparam.h"
#include "tavrio.h"

#ifdef __cplusplus
extern "C" {
#endif

// Exit types as the engine passes them.
enum {
  EXIT_TYPE_LIBRARY = 1, EXIT_TYPE_QUERY = 2, EXIT_TYPE_RUN = 3, EXIT_TYPE_DBQUERY = 4,
  EXIT_TYPE_DBLOOKUP = 5, EXIT_TYPE_GET = 6, EXIT_TYPE_PUT = 7, EXIT_TYPE_VALIDATOR = 8,
  EXIT_TYPE_FUNCTION_LIBRARY = 9
};

// The engine's exit callback (LPFNTAVREXIT).
int32_t TavrExitProc(TavrIOState* st, uint16_t type, char* text, char* arg, EXITPARAM* ep);
// The dispatcher, after alias resolution and the type-9 rewrite.
int32_t TavrExitProcEx(TavrIOState* st, uint16_t type, char* text, char* arg, EXITPARAM* ep);
// Resolves resource-name aliases in the texts in place; always 1.
int32_t DoResAliasExits(TavrIOState* st, uint16_t type, char* text, char* arg, EXITPARAM* ep);
// Query exits are not served: 0.
int32_t DDEQuery(TavrIOState* st, char* text, char* arg, EXITPARAM* ep);

// Command exit: runs the exit text as a command on the record's data.
int32_t TavrExit(TavrIOState* st, char* text, char* arg, EXITPARAM* ep);
// Validator exit: the service of the row named by the record at lpv.
void InvokeExternalParser(EXITPARAM* ep);
// RUN of a sub-map named by text.
int32_t DoRunExit(TavrIOState* st, char* text, char* arg, EXITPARAM* ep);
// GET and PUT functions (type 6 or 7) and database functions (4 or 5).
int32_t DoAdapterFunction(TavrIOState* st, uint16_t type, char* text, char* arg, EXITPARAM* ep);
int32_t DoDatabaseFunction(TavrIOState* st, uint16_t type, char* text, char* arg, EXITPARAM* ep);

// True when text names a shared object file: its last path component ends
// in ".so" or in ".so." and a version of digits and dots.
int IsSharedObjectName(const char* text);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
