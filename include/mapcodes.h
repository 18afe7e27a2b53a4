// The return codes of a map run, by name: what the engine, the command
// string, the run's start and the runtime end a run with. Each has its text
// in the resource bundle (platform/qrixicu/qrixres/root.txt) under the key
// its comment paraphrases; GetStatusString and GetMessage
// (runtime/cardio/statuscodes.h) look them up. A code crosses every
// boundary of a run (engine, runtime, event server, the status and monitor
// ports), so the numbers are fixed; code that sets or tests a code names it
// here, never by its number.
#ifndef QRX_MAPCODES_H
#define QRX_MAPCODES_H

enum {
  // The mapping engine's (0-36); 14, 18, 21, 26-29 and 34 are warnings that
  // a run's -F / -Z settings judge.
  kMapCompleted = 0,            // Map completed successfully
  kMapUserAborted = 1,          // Map run stopped by the user
  kMapEngineNoMemory = 2,       // Not enough memory to run the map
  kMapOpenMapFailed = 3,        // Cannot open the compiled map file
  kMapReadMapFailed = 4,        // Cannot read the compiled map file
  kMapReadInputFailed = 5,      // Cannot read the data of an input card
  kMapBadMmh = 6,               // The compiled map file is damaged
  kMapBadCardNo = 7,            // Invalid card number
  kMapInputInvalid = 8,         // One or more inputs are invalid
  kMapOpenOutputFailed = 9,     // Cannot open the target of an output card
  kMapInternalError = 10,       // Internal error in the mapping engine
  kMapBuildOutputFailed = 11,   // Cannot build an output
  kMapOpenInputFailed = 12,     // Cannot open the source of an input card
  kMapOpenWorkFailed = 13,      // Cannot open a work file
  kMapOutputInvalid = 14,       // One or more outputs are invalid
  kMapWrongCompiler = 15,       // The map was compiled for another version of the engine
  kMapDiskWriteError = 16,      // Disk write error
  kMapDiskReadError = 17,       // Disk read error
  kMapPageUseCtError = 18,      // Page usage count error
  kMapNoOptions = 19,           // The map has no run options
  kMapReopenFailed = 20,        // Cannot reopen a card
  kMapInputNoConsumed = 21,     // Not all input data was consumed
  kMapPageSizeTooSmall = 22,    // Page size too small for the data
  kMapCantReuseWorkFile = 23,   // Cannot reuse the work file
  kMapDatabaseError = 24,       // Database error
  kMapFileAttributeError = 25,  // Cannot read or set the attributes of a file
  kMapOutputInErrorWarn = 26,   // One or more outputs are in error
  kMapOutContainsErrWarn = 27,  // One or more outputs contain errors
  kMapInContainsErrWarn = 28,   // One or more inputs contain errors
  kMapUnknownInOutWarn = 29,    // Inputs or outputs of unknown validity
  kMapFailFunction = 30,        // The map was stopped by a FAIL function
  kMapNeedJapanese = 31,        // The map needs double-byte character support
  kMapBadMih = 32,              // Invalid map instance handle
  kMapMihInUse = 33,            // The map instance is already in use
  kMapNeedMorePagesW = 34,      // More pages were needed than given
  kMapNeedMorePagesE = 35,      // The map needs more pages than allowed
  kMapOpenScratchFailed = 36,   // Cannot open a scratch file

  // A run's start and its command string (50-77).
  kMapNoMemory = 50,            // Not enough memory to run the map
  kMapCardOverrideBad = 51,     // Invalid card override
  kMapIoInitFailure = 52,       // Cannot set up the card I/O
  kMapOpenAuditFail = 53,       // Cannot open the audit log
  kMapNoCmdLine = 54,           // No command line given
  kMapRecursiveCmdFile = 55,    // Command files may not contain other command files
  kMapBadCmdLine = 56,          // Invalid command line
  kMapBadCmdLineW = 57,         // Invalid work file option (-W)
  kMapBadCmdLineB = 58,         // Invalid option (-B)
  kMapBadCmdLineR = 59,         // Invalid screen refresh rate option (-R)
  kMapBadCmdLineA = 60,         // Invalid audit log option (-A)
  kMapBadCmdLineP = 61,         // Invalid paging option (-P)
  kMapBadCmdLineY = 62,         // Invalid retry option (-Y)
  kMapBadCmdLineT = 63,         // Invalid trace option (-T)
  kMapBadCmdLineG = 64,         // Invalid ignore option (-G)
  kMapBadCmdLineI = 65,         // Invalid input card override (-I)
  kMapEchoSizeInvalid = 66,     // Echo data size missing or past the end of the command
  kMapInputAdptInvalid = 67,    // Invalid input adapter
  kMapBadCmdLineO = 68,         // Invalid output card override (-O)
  kMapOutputAdptInvalid = 69,   // Invalid output adapter
  kMapCmdLineMemFail = 70,      // Not enough memory to run all maps
  kMapBadCmdLineD = 71,         // Invalid debug option (-D): the value must be 0 or 1000 to 9999
  kMapBadCmdLineF = 72,         // Invalid warnings-as-failures option (-F)
  kMapResourceMgrFail = 73,     // Resource manager failure
  kMapBadCmdLineZ = 74,         // Invalid warnings-as-success option (-Z)
  kMapInputAdptFail = 75,       // Input adapter failed
  kMapOutputAdptFail = 76,      // Output adapter failed
  kMapInvalidMapName = 77,      // Map name longer than 32 characters

  // The runtime's own (101-191): starting, the file-lock registry, files.
  kIoMemAlloc = 101,            // Memory allocation failed
  kIoNoMemStream = 102,         // Cannot create a memory stream
  kIoOpenBatch = 103,           // Cannot open the command file
  kIoReadBatch = 104,           // Cannot read the command file
  kIoInvCmdLine = 105,          // Invalid command line
  kIoExecCmd = 106,             // Cannot run the command
  kIoInvMapDir = 107,           // Invalid map directory
  kIoMapOpen = 108,             // Cannot open the map
  kIoTempName = 109,            // Cannot make a temporary file name
  kIoCreateTempFile = 110,      // Cannot create a temporary file
  kIoOpenTempFile = 111,        // Cannot open a temporary file
  kIoReadTemp = 112,            // Cannot read a temporary file
  kIoWriteTemp = 113,           // Cannot write a temporary file
  kIoCreateComFile = 114,       // Cannot create the input file of the command
  kIoReadCom = 115,             // Cannot read the output of the command
  kIoExecCom = 116,             // Cannot run the command exit
  kIoOpenExit = 117,            // Cannot load the exit library
  kIoReadExit = 118,            // Cannot find the exit function
  kIoOpenPipe = 119,            // Cannot open a pipe to the command
  kIoPipeClose = 120,           // Cannot close the pipe to the command
  kIoCreateCmFile = 121,        // Cannot create the command file
  kIoWriteCmFile = 122,         // Cannot write the command file
  kIoExecCmFile = 123,          // Cannot run the command file
  kIoRedirIoFile = 124,         // Cannot redirect I/O to a file
  kIoRedirIoScreen = 125,       // Cannot redirect I/O to the screen
  kIoProcessTmp = 127,          // Cannot process a temporary file
  kIoInaccessible = 128,        // File is not accessible
  kIoRenameTmp = 129,           // Cannot rename a temporary file
  kIoSearchTmp = 130,           // Cannot search for temporary files
  kIoInputAccess = 131,         // Cannot access an input file
  kIoShadow = 132,              // Cannot create or move a shadow file
  kIoAdapter = 133,             // Adapter error
  kIoShmInit = 134,             // Cannot create the file-lock registry
  kIoSem = 135,                 // Semaphore operation failed
  kIoShmRemove = 136,           // Cannot remove the file-lock registry
  kIoUnknownSrc = 137,          // Unknown source
  kIoInvExitParm = 138,         // Invalid exit parameters
  kIoWriteShmid = 139,          // Cannot write the registry id file
  kIoReadShmid = 140,           // Cannot read the registry id file
  kIoEmptyShmid = 141,          // The registry id file is empty
  kIoGetCwd = 142,              // Cannot read the working directory
  kIoPathToLong = 143,          // Path too long
  kIoShmAddId = 144,            // Cannot add the process to the file-lock registry
  kIoOverrideCards = 145,       // Cannot apply the card overrides
  kIoAddRunentry = 146,         // Cannot add the run entry
  kIoShmUpdFile = 147,          // Cannot update the registry id file
  kIoShmCoreDump = 148,         // The file-lock registry was left behind by a crashed process
  kIoUidFiles = 149,            // The registry files belong to another user
  kIoOshmGetLock = 150,         // Cannot lock the list of old registry segments
  kIoOshmRelLock = 151,         // Cannot unlock the list of old registry segments
  kIoCshmGetLock = 152,         // Cannot lock the file-lock registry
  kIoCshmRelLock = 153,         // Cannot unlock the file-lock registry
  kIoCshmGen = 154,             // File-lock registry error
  kIoOpenShmid = 155,           // Cannot open the registry id file
  kIoShmVer = 156,              // The file-lock registry failed its check
  kIoShmUpd = 157,              // Cannot update the file-lock registry
  kIoOpenPid = 158,             // Cannot open the registry process file
  kIoOpenInfo = 159,            // Cannot open the debug log
  kIoOpenSem = 160,             // Cannot open the semaphore log
  kIoOpenMutex = 161,           // Cannot open the mutex log
  kIoIpcSetup = 162,            // Cannot join the file-lock registry
  kIoSigHandler = 163,          // Cannot install the signal handlers
  kIoNoMaps = 164,              // No maps to run
  kIoEnvDebug = 165,            // Invalid QRX_DEBUG setting
  kIoEnvFileLock = 166,         // Invalid QRX_FILE_LOCKING setting
  kIoEnvTmpDir = 167,           // QRX_TMP_DIR is too long or names no existing directory
  kIoEnvHomeDir = 168,          // QRX_HOME_DIR is not set, too long or names no existing directory
  kIoShmCreate = 169,           // Cannot create the file-lock registry segment
  kIoShmAttach = 170,           // Cannot attach the file-lock registry segment
  kIoShmDetach = 171,           // Cannot detach the file-lock registry segment
  kIoShmClean = 172,            // Cannot clean up the file-lock registry
  kIoShmCorr = 173,             // The file-lock registry is damaged
  kIoShmDelete = 174,           // Cannot delete the file-lock registry segment
  kIoShmStat = 175,             // Cannot read the status of the file-lock registry segment
  kIoShmInvUsr = 176,           // The file-lock registry segment belongs to another user
  kIoPidUpd = 177,              // Cannot update the registry process file
  kIoPidRead = 178,             // Cannot read the registry process file
  kIoInitializeApi = 179,       // Cannot start the map-run runtime
  kIoUpdateShmUid = 180,        // Cannot hand the registry over to another user
  kIoUPdShmUid = 181,           // Cannot change the owner of the file-lock registry segment
  kIoTavrShm = 182,             // Invalid registry id file
  kIoInvShmId = 183,            // The registry segment listed no longer exists
  kIoInvUid = 184,              // The registry belongs to another user
  kIoOldShmClean = 185,         // Cannot clean up old file-lock registry segments
  kIoOpenDebug = 186,           // Cannot open the debug log
  kIoOpenDebug5 = 187,          // Cannot open the debug log
  kIoKeyCreate = 188,           // Cannot create the thread data key
  kIoOpenEvent = 189,           // Cannot open the events file
  kIoOpenAbortLog = 190,        // The abort log cannot be opened (no text of its own)
  kIoInitTable = 191,           // Cannot open the resource manager table

  // The state of a map that is not ending, as reports show it.
  kMapIdle = 1000,              // Map is idle
  kMapRunning = 1001,           // Map is running
};

#endif
