// The validation thread pool the engine may hand validation work to (I/O
// slots 15, 16 and 23): reusable threads, one per slot, each waiting for a
// job, running it and waiting again. A RUN sub-run uses its parent's pool.
// Slot numbers given out are the slot's index + 1; a slot is free again once
// its job was marked ended (ThreadEnd) and waited for (ThreadsWait).
// Threads: any thread; one lock serialises ThreadStart and ThreadEnd across
// all runs of the process.
#ifndef QRX_RUNTIME_EXITS_VTHREADPOOL_H
#define QRX_RUNTIME_EXITS_VTHREADPOOL_H

#include <stdint.h>

#include "tavrio.h"

#ifdef __cplusplus
extern "C" {
#endif

// The process's pool record (prvt), or null while no pool exists.
void* ValidationPool(void);
// Creates the pool (empty, alive); 1, or 0 when it exists already or memory
// ran out. Nothing in the event server or the run driver creates it: the
// stand-in engine validates inline.
int CreateValidationPool(void);
// Ends every pool thread and frees the pool. REQUIRES: no job is running.
void DestroyValidationPool(void);

// Slot number (1 and up) of a pool thread now running fn(data), or 0 (no
// pool, pool not alive, no memory, no thread).
int32_t ThreadStart(void* ignored, TAVRIO_THREADFN fn, void* data);
// Marks the job of slot ended; slot, or 0 for a slot outside the pool.
int32_t ThreadEnd(void* ignored, int32_t slot);
// Waits for the jobs of the count slots and frees the slots; 1, or 0 (before
// waiting for any) when a slot number lies outside the pool.
int32_t ThreadsWait(void* ignored, int32_t* slots, int32_t count);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
