// The records of a map run that the runtime and its hosts (the run driver,
// the event server's worker, the in-process API) build and read together:
// RunRequest (one command-string run), RUNPARENT (the settings a RUN sub-run
// carries), MAPSTORUN (one map of a run), EchoEntry, MapObjectList and the
// per-card CardRunRecord. The event server fills and reads every one of them,
// so they are published here whole. Their field order and widths are ours;
// only EXEOPTS, CARDINFO and MapOptionBlock inside them have an outside
// layout, fixed by the engine (runrecords.h).
// Threads: a request and its maps belong to the thread that runs them.
#ifndef QRX_RUNTIME_CARDIO_MAPRUN_RECORDS_H
#define QRX_RUNTIME_CARDIO_MAPRUN_RECORDS_H

#include <stdint.h>
#include <time.h>

#include "exitparam.h"
#include "runrecords.h"
#include "tavrio.h"

#ifdef __cplusplus
extern "C" {
#endif

struct THREADPARAM;       // the event server's instance record
struct RunSubMapEntry;    // a RUN sub-map known to its parent map
struct RuleCleanup;       // a deferred adapter clean-up of a rule

typedef void (*LPFNRUNLOG)(int msgId, int instance, const char* source, const char* text);
typedef int (*LPFNRUNSTATUS)(void* ignored, char* text, void* record);
// Loaded-map cache look-up: (path, out card count, out EXEOPTS, out card
// array copy, out entry index, out error) -> the loaded map or NULL.
typedef void* (*LPFNRUNMAPTABLE)(const char* path, uint16_t* count, EXEOPTS* opts,
                                 CARDINFO** cards, int32_t* slot, uint16_t* error);
// Loaded-map cache release of one entry index.
typedef void (*LPFNDECUSAGERUNMAPTABLE)(uint32_t slot);
typedef int (*LPFNDELETECARD)(EXITPARAM* ep);

// Map objects kept between runs of a RUN sub-map, and deferred clean-ups.
typedef struct MapObjectEntry {
  void* hMapObj;           // platform map object; NULL = free entry
  int32_t nKeep;           // an adapter left state on the object
} MapObjectEntry;

typedef struct MapObjectList {
  MapObjectEntry* lpEntries;
  struct RuleCleanup* lpCleanups;
  uint16_t wInUse;          // runs currently using the list
  uint16_t wCleanups;
  uint16_t wCount;
  // What RUN sub-maps hand up to the run's outermost map to settle with its
  // own (commandrun::HandedUp); null until a sub-map hands something up.
  void* lpHandedUp;
} MapObjectList;

// Settings record of a caller; a RUN sub-map request carries one in lpv.
typedef struct RUNPARENT {
  struct RunSubMapEntry* lpSubMap;
  struct THREADPARAM* lpThreadParam;
  int32_t bConsole;                    // console run; 0 in this system
  void* hAlias;                        // resource-name alias table
  void* lpAliasCtx;                    // alias context of the parent instance
  LPFNRUNMAPTABLE lpfnRunMapTableFn;   // loaded-map cache look-up
  LPFNDECUSAGERUNMAPTABLE lpfnDecUsageRunMapTableFn;
  TavrIOState* lpParentIO;             // the parent run's I/O state
  void* lpValidationPool;
  char* lpszTraceFile;                 // parent map's adapter trace file
  int32_t bTraceSwitch;                // parent map's adapter trace switch
} RUNPARENT;

// One echo item of a map.
typedef struct EchoEntry {
  char* lpData;             // input data, or the output buffer after the run
  uint64_t dwSize;
  int32_t bInput;
  int32_t bNoReturn;        // X: output not returned to the caller
  int32_t bNotOwned;        // data lies in caller memory; never freed
  int32_t bPlaced;          // working mark of the echo sort
  int32_t bSizePrefix;      // output returned as "<len> data"
  int32_t bAddress;         // exchanged by address (in-process callers only)
  uint16_t wCard;           // 1-based within its direction
} EchoEntry;

// Per-card run state built by the override step, one per card in card order.
typedef struct CardRunRecord {
  void* hCardObj;           // platform card object
  void* hAdapterObj;        // platform adapter object
  char* lpszActualName;     // name opened instead of the card's (a shadow)
  LPFNDELETECARD lpfnDelete;  // removal through the card's adapter
  void* lpSavedInst;        // adapter instance kept for the card
  uint64_t dwWorkSize;      // work file size after the first burst
  uint64_t dwBackupBurst;
  int32_t hBackup;
  int32_t bOpened;
  uint32_t dwHandleItem;    // item index of the card's handle
  int32_t bInputSide;       // 1 input, 0 output
  int32_t nSideNumber;      // position within its side
  int32_t nCardRetries;
  int32_t nCardRetryWait;   // seconds
  int32_t bRollback;        // OnFailure Rollback (0 Commit)
  uint16_t wCardScope;      // 1 map, 2 burst, 4 card
  uint16_t wActionIndex;    // OnSuccess action number
  // Settings the override step derives from the card, and adapter state
  // kept between a card's adapter calls.
  int32_t bBurstMode;       // read in bursts (CardMode Burst)
  int32_t bWarnFail;        // a warning fails the card
  uint32_t dwUnitSize;      // fetch unit
  int32_t bObjectAdapter;   // adapter reached through platform objects
  uint16_t wBackupMode;     // 0 off; 1 always, 2 on error, +4 append
  uint16_t wSavedBackupMode;  // wBackupMode before a backup failed
  uint16_t wJournalId;      // file-adapter journal entry
  int32_t bCleanupPending;  // the adapter asked for a clean-up call
  int32_t bInAdapterCall;   // set while the card's adapter runs
  int32_t nExitIndex;       // exit-library entry; -1 resource manager
  int32_t nCmdOffset;       // start of the adapter command line
  void* lpDBInfo;           // database details kept between bursts
  void* lpSavedParms;       // lpAdaptParms kept between calls
  void* lpSavedContext;     // lpContext kept between calls
  void* lpAdapterSession;   // descriptor adapter's session of the card, or null
  // The file an input file card read (device and inode): its source is
  // removed after the run only while the name still stands for that file.
  uint64_t dwReadDev;
  uint64_t dwReadIno;
  int32_t nReadFile;        // 0 none seen, 1 one file, -1 two different files
  // Its size and change time as read: a file changed in place while the run
  // was in flight is not consumed either.
  int32_t bReadVersion;     // the two below are known
  uint64_t dwReadSize;
  int64_t nReadCtimeNs;
  // What became of the source after the run (reported by the host).
  int32_t bInputChanged;    // changed while the run was in flight: kept
  int32_t nConsumeError;    // errno of a failed removal, 0 none
  // The sync of an output's shadow through the descriptor that wrote it:
  // 0 none yet, 1 done, otherwise minus the errno of the first that failed.
  int32_t nShadowSync;
  // The file the writer's descriptor wrote an output's shadow into, taken
  // from that descriptor at its close: the run knows what it placed by it,
  // never by looking the shadow's name up again.
  int32_t bShadowWritten;   // the three below are known
  uint64_t dwShadowDev;
  uint64_t dwShadowIno;
  uint64_t dwShadowSize;    // its size then, all the run wrote
  // That descriptor itself, kept open from the writer's close until the
  // record is released (the placement holds a duplicate of its own): while
  // it is open no other file can take the shadow's device and inode, so the
  // file placed is the one written, whatever its name leads to meanwhile.
  int32_t bShadowHeld;      // nShadowFd is open
  int32_t nShadowFd;
  // An input that arrived through an event (see eventinput.h): opened without
  // blocking, without following a symbolic link unless links are taken, and
  // read only while it is the regular file the event was raised for.
  int32_t nEventFile;       // 0 no event input; 1 links not followed; 2 followed
  int32_t bEventFileKnown;  // the event's device and inode below are known
  uint64_t dwEventDev;
  uint64_t dwEventIno;
  int32_t nInputRefused;    // why it was not read (EventInputRefusal), 0 read
  // A source whose settling failed once the run's outputs stood: it stays
  // where it is, whatever else the run consumes.
  int32_t bUnsettled;
  // The run consumed the source itself: the file it read is removed (or
  // its name was found gone), so the host's booking has nothing left to
  // remove and need not ask the file system again.
  int32_t bInputConsumed;
  // The modification time of the version read (see dwReadSize): the card's
  // report shows the file the run read, also once the run consumed it.
  int64_t tReadMtime;
} CardRunRecord;

// One command-string run.
typedef struct RunRequest {
  struct MAPSTORUN* lpMaps;
  struct THREADPARAM* lpThreadParam;
  LPFNRUNLOG lpfnLog;
  TavrIOState* lpParentIO;
  char* lpCmdFileText;
  void* hAlias;
  void* lpAliasCtx;
  MapObjectList* lpObjList;
  int32_t bSubRun;
  void* lpStatusCtx;
  LPFNRUNSTATUS lpfnStatusProc;
  MapObjectList objList;
  char* lpEchoOut;
  struct RunSubMapEntry* lpSubMap;
  uint32_t dwEchoOut;
  uint32_t dwMapInstance;
  uint32_t dwCmdEnd;
  int32_t dwRunEntry;
  int32_t bEventServer;
  int32_t bError;
  void* hTable;
  uint16_t wMapCount;
  uint16_t wError;
  char szCmdFile[266];
  RUNPARENT* lpRunParent;
  char szErrDetail[10];
  char* lpszTraceFile;
  int32_t bTraceSwitch;
  int32_t bHelpAsked;  // "-?" ended the parse: the request runs nothing
} RunRequest;

enum { MAPSTORUN_PATH = 260, MAPSTORUN_MSG = 256, MAPSTORUN_ACTIVITY = 33 };

// One map of a run.
typedef struct MAPSTORUN {
  RunRequest* lpRunRequest;
  struct THREADPARAM* lpThreadParam;
  CARDINFO* lpOverrides;
  EchoEntry* lpEcho;
  CardRunRecord* lpCardRun;
  uint32_t* lpdwPends;
  struct RunSubMapEntry* lpSubMaps;
  char* lpszArgs;
  char* lpAuditMem;
  char* lpszAuditFile;
  void* lpObjCreateArg;
  char* lpszCmdCopy[3];
  void* hMapObj;
  int32_t nBurstField0;          // reset to 0 per burst
  int32_t nBurstField1;          // reset to -1 per burst
  char* lpEngineResult;
  uint32_t dwEngineResultLen;
  EXEOPTS exeOpts;
  uint32_t dwInstance;
  uint64_t dwAuditMem;
  uint32_t dwStartMs, dwEndMs;
  uint32_t dwFailMask;
  time_t tStart, tEnd;
  int32_t nOverrides;
  int32_t nEchoNext;
  int32_t nEcho;
  int32_t nInputCards;
  int32_t nCardsOpened;
  uint32_t dwArgsCap;
  int32_t nRetryCount, nRetryInterval;
  int32_t nUniqueFile;
  int32_t bSubRun;
  int32_t bDeleteWork, bUniqueWork, bWorkInMemory;
  int32_t nExecAudit, nDataAudit, nMapSettingsAudit, nCardSettingsAudit;
  int32_t bAnyBurst;
  int32_t nCardPhase;
  int32_t nCardsEnded;
  int32_t nBurstAudit;
  int32_t bAppendAudit, bUniqueAudit, bAuditInMemory, bAuditSizePrefix;
  int32_t bTraceGiven, bPagingGiven;
  int32_t bEchoOutWanted;
  int32_t hAuditFile;
  int16_t wResult;
  uint16_t wSubMaps;
  int32_t bKeepMapObj;
  // The run's outputs stood, and only a source failed to settle after them
  // (its code is then 75): the run's inputs are consumed as after a success,
  // but for that source, which stays.
  int32_t bOnlySourcesUnsettled;
  char szMapPath[MAPSTORUN_PATH];
  char szWorkDir[MAPSTORUN_PATH];
  char szMapDir[MAPSTORUN_PATH];
  char szTraceDir[MAPSTORUN_PATH];
  char szAuditDir[MAPSTORUN_PATH];
  char szMapBase[MAPSTORUN_PATH];
  char szHfnPath[MAPSTORUN_PATH];
  MapOptionBlock optBlock;
  // Work areas of the later steps of a run.
  char szAppName[64];
  char szExeName[16];
  int32_t bDone, bUsage, bEditCards, bListCardInfo, bHasInterval;
  int32_t bConditionalAudit;     // some audit level writes only on error
  uint64_t dwAuditPos[2];        // audit byte positions
  char szMsgBuf[MAPSTORUN_MSG];  // message buffer of the run
  char szActivityName[MAPSTORUN_ACTIVITY];
  int32_t bAuditWritten;         // audit text beyond the header was written
  uint32_t dwBurstStartMs;       // tick at the start of the current burst
  uint16_t wAuditJournalId;      // the audit file's journal entry
  uint16_t wExitInProgress;      // exit type being served by the runtime, 0 none
  // The map object's adapter trace settings (properties 169 and 168) as a
  // RUN exit of this map hands them to its sub-run.
  int32_t bRunTraceSwitch;
  char szRunTraceFile[MAPSTORUN_PATH];
  // Where the run stands, from the engine's status calls (runprogress.h).
  int32_t nProgressCode;         // RUN_PROGRESS_*, 0 before the first call
  int32_t nProgressCard;         // current card, 0-based; -1 none
  char szProgressText[33];       // that card's file or adapter name
  // The placement of the map's outputs until the run is settled
  // (commandrun::OutputPlacement), or null.
  void* lpPlacement;
} MAPSTORUN;

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QRX_RUNTIME_CARDIO_MAPRUN_RECORDS_H
