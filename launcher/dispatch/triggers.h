// The triggers of the watches: LoadTriggers builds the entries of the trigger
// table (core/triggertable.h) that the system-file reader left (card
// information, map object, preloaded map, trigger flags, first time-trigger
// run) at start-up; DestroyTriggers and FreePET release it all at shut-down.
#pragma once

#include "runtime/exits/exitlib.h"

#include <cstdint>

#include "launcher/config/qslfile.h"
#include "launcher/core/triggertable.h"
#include "runrecords.h"

extern "C" {

// The file adapter's delete entry (bound by LoadTriggers; null when the file
// adapter library or its entry is missing).
struct EXITPARAM;
typedef int (*LPFNFILEDELETE)(EXITPARAM* call);
extern LPFNFILEDELETE lpfnFileDelete;
// The exit-library loader the event server finds adapter entries through
// (set at start-up to the runtime's GetExitFunction).
extern LPFNEXIT (*lpfnExitFn)(const char* library, const char* function);

int LoadTriggers(SYSTEM_EVENTS* se);
int DestroyTriggers();
int FreePET(EVENT_TRIGGER** watches, uint32_t count);
int DestroyCardSpace(EVENT_TRIGGER* watches, uint32_t count);
int UpdateFileTimes();
int AllocTrigger();

}  // extern "C"

// Fills a preload option block from watch w's execution settings; the warning
// mask of the watch comes back through warningMask when it is not null.
void LauncherPreInitBlock(uint32_t w, MapOptionBlock* block, uint32_t* warningMask);
