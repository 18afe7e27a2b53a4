// The event server's settings variables and their INI file: defaults, the
// keys read in a fixed order, and the rules that tie settings together.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/config/inicheck.h"
#include "launcher/config/settings.h"
#include "base/boundedcopy.h"
#include "base/text.h"
#include "launcher/core/support.h"
#include "launcher/record/reportlog.h"
#include "runtime/foundation/crashfolders.h"
#include "runtime/foundation/foundation.h"
#include "platform/qrixpi.h"
#include "sysio/logopen.h"

extern "C" {
const char szTavrIniSect2[] = "Launcher";
const char szTavrIniSect3[] = "Resource Manager";

char szINIfile[261];
HPROFILE ghProf;
int bmissingINI;
int bdebugResmgrConmgr;
int gbDebug1, gbDebug2, gbDebug3, gbDebug4, gbDebug5, gbDebug6;
int gnMaxThreads = 80;
uint32_t gdwPauseTimeout = 5000;
int gnTriggerTime = 1;
char gszLLogOptions[520];
char gszListenAddress[64];
int gnClientIdleTimeout = 300, gnClientRequestTimeout = 30;
int gnStatusMaxClients = 64, gnMonitorMaxClients = 64, gnControlMaxClients = 16;
int gnXmlMemoryMB = 1024;
int nInitPendingHigh, nInitPendingLow;
std::atomic<int> bInitPendingMet;
int gnDirmonScanDelay = 300;
int gnWatchMaxThreads;
int gnDisableMaxThreads;
char szResNameCfgFile[262];
char szT4FileJournalDir[262];
int bJournalT4File;
char szT4FileLog[262];
uint32_t dwMaxFileLoop = 25, dwWatchDirSleep = 50, dwDirScanWaitTime = 50;
uint32_t dwInitPendingIdleMS = 1;
int bMapAdapterTraceOff;
int dwRunMapTableMax;
int gbUseRunMapCache = 1;
int bglobalRM;
uint32_t gdwStatusPortArg, gdwMonitorPortArg, gdwControlPortArg = 2224;
char (*pszQSL)[262];
uint32_t dwQSLCount;
}

std::string gsControlUsers;

namespace {

const char kT4File[] = "T4File";

// The most bytes of the ControlUsers list; a longer one is refused whole.
constexpr size_t kControlUsersMax = 4096;

// The largest value a path setting may hold: a longer one is refused whole
// with its reason, never cut to fit a buffer.
constexpr int kPathValueMax = 4096;

void SetDefaults() {
  bdebugResmgrConmgr = 0;
  gbDebug1 = gbDebug2 = gbDebug3 = gbDebug4 = gbDebug5 = gbDebug6 = 0;
  logFilePermissions = 0666;
  gnMaxThreads = 80;
  gdwPauseTimeout = 5000;
  gnTriggerTime = 1;
  gszLLogOptions[0] = '\0';
  gszListenAddress[0] = '\0';
  gnClientIdleTimeout = 300;
  gnClientRequestTimeout = 30;
  gnStatusMaxClients = gnMonitorMaxClients = 64;
  gnControlMaxClients = 16;
  gsControlUsers.clear();
  gnXmlMemoryMB = 1024;
  gnDirmonScanDelay = 300;
  gnWatchMaxThreads = 0;
  gnDisableMaxThreads = 0;
  szResNameCfgFile[0] = szT4FileJournalDir[0] = szT4FileLog[0] = '\0';
  bJournalT4File = 0;
  gszQelsDebugFile[0] = '\0';
  dwMaxFileLoop = 25;
  dwWatchDirSleep = 50;
  dwDirScanWaitTime = 50;
  dwInitPendingIdleMS = 1;
  bMapAdapterTraceOff = 0;
  dwRunMapTableMax = 0;
  gbUseRunMapCache = 1;
}

// A value outside the key's accepted range is not used: the start-up
// warnings (inicheck.h) name it and the value taken instead.
int Int(const char* section, const char* key, int def) {
  const int value = myGetPrivateProfileInt(section, key, def, ghProf);
  long min = 0, max = 0, fallback = 0;
  if (qrx::launcher::IntSettingBounds(section, key, &min, &max, &fallback) && (value < min || value > max))
    return static_cast<int>(fallback);
  return value;
}

void Text(const char* section, const char* key, char* out, int size) {
  myGetPrivateProfileString(section, key, "", out, size, ghProf);
}

// A setting that holds a path, read whole (a path written in double quotes
// without them, as an operator used to a shell writes one with blanks): a
// value longer than `out` holds is refused with the reason (and `out` left
// empty), never cut to another path.
void PathText(const char* section, const char* key, char* out, size_t size) {
  std::vector<char> raw(kPathValueMax + 2, '\0');
  Text(section, key, raw.data(), static_cast<int>(raw.size()));
  const std::string value(base::Unquoted(raw.data()));
  if (base::CopyBounded(out, size, value)) return;
  out[0] = '\0';
  const std::string why = "[" + std::string(section) + "] " + key + "=" + value.substr(0, 300) +
                          "...: the path is longer than " + std::to_string(size - 1) + " bytes; not used";
  (void)fprintf(stderr, "warning: %s\n", why.c_str());
  LLogAddWarningToStartup(why.c_str());
}

void ReadResourceManagerDebug() {
  char key[16];
  for (int i = 0; i <= 9; ++i) {
    snprintf(key, sizeof key, "Debug%d", i);
    if (Int(szTavrIniSect3, key, 0) != 0) {
      bdebugResmgrConmgr = 1;
      return;
    }
  }
}

// LauncherLog: "letters[=path]"; a path without "/" lives in the home
// directory (the report log resolves it). The path is read whole, blanks
// and all: it is never joined with the home here, where a blank in the
// home would split it.
void ReadReportLogOptions() {
  std::vector<char> raw(kPathValueMax + 2, '\0');
  Text(szTavrIniSect2, "LauncherLog", raw.data(), static_cast<int>(raw.size()));
  std::string value = raw.data();
  if (!value.empty() && value.back() == '\n') value.pop_back();
  if (value.size() >= sizeof gszLLogOptions) {
    const std::string why = "[Launcher] LauncherLog: the value is longer than " +
                            std::to_string(sizeof gszLLogOptions - 1) + " bytes; no report log is written";
    (void)fprintf(stderr, "warning: %s\n", why.c_str());
    sysio::NoteRefusedLog("report log: " + why);
    value.clear();
  }
  // The home joined to a file name may not fit: the setting is refused
  // whole (the default report log stays) rather than naming a cut path.
  if (!base::CopyBounded(gszLLogOptions, sizeof gszLLogOptions, value)) {
    (void)fprintf(stderr, "warning: [Launcher] LauncherLog=%s: longer than %zu characters; the default report log is used\n",
                  value.c_str(), sizeof gszLLogOptions - 1);
    gszLLogOptions[0] = '\0';
    return;
  }
  LLogInit(gszLLogOptions, 1);
}

// Time-outs in seconds (0: none) and clients per port (1 to 4096); a value
// out of range keeps the default (the bounds are inicheck's).
void ReadClientLimits() {
  gnClientIdleTimeout = Int(szTavrIniSect2, "ClientIdleTimeout", 300);
  gnClientRequestTimeout = Int(szTavrIniSect2, "ClientRequestTimeout", 30);
  gnStatusMaxClients = Int(szTavrIniSect2, "StatusMaxClients", 64);
  gnMonitorMaxClients = Int(szTavrIniSect2, "MonitorMaxClients", 64);
  gnControlMaxClients = Int(szTavrIniSect2, "ControlMaxClients", 16);
}

// ControlUsers, whole: a list too long to hold serves no one more than the
// default (said at start-up), never a list cut short.
void ReadControlUsers() {
  std::vector<char> raw(kControlUsersMax + 2, '\0');
  Text(szTavrIniSect2, "ControlUsers", raw.data(), static_cast<int>(raw.size()));
  gsControlUsers = raw.data();
  if (gsControlUsers.size() <= kControlUsersMax) return;
  gsControlUsers.clear();
  const std::string why = "[Launcher] ControlUsers: the value is longer than " + std::to_string(kControlUsersMax) +
                          " bytes; not used: the control port serves the server's user and root only";
  (void)fprintf(stderr, "warning: %s\n", why.c_str());
  LLogAddWarningToStartup(why.c_str());
}

// The memory all XML cards parsed at once may hold (MiB). The XML card layer
// reads it from the environment when each card's parse begins, so it is put
// there now, while the settings are read and no other thread runs.
void ReadXmlMemory() {
  gnXmlMemoryMB = Int(szTavrIniSect2, "XmlMemoryMB", 1024);
  setenv("QRX_XML_MEMORY_MB", std::to_string(gnXmlMemoryMB).c_str(), 1);
}

void ReadLauncherKeys() {
  char perms[30] = "";
  Text(szTavrIniSect2, "LogFilePermissions", perms, sizeof perms);
  logFilePermissions = ParseLogFilePermissions(perms);
  InitLogMsgs();
  int* debug[] = {&gbDebug1, &gbDebug2, &gbDebug3, &gbDebug4, &gbDebug5, &gbDebug6};
  char key[16];
  for (int i = 0; i < 6; ++i) {
    snprintf(key, sizeof key, "Debug%d", i + 1);
    *debug[i] = Int(szTavrIniSect2, key, 0);
  }
  gnMaxThreads = Int(szTavrIniSect2, "MaxThreads", 80);
  gdwPauseTimeout = static_cast<uint32_t>(Int(szTavrIniSect2, "PauseTimeout", 5000));
  gnTriggerTime = Int(szTavrIniSect2, "TriggerTime", 1);
  ReadReportLogOptions();
  nInitPendingHigh = Int(szTavrIniSect2, "InitPendingHigh", 0);
  nInitPendingLow = Int(szTavrIniSect2, "InitPendingLow", 0);
  gnDirmonScanDelay = Int(szTavrIniSect2, "DirmonScanDelay", 300);
  gnWatchMaxThreads = Int(szTavrIniSect2, "WatchMaxThreads", 0);
  gnDisableMaxThreads = Int(szTavrIniSect2, "DisableMaxThreads", 0);
  Text(szTavrIniSect2, "ListenAddress", gszListenAddress, sizeof gszListenAddress);
  ReadClientLimits();
  ReadControlUsers();
  PathText(szTavrIniSect2, "ResourceCfgFile", szResNameCfgFile, sizeof szResNameCfgFile);
  ReadXmlMemory();
}

// DebugLog, read whole and unquoted like the other paths (PathText). A
// relative message-log path lies in the home, as
// with -D...= and the report log, never in whatever folder the server was
// started from. A path the server cannot hold is refused with the reason.
void ReadDebugLogPath() {
  std::vector<char> raw(kPathValueMax + 2, '\0');
  Text(szTavrIniSect2, "DebugLog", raw.data(), static_cast<int>(raw.size()));
  std::string path(base::Unquoted(raw.data()));
  if (!path.empty() && path[0] != '/') path = std::string(gszTavrHomeDir) + "/" + path;
  gszQelsDebugFile[0] = '\0';
  if (base::CopyBounded(gszQelsDebugFile, sizeof gszQelsDebugFile, path)) return;
  gszQelsDebugFile[0] = '\0';
  const std::string why = "[Launcher] DebugLog=" + path.substr(0, 300) + ": the path is longer than " +
                          std::to_string(sizeof gszQelsDebugFile - 1) + " bytes; no message log is written";
  (void)fprintf(stderr, "warning: %s\n", why.c_str());
  sysio::NoteRefusedLog("message log: " + why);
}

void ReadRemainingKeys() {
  PathText(kT4File, "Journaling", szT4FileJournalDir, sizeof szT4FileJournalDir);
  bJournalT4File = szT4FileJournalDir[0] != '\0';
  ReadDebugLogPath();
  PathText(kT4File, "Logging", szT4FileLog, sizeof szT4FileLog);
  dwMaxFileLoop = static_cast<uint32_t>(Int(kT4File, "FileListenCount", 25));
  dwWatchDirSleep = static_cast<uint32_t>(Int(kT4File, "ListenSleepTime", 50));
  dwDirScanWaitTime = static_cast<uint32_t>(Int(kT4File, "DirScanWaitTime", 50));
  dwInitPendingIdleMS = static_cast<uint32_t>(Int(szTavrIniSect2, "InitPendingIdleMS", 1));
  if (dwInitPendingIdleMS > 10000) dwInitPendingIdleMS = 10000;  // negative values too
  bMapAdapterTraceOff = Int(szTavrIniSect2, "MapAdapterTraceOff", 0);
  dwRunMapTableMax = Int(szTavrIniSect2, "RunMapCacheMaxNum", 0);
  gbUseRunMapCache = dwRunMapTableMax != -1;
}

// Typos in the INI file do not stop the server, but each one is named on
// standard error and in the report log's start-up block.
// Whether the INI file has a section whose keys are not used.
bool gIniHasUnknownSection = false;

void ReportIniFindings() {
  bool unknownSection = false;
  for (const std::string& finding : qrx::launcher::CheckIniFile(szINIfile)) {
    (void)fprintf(stderr, "warning: %s\n", finding.c_str());
    LLogAddWarningToStartup(finding.c_str());
    if (finding.find("unknown section") != std::string::npos) unknownSection = true;
  }
  gIniHasUnknownSection = unknownSection;
  // A low mark above the high one is no typo of one key, so the key check
  // cannot see it: the triggers then continue as soon as one instance
  // leaves, as with a low mark one below the high.
  if (nInitPendingHigh > 0 && nInitPendingLow > nInitPendingHigh) {
    const std::string text = "[Launcher] InitPendingLow=" + std::to_string(nInitPendingLow) +
                             " is above InitPendingHigh=" + std::to_string(nInitPendingHigh) +
                             ": paused triggers continue as soon as the pending count falls below " +
                             std::to_string(nInitPendingHigh) + ", as with InitPendingLow=" +
                             std::to_string(nInitPendingHigh - 1);
    (void)fprintf(stderr, "warning: %s\n", text.c_str());
    LLogAddWarningToStartup(text.c_str());
  }
  (void)fflush(stderr);
}

// A number in the environment that cannot be used is named the same way.
void ReportEnvironmentFindings() {
  for (const std::string& finding : qrx::launcher::CheckEnvironment()) {
    (void)fprintf(stderr, "warning: %s\n", finding.c_str());
    LLogAddWarningToStartup(finding.c_str());
  }
  (void)fflush(stderr);
}

void ApplyWatchMaxRule() {
  if (gnWatchMaxThreads == 0) {
    gnWatchMaxThreads = gnMaxThreads;
    gnDisableMaxThreads = 0;
  }
}

}  // namespace

int ParseLogFilePermissions(const char* text) {
  long mode = 0;
  for (const char* s = text; *s >= '0' && *s <= '7' && mode <= 07777; ++s) mode = mode * 8 + (*s - '0');
  // A mode is used as given, stricter ones too (0600 keeps the logs to the
  // server's user). Only a mode that would lock the server out of its own
  // logs (no owner read and write) falls back to the shared default.
  if (mode > 07777 || (mode & 0600) != 0600) return 0666;
  // A log is no program: set-user-ID, set-group-ID and sticky bits are
  // never given to one.
  return static_cast<int>(mode & 0777);
}

void NameUnsetMessageLog() {
  if (!gIniHasUnknownSection) return;
  if (gszQelsDebugFile[0] == '\0') {
    const char* text = "no message log is written: DebugLog is not set in [Launcher] (an unknown section's keys are not used)";
    (void)fprintf(stderr, "warning: %s\n", text);
    LLogAddWarningToStartup(text);
  }
  // The report log is lost the same way when neither [Launcher] nor -L
  // names it: standard error is then the only place that can say so.
  if (LLogInEffect().empty()) {
    (void)fprintf(stderr,
                  "warning: no report log is written: LauncherLog is not set in [Launcher] (an unknown section's keys "
                  "are not used)\n");
  }
  (void)fflush(stderr);
}

extern "C" void logLauncherConfigParams() {}

extern "C" int loadSettingsFromConfig() {
  nInitPendingHigh = nInitPendingLow = bInitPendingMet = 0;
  gIniHasUnknownSection = false;
  const char* home = getenv("QRX_HOME_DIR");
  if (!home) {
    printf("Fatal error: QRX_HOME_DIR not set\n");
    (void)fprintf(stderr, "Start-up failed: QRX_HOME_DIR is not set\n");
    (void)fflush(stdout);
    return -1;
  }
  // Every file the server keeps lies under the home: a home cut to fit
  // would be another folder, so a longer one ends the start.
  if (!base::CopyBounded(gszTavrHomeDir, sizeof gszTavrHomeDir, home)) {
    gszTavrHomeDir[0] = '\0';
    (void)fprintf(stderr, "Start-up failed: QRX_HOME_DIR is longer than %zu characters\n", sizeof gszTavrHomeDir - 1);
    (void)fflush(stderr);
    return kSettingsHomeTooLong;
  }
  gpszTavrHomeDir = gszTavrHomeDir;
  tavrHoldCrashFolders();  // the crash handlers' home, taken again with the home
  SetDefaults();
  const bool defaultIni = szINIfile[0] == '\0';
  if (defaultIni) {
    std::string path = std::string(gszTavrHomeDir) + "/config/qrx.ini";
    if (!base::CopyBounded(szINIfile, sizeof szINIfile, path)) {
      (void)fprintf(stderr, "warning: the INI file path %s is longer than %zu characters\n", path.c_str(),
                    sizeof szINIfile - 1);
      szINIfile[0] = '\0';
      return -1;
    }
  }
  // A home that is no folder is the start's failure, said once with its own
  // code: the INI file's path under it is not tried (its refusal, "Not a
  // directory", would only hide the cause).
  struct stat homeStat {};
  const bool homeIsFolder = stat(gszTavrHomeDir, &homeStat) == 0 && S_ISDIR(homeStat.st_mode);
  ghProf = defaultIni && !homeIsFolder ? nullptr : myOpenPrivateProfile(szINIfile, 1024);
  if (ghProf) {
    ReadResourceManagerDebug();
    ReadLauncherKeys();
    ReadRemainingKeys();
    ReportIniFindings();
  }
  ReportEnvironmentFindings();
  ApplyWatchMaxRule();
  return ghProf ? 0 : -1;
}
