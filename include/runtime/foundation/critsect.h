// Critical sections of the runtime: process-private, non-recursive thread
// mutexes named after the calls the rest of the runtime uses. A null pointer
// selects this module's own fallback lock, the process's general default lock.
// Threads: any thread may call these; a thread must never enter a section it
// already holds.
#pragma once

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_mutex_t CRITICAL_SECTION;

// Each returns 0 on success and 1 when the underlying mutex call fails.
int InitializeCriticalSection(CRITICAL_SECTION* cs);
int EnterCriticalSection(CRITICAL_SECTION* cs);
int LeaveCriticalSection(CRITICAL_SECTION* cs);
int DeleteCriticalSection(CRITICAL_SECTION* cs);

#ifdef __cplusplus
}
#endif
