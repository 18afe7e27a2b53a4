// The process-wide table of loaded exit functions: one entry per (library
// path, function name) pair, appended on first use and kept until process
// exit. Map exits, exit-library adapter cards, rule functions and the event
// server's file-adapter look-up all find their functions here.
// Threads: any thread. gmtExit guards the table; callers take the function
// pointer FindExit read under the lock and never read the table afterwards
// (it may move when another thread appends). No exit function runs under it.
#ifndef QRX_RUNTIME_EXITS_EXITLIB_H
#define QRX_RUNTIME_EXITS_EXITLIB_H

#include <stdint.h>

#include "exitparam.h"
#include "qrx_static_assert.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*LPFNEXIT)(EXITPARAM* ep);

enum { EXITLIB_PATH = 260, EXITLIB_FUNC = 40 };

// One loaded exit function.
typedef struct ExitLibEntry {
  LPFNEXIT lpfnExit;            // entry point; its result is not used
  void* hLib;                   // loader handle
  uint32_t bShared;             // 1: hLib belongs to an earlier entry
  char szLibPath[EXITLIB_PATH]; // library path exactly as passed (key 1)
  char szFuncName[EXITLIB_FUNC];  // function name exactly as passed (key 2)
} ExitLibEntry;

// Empties the table; 1. Called once at process start.
int InitLibExit(void);
// Index of the entry for (lib, func), loading it when absent; -1 when it
// cannot be loaded (also for a key too long for an entry). *fn (may be
// null) receives the entry's function as read under the lock.
int32_t FindExit(const char* lib, const char* func, LPFNEXIT* fn);
// The function of entry index (as FindExit returned it), or null.
LPFNEXIT ExitFunctionAt(int32_t index);
// The function FindExit delivers, or null.
LPFNEXIT GetExitFunction(const char* lib, const char* func);
// Calls an exit function found here: the one way the runtime enters a user
// library. An exception leaving the library ends nothing: the call fails
// (nReturn EXITPARAM_RC_FAILED) with the thrown text as its message, which
// the caller reports as any other failed exit.
void CallExitFunction(LPFNEXIT fn, EXITPARAM* ep);
// Closes entry index's library handle; 1 when the loader reports success.
int FreeLibrary(ExitLibEntry* table, int32_t index);
// Process-exit handler: waits until no map runs, closes the owned handles
// and empties the table.
void FreeLibExit(void);
// Entries in the table (for tests and statistics).
int32_t ExitLibCount(void);
// Maps running in this process: the run driver counts them so that
// FreeLibExit never closes a library a map may still call.
void ExitLibNoteRun(int delta);

#ifdef __cplusplus
}  // extern "C"
#endif

QRX_STATIC_ASSERT(sizeof(ExitLibEntry) == 320, "ExitLibEntry size");
QRX_STATIC_ASSERT(offsetof(ExitLibEntry, szLibPath) == 20, "szLibPath");
QRX_STATIC_ASSERT(offsetof(ExitLibEntry, szFuncName) == 280, "szFuncName");

#endif
