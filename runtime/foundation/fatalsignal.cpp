// Fatal-signal handlers and the abort report. The first fatal signal of the
// process writes the report, the crash log and runs the hook; any later one
// parks its thread and ends the process with status 1. After the report the
// signal is raised again with its default action, so the process dies by the
// signal also when the signal was sent from outside and no fault recurs.
#include "runtime/foundation/fatalsignal.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/foundation/crashfolders.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/sigsafe.h"
#include "runtime/foundation/threaddata.h"
#include "sysio/signal_safe.h"

using qrx::sigsafe::Buf;
using qrx::sigsafe::WriteAll;

extern "C" {
const char* gpszProgramName = "launcher";
volatile int snNumCall = 0;
TavrAbortRunDetailsFn gpfnAbortRunDetails = nullptr;
}

namespace {

// Parks the thread and then ends the process: a second fatal signal while
// the first is being reported must not write a second report.
[[noreturn]] void ParkAndExit() {
  for (int i = 0; i < 1000; ++i) sleep(1);
  _exit(1);
}

void RestoreDefault(int sig) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

void FatalHandler(const char* name, const char* entryText, int sig, siginfo_t* info, void* ctx) {
  // One atomic step counts the entry: threads faulting at once each get
  // their own number, and only the first writes the report.
  const int count = __atomic_add_fetch(&snNumCall, 1, __ATOMIC_SEQ_CST);
  if (count != 1) {
    Buf b;
    b.Str("Multiple Signal Handlers called: sig=").Int(sig).Str(", cnt=").Int(count);
    qrx::sigsafe::DebugRecord(__FILE__, __LINE__, 0, b.data());
    ParkAndExit();
  }
  Buf b;
  b.Str(entryText).Int(sig).Str(".");
  qrx::sigsafe::DebugRecord(__FILE__, __LINE__, 0, b.data());
  tavrExceptHandler(name, sig, info, ctx);
  RestoreDefault(sig);
  // The signal is blocked while its handler runs; raised now it is delivered
  // with the default action as soon as the handler returns.
  pthread_kill(pthread_self(), sig);
}

// Every report begins with this, so that an earlier report of a process
// with the same id is known as one.
constexpr char kReportStart[] = "\n -- ABORT report - \n";

bool IsEarlierReport(const char* head, size_t n) {
  const size_t want = sizeof kReportStart - 1;
  return n >= want && memcmp(head, kReportStart, want) == 0;
}

// The report file: in the home held since start-up when one is held and
// can take it, else in the current folder. Created exclusively, or an
// earlier report of ours appended to; never through a link or into a pipe,
// never into any other file at the name (see sysio/signal_safe.h). It holds
// code addresses: the server's user's alone (0600).
int OpenReport() {
  Buf name;
  name.Str("ABORT-").Int(getpid()).Str(".txt");
  const int home = tavrCrashHomeFolder();
  if (home != -1) {
    const int fd = sysio::SignalSafeAppendTo(home, name.data(), 0600, IsEarlierReport);
    if (fd != -1) return fd;
  }
  return sysio::SignalSafeAppendTo(AT_FDCWD, name.data(), 0600, IsEarlierReport);
}

void WriteReportHead(int fd, int apiRef) {
  Buf b;
  b.Str(kReportStart);
  WriteAll(fd, b);
  b.Clear();
  b.Str(" -- Program Name: ").Str(gpszProgramName).Str("\n\n");
  WriteAll(fd, b);
  b.Clear();
  b.Str(" -- Thread Reference: ").Int(apiRef).Str(" - \n");
  WriteAll(fd, b);
}

int WriteStatusPart(int fd, const TavrTsdHolder* holder) {
  Buf b;
  if (holder->pStatus == nullptr) {
    b.Str("No Brevane Map Information Available\n");
    WriteAll(fd, b);
    return 0;
  }
  const TavrThreadStatus* status = holder->pStatus;
  if (status->pszSection != nullptr) {
    b.Str("Section: ").Str(status->pszSection).Str("\n");
    WriteAll(fd, b);
  }
  if (status->pCurrentRun != nullptr && gpfnAbortRunDetails != nullptr) {
    gpfnAbortRunDetails(fd, status);
  } else {
    b.Clear();
    b.Str("No information available\n");
    WriteAll(fd, b);
  }
  return 1;
}

}  // namespace

extern "C" {

const char* tavrProgramName(const char* path) {
  if (path == nullptr) return path;
  const char* slash = strrchr(path, '/');
  return (slash == nullptr || slash == path) ? path : slash + 1;
}

void tavrRegSigHandlers(void) {}

void sigPipeHandler(int /*sig*/) {}

void sigSegvHandler(int sig, siginfo_t* info, void* ctx) {
  FatalHandler("SIGSEGV", "sigSegvHandler() - received SIGSEGV: ", sig, info, ctx);
}

void sigAbortHandler(int sig, siginfo_t* info, void* ctx) {
  FatalHandler("SIGABRT", "sigAbortHandler() - received SIGABRT: ", sig, info, ctx);
}

void sigBusHandler(int sig, siginfo_t* info, void* ctx) {
  FatalHandler("SIGBUS", "sigBusHandler() - received SIGBUS: ", sig, info, ctx);
}

void sigIllHandler(int sig, siginfo_t* info, void* ctx) {
  FatalHandler("SIGILL", "sigIllHandler() - received SIGILL: ", sig, info, ctx);
}

void sigFileSizeHandler(int /*sig*/) {}

void sigOtherFatalHandler(int sig, siginfo_t* info, void* ctx) {
  switch (sig) {
    case SIGFPE:
      FatalHandler("SIGFPE", "sigOtherFatalHandler() - received SIGFPE: ", sig, info, ctx);
      break;
    case SIGTRAP:
      FatalHandler("SIGTRAP", "sigOtherFatalHandler() - received SIGTRAP: ", sig, info, ctx);
      break;
    case SIGSYS:
      FatalHandler("SIGSYS", "sigOtherFatalHandler() - received SIGSYS: ", sig, info, ctx);
      break;
    default:
      FatalHandler("SIGXCPU", "sigOtherFatalHandler() - received SIGXCPU: ", sig, info, ctx);
      break;
  }
}

int tavrInstallFurtherHandlers(void) {
  int rc = tavrSignal(SIGXFSZ, sigFileSizeHandler);
  const int reported[] = {SIGFPE, SIGTRAP, SIGSYS, SIGXCPU};
  for (const int sig : reported) rc |= tavrSignal2(sig, sigOtherFatalHandler);
  return rc == 0 ? 0 : -1;
}

int tavrSignal(int sig, TavrSigHandler handler) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // An alarm must interrupt a blocked call rather than restart it.
  sa.sa_flags = sig == SIGALRM ? 0 : SA_RESTART;
  return sigaction(sig, &sa, nullptr) == 0 ? 0 : -1;
}

int tavrSignal2(int sig, TavrSigHandler2 handler) {
  // backtrace() loads its unwinder on first use, which must not happen inside
  // a handler; the time-zone offset is noted for the same reason.
  static const bool primed = [] {
    void* frames[4];
    backtrace(frames, 4);
    qrx::sigsafe::Prime();
    return true;
  }();
  (void)primed;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = handler;
  sigemptyset(&sa.sa_mask);
  // The handler runs on the thread's own signal stack where it has one, so
  // that a stack overflow is reported too (see tavrThreadSignalStack).
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | (sig == SIGALRM ? 0 : SA_RESTART);
  return sigaction(sig, &sa, nullptr) == 0 ? 0 : -1;
}

int tavrInstallSignalHandlers(void) {
  tavrThreadSignalStack();
  int rc = tavrSignal(SIGPIPE, sigPipeHandler);
  rc |= tavrSignal2(SIGSEGV, sigSegvHandler);
  rc |= tavrSignal2(SIGABRT, sigAbortHandler);
  rc |= tavrSignal2(SIGBUS, sigBusHandler);
  rc |= tavrSignal2(SIGILL, sigIllHandler);
  rc |= tavrInstallFurtherHandlers();
  return rc == 0 ? 0 : -1;
}

int tavrExceptHandler(const char* sigName, int sig, siginfo_t* info, void* ctx) {
  const int apiRef = tavrGetApiRef();
  const int fd = OpenReport();
  if (fd == -1) return 0;
  WriteReportHead(fd, apiRef);
  TavrTsdHolder* holder = nullptr;
  int result = 0;
  Buf b;
  if (getGenTsd(&holder) == 0 || holder == nullptr) {
    qrx::sigsafe::DebugRecord(__FILE__, __LINE__, 0,
                              "sigSegvHandler()- Unable To Get Thread Specific Data.");
    b.Str("\nSignal Received: ").Str(sigName).Str("\n\n");
    WriteAll(fd, b);
  } else {
    b.Str("Signal Received: ").Str(sigName).Str("\n\n");
    WriteAll(fd, b);
    result = WriteStatusPart(fd, holder);
  }
  b.Clear();
  b.Str(" -- end of ABORT report\n");
  WriteAll(fd, b);
  (void)close(fd);
  tavrStackTrace(sig, info, ctx);
  return result;
}

}  // extern "C"
