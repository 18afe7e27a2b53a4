// Test controls of the resource manager stand-in. Only tests include this;
// the system's own code uses tavrrmgr.h alone.
//
// Call journal. When QRX_RM_JOURNAL names a file (read at every call, so a
// test may set it at any time), each RM call appends one line:
//   <call> <key>=<value> <key>=<value> ...
// Values are decimal numbers, or texts with '\\', newline and space written
// as "\\\\", "\\n" and "\\s" ("-" for a null text). The keys per call:
//   RMInit ini global result          InitTable ini result
//   RMDestroy pid result              DestroyTable result
//   RMSetCallbacks size result        RM_RMSetCallbacks size result
//   RMInitTriggers count result       RMPauseTrigger watch result
//   RMContinueTrigger watch result    RMPauseTriggers / RMContinueTriggers result
//   RMAddPendingEntry watch type priority delete pid result name
//   RMRemovePendingEntry entry pid result
//   RMAddRunEntry watch cards instance pid priority result
//   RMRemoveRunEntry entry pid consumed kept deleted result
//     (file inputs whose flag is set / clear, and the files deleted)
//   RMSetTriggerCards watch files result  (watch -1: object not registered;
//     files: trigger cards with a usable file template)
//   LaunchAdapter watch card source wildcard  (one line per event handed to
//     the event callback, written on the RM thread just before the call)
//   FileHeld source reason  (a quiet file nobody closed is not taken yet:
//     reason "writing" each time it is found open for writing, "no-lease"
//     when no lease can tell and it waits for the longer quiet time)
//   RMGetResource / RMPutResource status result
//   PolledListener watch card library result  (a polled trigger card's
//     adapter made and its command accepted: 0, or -1)
//   PolledListen watch card result  (its connect and LISTENSTART)
//   PolledEvent watch card messages  (one event raised with that many)
//   RMGetLastError text               RMGetStats / RM_RMGetStats result
//   RMGetDetails / RM_RMGetDetails command result
//   RMFreeDetails / RM_RMFreeDetails (no keys)
// "watch" of the per-watch pause calls is the trigger's watch number, -1 for
// an object that is not registered. The line is written with one append, so
// lines of concurrent calls and processes never interleave.
//
// Failure switch. When QRX_RM_FAIL is set as RMInit runs, it makes the first
// bookings of the process fail, so that a whole program can be driven into
// those failures from outside: "pending:<n>,run:<n>" (either item may be left
// out) fails the first n calls of RMAddPendingEntry and of RMAddRunEntry with
// -1. Items with another name or without a decimal count are ignored. The
// counts belong to the table: they end when its last handle is closed.
#ifndef QRX_PLATFORM_TAVRRMGR_TEST_H
#define QRX_PLATFORM_TAVRRMGR_TEST_H

#include <stdint.h>

#include "platform/tavrrmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

// Raises a trigger event for a registered map object: the RM thread delivers
// it through the trigger's event callback (held while the trigger is paused).
// source is copied; wildcard may be null (delivered as null, length 0).
// 0, or -1 when the object is not registered.
int RMTestRaiseEvent(RMOBJ mapObject, uint16_t card, const char* source,
                     const char* wildcard);

// Makes the next call of the named function fail ("RMInitTriggers",
// "RMAddPendingEntry", "RMAddRunEntry", "RMGetResource", "RMPutResource").
// 0, or -1 for another name.
int RMTestFailNext(const char* call);

// A snapshot of the table.
typedef struct RMTestCounts {
  int32_t handles;          // live handles of both kinds
  int32_t triggers;         // registered triggers
  int32_t pausedTriggers;   // triggers under a per-watch pause
  int32_t globalPause;      // 1 while all triggers are paused
  int32_t pendingEntries;   // pending entries booked (incl. run-owned ones)
  int32_t runEntries;       // run entries booked
  int32_t heldEvents;       // events raised and not yet delivered
  int32_t delivered;        // events delivered since the table was made
  int32_t threads;          // resource-manager threads running (delivery,
                            // and file watching while a trigger has files)
  int32_t claimedFiles;     // files reported and not yet free to report again
} RMTestCounts;
void RMTestGetCounts(RMTestCounts* out);

// Copies the name booked with a pending entry into buf (at most size-1
// characters and a zero). 0, or -1 for an unknown entry.
int RMTestPendingName(RMPENDING entry, char* buf, uint32_t size);

// Waits until no deliverable event is held and no callback is in progress,
// at most timeoutMs milliseconds. 1 when idle, 0 on time-out.
int RMTestWaitIdle(uint32_t timeoutMs);

// Serves RMGetResource (isGet 1) and RMPutResource (isGet 0) in place of
// platform adapter objects: return negative with a text in *error for a
// failure. null restores the default (every get and put fails with
// "adapter objects are not available").
typedef int (*RMTestResourceFn)(int isGet, RMOBJ adapter, uint8_t* status,
                                const char** error);
void RMTestSetResourceHandler(RMTestResourceFn fn);

// Sets the file-watching intervals in milliseconds (0 keeps a value): how
// often every watched directory is rescanned and how long a file must stay
// unchanged before it is reported. Applies at once, also to running watchers.
void RMTestSetFileTimings(uint32_t rescanMs, uint32_t stableMs);

// Holds the file-watching thread at chosen points, for tests of orders that
// only a slow thread shows (a look that is older than a removal). The hook
// runs on that thread, never under the table lock, and may block it; null
// removes it. `where` is RM_TEST_WATCHER_LOOKED after a look found a regular
// file under a watched name `path` and noted it (not reported yet), and
// RM_TEST_WATCHER_RESCANNED once a pass that rescanned the folders has
// reported what was due (path null).
#define RM_TEST_WATCHER_LOOKED 0
#define RM_TEST_WATCHER_RESCANNED 1
typedef void (*RMTestWatcherHook)(int where, const char* path);
void RMTestSetWatcherHook(RMTestWatcherHook hook);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QRX_PLATFORM_TAVRRMGR_TEST_H
