// Main loop, pause and resume, shut-down and the exit-status file. The main
// thread polls the stop and pause flags that the signal thread and the
// control requests set; a pause suspends the main thread, the dispatcher and
// the timer while the pause thread waits for running maps to end. Every wait
// here ends: on the flags it waits for, or when a stop or a resume makes the
// wait pointless, or (service threads) after a bounded time.
#include "launcher/core/shownname.h"
#include "launcher/lifecycle/mainloop.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/config/aliases.h"
#include "launcher/core/globals.h"
#include "launcher/core/pausegate.h"
#include "launcher/dispatch/pending.h"
#include "launcher/dispatch/threadparam.h"
#include "launcher/dispatch/worker.h"
#include "sysio/opener.h"
#include "launcher/dispatch/pending.h"
#include "launcher/config/settings.h"
#include "launcher/lifecycle/homelock.h"
#include "launcher/lifecycle/startup.h"
#include "launcher/core/support.h"
#include "launcher/core/thread.h"
#include "launcher/lifecycle/signal.h"
#include "launcher/lifecycle/watchfolders.h"
#include "launcher/monitor/monitoring.h"
#include "launcher/record/stats.h"
#include "launcher/record/reportlog.h"
#include "launcher/record/runlines.h"
#include "launcher/config/reportconfig.h"
#include "launcher/dispatch/triggers.h"
#include "launcher/dispatch/triggerpause.h"
#include "launcher/dispatch/dispatchwake.h"
#include "launcher/dispatch/eventintake.h"
#include "runtime/adapters/descriptor_library.h"
#include "runtime/filelock/shmregistry.h"
#include "runtime/exits/runmapcache.h"
#include "runtime/foundation/threaddata.h"
#include "runtime/foundation/foundation.h"
#include "runtime/foundation/msgids.h"
#include "sysio/paths.h"
#include "sysio/write_whole.h"

namespace {

// How long the exit path waits for the worker threads to end, in all. No map
// runs any more by then, so workers end at once unless a library's
// thread-exit clean-up takes its time.
constexpr int kWorkerEndLimitMs = 20000;

int RunningMaps() {
  pthread_mutex_lock(&gmtStatus);
  int n = tavrStat.nRunning;
  pthread_mutex_unlock(&gmtStatus);
  return n;
}

// The pause no longer applies (resumed or stopping): waits give up.
bool PauseAbandoned() { return gnStopLauncher || !gnPauseLauncher; }

void StartDispatcher() {
  // The dispatcher sets it from its own thread while this one polls it.
  std::atomic<int> counter = 0;
  if (StartServiceThread("TavrInitPendingProc", TavrInitPendingProc, &counter, &ttr[0].tidDispatcher) != 0) {
    LauncherDebug("Error: In Creating TavrInitPendingProc Thread.");
    LauncherLogMsg(kMsgThreadNotStarted, "InitPendingProc");
    StartupFailed("the pending dispatcher thread could not be started");
  }
  AdjustAdminThreads(1);
  while (counter != -1) SleepMs(10);
  LauncherDebug("Info- main(): Created 0 TavrInitPendingProc Threads.");
}

void PauseSequence() {
  LauncherLogMsg(kMsgPausingServer, "getting ready to pause");
  DoStat(kStatState, kStatePausing, nullptr);
  // Outlives this call: a pause thread that completes just as a resume comes
  // may still write it (atomic: that thread writes it while this one resets
  // it for the next pause).
  static std::atomic<int> done;
  done = 0;
  if (StartServiceThread("PauseThread", PauseThread, &done, &tidPauseThread) != 0) {
    LauncherDebug("Error: In Creating Pause Thread.");
    StartupFailed("the pause thread could not be started");
  }
  AdjustAdminThreads(1);
  // Held until the pause is lifted or the server stops, however early the
  // resume or stop came. The dispatcher and the timer leave the same gate on
  // their own: a pause this thread never saw (lifted within one poll) holds
  // them no longer than one this thread took.
  WaitOutPause(gbMainIsSuspended);
  DoStat(kStatState, kStateResuming, nullptr);
  bReallyPaused = 0;
  // A server-wide pending limit that is still met keeps the triggers paused:
  // the events it holds back come once the count falls to its low mark, but
  // those that complete a waiting instance, refused during the pause, come
  // now. A pause thread that comes only now finds the pause lifted and
  // leaves the triggers as this settle left them. The resume did both
  // already (LiftPause); they are done again after bReallyPaused is
  // cleared, which the questions read.
  SettleTriggerPause();
  AskAgainAboutHeldEvents();
  LauncherLogMsg(kMsgServerResumed, "");
}

// Step 7 of a pass: false when a pause request ended the poll.
// After a burst of runs the allocator keeps the freed memory for the next
// one; once every run has ended, the server gives it back to the system, so
// that an idle server is small again.
void TrimMemoryWhenIdle() {
  static bool busySinceTrim = false;
  if (gnThreadNo.load() > 0) {
    busySinceTrim = true;
    return;
  }
  if (!busySinceTrim) return;
  busySinceTrim = false;
  malloc_trim(0);
}

// Set once the server has found its home removed or replaced; it then stops,
// and its end is no orderly one.
std::atomic<bool> gHomeLost = false;
constexpr int kHomeLostReason = 5;  // the status port's error code of state 7

// A server whose home was removed or replaced can no longer be told apart
// from one started there anew, nor be controlled through it: it says so on
// standard error, in the report log, in the message log and through the
// status port (state 7), and stops. It never writes into a home made anew
// at the same path (homelock.h).
void StopIfHomeLost() {
  if (gHomeLost) return;
  const std::string why = HomeLostReason();
  if (why.empty()) return;
  gHomeLost = true;
  const std::string text = "event server stopping: " + why +
                           "; a server without the home it started on cannot be controlled, and writes nothing "
                           "into a home made anew there";
  (void)fprintf(stderr, "%s\n", text.c_str());
  (void)fflush(stderr);
  LLogNote(text.c_str());
  ReportError(text.c_str());
  pthread_mutex_lock(&gmtStatus);
  tavrStat.nLastErrNo = ENOENT;
  tavrStat.nLastReason = kHomeLostReason;
  pthread_mutex_unlock(&gmtStatus);
  DoStat(kStatState, kStateError, nullptr);
  gnStopLauncher = 1;
}

// The stop's states on the status port; a server stopping because its home
// was lost keeps showing state 7 with that error to the end, so that a
// client polling the port learns why it stops.
void ShowStopState(int state) {
  if (gHomeLost) return;
  DoStat(kStatState, state, nullptr);
}

bool PollUntilStopOrPause() {
  while (gnAdminThreadNo > 0 && gnPauseLauncher != 1) {
    if (gnStopLauncher == 1) return true;
    if (gbTavrTimerNotStarted == 1) {
      SleepMs(100);
      continue;
    }
    if (gnTavrTimerIsRunning == 1) {
      for (int i = 0; i < 30 && !gnStopLauncher && gnPauseLauncher != 1; ++i) SleepMs(100);
      qrx::launcher::RecheckWatchFolders();
      StopIfHomeLost();
      TrimMemoryWhenIdle();
      record::SayLeftOutBlocks(false);  // a spell that left blocks out is said when it ends
      record::SayLeftOutRunLines(false);
    } else {
      ShowStopState(kStateStopping);
      SleepMs(100);
    }
  }
  return gnStopLauncher == 1;
}

constexpr char kExitStatusName[] = ".launcherExitStatus";
std::string ExitStatusPath() { return std::string(gszTavrHomeDir) + "/" + kExitStatusName; }

// Instances still pending at shut-down never run: each is listed with its
// inputs (which arrived, under which name), then its storage is released
// (the resource manager keeps the inputs).
void LogPendingInstances() {
  for (uint32_t w = 0; w < se.dwCount && w < kMaxWatches; ++w) {
    pthread_mutex_lock(&ttr[w].csPending);
    for (THREADPARAM* tp = FirstPending(w); tp != nullptr; tp = NextPending(w, tp)) {
      char line[80];
      snprintf(line, sizeof line, "all triggers = %d: (inputs follow)", tp->bReady);
      LauncherLogMsg(kMsgPendingAtShutDown, line);
      for (uint16_t i = 0; i < tp->wInputs && tp->lpIO != nullptr; ++i) {
        snprintf(line, sizeof line, "#%d = %d", i + 1, tp->lpIO[i].bPresent);
        LauncherLogMsg(kMsgPendingInputAtShutDown, line);
        LauncherLogMsg(kMsgPendingInputAtShutDown, qrx::launcher::ShownName(tp->lpIO[i].szName).c_str());
      }
    }
    pthread_mutex_unlock(&ttr[w].csPending);
    while (THREADPARAM* tp = FirstPending(w)) {
      UnlinkPendingThread(tp, w);
      FreeThreadParam(tp);
      std::free(tp);
    }
  }
}

void StopSignalThread() {
  if (pthread_kill(tidSigHandler, 0) != 0) {
    LauncherDebug("Info- terminateLauncher(): Signal Handling Thread Not Found.");
    return;
  }
  int before = gnAdminThreadNo;
  int rc = pthread_kill(tidSigHandler, SIGINT);
  if (rc) {
    LauncherDebug("Error- terminateLauncher(): Unable To Terminate Signal Handling Thread.", nullptr, rc);
    if (pthread_kill(tidSigHandler, 0) == 0) {
      if (pthread_kill(tidSigHandler, SIGINT))
        LauncherDebug("Error- terminateLauncher(): 2nd Try, Unable To Terminate Signal Handling Thread.");
      else
        LauncherDebug("Info- terminateLauncher(): 2nd Try, Signal Handling Thread Not Found; All OK.");
    }
    return;
  }
  // The signal thread lowers the service-thread count as it ends: wait for
  // that, up to a second.
  for (int i = 0; i < 100 && gnAdminThreadNo >= before; ++i) SleepMs(10);
  if (gnAdminThreadNo <= 0)
    LauncherDebug("Info- terminateLauncher(): Signal Handling Thread Terminated.");
  else
    LauncherDebug("Error- terminateLauncher(): Signal Handling Thread Is Still Alive!.");
}

// Leaves the process semaphore sets this process opened (the last process
// to leave a set removes it).
void CloseProcessSemaphores() {
  if (gnTavrDoFileLocks && gnShmSemID != -1) deleteProcCriticalSection(&gnShmSemID);
  if (gnTavrDoDebug && gnDebugSemID != -1) deleteProcCriticalSection(&gnDebugSemID);
  if (gnTavrDoDebug && gnRmgrSemID != -1) deleteProcCriticalSection(&gnRmgrSemID);
}

}  // namespace

[[noreturn]] void StartupFailed(const char* cause) {
  if (cause) LLogAddCauseToStartup(cause);
  LLogStartUp(0);
  launcherExit(-1);
}

void StopIfAskedDuringStartUp() {
  if (!StopSignalPending()) return;
  gnStopLauncher = 1;
  LauncherLogMsg(kMsgServerStopping, "");
  LLogNote("Start-up stopped: a stop (SIGUSR1) came before the watches started; nothing ran");
  launcherExit(0);
}

[[noreturn]] void RunMainLoop() {
  bool first = true, resumed = false;
  for (;;) {
    if (gnPauseLauncher == 1) {
      PauseSequence();
      resumed = true;
    }
    if (resumed) DoStat(kStatState, kStateRunning, nullptr);
    resumed = false;
    while (gnThreadNo > 0) SleepMs(500);
    if (first) {
      StopIfAskedDuringStartUp();
      StartDispatcher();
      // Running before the report says so: a client that asks once it reads
      // "Start-up: success" finds the server running.
      DoStat(kStatState, kStateRunning, nullptr);
      LLogStartUp(1);
      gnLauncherStartUp = 1;
      gnInitedLauncher = 1;
      first = false;
    }
    SleepMs(500);
    if (PollUntilStopOrPause()) {
      LauncherLogMsg(kMsgServerStopping, "");
      ShowStopState(kStateStopping);
      // Blocked adapter reads end now, not after the timer's last round.
      qrx::adapters::ShutdownDescriptorAdapters();
      while (gnTavrTimerIsRunning == 1) SleepMs(1000);
      LauncherDebug("main() - Warning: Shutting Down Launcher ...");
      launcherExit(gHomeLost ? -1 : 0);
    }
  }
}

extern "C" void* PauseThread(void* done) {
  initThreadSpecificData(&gpnTsd);
  SettleTriggerPause();
  // A thread that has ended (or never started) cannot suspend: it counts as
  // suspended, so the pause cannot hang on it.
  auto suspended = [] {
    bool dispatcher = ttr[0].bDispatcherSuspended || !gnInitedLauncher;
    bool timer = gbTavrTimerProcIsSuspended || !gnTavrTimerIsRunning;
    return dispatcher && timer && gbMainIsSuspended;
  };
  while (!suspended() && !PauseAbandoned()) SleepMs(50);
  if (!PauseAbandoned()) {
    LauncherLogMsg(kMsgPausingServer, "threads suspended");
    while (RunningMaps() > 0 && !PauseAbandoned()) SleepMs(100);
  }
  if (!PauseAbandoned()) {
    bReallyPaused = 1;
    // A resume between the look above and the flag: its pause sequence may
    // have cleared the flag before it was set, so this thread clears it
    // again and has the held events asked about anew; the resume wins.
    if (PauseAbandoned()) {
      bReallyPaused = 0;
      AskAgainAboutHeldEvents();
    } else {
      static_cast<std::atomic<int>*>(done)->store(1);
      LauncherLogMsg(kMsgPausingServer, "completed");
      DoStat(kStatState, kStatePaused, nullptr);
    }
  }
  AdjustAdminThreads(-1);
  return nullptr;
}

extern "C" [[noreturn]] void launcherExit(int code) {
  LauncherDebug("Launcher Exiting Now.");
  // A start that ends early still empties the last start's report log.
  StartReportLogInEarnest();
  gnStopLauncher = 1;
  WakePauseWaiters();
  // Maps blocked in an adapter's read are woken before they are waited for.
  qrx::adapters::ShutdownDescriptorAdapters();
  while (RunningMaps() > 0) SleepMs(200);
  terminateLauncher();
  // Idle workers end when woken with no job. Each is waited for, so that no
  // thread of ours still runs (a library's per-thread clean-up, say) while
  // the process runs its exit handlers and unloads libraries.
  WakeAllWorkers();
  if (const int left = JoinAllWorkers(kWorkerEndLimitMs); left > 0) {
    char line[96];
    snprintf(line, sizeof line, "Warning - launcherExit(): %d worker thread(s) did not end in time.", left);
    LauncherDebug(line);
  }
  ShowStopState(kStateStopped);
  gnStopSocThreadsNow = 1;
  TavrStatTerminate();
  // The network servers end once told to; give them a moment, so that no
  // thread of ours still runs while the process releases its locks.
  for (int i = 0; i < 200 && gnAdminThreadNo > 0; ++i) SleepMs(10);
  // Blocks of runs left out of the report log are counted there before it ends.
  record::SayLeftOutBlocks(true);
  // And lines of runs left out of the message log, before it closes.
  record::SayLeftOutRunLines(true);
  if (gnLauncherStartUp == 1) LLogExitStatistics();
  LLogFree();
  // Leave the file-lock registry; a failure is reported and becomes the exit
  // code of an otherwise clean end.
  if (gnTavrDoFileLocks) {
    if (const int rc = closeShm(1); rc != 0) {
      ReportError("Error - launcherExit(); Unable To Close Shared Memory, Exiting.");
      if (code == 0) code = rc;
    }
  }
  updateLExitStatFile(code);
  CloseProcessSemaphores();
  closeLdebugFiles();
  FreeSuspendedList();
  close_qrixICU();
  if (gpidChildNo != -1 && kill(gpidChildNo, 0) == 0) kill(gpidChildNo, SIGKILL);
  removePidFile();
  exit(code);
}

extern "C" int terminateLauncher() {
  if (!gnStopLauncher) return 0;
  pthread_mutex_lock(&gmtThread);
  WakeDispatcher();
  // Up to 8 seconds for the dispatcher and the timer to see the stop flag;
  // the network servers and the signal thread end later, on their own signal.
  for (int i = 0; i < 400 && (gnTavrTimerIsRunning || gnDispatcherRunning); ++i) SleepMs(20);
  // A stop that sat the whole wait out says so, as the workers' join does.
  if (gnTavrTimerIsRunning || gnDispatcherRunning)
    LauncherDebug("Warning - TerminateLauncher(): the dispatcher or the timer did not see the stop in time.");
  if (hrm) {
    LauncherLogMsg(kMsgStoppingResourceManagerTrace, "");
    RMDestroy(hrm, gpid);
    LauncherLogMsg(kMsgResourceManagerStoppedTrace, "");
    hrm = nullptr;
  }
  if (hpt) {
    LauncherLogMsg(kMsgDestroyingTriggerTableTrace, "");
    DestroyTable(hpt);
    LauncherLogMsg(kMsgTriggerTableDestroyedTrace, "");
    hpt = nullptr;
  }
  LauncherDebug("BEGIN: Wait for Threads To Complete ...");
  while (gnThreadNo > 0) SleepMs(500);
  LauncherDebug("END: All Threads Have Completed.");
  LogPendingInstances();
  if (mrah) FreeAliasTable();
  if (tidSigHandler) StopSignalThread();
  // The watches' pending locks stay as they are: a dispatcher that has not
  // yet seen the stop within the wait above may still take its watch's lock,
  // and destroying a lock in use is undefined. The process ends right after.
  LauncherDebug("Info - TerminateLauncher(): Pending Threads Removed.");
  FreeLastTriggerFiles();
  // Every run has ended: the counts of lines left out of the message log
  // are said before it closes.
  record::SayLeftOutRunLines(true);
  LauncherLogMsg(kMsgTriggerFilesReleased, "");
  LauncherLogMsg(kMsgShutDownCompleteTrace, "");
  TerminateQRIXLog();
  DestroyTriggers();
  if (gbUseRunMapCache) DestroyRunMapTable();
  // The control thread reads the watch list under gmtMonitor when it sets
  // the trace records; it may have done so at any time before.
  pthread_mutex_lock(&gmtMonitor);
  if (se.lpWatches) FreePET(se.lpWatches, se.dwCount);
  se.lpWatches = nullptr;
  se.dwCount = 0;
  pthread_mutex_unlock(&gmtMonitor);
  gnStopLauncher = 1;
  pthread_mutex_unlock(&gmtThread);
  return 1;
}

extern "C" int FreeLastTriggerFiles() { return 1; }

// The status file is read once the server is gone: a failure to leave it is
// said where whoever started the server looks.
static void ExitStatusNotWritten(const std::string& path, const std::string& why) {
  (void)fprintf(stderr, "launcher: the exit status could not be written to %s (%s)\n", path.c_str(), why.c_str());
  (void)fflush(stderr);
}

// The status file's mode: read as the logs are (LogFilePermissions), never
// written by anyone but the server's user, whatever that setting gives the
// logs: whoever could write it could turn a failed run's status into 0.
static mode_t ExitStatusMode() { return static_cast<mode_t>(logFilePermissions & 0644); }

// Opens the status file through the opener for outside-named files.
// Whatever stands in its place (a link, a pipe, a file of another user) is
// replaced by a file of our own: the status never goes anywhere else.
// It is opened in the home this server opened (homelock.h), never by its
// path again: a home removed and made anew there belongs to another server.
static sysio::Opened OpenExitStatusFile(const std::string& path, bool exclusive) {
  sysio::OpenSpec how;
  how.access = O_RDWR;
  how.create = true;
  how.exclusive = exclusive;
  how.mode = ExitStatusMode();
  how.setMode = true;
  const sysio::Folder& home = HeldHome();
  auto openStatus = [&] { return home.ok() ? home.OpenFile(kExitStatusName, how) : sysio::OpenFile(path, how); };
  sysio::Opened o = openStatus();
  if (!o.ok() && !o.missing() && o.error_number != EACCES) {
    // the exclusive open below reports what is still in the way
    if (home.ok())
      (void)home.Remove(kExitStatusName);
    else
      (void)sysio::RemoveFile(path);
    how.exclusive = true;
    o = openStatus();
  }
  return o;
}

constexpr off_t kExitStatusRoom = 32;  // "%ld" and its zero byte fit

static void ExitStatusNotPrepared(const std::string& path, const std::string& why) {
  (void)fprintf(stderr, "warning: the exit status file %s could not be prepared (%s): the status at exit may be lost\n",
                path.c_str(), why.c_str());
  (void)fflush(stderr);
}

void ReserveExitStatusFile() {
  const std::string path = ExitStatusPath();
  const sysio::Opened o = OpenExitStatusFile(path, true);
  if (!o.ok()) return ExitStatusNotPrepared(path, o.reason);
  // The file stays empty while the server runs; its space is taken now, so
  // that the status can still be written when the home fills up meanwhile.
  // A file system that keeps no space ahead (EOPNOTSUPP) is left as it is.
  const int error = fallocate(o.fd, FALLOC_FL_KEEP_SIZE, 0, kExitStatusRoom) == 0 ? 0 : errno;
  (void)close(o.fd);  // nothing was written through it
  if (error != 0 && error != EOPNOTSUPP) ExitStatusNotPrepared(path, strerror(error));
}

extern "C" int updateLExitStatFile(int code) {
  std::string path = ExitStatusPath();
  const sysio::Opened o = OpenExitStatusFile(path, false);
  if (!o.ok()) {
    LauncherDebug("Unable To Create Launcher Status File: ", o.error.c_str(), o.error_number);
    const std::string lost = HomeLostReason();
    ExitStatusNotWritten(path, lost.empty() ? o.reason : lost);
    return 0;
  }
  const int fd = o.fd;
  char text[32];
  int n = snprintf(text, sizeof text, "%ld", static_cast<long>(code));
  const size_t length = static_cast<size_t>(n) + 1;  // with its terminating zero
  // Anything longer from before is cut, so that the file holds the status alone.
  int error = sysio::WriteWhole(fd, std::string_view(text, length));
  if (error == 0 && ftruncate(fd, static_cast<off_t>(length)) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    LauncherDebug("Error - makeLstatFile(): In Writing Launcher Status Info To File.");
    ExitStatusNotWritten(path, strerror(error));
    return 0;
  }
  return 1;
}

extern "C" int getLExitStat(int* code) {
  std::string path = ExitStatusPath();
  if (access(path.c_str(), F_OK) != 0) {
    LauncherDebug("getLExitStat()- Error: Exit Status File Not Found.");
    return 0;
  }
  // One that others may write is no status of ours: it is refused.
  const sysio::OpenSpec how = sysio::ForReading();
  const sysio::FileText file = sysio::ReadWholeFile(path, 31, how);
  if (!file.ok) {
    LauncherDebug("getLExitStat()- Unable To Open Launcher Status File: ", file.error.c_str());
    return 0;
  }
  char text[32] = "";
  memcpy(text, file.text.data(), file.text.size());
  const ssize_t n = static_cast<ssize_t>(file.text.size());
  if (n <= 0) {
    LauncherDebug("getLExitStat()- Error:  In Reading Launcher Exit Status Info.");
    return 0;
  }
  *code = static_cast<int>(strtol(text, nullptr, 10));
  return 1;
}
