// Resource manager (libtavrrmgr; the libresmgr names live in the same
// library). It watches the event sources of every registered watch, reports
// trigger events to the event server, keeps the bookings of pending inputs and
// running maps, and drives adapter gets and puts for adapters that work
// through platform adapter objects.
//
// Two handles, one table. RMInit gives the resource-manager handle (HRM) and
// InitTable gives a run-table handle (HRMTABLE). Both stand for ONE
// process-wide table: a pending entry booked through an HRM is removed through
// any HRMTABLE, and the calls that take no handle (RMInitTriggers, the pause
// and continue calls, RMGetLastError) work on that same table. The table lives
// while at least one handle is live; destroying the last handle stops the
// resource manager's threads and releases every trigger and booking.
// Handles are plain numbers in pointer form, never dereferenced and never
// reused, so a call with a destroyed or unknown handle is detected and answered
// with its failure value; it never crashes.
//
// Threads. RMInit and InitTable start no thread (they run before the caller
// has set up its signal mask). RMInitTriggers starts the resource manager's
// threads (delivery, and file watching while a trigger has file cards). Every callback (the event callback, the map-status callback, the
// threshold and details callbacks) is made on a resource-manager thread, never
// from inside an RM call, so callers may call any RM function while holding
// their own locks. Every call below may be made from any thread.
//
// Triggers. RMInitTriggers registers one trigger per map object; the trigger's
// watch number (the `watch` field of the events it reports) is the object's
// index in that call's array, or, for a map object whose integer property 102
// is set (an in-process adapter listener), that property's value. The trigger delivers through the event callback
// that was registered most recently (RMSetCallbacks) when RMInitTriggers was
// called, so an event server's watches and an in-process listener host each
// get their own events. A trigger delivers only while neither it (per-watch
// pause) nor the whole resource manager (global pause) is paused; events that
// arise while paused are held and delivered on continue, in order. The two
// pauses are independent: RMContinueTriggers does not undo a per-watch pause.
//
// File triggers. A trigger watches the files of its map object's trigger
// cards: the input cards (flag bit 0) of file type (adapter type 0) whose
// word at offset 2116 is 1 (set from the watch); the card's text at offset 38
// is an absolute file template whose last path element may hold '*' (any run
// of characters, also none) and '?' (one character), case counting. The
// platform library's map objects carry no card list yet, so the host tells
// the resource manager the cards of each map object with RMSetTriggerCards
// (before or after RMInitTriggers). Each card's directory is watched for
// changes and rescanned every RescanMs milliseconds (default 2000; files that
// were there at start-up or whose change notices were lost are found so). A
// file is reported once it is complete: closed after writing (or moved in)
// and unchanged for SettleMs milliseconds since (default 0: at once; a
// producer that reopens a file to append sets a settle time), or, for a file
// seen only by a rescan or still being written, unchanged in size and
// modification time for StableMs milliseconds (default 1000) and no longer
// open for writing in any process (a read lease, taken and released at once,
// tells; where none can be taken, unchanged for NoLeaseStableMs milliseconds
// instead, default 60000, logged once per directory). The event carries the
// watch, the card, the full path and the wildcard text: the name without the
// template's text before its first '*' (or first '?' when it has no '*') and
// after its last '*' or '?' (null for a template without wildcards).
// Settings: keys RescanMs, StableMs, SettleMs, NoLeaseStableMs and FollowLinks
// of section [ResourceManager] in the settings file of the first handle opened
// with one (RMInit, InitTable); the environment variables QRX_RM_RESCAN_MS,
// QRX_RM_STABLE_MS, QRX_RM_SETTLE_MS and QRX_RM_NOLEASE_STABLE_MS, read when
// the file watching starts, override them.
// A file that has been reported is not reported again while the pending or
// run entry booked for it lives (RMAddPendingEntry with the reported name),
// nor afterwards (or when the host booked nothing) while it stays as it was
// when reported: a kept input must not start run after run. A file that has
// changed since, or was removed and created again, is reported anew once no
// entry holds it; a file whose booking failed is reported again at the next
// rescan.
//
// Adapter triggers. A trigger card of another adapter type (not file) whose
// adapter library (the adapter-name table's library name) exports a
// "<library>_config50" name list with an "initialise adapter" entry listens by
// itself: RMInitTriggers starts that entry once per adapter type with one
// TriggerCombo per such card (command text at offset 38 as the source, watch
// and card numbers) and a notification function; each event it raises is
// held and delivered like a file event, with the text the adapter built as
// the source and no wildcard text. A notification whose nReturn is not 0
// raises no event: it says that the listener of each record given cannot
// listen (nReturn < 0: a port taken, a peer that cannot be reached) or
// listens again (nReturn > 0), in words in szErrMsg; the records' sources
// are null then. Closing the last handle calls the
// adapter's "shut down adapter" entry. A watch that such an adapter (or a
// polled adapter) refuses is named (RM_LOG_SOURCE_UNREACHABLE) and the
// other watches go on; so is a trigger card of another adapter that nothing
// listens for (no listener of its own, a library that cannot be loaded):
// its watch never starts from it. RMInitTriggers answers 6 only when a
// listener's thread cannot be started.
//
// Log function: messages go through the function given to RMInit or
// InitTable (shaped like the message-log writer ZNLogMsg); it may be null.
// Two ids concern the operator whatever the logging settings, so that a host
// may show them elsewhere too: RM_LOG_SOURCE_UNREACHABLE when a polled
// trigger card (a queue watch) or an adapter trigger's listener cannot
// listen to its source (the adapter refused the watch, or connecting or
// listening failed; once per streak of failures), and RM_LOG_SOURCE_REACHABLE
// when it listens again after such a failure. Their detail begins "watch <n> (" with the watch number from 1.
// RM_LOG_LINK_REFUSED tells, once per link, that a symbolic link in a
// watched folder is not taken as an input (links are not followed unless
// FollowLinks=1); its detail is the link's path, then the setting in
// parentheses. RM_LOG_HARDLINK_REFUSED tells, once per file, that a
// file with several names (hard links) in a watched folder others may
// write is not handed over while it has them; its detail is the file's
// path, ": " and the reason. The watch looks at it again at each scan and
// hands it over once it has one name. RM_LOG_NOT_REGULAR tells, once per
// name, that a name in a watched folder that matches a trigger card is no
// regular file (a named pipe, a socket or a device) and is not taken; its
// detail is the path, ": " and what it is.
//
// Call journal (for tests that run the event server as a separate process):
// when the environment variable QRX_RM_JOURNAL names a file, every call below
// appends one line "<call> <key>=<value>..." to it (see tavrrmgr_test.h).
#ifndef QRX_PLATFORM_TAVRRMGR_H
#define QRX_PLATFORM_TAVRRMGR_H

#include "qrx_static_assert.h"
#include <stddef.h>
#include <stdint.h>

#include "exitparam.h"
#include "runrecords.h"        // CARDINFO

#ifdef __cplusplus
extern "C" {
#endif

#define RM_LOG_SOURCE_UNREACHABLE 3307
#define RM_LOG_SOURCE_REACHABLE 2304
#define RM_LOG_LINK_REFUSED 3305
#define RM_LOG_HARDLINK_REFUSED 3308
#define RM_LOG_NOT_REGULAR 3309

// ---------------------------------------------------------------------------
// Records that cross the boundary.

// The longest event source (lpszSource, without its zero) the event callback
// takes. Every writer of events keeps to it, and the callback refuses a
// longer event whole, with the reason: an event's name is never cut, since a
// cut name would name another input.
#define RM_EVENT_SOURCE_MAX 2049

// One trigger event (56 bytes). Written by the resource manager or by a
// listening adapter, read by the event callback. The strings belong to the
// writer and stay valid for the duration of the callback only. The event
// callback may replace a null lpszWildcard by a pointer to its own empty
// string; the writer never frees that pointer.
typedef struct TriggerCombo {
  void* lpfnNotify;         // 0: function that delivers the event (adapters)
  char* lpszSource;         // 8: name of the arriving input
  void* lpReserved1;        // 16: null
  void* lpAdapterData;      // 24: adapter-private block
  char* lpszWildcard;       // 32: value the wildcard matched, or null
  uint32_t dwWildcardLen;   // 40: significant bytes of lpszWildcard
  uint16_t wWatch;          // 44: watch index in the trigger table
  uint16_t wCard;           // 46: input card index, 0-based
  uint8_t byReserved2[8];   // 48: zero
} TriggerCombo;

// The event callback: call->dwToLen holds the number of events and call->lpv
// points to that many TriggerCombo records. Called on RM threads, possibly
// several at once; it may block (the event server waits for its start-up).
typedef void (*RMEventFn)(EXITPARAM* call);
// Threshold changed: kind (2 pending entries booked, 3 run entries booked,
// 4 triggers paused) and its new value.
typedef int (*RMThreshFn)(uint16_t kind, int32_t value);
// A details packet to pass on unchanged; the packet stays the caller's.
typedef int (*RMDetailsFn)(void* packet, uint16_t ignored, uint32_t length);

// Registered with a run-table handle through RMSetCallbacks (40 bytes). Any
// function slot may be null. The resource manager copies the record.
typedef struct RMCallbackTable {
  uint32_t dwSize;                  // 0: always 40
  uint32_t dwReserved;              // 4
  RMEventFn lpfnLaunchAdapter;      // 8: trigger events
  RMThreshFn lpfnThreshChanged;     // 16: threshold changed
  RMDetailsFn lpfnSendDetails;      // 24: details packet
  LPFNMAPSTATUS lpfnSetMapStatus;   // 32: 1 while the host runs, 0 stopping
} RMCallbackTable;

// Registered with the resource-manager handle through RM_RMSetCallbacks
// (24 bytes). The resource manager copies the record.
typedef struct RMNotifyCallbackTable {
  uint32_t dwSize;                  // 0: always 24
  uint32_t dwReserved;              // 4
  RMThreshFn lpfnThreshChanged;     // 8
  RMDetailsFn lpfnSendDetails;      // 16
} RMNotifyCallbackTable;

// Settings the event server hands to the file adapter (SetT4FileExtras, in
// EXITPARAM lpv). The file adapter watches files with the resource manager's
// listening settings, so the record is kept here beside them (32 bytes).
typedef struct T4FileExtras {
  char* lpszLogPath;          // 0: file adapter log ("" = none)
  char* lpszRunMarker;        // 8: "_<pid><start seconds>_" tag of this run
  uint32_t dwMaxFileLoop;     // 16: FileListenCount (25)
  uint32_t dwWatchDirSleep;   // 20: ListenSleepTime (50)
  uint32_t dwDirScanWaitTime; // 24: DirScanWaitTime (50)
  int32_t nTriggerTime;       // 28: TriggerTime (1)
} T4FileExtras;

// Log function, shaped like the message-log writer: (message id, detail,
// instance, source file, line); returns 1 when written.
typedef int (*RMLogFn)(int id, const char* detail, int instance,
                       const char* file, int line);

// A platform object (a watch's map object, an adapter object) exactly as the
// platform-interface library hands it out. The resource manager uses it as an
// opaque key and never takes ownership.
typedef void* RMOBJ;

// Handles. Opaque; see the top of this file.
typedef struct RMManagerHandle* HRM;
typedef struct RMTableHandle* HRMTABLE;

// Entry handles. A pending-entry handle is positive and fits in 31 bits (the
// run driver keeps the low 32 bits of it per card); a run-entry number is
// positive. Both are unique among live entries. -1 is failure.
typedef int64_t RMPENDING;
typedef int32_t RMRUNENTRY;
#define RM_ENTRY_FAILED (-1)
// A run entry's delete flag: the run consumed that input itself.
#define RM_DELETE_DONE 2

// Number of 32-bit fields of the status record RMGetStats fills.
#define RM_STATS_FIELDS 31
// Status record fields the resource manager fills (the others stay as given):
#define RM_STAT_PENDING_ENTRIES 21   // RMGetStats: pending entries booked
#define RM_STAT_RUN_ENTRIES 22       // RMGetStats: run entries booked
#define RM_STAT_TRIGGERS 23          // RM_RMGetStats: triggers registered
#define RM_STAT_PAUSED 24            // RM_RMGetStats: triggers paused
#define RM_STAT_GLOBAL_PAUSE 25      // RM_RMGetStats: 1 when all are paused
#define RM_STAT_DELIVERED 26         // RM_RMGetStats: events delivered
#define RM_STAT_WAITING 27           // RM_RMGetStats: events held
#define RM_STAT_HELD_BACK 28         // RM_RMGetStats: kept inputs held back until a lock or run goes

// Details command answered with the trigger list (RM_RMGetDetails).
#define RM_DETAILS_TRIGGERS 8

// Status byte of RMGetResource / RMPutResource.
#define RM_STATUS_SINGLE 0        // in: one call
#define RM_STATUS_BURST 4         // in: one burst of a burst card
#define RM_STATUS_CLEANUP 1       // in: clean-up call (1 or 3)
#define RM_STATUS_CLEANUP_FINAL 3
#define RM_STATUS_WANT_CLEANUP 1  // out bit 0: call again for clean-up
#define RM_STATUS_NO_MORE 2       // out bit 1 (get): no further bursts

// ---------------------------------------------------------------------------
// Handles.

// Opens the resource-manager handle. iniPath may be null (no settings file);
// log may be null. one is 1, global is 1 in global mode (-G), zero is 0.
// Starts no thread. Returns null on failure (no memory).
HRM RMInit(const char* iniPath, RMLogFn log, int32_t one, int32_t global,
           int32_t zero);

// Opens a run-table handle (iniPath and log as for RMInit; both may be null).
// Starts no thread. Returns null on failure.
HRMTABLE InitTable(const char* iniPath, RMLogFn log);

// Closes a handle. Closing the last live handle stops the resource manager's
// threads (waiting at most a few seconds for a callback in progress) and
// releases every trigger and booking. 0 on success, -1 for an unknown handle.
int RMDestroy(HRM hrm, int32_t pid);
int DestroyTable(HRMTABLE hpt);

// Registers the callbacks of later RMInitTriggers calls (the record is
// copied; null function slots are allowed). 0, or -1 for an unknown handle or
// a record whose dwSize is not 40.
int RMSetCallbacks(HRMTABLE hpt, const RMCallbackTable* table);

// Registers the threshold and details callbacks (copied). 0, or -1 for an
// unknown handle or a record whose dwSize is not 24.
int RM_RMSetCallbacks(HRM hrm, const RMNotifyCallbackTable* table);

// ---------------------------------------------------------------------------
// Triggers.

// Tells the resource manager the card records of a map object (inputs first,
// as the object was made from), so that its trigger watches the files of its
// trigger cards (see "File triggers" above). The records are read during the
// call only; count 0 forgets the object's cards. Takes effect at once for a
// registered trigger (its file watching starts when triggers run). Starts a
// thread only when triggers are running already. 0, or -1 for a null object,
// null cards with count > 0, or a file-watching thread that could not be
// started (the cards are kept all the same).
int RMSetTriggerCards(RMOBJ mapObject, const CARDINFO* cards, uint16_t count);

// Registers one trigger per map object (index = watch number) and starts the
// resource manager's threads when they are not running yet. The array is
// copied; the caller may free it on return. A null object is a watch without
// an event source (time-only watches) and is accepted. A map object that is
// registered already is registered again with its new watch number.
// 0 when every trigger listens; non-zero on failure (no live handle, null
// array with count > 0, threads not started, including the file-watching
// thread that triggers with file cards need).
int RMInitTriggers(uint32_t count, RMOBJ* mapObjects);

// Per-watch pause and continue. 0, or -1 when the object is not registered.
int RMPauseTrigger(RMOBJ mapObject);
int RMContinueTrigger(RMOBJ mapObject);

// Global pause and continue of every trigger. 0.
int RMPauseTriggers(void);
int RMContinueTriggers(void);

// A paused trigger holds its events, but an event that completes (or adds
// to) an instance the host already holds must still come, or the host's
// waiting instances could never end while the pause lasts. The host names
// such events through this test: the resource manager asks it once about
// each event a pause holds (on its delivery thread, with no lock of its own
// held) and hands over those it answers non-zero for at once. A null test
// holds every event of a paused trigger. Setting a test (again) has every
// held event asked anew. 0, or -1 for an unknown handle.
typedef int (*RMWantedFn)(uint16_t watch, uint16_t card, const char* source, const char* wildcard,
                          uint32_t wildcardLength);
int RMSetWantedWhilePaused(HRMTABLE hpt, RMWantedFn wanted);

// Gives back an event the host was handed and does not take now (it would
// start an instance while the host's limit of waiting instances is met):
// it is held again ahead of the events that came after it, and handed over
// again once its trigger is neither paused nor wanted by the test above.
// 0, or -1 for an unknown handle, a null event or a watch with no trigger.
int RMHoldEventAgain(HRMTABLE hpt, const TriggerCombo* event);

// Whether an input of a trigger's card is still to come under the name
// `path`: an event for it is held or being handed over, or a regular file
// stands there (a link does not count) that has not been reported for this
// card as it is now. A host asks before it gives up waiting for an input,
// so that a partner already in its folder is never written off. 1 yes,
// 0 no, -1 for an unknown handle, object or a null path. Never calls the
// host; may be called with the host's locks held.
int RMInputToCome(HRMTABLE hpt, RMOBJ mapObject, uint16_t card, const char* path);

// ---------------------------------------------------------------------------
// Bookings.

// Books an arrived input of a pending instance. input points to the card's
// record whose first field is the name (a zero-terminated text of at most
// 2055 characters); the name is copied. sourceType is the card's source type
// (0 file), deleteMode the card's delete setting (0 keep, 1 delete, 2 delete
// when empty). Returns the entry handle, or -1 (unknown handle, null input,
// no memory).
RMPENDING RMAddPendingEntry(HRM hrm, uint16_t watch, uint16_t sourceType,
                            const void* input, uint16_t priority,
                            uint16_t deleteMode, int32_t pid);

// The file a pending entry of source type 0 stands for, so that its run reads
// that very file and no other put under its name since: the device and inode
// of the file the event reported (for a name booked without an event, of the
// regular file under the name at booking). *followsLinks is 1 when the
// FollowLinks setting hands symbolic links over (the numbers are then the
// link target's), 0 when the name itself must be that regular file. Any
// output pointer may be null. 0, or -1 for an unknown handle or entry, or an
// entry that stands for no regular file.
int RMGetPendingFile(HRM hrm, RMPENDING entry, uint64_t* dev, uint64_t* ino,
                     int32_t* followsLinks);

// Removes a pending booking. 0, or -1 when the handle is unknown, the entry is
// unknown or belongs to a run entry, or pid differs from the booking's.
int RMRemovePendingEntry(HRMTABLE hpt, RMPENDING entry, int32_t pid);

// Books a starting run. cards/cardCount describe the run's cards (inputs
// first); audit and workPrefix may be null and are copied. pends holds one
// 32-bit pending-entry handle per card (0 = none); those entries now belong to
// the run entry. delFlags holds one byte per card: 1 when the run is meant to
// consume the card's data. Both arrays must stay valid until RMRemoveRunEntry
// returns: the flags are read at removal, so a caller whose run never started
// clears them first. Returns the run-entry number, or -1 (unknown handle,
// null arrays with cardCount > 0, no memory).
RMRUNENTRY RMAddRunEntry(HRM hrm, uint16_t watch, const CARDINFO* cards,
                         uint16_t cardCount, const char* audit,
                         const char* workPrefix, uint32_t instance,
                         int32_t pid, uint16_t priority, uint64_t workerThread,
                         uint32_t* pends, uint8_t* delFlags);

// The run met, under a name it was about to make, a file another run (of
// another server on the same folder) had just made there, and failed. fd,
// open on that file, is taken. Each file input of the run that is kept is
// reported again once no write lock stands on that file (the other run
// ended: committed, undone, or its server died), when it still stands as
// it was kept. Call before RMRemoveRunEntry. 0, or -1 for an unknown
// handle or entry (fd is closed all the same).
int RMRunMetOtherRun(HRM hrm, RMRUNENTRY entry, int fd);

// The run found a file it appends to locked by another process and gave up
// waiting for the lock, keeping its inputs. What it waited for: `fd`, open
// on the file (any access); and `folderFd`, the file's folder, where the
// entry `lockName` (the server's own lock file beside it) held the file of
// identity (lockDev, lockIno) when lockStood is non-zero, else nothing;
// `targetName`, the file's name in that folder (null: not known). Either
// descriptor may be -1 where none could be had: the inputs are then looked
// at again by time alone.
typedef struct RMLockWait {
  int32_t fd;
  int32_t folderFd;
  const char* lockName;
  int32_t lockStood;
  uint64_t lockDev, lockIno;
  const char* targetName;
} RMLockWait;

// Each file input of the run that is kept is reported again once the lock
// may have gone: no lock (a reader's or a writer's) stands on the file any
// more, what stands under lockName has changed, or the name leads to
// another file; when it still stands as it was kept. Inputs waiting on one
// file share one wait and its descriptors, held for a bounded number of
// files; how often a file's inputs run again is paced. Both descriptors are taken. Call before RMRemoveRunEntry. 0,
// or -1 for an unknown handle or entry or a null wait (the descriptors are
// closed all the same).
int RMRunWaitsForLock(HRM hrm, RMRUNENTRY entry, const RMLockWait* wait);

// Ends a run booking and releases the run's pending entries. The delete
// flags are read NOW, through the pointer given to RMAddRunEntry: every file
// input of the run (a pending entry of source type 0 that the run took over)
// whose flag is still set is deleted, so that the inputs the run consumed are
// gone. Outputs are never touched, whatever their flags say. A file is deleted
// only when it is still the file that was booked (same device, inode, size
// and change time as at RMAddPendingEntry), so a newer file that arrived
// under the same name while the run worked, or the file rewritten in place,
// is kept; an input booked with
// delete mode 2 is deleted only when it is empty. A flag of
// RM_DELETE_DONE says the run removed the input itself (the file it read,
// by the same rule): it counts as consumed, and the file system is not
// asked again for a file already gone.
// REQUIRES (the caller's side of the contract): before this call the caller
// clears the flag of every input it keeps. That is every input of a run that
// never started (also when making its map objects failed) and, after a failed
// run, every input of a card that rolls back on failure (the ones the runtime
// does not delete itself). A flag left set means "consumed": the input is lost.
// 0, or -1 for an unknown handle or entry or a pid that differs (nothing is
// deleted then).
int RMRemoveRunEntry(HRM hrm, RMRUNENTRY entry, int32_t pid);

// ---------------------------------------------------------------------------
// Adapter gets and puts through platform adapter objects.

// status: in RM_STATUS_SINGLE, RM_STATUS_BURST or a clean-up value; out bit 0
// asks for a clean-up call later, bit 1 (get) ends the bursts. Negative on
// failure, with the text in RMGetLastError. Runs on the caller's thread.
// The adapter kind is the adapter object's property 300. A kind that works
// through platform objects (adapter condition 6) whose library exports
// "<library base>_resource" (an RMAdapterResourceFn) is served by that
// entry; the library is loaded once and stays loaded. Other adapter objects
// are served only through a test handler (tavrrmgr_test.h).
typedef int (*RMAdapterResourceFn)(int isGet, RMOBJ adapter, uint8_t* status, const char** error);
int RMGetResource(HRMTABLE hpt, RMOBJ adapter, uint8_t* status);
int RMPutResource(HRMTABLE hpt, RMOBJ adapter, uint8_t* status);

// 1 when gets and puts of every adapter object are served here, else 0.
// This stand-in serves them all only through a handler its test interface
// installed; without one, the runtime binds a card's adapter library through
// the library's own descriptors (adapters with a "_resource" entry are still
// served, see above). Any thread.
int RMServesAdapterObjects(void);

// Text of the last failed get or put of the calling thread ("" when none).
// The text belongs to the resource manager and stays valid until the thread's
// next get or put; callers copy at most 99 characters.
const char* RMGetLastError(void);

// ---------------------------------------------------------------------------
// Statistics and details for the status service.

// Fill the resource manager's fields of a 31-field status record (see
// RM_STAT_*); other fields are left alone. 0, or -1 for an unknown handle or
// a null record.
int RMGetStats(HRMTABLE hpt, int32_t* record);
int RM_RMGetStats(HRM hrm, int32_t* record);

// Build a details packet: a 16-byte header of four big-endian int32 (total
// length, command, record count, up time) and the records. RM_RMGetDetails
// with command 8 lists every trigger as three big-endian int32 (watch,
// paused, held events); other commands answer with the header alone. The
// packet is allocated by the resource manager and released with the matching
// free call. null (and *length 0) for an unknown handle or null length.
void* RMGetDetails(HRMTABLE hpt, int32_t command, uint32_t upTime,
                   uint32_t* length, int32_t zero);
void RMFreeDetails(void* packet);
void* RM_RMGetDetails(HRM hrm, int32_t pid, int32_t command, uint32_t upTime,
                      uint32_t* length, int32_t zero);
void RM_RMFreeDetails(void* packet);

#ifdef __cplusplus
}  // extern "C"
#endif

QRX_STATIC_ASSERT(sizeof(TriggerCombo) == 56, "TriggerCombo size");
QRX_STATIC_ASSERT(offsetof(TriggerCombo, lpszSource) == 8, "lpszSource");
QRX_STATIC_ASSERT(offsetof(TriggerCombo, lpAdapterData) == 24, "lpAdapterData");
QRX_STATIC_ASSERT(offsetof(TriggerCombo, lpszWildcard) == 32, "lpszWildcard");
QRX_STATIC_ASSERT(offsetof(TriggerCombo, dwWildcardLen) == 40, "dwWildcardLen");
QRX_STATIC_ASSERT(offsetof(TriggerCombo, wWatch) == 44, "wWatch");
QRX_STATIC_ASSERT(offsetof(TriggerCombo, wCard) == 46, "wCard");
QRX_STATIC_ASSERT(sizeof(RMCallbackTable) == 40, "RMCallbackTable size");
QRX_STATIC_ASSERT(offsetof(RMCallbackTable, lpfnLaunchAdapter) == 8, "event fn");
QRX_STATIC_ASSERT(offsetof(RMCallbackTable, lpfnSetMapStatus) == 32, "status fn");
QRX_STATIC_ASSERT(sizeof(RMNotifyCallbackTable) == 24, "RMNotifyCallbackTable size");
QRX_STATIC_ASSERT(offsetof(RMNotifyCallbackTable, lpfnThreshChanged) == 8, "thresh fn");
QRX_STATIC_ASSERT(offsetof(RMNotifyCallbackTable, lpfnSendDetails) == 16, "details fn");
QRX_STATIC_ASSERT(sizeof(T4FileExtras) == 32, "T4FileExtras size");
QRX_STATIC_ASSERT(offsetof(T4FileExtras, dwMaxFileLoop) == 16, "dwMaxFileLoop");
QRX_STATIC_ASSERT(offsetof(T4FileExtras, nTriggerTime) == 28, "nTriggerTime");

#endif  // QRX_PLATFORM_TAVRRMGR_H
