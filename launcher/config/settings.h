// Event server settings: the process-wide variables filled from the INI file
// and then from the command line. They are written on the main thread during
// start-up, before any other thread exists, and read without locks afterwards.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/qrixpi.h"

extern "C" {

// INI sections.
extern const char szTavrIniSect2[];  // "Launcher"
extern const char szTavrIniSect3[];  // "Resource Manager"

extern char szINIfile[261];       // INI path (-N= or <home>/config/qrx.ini)
extern HPROFILE ghProf;             // open INI handle, closed by main after the logging flags
extern int bmissingINI;           // the INI file could not be opened

extern int bdebugResmgrConmgr;
extern int gbDebug1, gbDebug2, gbDebug3, gbDebug4, gbDebug5, gbDebug6;
extern int gnMaxThreads;
extern uint32_t gdwPauseTimeout;
extern int gnTriggerTime;
extern char gszLLogOptions[520];
extern int nInitPendingHigh, nInitPendingLow;
// Set while the server-wide pending limit is met: read by the event intake
// on the resource manager's thread, written under gmtStatus.
extern std::atomic<int> bInitPendingMet;
extern int gnDirmonScanDelay;
extern int gnWatchMaxThreads;
extern int gnDisableMaxThreads;
extern char szResNameCfgFile[262];
extern char szT4FileJournalDir[262];
extern int bJournalT4File;
extern char szT4FileLog[262];
extern uint32_t dwMaxFileLoop, dwWatchDirSleep, dwDirScanWaitTime;
extern uint32_t dwInitPendingIdleMS;
extern int bMapAdapterTraceOff;
extern int dwRunMapTableMax;
extern int gbUseRunMapCache;
extern int bglobalRM;             // -G: resource manager in global mode

// Ports of the status, monitor and control servers from -S (0 = default).
extern uint32_t gdwStatusPortArg, gdwMonitorPortArg, gdwControlPortArg;
// Address the three servers listen on ([Launcher] ListenAddress); empty =
// the loopback addresses 127.0.0.1 and ::1.
extern char gszListenAddress[64];
// What the three servers allow their clients ([Launcher] ClientIdleTimeout,
// ClientRequestTimeout, StatusMaxClients, MonitorMaxClients,
// ControlMaxClients): a client with no byte moving either way for the idle
// time-out, or whose request is not whole the request time-out after its
// first byte, is closed (seconds; 0 = never); each port serves at most its
// own number of clients at once, so one port's clients never take another's.
extern int gnClientIdleTimeout, gnClientRequestTimeout;
extern int gnStatusMaxClients, gnMonitorMaxClients, gnControlMaxClients;
// The memory all XML cards parsed at once may hold, in MiB ([Launcher]
// XmlMemoryMB, 16 to 1048576, default 1024); handed to the XML card layer
// as QRX_XML_MEMORY_MB.
extern int gnXmlMemoryMB;

// Launcher system files named on the command line: slots of 262 bytes.
extern char (*pszQSL)[262];
extern uint32_t dwQSLCount;

// Writes the value of -N= (or -n=) into iniPath (at most 260 characters);
// returns iniPath, or null when the option is absent or its path longer
// (iniPath then empty; GetCommandLineFlags refuses the longer path).
char* GetINIfile(const char* commandLine, char* iniPath);
// Reads the INI file: 0 when it was opened and read, -1 otherwise, and
// kSettingsHomeTooLong when QRX_HOME_DIR does not fit its field (said on
// standard error; nothing was read and the start must fail).
int loadSettingsFromConfig();
enum { kSettingsHomeTooLong = -2 };
// Parses the options; 1, or 0 when no memory was left for a file name.
int GetCommandLineFlags(const char* commandLine);
void logLauncherConfigParams();

}  // extern "C"

// Joins argv[1..] with one blank after each argument (the parsers' input).
// Settings tools and tests build the text the same way as main.
#include <string>
std::string JoinCommandLine(int argc, char** argv);
// Why the last GetCommandLineFlags found the command line unusable, one text
// per bad option naming it and what it expects; empty when it was usable.
#include <vector>
const std::vector<std::string>& CommandLineErrors();
// Frees the array of command-line file names.
void FreeCommandLineFiles();
// Octal LogFilePermissions text to the mode kept (a mode without owner read
// and write, or no mode at all, gives 0666).
int ParseLogFilePermissions(const char* text);
// Once the INI file and the command line are read: a section of the INI
// file whose keys are not used (a mistyped [Launcher] header) may hold the
// message log's or the report log's setting, so a log that is not set is
// named then, on standard error (and the message log in the start-up block).
void NameUnsetMessageLog();
// The users besides the server's own and root that the control port serves
// ([Launcher] ControlUsers: user names or numbers, separated by commas or
// blanks; empty by default). Read with the INI file; the listeners resolve
// it (monitor/portusers.h).
extern std::string gsControlUsers;
