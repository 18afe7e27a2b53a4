// Runtime settings taken from the environment (debug switch, size limit of
// the debug file, file-locking switch, temporary and home directories), read
// and validated once per process, plus the process semaphores they require.
// Threads: tavrEnvSetup and tavrIPC_Setup run on the start-up thread before
// any other thread exists; tavrGetEnv* may be called from any thread.
#pragma once

#include "mapcodes.h"  // the codes a failed setting ends the start with

#ifdef __cplusplus
extern "C" {
#endif

// Reads the five settings in order; 0, or the code of the first failure.
// With report != 0 a failure also prints its resource text on the console.
int tavrEnvSetup(int report);
// size 0 means 260. 0 copied; 1 not set (buffer empty); -1 too long (empty).
int tavrGetEnv(const char* name, char* buffer, int size);
// 0 when the directory exists; -1 otherwise ("/tmp" for unset or empty).
// The folder is reached along a trusted path (sysio/trusted_path.h): a
// link on the way that may not be followed refuses it.
int tavrGetEnvTmpDir(const char* name, char* buffer);
// 0 when set, not too long and the directory exists; else -1.
int tavrGetEnvHomeDir(const char* name, char* buffer);
// Why the last of the two calls above refused its folder along its path
// ("" when it was not refused so): for the start-up's message.
const char* tavrEnvFolderRefusal(void);

// Opens the process semaphores (712 and 715 with debug on; 711 with file
// locking on) and joins the file-lock registry when one is present. Returns
// 1 only when the registry join fails, else 0.
int tavrIPC_Setup(void);
// Closes the process semaphores tavrIPC_Setup opened (after a failed start).
void tavrIPC_Close(void);

// The file-lock registry's join run by tavrIPC_Setup (returns 0 on
// success): openShm unless a test host puts another in its place; null skips
// the join. Defined by the registry (runtime/filelock/shmjoin.cpp), which is
// built on these settings.
typedef int (*TavrRegistryJoinFn)(void);
extern TavrRegistryJoinFn gpfnTavrRegistryJoin;

#ifdef __cplusplus
}
#endif
