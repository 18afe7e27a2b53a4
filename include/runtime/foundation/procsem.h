// Process semaphores: System V semaphore sets that serialise the processes
// sharing the temporary directory (debug log, file-lock registry). The sets
// have no key: each is named by its id file .tavrSem<id> in the directory. Semaphore 0 is the lock, 1 counts the processes that have the set
// open (10000 minus openers), 2 guards creation and closing; every change
// carries SEM_UNDO so a dying process releases what it held.
// Threads: any thread may call these, but a process semaphore must only be
// waited on under its paired thread mutex (lockProcessResource does both), so
// that two threads of one process never wait on it at once.
// Order between pairs: the registry pair (gmtShm, 711) may be held while a
// debug record is written (gmtDebug, 712); never take them the other way round.
#pragma once

#include "runtime/foundation/critsect.h"

#ifdef __cplusplus
extern "C" {
#endif

// Ids of the process semaphores (the numbers of their id files).
enum {
  TAVR_SEM_SHM = 711,     // file-lock registry
  TAVR_SEM_DEBUG = 712,   // debug log channel 1
  TAVR_SEM_DIRMON = 713,  // debug log channel 2 (reserved)
  TAVR_SEM_RES714 = 714,  // reserved
  TAVR_SEM_RMGR = 715,    // debug log channel 3
};

// Set ids of the open process semaphores; -1 while not open.
extern int gnShmSemID;
extern int gnDebugSemID;
extern int gnDirMonSemID;
extern int gnRmgrSemID;

// Semaphore sets (-1 is failure).
int tavrSemCreate(int key, int initialValue);  // the set under key: id or -1
int tavrSemClose(int semId);                   // 0 or -1; last closer removes
int tavrSemRemove(int semId);                  // 0 or -1
int tavrSemWait(int semId);                    // 0 or -1
int tavrSemSignal(int semId);                  // 0 or -1
int tavrSemOp(int semId, int value);           // 0 or -1

// Process critical sections of gszTavrTmpDir, id 711..715: a set made with
// no key and named in the id file, or the one the file names while it is
// still the server's; the last closer removes the set and empties the file.
int initProcCriticalSection(int id, int* semId);
int enterProcCriticalSection(int* semId);
int leaveProcCriticalSection(int* semId);
int deleteProcCriticalSection(int* semId);

// Takes the thread mutex, then the process semaphore. Returns 0 with both held,
// 1 (from the mutex call) when the mutex could not be taken, and -1 when the
// semaphore could not be taken, the mutex having been released again.
int lockProcessResource(CRITICAL_SECTION* mutex, int* semId);
// Semaphore then mutex; returns the mutex unlock's 0 or 1.
int unlockProcessResource(CRITICAL_SECTION* mutex, int* semId);

#ifdef __cplusplus
}
#endif
