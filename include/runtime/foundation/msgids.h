// The message-log ids the code writes, by name. The texts, and the level and
// component each id's block stands for, are in the qrixres bundle
// (platform/qrixicu/qrixres/root.txt): the first digit is the level, the
// second the component (1 the launcher).
#pragma once

// Trace messages (launcher component).
constexpr int kMsgVersionTrace = 103;  // Event server version and process
constexpr int kMsgReadingSystemFileTrace = 104;  // Reading a launcher system file
constexpr int kMsgStartUpGoesOnTrace = 105;  // Event server start-up goes on
constexpr int kMsgResourceManagerStartedTrace = 106;  // Resource manager started
constexpr int kMsgStartingTriggerTableTrace = 107;  // Starting the trigger table
constexpr int kMsgTriggerTableStartedTrace = 108;  // Trigger table started
constexpr int kMsgWorkerStartingTrace = 110;  // Map run worker starting
constexpr int kMsgWorkerEndingTrace = 111;  // Map run worker ending
constexpr int kMsgMapRunPreparedTrace = 112;  // Map run prepared
constexpr int kMsgRunEntryRegisteredTrace = 113;  // Map run entry registered with the resource manager
constexpr int kMsgAdapterCallStartingTrace = 114;  // Adapter call starting
constexpr int kMsgAdapterCallEndedTrace = 115;  // Adapter call ended
constexpr int kMsgDestroyingTriggerTableTrace = 117;  // Destroying the trigger table
constexpr int kMsgTriggerTableDestroyedTrace = 118;  // Trigger table destroyed
constexpr int kMsgStoppingResourceManagerTrace = 119;  // Stopping the resource manager
constexpr int kMsgResourceManagerStoppedTrace = 120;  // Resource manager stopped
constexpr int kMsgAddedToPendingListTrace = 121;  // Instance added to the pending list
constexpr int kMsgShutDownCompleteTrace = 122;  // Event server shut-down complete
constexpr int kMsgRemovingRunEntryTrace = 123;  // Removing the map run entry
constexpr int kMsgRunEntryRemovedTrace = 124;  // Map run entry removed
constexpr int kMsgRunHandedToEngineTrace = 125;  // Map run handed to the engine
constexpr int kMsgRunReturnedFromEngineTrace = 126;  // Map run returned from the engine
constexpr int kMsgInitialisingAdaptersTrace = 127;  // Initialising the adapters
constexpr int kMsgAdaptersInitialisedTrace = 128;  // Adapters initialised
constexpr int kMsgSettingUpServersTrace = 129;  // Setting up the status, monitor and control servers
constexpr int kMsgServersSetUpTrace = 130;  // Status, monitor and control servers set up

// Debug messages.
constexpr int kMsgVersionDebug = 1103;  // Event server version and process
constexpr int kMsgReadingSystemFileDebug = 1104;  // Reading a launcher system file
constexpr int kMsgStartUpGoesOnDebug = 1105;  // Event server start-up goes on
constexpr int kMsgResourceManagerStartedDebug = 1106;  // Resource manager started
constexpr int kMsgStartingTriggerTableDebug = 1107;  // Starting the trigger table
constexpr int kMsgTriggerTableStartedDebug = 1108;  // Trigger table started
constexpr int kMsgWildcardMapPathDebug = 1110;  // Map path of the run resolved from the wildcard
constexpr int kMsgMapRunPreparedDebug = 1112;  // Map run prepared
constexpr int kMsgRunEntryRegisteredDebug = 1113;  // Map run entry registered with the resource manager
constexpr int kMsgRunRecordSizesDebug = 1116;  // Sizes of the run records
constexpr int kMsgEventWildcardTextDebug = 1117;  // Event wildcard text
constexpr int kMsgNoCardStorageDebug = 1118;  // Instance has no card storage
constexpr int kMsgNoWildcardCardDebug = 1119;  // The watch's map has no wildcard card
constexpr int kMsgInputNameFromWildcardDebug = 1120;  // Input card name resolved from the wildcard
constexpr int kMsgOutputNameFromWildcardDebug = 1121;  // Output card name resolved from the wildcard
constexpr int kMsgAlreadyPendingDebug = 1123;  // An instance for this file is already pending
constexpr int kMsgAlreadyInPendingListDebug = 1124;  // Instance is already in a pending list
constexpr int kMsgWorkerThreadCreatedDebug = 1125;  // Map run worker thread created
constexpr int kMsgIdleWorkerReusedDebug = 1126;  // Idle map run worker reused
constexpr int kMsgMapPathFromWildcardDebug = 1127;  // Map path resolved from the wildcard
constexpr int kMsgStartPacketAskedDebug = 1129;  // Monitor client asked for the start packet
constexpr int kMsgCardCleanupResult = 1131;  // Card clean-up result

// Information messages.
constexpr int kMsgVersion = 2103;  // Event server version and process
constexpr int kMsgCommandLine = 2104;  // Event server command line
constexpr int kMsgSettings = 2105;  // Event server settings
constexpr int kMsgServerPorts = 2106;  // Ports of the status, monitor and control servers
constexpr int kMsgHostName = 2107;  // Host name of the event server
constexpr int kMsgAliasFileLoaded = 2108;  // Resource name alias file loaded
constexpr int kMsgReadingSystemFile = 2109;  // Reading a launcher system file
constexpr int kMsgWatchRead = 2110;  // Watch read from a launcher system file
constexpr int kMsgCardRead = 2111;  // Card read from a launcher system file
constexpr int kMsgTimeTrigger = 2113;  // Time trigger
constexpr int kMsgAdapterTriggerCard = 2114;  // Adapter trigger card
constexpr int kMsgJournalDirectorySet = 2115;  // File adapter journal directory set
constexpr int kMsgClientConnectionStarted = 2116;  // Client connection started
constexpr int kMsgPendingMissingInput = 2117;  // Pending instance is missing an input
constexpr int kMsgPendingUntilDue = 2118;  // Pending instance is waiting for its due time
constexpr int kMsgPendingForRunningMap = 2119;  // Pending instance is waiting for the running map of its watch
constexpr int kMsgMapRunStarted = 2121;  // Map run started
constexpr int kMsgMapRunEnded = 2122;  // Map run ended
constexpr int kMsgWatchPaused = 2123;  // Watch paused: pending instances reached the high limit
constexpr int kMsgWatchContinued = 2124;  // Watch continued: pending instances fell to the low limit
constexpr int kMsgPausingServer = 2126;  // Pausing the event server
constexpr int kMsgServerResumed = 2127;  // Event server resumed
constexpr int kMsgServerStopping = 2128;  // Event server is stopping
constexpr int kMsgInstanceQueued = 2129;  // Instance queued: it cannot start now
constexpr int kMsgClientConnectionAccepted = 2130;  // Client connection accepted
constexpr int kMsgStatusClientEnded = 2131;  // Status client socket ended
constexpr int kMsgMonitorClientClosed = 2133;  // Monitor client closed the connection
constexpr int kMsgControlClientClosed = 2135;  // Control client closed the connection
constexpr int kMsgControlCommandReceived = 2136;  // Control command received
constexpr int kMsgAllTriggersPaused = 2137;  // Pending instances reached the high limit: all triggers paused
constexpr int kMsgAllTriggersContinued = 2138;  // Pending instances fell to the low limit: all triggers continued
constexpr int kMsgTriggerFilesReleased = 2139;  // Last trigger files released
constexpr int kMsgConfigurationFile = 2140;  // Configuration file
constexpr int kMsgNoAliasFile = 2141;  // No resource name alias file configured
constexpr int kMsgPendingAtShutDown = 2142;  // Pending instance at shut-down
constexpr int kMsgPendingInputAtShutDown = 2143;  // Input of a pending instance at shut-down
constexpr int kMsgAliasResolved = 2145;  // Resource name alias resolved
constexpr int kMsgFileAdapterExtrasSet = 2146;  // File adapter extras set
constexpr int kMsgAdapterEventsReceived = 2147;  // Adapter events received
constexpr int kMsgThresholdSent = 2148;  // Threshold sent to status clients
constexpr int kMsgCardsCleanedUp = 2151;  // Cards cleaned up after a successful run
constexpr int kMsgLeftoverRemoved = 2152;  // File left by an earlier run removed
constexpr int kMsgFolderReady = 2153;  // A watched folder can be read now
constexpr int kMsgPortInfoLinesCounted = 2154;  // Info lines of port clients counted, not written

// Warnings.
constexpr int kMsgAliasFileHasErrors = 3105;  // Resource name alias file loaded with errors
constexpr int kMsgAliasNotResolved = 3106;  // Cannot resolve a resource name alias: the name is used unchanged
constexpr int kMsgServerWarning = 3107;  // Event server warning
constexpr int kMsgCleanupProblemAfterSuccess = 3108;  // Card clean-up reported a problem after a successful run
constexpr int kMsgCardFileNotOpened = 3109;  // Cannot open a card file
constexpr int kMsgLeftoverNotRemoved = 3110;  // Cannot remove a file left by an earlier run
constexpr int kMsgEventNameUnusable = 3111;  // An event name cannot be used in card names: the file is left in place
constexpr int kMsgInputNotRead = 3112;  // An input was not read: it is not the file its event was raised for
constexpr int kMsgFolderProblem = 3113;  // A watched folder is missing or cannot be read
constexpr int kMsgPortWarningLinesCounted = 3114;  // Warning lines of port clients counted, not written

// Errors.
constexpr int kMsgMapRunFailed = 4103;  // Map run failed
constexpr int kMsgRequestRefused = 4104;  // Event server error
constexpr int kMsgSocketError = 4105;  // Socket error
constexpr int kMsgNoMemoryForInstance = 4106;  // Cannot allocate memory for an instance
constexpr int kMsgPendingEntryRefused = 4107;  // The resource manager refused the pending entry
constexpr int kMsgNotAddedToPendingList = 4108;  // Cannot add the instance to the pending list
constexpr int kMsgNoMemoryForWildcard = 4109;  // Cannot allocate memory for the wildcard text
constexpr int kMsgMapRunNotStarted = 4110;  // Map run could not start
constexpr int kMsgNoMemoryForPendingList = 4111;  // Cannot allocate memory for the pending list
constexpr int kMsgNoMemoryForInstanceCopy = 4112;  // Cannot allocate memory to copy an instance
constexpr int kMsgSendFailed = 4114;  // Send failed on a client socket
constexpr int kMsgReceiveFailed = 4115;  // Receive failed on a client socket
constexpr int kMsgEventNameTooLong = 4120;  // Event name too long
constexpr int kMsgEventNameCut = 4121;  // Event name cut to fit
constexpr int kMsgControlLengthWrong = 4124;  // Control command has a wrong length
constexpr int kMsgMapCardsUnreadable = 4125;  // Cannot read the cards of the map
constexpr int kMsgCardOverridesFailed = 4126;  // Cannot apply the card overrides
constexpr int kMsgCardCleanupFailed = 4131;  // Card clean-up failed
constexpr int kMsgRunCommandUnparsed = 4133;  // Map run command could not be parsed
constexpr int kMsgNoHostName = 4134;  // Cannot read the host name
constexpr int kMsgPortErrorLinesCounted = 4135;  // Error lines of port clients counted, not written

// Fatal errors.
constexpr int kMsgWatchCardsUnreadable = 5105;  // Cannot read the cards of a watch's map
constexpr int kMsgWatchObjectsFailed = 5106;  // Cannot create the objects of a watch's map
constexpr int kMsgTriggersNotStarted = 5107;  // The resource manager could not start the triggers
constexpr int kMsgThreadNotStarted = 5111;  // Cannot start a thread
constexpr int kMsgSystemFilesUnreadable = 5113;  // Cannot read the launcher system files
constexpr int kMsgTriggersNotLoaded = 5114;  // Cannot load the triggers
constexpr int kMsgServerError = 5116;  // Event server error
constexpr int kMsgWatchMapNotLoaded = 5117;  // Cannot load a watch's map
constexpr int kMsgFileAdapterNotLoaded = 5118;  // Cannot load the file adapter library
constexpr int kMsgFileAdapterIncomplete = 5119;  // The file adapter library lacks a required function
constexpr int kMsgPidFileNotCreated = 5120;  // Cannot create the process id file
