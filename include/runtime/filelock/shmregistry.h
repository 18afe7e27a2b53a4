// The cross-process file-lock registry: every runtime process that shares one
// temporary directory registers in a System V shared-memory segment, and
// takes read or write locks on card files there, keyed by device and inode.
// The segment id, its owner uid and an InUse byte live in the text file
// .tavrShm; .tavrPid lists the registered processes; .tavrOldShm and the
// numbered .tavrPid<n> files keep segments retired while others may still be
// attached. Every join, leave and lock request checks and repairs what it
// finds (crashed holders, a reboot, a smashed segment, growth by another
// process), so no supervising daemon is needed.
//
// Locking: all work on the segment and the registry files holds the registry
// pair, gmtShm between threads of this process and process semaphore 711
// between processes. tavrFAC, openShm and closeShm take the pair; the do*
// functions and the helpers below expect the caller to hold it. Debug records
// can be written with the pair held (712 taken after 711), never the other way.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "mapcodes.h"
#include "qrx_static_assert.h"
#include "runtime/foundation/critsect.h"

#ifdef __cplusplus
extern "C" {
#endif

// Lock commands and results of tavrFAC.
enum { TAVR_FAC_READ = 1, TAVR_FAC_WRITE = 2, TAVR_FAC_RELEASE = 3 };
enum { TAVR_FAC_GRANTED = 4, TAVR_FAC_RELEASED = 5, TAVR_FAC_INUSE = 6 };

// Segment geometry: list sizes at creation and per growth step.
enum {
  TAVR_SHM_PID_SLOTS = 256,
  TAVR_SHM_LOCK_SLOTS = 512,
  TAVR_SHM_INITIAL_SIZE = 48 + 4 * 256 + 32 * 512,  // 17456
  TAVR_SHM_ID_RECORD = 30,
  TAVR_PID_RECORD = 24,
};

// Registry codes of openShm and closeShm: the kIo… codes of mapcodes.h.

// In-memory form of one 30-byte id record (.tavrShm, a .tavrOldShm slot).
typedef struct ShmIdInfo {
  int32_t nCleanupType;  // 0 in .tavrShm; 1 grown away, 2 corrupt or stale
  int32_t nUid;          // owner user id, -1 for none
  int32_t nShmId;        // segment id, -1 for none
} ShmIdInfo;

// One lock entry of the segment (32 bytes, native byte order).
typedef struct ShmFileLock {
  int32_t nPid;       // holder
  int32_t nZero;
  uint64_t dev;       // device of the file
  uint64_t ino;       // inode of the file
  int32_t nUseCount;  // how many read locks the holder has; 0 when it writes
  int32_t nMode;      // 1 read, 2 write
} ShmFileLock;
QRX_STATIC_ASSERT(sizeof(ShmFileLock) == 32, "ShmFileLock size");
QRX_STATIC_ASSERT(offsetof(ShmFileLock, dev) == 8, "ShmFileLock dev");
QRX_STATIC_ASSERT(offsetof(ShmFileLock, ino) == 16, "ShmFileLock ino");
QRX_STATIC_ASSERT(offsetof(ShmFileLock, nUseCount) == 24, "ShmFileLock use count");
QRX_STATIC_ASSERT(offsetof(ShmFileLock, nMode) == 28, "ShmFileLock mode");

// The fixed head of the segment; the pid slots follow it, then the lock list
// size and count, the ShmFileLock entries and the guard text again (the
// offsets depend on the list sizes: see RegistryView in registry_internal.h).
typedef struct ShmRegistry {
  char szGuard[16];     // "SHM_GUARD_ZONE_"
  int32_t nPidSize;     // P
  int32_t nPidCount;
  int32_t anPids[1];    // P slots
} ShmRegistry;
QRX_STATIC_ASSERT(offsetof(ShmRegistry, nPidSize) == 16, "ShmRegistry pid list size");
QRX_STATIC_ASSERT(offsetof(ShmRegistry, nPidCount) == 20, "ShmRegistry pid count");
QRX_STATIC_ASSERT(offsetof(ShmRegistry, anPids) == 24, "ShmRegistry pid slots");

// Process state of the registry.
extern ShmRegistry* gpShm;     // attached segment, null when detached
extern int gnShmID;            // segment this process uses, -1 for none
extern int ghTavrShm;          // .tavrShm, -1 when closed (opened by the start-up)
extern int ghTavrPid;          // .tavrPid, -1 when closed (opened by the start-up)
extern int gbShmIsLocked;      // 1 when the last id-record read found 'Y'
extern int gnTavrShmExist;     // 1 after a successful join
extern CRITICAL_SECTION gmtShm;  // the thread half of the registry pair
extern uid_t gnUidNo;          // effective user id (taken at start-up)

// --- Lock requests (any thread; takes the registry pair) ---
// command 1 read lock, 2 write lock, 3 release; 0 when the operation ran
// (*result 4 granted, 6 in use by others, 5 released), -1 when it failed.
// The descriptor must be open on the file; path is not used.
int tavrFAC(int fd, int command, int* result, const char* path);
int doTavrFAC(int fd, int command, int* result, const char* path);

// --- Joining and leaving (take the registry pair) ---
int openShm(void);           // 0 or a registry code
int closeShm(int mode);      // mode 1 leaves for good, else a check-in
int doOpenShm(void);
int doCloseShm(int mode);

// --- Id file (.tavrShm) ---
int tavrIOShm(int mode, ShmIdInfo* info);       // 1 read, 0 write; 1 ok, 0 failure
int tavrIOShmUpdate(int mode, int* flag);       // 0 writes the InUse byte, 1 reads it
int tavrIOWrite(int fd, const void* data, int length);  // bytes written or -1
int getTavrTmpDirFile(char** path, const char* name);   // 0 or -1; caller frees
int tavrResetCurrShmFiles(void);                // 1 ok, 0 failure
int tavrUpdUidInShmFile(int uid);               // 1 ok, 0 failure

// --- Segment ---
int tavrMakeShm(int* size);
int tavrInitShm(int size);
int tavrAttachToShm(void);
int growShm(int kind, int addOwnPid, const ShmFileLock* entry);  // 7 pids, 8 locks, 9 both
int tavrUpdateShmList(int mode);
int tavrDeleteOldPIDs(void);
void removeShmFilesForOldPID(ShmFileLock* entries, int* count, int pid, int* removed);
void tavrCleanShmPIDList(int32_t* pids, int* count, int* removed);

// --- Pid files and retired segments (1 ok, 0 failure unless stated) ---
int tavrPidFileIO(int mode);                    // 1 add own record, 2 remove it
int tavrPidsAreAlive(int fd, int slot, int* alive);
int tavrCheckPidFileSameUid(int* sameUid, int* otherUid);
int tavrOpenPidRecno(int slot, int* fd);
int tavrMovePidInfo(int slot);
int tavrIOCopyFile(int source, int destination, int append);
int tavrNewSlotOldShm(int fd, int* slot);
int tavrWriteStaleInfo(int fd, const ShmIdInfo* info, int slot);
int tavrSaveStaleInfo(const ShmIdInfo* info);   // slot or -1
int tavrRemoveShm(int slot, int shmId, int uid, int* removed);
int tavrCleanupShm(int shmId, int uid, int cleanupType);
int tavrCheckOldShm(int type, int* foundType);

// --- Verification ---
int tavrVerifyShm(int* shmId, int* uid);
int tavrCheckForInvalidShm(int* corrupt, int* shmId, int* uid);
int tavrCheckForShmCorruption(int* shmId, int* uid, int* damaged);
int tavrVerifyShmRuntime(int corrupt, int shmId, int uid);
int tavrCleanupCorruptedShm(int shmId, int uid);

// --- Diagnostic dump to tavrshm.log (exported by the launcher) ---
int tavrViewShmList(void);

#ifdef __cplusplus
}
#endif
