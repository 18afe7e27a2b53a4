// Start-up of the event server, in a fixed order: settings (INI file, then
// command line), runtime set-up, PID file, resource manager, signals, launcher
// system files and the trigger table, adapters, service threads; then the
// main loop. Early failures end the process directly with their code; later
// ones go through the orderly exit path with -1.
#include "launcher/lifecycle/startup.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "mapcodes.h"
#include "launcher/config/aliases.h"
#include "launcher/config/inicheck.h"
#include "launcher/core/globals.h"
#include "launcher/lifecycle/homelock.h"
#include "launcher/lifecycle/leftovers.h"
#include "launcher/lifecycle/mainloop.h"
#include "launcher/lifecycle/rmjournalname.h"
#include "launcher/dispatch/pending.h"
#include "launcher/dispatch/worker.h"
#include "launcher/config/settings.h"
#include "launcher/lifecycle/signal.h"
#include "base/boundedcopy.h"
#include "launcher/core/support.h"
#include "launcher/core/thread.h"
#include "launcher/lifecycle/watchfolders.h"
#include "launcher/lifecycle/watchsources.h"
#include "launcher/monitor/monitoring.h"
#include "launcher/record/stats.h"
#include "launcher/record/reportlog.h"
#include "launcher/record/runlines.h"
#include "launcher/config/reportconfig.h"
#include "launcher/config/qslfile.h"
#include "launcher/dispatch/triggers.h"
#include "runtime/filelock/shmregistry.h"
#include "runtime/commandrun/auditlog.h"
#include "runtime/exits/exitlib.h"
#include "runtime/exits/runmapcache.h"
#include "runtime/foundation/foundation.h"
#include "sysio/logopen.h"
#include "sysio/own_files.h"
#include "runtime/cardio/runfiles.h"
#include "runtime/cardio/runtime_start.h"
#include "sysio/opener.h"
#include "sysio/peer_reader.h"
#include "sysio/retry_pause.h"
#include "runtime/foundation/msgids.h"
#include "sysio/paths.h"

extern "C" __attribute__((visibility("hidden"))) const char szVersion[] = "10.0.0(1)";  // also shown by the report log

namespace {

int ghTavrDebugMaps = -1;  // the map debug file
int ghEventsTxt = -1;
const char* const kVersion = szVersion;
int gPidFileErrno = 0;  // why makePidFile failed

pthread_mutex_t* const kLocks[] = {
    &gmtTavrinexThreadStartup, &gmtUniqueFile, &gmtThread, &gmtThreadSuspend, &gmtThreadCount,
    &gmtExit, &gmtStatus, &gmtNetStatus, &gmtMiscMonitor, &gmtLauncherLog, &gmtMonitor, &gmtMiscComm,
    &gmtRunMap, &gmtStatInfo, &gmtThreadResume, &gmtInstance, &gmtPTI};

bool AnyDebugSwitch() {
  return gbDebug1 || gbDebug2 || gbDebug3 || gbDebug4 || gbDebug5 || gbDebug6 || bdebugResmgrConmgr;
}

// Opens a registry file in the temporary directory (the server's user's
// alone, mode 0600).
int OpenRegistryFile(const char* name, int* fd) {
  *fd = fnOpenShmFile(name);
  return *fd;
}

int OpenStartupFiles() {
  if (fnOpenAbortLog() != 0) return kIoOpenAbortLog;
  // Earlier logs of these names go; anything else there stays, and (when
  // opened below) is refused with the reason.
  (void)fnRemoveQelsDebug("/debug.log");
  removeHomeFile("/.launcherExitStatus");
  ReserveExitStatusFile();
  (void)fnRemoveTxt("/events.txt");
  if (AnyDebugSwitch()) {
    ghTavrDebugMaps = gszQelsDebugFile[0] ? fnOpenQelsDebug(gszQelsDebugFile, 0) : fnOpenQelsDebug("/debug.log", 1);
    if (ghTavrDebugMaps < 0) return kIoOpenDebug;
  }
  if (gnTavrDoDebug) {
    char name[64];
    snprintf(name, sizeof name, "/ioDebug_%d.log", static_cast<int>(gpid));
    ghTavrDebugInfo = fnOpenDebug(name);
    if (ghTavrDebugInfo < 0) return closeLdebugFiles(), 159;
  }
  if (gnTavrDoFileLocks) {
    if (OpenRegistryFile("/.tavrShm", &ghTavrShm) < 0) return closeLdebugFiles(), 155;
    if (OpenRegistryFile("/.tavrPid", &ghTavrPid) < 0) return closeLdebugFiles(), 158;
    // The server's own file: it keeps the opener's mode 0600, so that no
    // other user may write into it whatever the logs' mode.
    ghEventsTxt = fnOpenTxt("/events.txt");
    if (ghEventsTxt < 0) return closeLdebugFiles(), 189;
  }
  return 0;
}

void LogStartupSettings() {
  char line[300];
  snprintf(line, sizeof line,
           "MaxThreads = %d, TriggerTime = %d, InitPendingLow = %d, InitPendingHigh = %d, WatchMaxThreads = %d, "
           "DisableMaxThreads = %d",
           gnMaxThreads, gnTriggerTime, nInitPendingLow, nInitPendingHigh, gnWatchMaxThreads, gnDisableMaxThreads);
  LauncherLogMsg(kMsgSettings, line);
  LauncherDebug("Brevane Product Version: ", kVersion);
  time_t now = time(nullptr);
  char when[64] = "";
  ctime_r(&now, when);
  if (char* nl = strchr(when, '\n')) *nl = '\0';
  LauncherDebug("LAUNCHER RUNNING: ", when);
}

void RecordIdentity() {
  tidMain = pthread_self();
  gpid = getpid();
  gpidNo = static_cast<int>(gpid);
  gnUidNo = geteuid();
  gnThreadNo = 0;
  gnAdminThreadNo = 0;
  bReallyPaused = 0;
  gnInitedLauncher = 0;
}

// A start-up cause with the resource manager's last error, when it has one.
std::string WithRmError(const std::string& cause) {
  const char* rm = RMGetLastError();
  return rm && *rm ? cause + ": " + rm : cause;
}

void BindResourceManager() {
  hrm = RMInit(szINIfile, qrx::launcher::ResourceManagerLog, 1, bglobalRM, 0);
  if (!hrm) {
    LauncherDebug("Error: hrm rminit Error.");
    StartupFailed(WithRmError("the resource manager did not start").c_str());
  }
  for (int id : {kMsgResourceManagerStartedDebug, kMsgResourceManagerStartedTrace, kMsgStartingTriggerTableTrace,
                 kMsgStartingTriggerTableDebug})
    LauncherLogMsg(id, "");
  hpt = InitTable(szINIfile, qrx::launcher::ResourceManagerLog);
  if (!hpt) {
    LauncherDebug("Error: hpt InitTable Error.");
    StartupFailed(WithRmError("the resource manager table did not start").c_str());
  }
  for (int id : {kMsgTriggerTableStartedDebug, kMsgTriggerTableStartedTrace}) LauncherLogMsg(id, "");
}

void PrepareReportLog() {
  snprintf(szAppName, sizeof szAppName, "%s", "Event Server");
  // The banner names the machine the server runs on, as the kernel reports it.
  utsname host{};
  const char* machine = uname(&host) == 0 && host.machine[0] ? host.machine : "unknown";
  // The kernel's machine name may be longer than the title has room for:
  // such a name is left out whole ("unknown"), never shown cut.
  if (!base::CopyBounded(szTitleName, sizeof szTitleName, std::string("Launcher for Linux(") + machine + ") ")) {
    LauncherDebug("The machine name is too long for the banner title: ", machine);
    const bool fits = base::CopyBounded(szTitleName, "Launcher for Linux(unknown) ");
    static_assert(sizeof "Launcher for Linux(unknown) " <= sizeof szTitleName);
    (void)fits;
  }
  // The audit logs of the server's runs name the server as their process
  // (a RUN sub-map's keep the RUN title); the writer adds the platform.
  SetAuditTitles("Launcher for ", nullptr);
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  DoStat(kStatReset, 0, nullptr);
  if (gethostname(szComputerName, sizeof szComputerName - 1) != 0) {
    LauncherLogMsg(kMsgNoHostName, "");
    snprintf(szComputerName, sizeof szComputerName, "%s", "UNKNOWN");
  }
  logLauncherConfigParams();
  LLogHeader();
  LauncherLogMsg(kMsgConfigurationFile, szINIfile);
}

void StartSignalThread() {
  if (fnMainSetupSignals() != 0) {
    LauncherDebug("Error: In Setting Up Signal Blocking.");
    StartupFailed("the stop and pause signals could not be blocked");
  }
  ThreadDesc d{};
  snprintf(d.szThreadName, sizeof d.szThreadName, "%s", "SIGthread");
  d.lpfnStart = SIGthread;
  d.wPriorityLevel = static_cast<uint16_t>(nThreadPriority[5]);
  d.wFlag = 1;
  d.ptid = &tidSigHandler;
  if (CreateThread(&d) != 0) {
    LauncherDebug("Error: In Creating Signal Handling Thread.");
    StartupFailed("the signal thread could not be started");
  }
  AdjustAdminThreads(1);
}

void InstallFatalHandlers(const char* argv0) {
  if (tavrSignal(SIGPIPE, sigPipeHandler)) LauncherDebug("Signal Handler - Setup Error For SIGPIPE.", nullptr, errno);
  gpszProgramName = tavrProgramName(argv0);
  struct {
    int sig;
    TavrSigHandler2 fn;
    const char* text;
  } handlers[] = {{SIGSEGV, sigSegvHandler, "Signal Handler - Setup Error For SIGSEGV."},
                  {SIGABRT, sigAbortHandler, "Signal Handler - Setup Error For SIGABRT."},
                  {SIGBUS, sigBusHandler, "Signal Handler - Setup Error For SIGBUS."},
                  {SIGILL, sigIllHandler, "Signal Handler - Setup Error For SIGILL."}};
  for (const auto& h : handlers)
    if (tavrSignal2(h.sig, h.fn)) LauncherDebug(h.text, nullptr, errno);
  if (tavrInstallFurtherHandlers())
    LauncherDebug("Signal Handler - Setup Error For SIGXFSZ, SIGFPE, SIGTRAP, SIGSYS or SIGXCPU.", nullptr, errno);
}

void LoadAliases() {
  if (!szResNameCfgFile[0]) {
    LauncherLogMsg(kMsgNoAliasFile, "");
    mrah = nullptr;
    return;
  }
  uint16_t report = 0;
  LoadAliasTable(szResNameCfgFile, &report);
  LauncherLogMsg(report ? kMsgAliasFileHasErrors : kMsgAliasFileLoaded, szResNameCfgFile);
  // The message log may be off: a file the operator named that cannot be
  // used is said where every start-up warning is.
  std::string problem;
  if (report == RESALIAS_CANNOT_READ) {
    const int error = access(szResNameCfgFile, R_OK) == 0 ? EIO : errno;
    problem = std::string("the alias file ") + szResNameCfgFile + " cannot be read (" + strerror(error) +
              "): no alias is resolved, and cards that name one keep the ${NAME} text";
  } else if (report == RESALIAS_BAD_LINES) {
    problem = std::string("the alias file ") + szResNameCfgFile +
              " has lines that are no alias entries (NAME = value); they are skipped";
  }
  if (problem.empty()) return;
  (void)fprintf(stderr, "warning: %s\n", problem.c_str());
  (void)fflush(stderr);
  LLogAddWarningToStartup(problem.c_str());
}

void LoadWatches() {
  if (!ReadLauncherFile(&se)) {
    LauncherDebug("ReadLauncherFile failed");
    LauncherLogMsg(kMsgSystemFilesUnreadable, "");
    // Named with their folder: a missing or unreadable systems folder is
    // the common cause, and its reason is among the causes below.
    const std::string what = dwQSLCount > 0 ? std::string("the launcher system files named on the command line")
                                            : "the launcher system files in " + std::string(gszTavrHomeDir) + "/systems";
    StartupFailed((what + " could not be read").c_str());
  }
  FreeCommandLineFiles();
  if (!LoadTriggers(&se)) {
    LauncherDebug("Loading triggers failed");
    LauncherLogMsg(kMsgTriggersNotLoaded, "");
    StartupFailed(se.dwCount == 0 ? "no watches to run: the launcher system files hold none"
                                  : "the watches could not be loaded");
  }
  if (gnDisableMaxThreads && gnWatchMaxThreads) gnMaxThreads = gnWatchMaxThreads * static_cast<int>(se.dwCount) + 1;
  DoStat(kStatWatches, static_cast<int>(se.dwCount), nullptr);
}

void StartOrFail(const char* name, void* (*fn)(void*), pthread_t* tid, const char* error) {
  if (StartServiceThread(name, fn, nullptr, tid) != 0) {
    LauncherDebug(error);
    StartupFailed((std::string("the thread ") + name + " could not be started").c_str());
  }
  AdjustAdminThreads(1);
}

void StartServiceThreads() {
  StartOrFail("TavrControlProcThread", TavrControlProcThread, &tidTavrControlThread,
              "Error: In Creating TavrControlProc Thread.");
  StartOrFail("TavrStatProcThread", TavrStatProcThread, &tidTavrStatProcThread,
              "Error: In Creating TavrStatProc Thread.");
  StartOrFail("TavrMonProcThread", TavrMonProcThread, &tidTavrMonProcThread, "Error: In Creating TavrMonProc Thread.");
  while (!gbTavrMonProcIsReady) SleepMs(50);
  StartOrFail("TavrTimerProc", TavrTimerProc, &tidTavrTimerThread, "Error: In Creating TavrTimerProc Thread.");
}

// What a failed startupInit code means, for the operator: the report log is
// not open yet, so it goes to standard error.
void ReportStartupInitFailure(int code) {
  const char* what = nullptr;
  switch (code) {
    case kIoEnvDebug: what = "QRX_DEBUG is not a valid setting"; break;
    case kIoEnvFileLock: what = "QRX_FILE_LOCKING is not a valid setting"; break;
    case kIoEnvTmpDir: what = "QRX_TMP_DIR is not set or is not a directory"; break;
    case kIoEnvHomeDir: what = "QRX_HOME_DIR is not set or is not a directory"; break;
    case 190: what = "the abort log cannot be opened in QRX_TMP_DIR"; break;
    case 186: what = "the map debug file cannot be opened"; break;
    case 159: what = "the event server's debug log cannot be opened in QRX_TMP_DIR"; break;
    case 155: what = "the file-lock registry file .tavrShm cannot be opened"; break;
    case 158: what = "the file-lock registry file .tavrPid cannot be opened"; break;
    case 189: what = "events.txt cannot be opened in the home directory"; break;
    case 1: what = "the file-lock registry cannot be joined"; break;
    case 188: what = "the thread-data key cannot be made"; break;
    default: what = "the runtime could not be set up"; break;
  }
  std::string cause = what;
  // A folder refused along its path says why.
  const char* refusal = tavrEnvFolderRefusal();
  if ((code == kIoEnvTmpDir || code == kIoEnvHomeDir) && refusal[0] != '\0') cause += ": " + std::string(refusal);
  (void)fprintf(stderr, "Start-up failed\n  cause: %s (exit code %d)\n", cause.c_str(), code);
  (void)fflush(stderr);
}

// What the server keeps or reads and knows before it opens any log: no log
// is ever written into these (sysio/logopen.h). The message log's name is
// not among them: the server holds as its own only the message log it
// opened, by that open's descriptor (the opener keeps it among the live
// logs). A name it refused, or a file put at the name after the log was
// moved away, is no file of the server's, and an output may take it.
void NoteOwnFilesForLogs() {
  sysio::NoteServerFile(szINIfile, "INI file");
  sysio::NoteServerFile(szResNameCfgFile, "alias file (ResourceCfgFile)");
  if (const char* home = getenv("QRX_HOME_DIR"); home != nullptr) {
    sysio::NoteServerFile(HomeLockPath(home), "home lock file");
    // Whoever could write the PID file could aim a stop at any process: no
    // log and no output is ever written into it.
    sysio::NoteServerFile(PidFileName(home, gszQelsDebugFile), "PID file");
  }
  if (const char* journal = getenv("QRX_RM_JOURNAL"); journal != nullptr && *journal != '\0')
    sysio::NoteServerFile(journal, "resource manager journal (QRX_RM_JOURNAL)");
}

// The resource manager's journal may be any new file, or an earlier
// journal: a name that reaches another file of the server's, or an
// operator's file (a map, a system file), ends the start with the reason
// before the first call is journaled, since its lines would go into that
// file. False when the start must end.
bool JournalNameTaken() {
  const char* journal = getenv("QRX_RM_JOURNAL");
  if (journal == nullptr || *journal == '\0') return true;
  std::vector<std::pair<std::string, std::string>> known = {{szINIfile, "INI file"},
                                                            {szResNameCfgFile, "alias file (ResourceCfgFile)"}};
  if (const char* home = getenv("QRX_HOME_DIR"); home != nullptr) {
    known.emplace_back(HomeLockPath(home), "home lock file");
    known.emplace_back(PidFileName(home, gszQelsDebugFile), "PID file");
  }
  const std::string why = qrx::launcher::RmJournalProblem(journal, known);
  if (why.empty()) return true;
  (void)fprintf(stderr,
                "Start-up failed\n  cause: the resource manager journal QRX_RM_JOURNAL=%s is refused: %s; name a "
                "file of its own\n",
                journal, why.c_str());
  (void)fflush(stderr);
  return false;
}

// The home as the rest of the server uses it: an absolute path (a relative
// one would be taken against the map's folder wherever a card's path is
// joined to it, doubling it), held whole in the home's buffer. A home the
// server cannot take as written ends the start with the reason and the
// exit status of a home that cannot be used (168), as the codes table says.
void TakeHomeAsWritten() {
  const char* home = getenv("QRX_HOME_DIR");
  if (home == nullptr || *home == '\0') return;  // said by the settings' reader
  std::string path = home;
  if (path[0] != '/') {
    std::vector<char> cwd(4096, '\0');
    if (getcwd(cwd.data(), cwd.size()) == nullptr) {
      (void)fprintf(stderr,
                    "Start-up failed: QRX_HOME_DIR=%s is relative and the current folder cannot be read (%s) "
                    "(exit code %d)\n",
                    home, strerror(errno), kIoEnvHomeDir);
      exit(kIoEnvHomeDir);
    }
    path = std::string(cwd.data()) + (cwd[1] == '\0' ? "" : "/") + path;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.size() >= sizeof gszTavrHomeDir) {
    (void)fprintf(stderr,
                  "Start-up failed: QRX_HOME_DIR=%s is %zu bytes long; the server takes a home of at most %zu "
                  "(exit code %d)\n",
                  path.c_str(), path.size(), sizeof gszTavrHomeDir - 1, kIoEnvHomeDir);
    exit(kIoEnvHomeDir);
  }
  if (path != home) setenv("QRX_HOME_DIR", path.c_str(), 1);
}

// The exit status of a start that ends on its command line: distinct from
// the -1 of a start that failed later, as a usage error usually is.
constexpr int kExitCommandLine = 2;

// Settings from the INI file, then the command line. 0 when the server can
// go on; else the exit status (no memory for the file names, or options
// that cannot be used, each named on standard error).
int TakeSettings(const std::string& commandLine) {
  gnPauseLauncher = 0;
  gnStopLauncher = 0;
  GetINIfile(commandLine.c_str(), szINIfile);
  if (int rc = loadSettingsFromConfig(); rc == kSettingsHomeTooLong)
    return kExitCommandLine;  // the reason is on standard error
  else if (rc != 0)
    bmissingINI = 1;
  if (!GetCommandLineFlags(commandLine.c_str())) {
    (void)fprintf(stderr, "Start-up failed: no memory for the command line's file names\n");
    return -1;
  }
  if (!CommandLineErrors().empty()) {
    // The report log is not open yet.
    std::string text = "Start-up failed\n";
    for (const std::string& e : CommandLineErrors()) text += "  cause: " + e + "\n";
    text += "  (launcher --help lists the options)\n";
    (void)fputs(text.c_str(), stderr);
    (void)fflush(stderr);
    return kExitCommandLine;
  }
  if (!JournalNameTaken()) return -1;
  NoteOwnFilesForLogs();
  NameUnsetMessageLog();
  record::BoundRunLines();  // before any worker writes a line
  if (ghProf) {
    INILoggingFlags(ghProf);
    myClosePrivateProfile(ghProf);
    ghProf = nullptr;
  }
  return 0;
}

}  // namespace

std::string PidFileName(const std::string& home, const std::string& debugLog) {
  // As designed: the text is cut at the last '.' (or 20 characters before it
  // when that lies further than 20 in), and the stem starts after the last '/'
  // before the '.'; a cut that lies before that '/' leaves the whole name.
  size_t dot = debugLog.rfind('.');
  size_t d = dot == std::string::npos ? 0 : dot;
  size_t cut = d <= 20 ? d : d - 20;
  size_t s = debugLog.empty() ? std::string::npos : debugLog.rfind('/', d);
  if (s == std::string::npos || s == 0) return home + "/.launcherPID";
  std::string stem = cut > s ? debugLog.substr(s + 1, cut - (s + 1)) : debugLog.substr(s + 1);
  return home + "/." + stem + "PID";
}

extern "C" int makePidFile() {
  std::string name = PidFileName(gszTavrHomeDir, gszQelsDebugFile);
  // A PID file under another name would be one no stop request finds.
  if (!base::CopyBounded(szpidFile, sizeof szpidFile, name)) {
    szpidFile[0] = '\0';
    gPidFileErrno = ENAMETOOLONG;
    return -1;
  }
  // A new file of our own, written by the server alone: whoever could
  // change the number could have a stop signal sent to any process. A link
  // or file left in its place is removed, never followed.
  (void)sysio::RemoveFile(szpidFile);  // the exclusive open below reports what is still in the way
  sysio::OpenSpec how;
  how.access = O_RDWR;
  how.create = true;
  how.exclusive = true;
  how.mode = 0644;
  const sysio::Opened o = sysio::OpenFile(szpidFile, how);
  if (!o.ok()) {
    gPidFileErrno = o.error_number != 0 ? o.error_number : EEXIST;
    LauncherDebug("Unable to create PID file: ", o.error.c_str(), gPidFileErrno);
    return -1;
  }
  const int fd = o.fd;
  char text[32];
  int n = snprintf(text, sizeof text, "%ld", static_cast<long>(gpid)) + 1;
  const char* p = text;
  while (n > 0) {
    ssize_t w = write(fd, p, static_cast<size_t>(n));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      gPidFileErrno = w < 0 ? errno : ENOSPC;
      LauncherDebug("Error - makePidFile(): In Writing PID Info To File.");
      (void)close(fd);
      return -1;
    }
    p += w;
    n -= static_cast<int>(w);
  }
  if (close(fd) != 0) {
    gPidFileErrno = errno;
    LauncherDebug("Error - makePidFile(): In Writing PID Info To File.");
    return -1;
  }
  return 0;
}

extern "C" void removePidFile() {
  if (!szpidFile[0]) return;
  // At exit, in the home this server opened: a home made anew at the same
  // path may hold the PID file of another server. A stale PID file is
  // replaced at the next start.
  const sysio::Folder& home = HeldHome();
  const char* slash = strrchr(szpidFile, '/');
  if (home.ok() && slash != nullptr)
    (void)home.Remove(slash + 1);
  else
    (void)sysio::RemoveFile(szpidFile);
}

namespace {

// The map debug file named by DebugLog is the message log's file: looked at
// again once the watches are known, as the message log is.
void RecheckMapDebugFile() {
  if (ghTavrDebugMaps < 0 || gszQelsDebugFile[0] == '\0') return;
  const std::string problem = sysio::LogProblemNow(ghTavrDebugMaps, gszQelsDebugFile, "message log");
  if (problem.empty()) return;
  sysio::DropLog(ghTavrDebugMaps, gszQelsDebugFile);
  fnCloseQelsDebug(&ghTavrDebugMaps);
  ghTavrDebugMaps = -1;
  sysio::NoteRefusedLog(std::string("message log ") + gszQelsDebugFile + ": " + problem);
}

// Every log that is not written, and why, in the start-up block: the
// operator reads there that a log named in the settings stays empty.
void NameLogsNotWritten() {
  for (const std::string& refused : sysio::RefusedLogs()) {
    const std::string text = "log not written: " + refused;
    LLogAddWarningToStartup(text.c_str());
  }
}

}  // namespace

void StartReportLogInEarnest() {
  qrx::launcher::NoteWatchFilesForLogs();
  // Every file noted so far is known by identity from now on, so that no
  // card's input or removal takes one (sysio/own_files.h).
  sysio::GatherOwnFileIdentities();
  (void)RecheckQRIXLog();  // a log found to be such a file says so itself
  RecheckMapDebugFile();
  NameLogsNotWritten();
  LLogCommit({});
}

extern "C" long getPidNo() {
  std::string path = std::string(gszTavrHomeDir) + "/.launcherPID";
  const sysio::FileText file = sysio::ReadWholeFile(path, 31);
  if (!file.ok || file.text.empty()) return -1;
  return strtol(file.text.c_str(), nullptr, 10);
}

static int RemoveJoined(const char* dir, const char* name) {
  std::string path = std::string(dir) + name;
  if (path.size() > 259) return -1;
  const sysio::PathResult r = sysio::RemoveFile(path);
  return r.ok || r.missing() ? 0 : -1;
}

extern "C" int removeErrLog(const char* name) { return RemoveJoined(gszTavrTmpDir, name); }
extern "C" int removeHomeFile(const char* name) { return RemoveJoined(gszTavrHomeDir, name); }

extern "C" void closeLdebugFiles() {
  fnCloseAbortLog();
  if (ghTavrShm > 0) (void)close(ghTavrShm);
  if (ghTavrPid > 0) (void)close(ghTavrPid);
  if (ghTavrDebugMaps >= 0) fnCloseQelsDebug(&ghTavrDebugMaps);
  if (ghTavrDebugInfo > 0) fnCloseDebug(&ghTavrDebugInfo);
  if (ghEventsTxt >= 0) fnCloseTxt(&ghEventsTxt);
  ghTavrShm = ghTavrPid = ghEventsTxt = ghTavrDebugMaps = -1;
}

// Runs at process end. The locks are left as they are: detached threads
// (idle workers, the network servers, the resource manager's event thread)
// may still hold or take them while exit runs, and destroying a lock in use
// is undefined. An unlocked lock holds nothing the process end does not free.
extern "C" void LauncherDestroyLocks() {}

extern "C" void checkSizes() {
  printf("EVENT_TRIGGER = %zu, MAPINPUTCARDS = %zu, MAPOUTPUTCARDS = %zu, SYSTEM_EVENTS = %zu\n",
         sizeof(EVENT_TRIGGER), sizeof(MAPINPUTCARDS), sizeof(MAPOUTPUTCARDS), sizeof(SYSTEM_EVENTS));
}

extern "C" int startupInit() {
  int code = tavrEnvSetup(0);
  if (code) return code;
  for (pthread_mutex_t* m : kLocks) pthread_mutex_init(m, nullptr);
  gpnTsd = nullptr;
  initThreadSpecificData(&gpnTsd);
  snprintf(szPIDandTIME, sizeof szPIDandTIME, "_%d%ld_", static_cast<int>(gpid), static_cast<long>(time(nullptr)));
  uUniqueFile = 0;
  if ((code = OpenStartupFiles()) != 0) return code;
  if (tavrIPC_Setup() != 0) {
    LauncherDebug("Error - startupInit(); Unable To Open Shared Memory, Exiting.");
    tavrIPC_Close();
    closeLdebugFiles();
    return 1;
  }
  LogStartupSettings();
  if (genTsdKeyCreate() != 0) {
    closeLdebugFiles();
    return kIoKeyCreate;
  }
  if (gbUseRunMapCache) InitializeRunMapTable(dwRunMapTableMax, nullptr, nullptr);
  return 0;
}

namespace {

// "a to b" for a launcher key, from the INI check's bounds (the command-line
// options that set the same value take the same bounds).
std::string Bounds(const char* key) {
  long min = 0, max = 0, fallback = 0;
  if (!qrx::launcher::IntSettingBounds("Launcher", key, &min, &max, &fallback)) return "";
  return std::to_string(min) + " to " + std::to_string(max) + ", ";
}

std::string Usage() {
  return "usage: launcher [options] [system-file ...]\n"
         "Runs the watches of the launcher system files (*.qsl) in $QRX_HOME_DIR/systems, or of the\n"
         "files named, on the home directory $QRX_HOME_DIR (temporary files in $QRX_TMP_DIR).\n"
         "Each option's value follows its letter without a blank; a letter is taken in either case:\n"
         "  -N=<path>       the INI file (default $QRX_HOME_DIR/config/qrx.ini)\n"
         "  -C<path>        the resource-name alias file\n"
         "  -D<1..6>[=path] debug switches, and the message log's path\n"
         "  -G              open the resource manager in its global mode\n"
         "  -L<kinds>[=path] report-log kinds (C,S,E,W,H) and path\n"
         "  -M<n>           maps that may run at once, " + Bounds("MaxThreads") + "as MaxThreads\n"
         "  -P<ms>          pause time-out, " + Bounds("PauseTimeout") + "as PauseTimeout\n"
         "  -S<status>,<monitor>,<control>  ports of the three servers, each 1 to 65535\n"
         "                  (0 or an empty part keeps the default)\n"
         "  -T<n>           trigger time, " + Bounds("TriggerTime") + "as TriggerTime (above 60 taken as 60)\n"
         "  --help          this text\n"
         "  --version       the version\n"
         "A bad option ends the start with exit status 2, naming the option and what it expects.\n"
         "Stop the server with SIGUSR1 (docs/operator-guide.md lists every signal).\n";
}

}  // namespace

int LauncherMain(int argc, char** argv) {
  // Options start with '-' and a letter, so "--help" and "--version" cannot
  // be one: either answers wherever it stands among other words, which are
  // then not looked at (the first of the two wins).
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      (void)fputs(Usage().c_str(), stdout);
      return 0;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("launcher %s\n", kVersion);
      return 0;
    }
  }
  // Already so in the program; again for hosts that call in here.
  (void)BlockControlSignals();
  setsid();
  // Every read from a peer, here or in a library loaded later, wakes when
  // the server stops, but for a run that is settling (the map-status
  // procedure's own answer), so that a stop never cuts a send whose reply
  // decides whether its source is consumed.
  sysio::SetHostStop([] { return SetMapStatus(nullptr, nullptr, nullptr, nullptr) == 0; });
  // A pause between two tries of a failed step ends as soon as a stop is
  // asked for, a settling run's included: the step fails and its run rolls
  // back, its inputs kept, rather than the stop waiting out the retries.
  sysio::SetStopBegun([] { return gnStopLauncher != 0; });
  gbTavrAPIinited = 1;  // the runtime's own process start has nothing left to do here
  RecordIdentity();
  lpfnExitFn = GetExitFunction;
  if (!init_qrixICU()) {
    printf("\nUnable to load string resource library\n");
    (void)fflush(stdout);
    (void)fprintf(stderr, "Start-up failed: the string resource bundle cannot be loaded (QRX_RES_DIR)\n");
    exit(-1);
  }
  TakeHomeAsWritten();
  // Before anything in the home is removed or written: a second server on
  // the same home ends here.
  LockHomeOrExit();
  std::string commandLine = JoinCommandLine(argc, argv);
  // No memory for the launcher system file names: nothing can run, and the
  // supervisor must not read the end as a success.
  if (int code = TakeSettings(commandLine); code != 0) return code;
  // The command line and the INI file are accepted: only now is anything
  // they name touched. The report log may not be the home's lock or the INI.
  if (const char* home = getenv("QRX_HOME_DIR"); home != nullptr)
    (void)LLogStartAnew({HomeLockPath(home), szINIfile});
  else
    (void)LLogStartAnew({szINIfile});
  if (int code = startupInit(); code != 0) {
    ReportStartupInitFailure(code);
    StartReportLogInEarnest();  // the last start's report must not pass for this one's
    exit(code);
  }
  LauncherLogMsg(kMsgCommandLine, commandLine.c_str());
  if (makePidFile() != 0) {
    LauncherDebug("Shutting Down, Error In Making PID File.");
    LauncherLogMsg(kMsgPidFileNotCreated, "");
    std::string cause = std::string("the PID file ") + szpidFile + " cannot be written: " + strerror(gPidFileErrno);
    StartupFailed(cause.c_str());
  }
  char line[120];
  snprintf(line, sizeof line, "%s -- process ID %d", kVersion, static_cast<int>(gpid));
  for (int id : {kMsgVersionTrace, kMsgVersionDebug, kMsgVersion}) LauncherLogMsg(id, line);
  for (int id : {kMsgStartUpGoesOnTrace, kMsgStartUpGoesOnDebug}) LauncherLogMsg(id, "");
  BindResourceManager();
  PrepareReportLog();
  if (bmissingINI) {
    // A file that is there was refused (its reason is on standard error):
    // it is not called missing.
    struct stat st {};
    const bool refused = lstat(szINIfile, &st) == 0;
    if (!refused) LLogAddNoIniToStartup(szINIfile);
    LLogConfigEnd();
    ReportError(refused ? "INI file refused." : "Missing INI file.");
    if (refused) StartupFailed((std::string("the INI file ") + szINIfile + " was refused (the reason is above)").c_str());
    StartupFailed();
  }
  long maxThreads = sysconf(_SC_THREAD_THREADS_MAX);
  if (maxThreads > 0)
    LauncherDebug("Max. # Of Threads Currently Supported By System Per Process: ", std::to_string(maxThreads).c_str());
  if (!tavrSetupThreadPriority()) {
    LauncherDebug("Error- main(): Unabe To Set Thread Priority.");
    StartupFailed("thread priorities could not be set");
  }
  StartSignalThread();
  InstallFatalHandlers(argc > 0 ? argv[0] : "launcher");
  LauncherLogMsg(kMsgRunRecordSizesDebug,
                 "THREADPARAM = 680, THREADIO = 2104, MAPSTORUN = 8184, CARDINFO = 8072, EXEOPTS = 1224, "
                 "EVENT_TRIGGER = 1632, TIMETORUN = 2072, MAPINPUTCARDS = 2620, MAPOUTPUTCARDS = 2616, "
                 "ERRORSTATINFO = 20");
  InitLibExit();
  LoadAliases();
  LoadWatches();
  StartReportLogInEarnest();
  DoStat(kStatDirectories, qrx::launcher::CheckWatchFolders(), nullptr);
  // The run services are whole before the first worker or recovery runs.
  InstallWorkerRunServices();
  RemoveLeftovers();
  // atexit fails only past 32 handlers; the lock files left then are removed
  // at the next start.
  (void)atexit(LauncherDestroyLocks);
  (void)atexit(FreeLibExit);
  InitSocketStuff();
  if (std::string why = OpenListeningPorts(); !why.empty()) StartupFailed(why.c_str());
  InitStartBuf();
  if (!InitAdapters()) {
    LauncherDebug("InitAdapters Failed");
    StartupFailed(WithRmError("the adapters or the resource manager's triggers did not start").c_str());
  }
  dwInstance = 1;
  dwMapCount = 0;
  if (initSuspendedList() != 0) {
    LauncherDebug("Error: main() - Initialization Error");
    StartupFailed("the suspended-thread list could not be made");
  }
  dwstarttime = GetTickCount();
  StopIfAskedDuringStartUp();
  StartServiceThreads();
  RunMainLoop();
}
