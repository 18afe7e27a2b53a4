// The crash log: a symbolised stack trace of the crashing thread written to
// <tmp>/launcher_<pid>/crash.log, then the site's "<sysname>_abort.sh" hook,
// found on PATH and run with an argument vector (no shell, so nothing from
// the environment is spliced into a command line), its output appended to
// the crash log. All of it runs inside a fatal-signal handler, possibly on a
// thread that faulted while holding the allocator's lock: nothing here
// allocates, and the hook's process is made with _Fork, which (unlike fork)
// takes none of the C library's locks and runs no fork handlers.
#include <atomic>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/fatalsignal.h"
#include "runtime/foundation/sigsafe.h"
#include "runtime/foundation/crashfolders.h"
#include "sysio/signal_safe.h"

using qrx::sigsafe::Buf;
using qrx::sigsafe::WriteAll;

extern char** environ;

namespace {

std::atomic<int> gTraceEntries{0};
// A hook that has not finished after this long is stopped, so a hanging
// script cannot keep a crashed process alive.
constexpr int kHookLimitSeconds = 60;

// A debug record of the calling line, written the signal-safe way.
#define Debug(msg) qrx::sigsafe::DebugRecord(__FILE__, __LINE__, 0, (msg))

void RestoreDefault(int sig) {
  if (sig == 0) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

// Looks the hook up on PATH; path receives the full name. False when absent.
bool FindOnPath(const char* hook, Buf& path) {
  const char* dirs = getenv("PATH");
  if (dirs == nullptr) return false;
  while (*dirs != '\0') {
    const char* end = strchr(dirs, ':');
    const size_t len = end ? static_cast<size_t>(end - dirs) : strlen(dirs);
    Buf dir;
    for (size_t i = 0; i < len; ++i) {
      const char c[2] = {dirs[i], '\0'};
      dir.Str(c);
    }
    path.Clear();
    path.Str(len == 0 ? "." : dir.data()).Str("/").Str(hook);
    if (access(path.data(), X_OK) == 0) return true;
    if (end == nullptr) break;
    dirs = end + 1;
  }
  return false;
}

void WaitForHook(pid_t child) {
  for (int tick = 0; tick < kHookLimitSeconds * 10; ++tick) {
    int status;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child || (done == -1 && errno != EINTR)) return;
    struct timespec ts = {0, 100 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// Runs "<sys>_abort.sh <pid> launcher" with stdout and stderr on the crash log.
void RunHook(const char* sysName, const char* crashDir, int logFd) {
  Buf hook;
  hook.Str(sysName).Str("_abort.sh");
  Buf pidText;
  pidText.Int(getpid());
  Buf shown;
  shown.Str("system command : >").Str(hook.data()).Str(" ").Str(pidText.data());
  shown.Str(" launcher 1>>").Str(crashDir).Str("/crash.log 2>&1<");
  Debug(shown.data());
  Buf full;
  if (!FindOnPath(hook.data(), full)) return;  // no hook installed at this site
  const pid_t child = _Fork();
  if (child == -1) {
    Buf b;
    b.Str("Could not execute system command : errno=").Int(errno);
    Debug(b.data());
    return;
  }
  if (child == 0) {
    // The crash log the parent opened: the hook's output goes after the
    // trace (dup2 clears close-on-exec on the copies).
    if (logFd != -1) {
      dup2(logFd, 1);
      dup2(logFd, 2);
    }
    char* const argv[] = {const_cast<char*>(hook.data()), const_cast<char*>(pidText.data()),
                          const_cast<char*>("launcher"), nullptr};
    execve(full.data(), argv, environ);
    _exit(127);
  }
  WaitForHook(child);
}

// What a crash log's first line ends with (after the system's name), so
// that an earlier trace in a crash folder of the same process id is known
// as one.
constexpr char kTraceStart[] = " -> inside stack trace";

bool IsEarlierCrashLog(const char* head, size_t n) {
  const void* end = memchr(head, '\n', n);
  if (end == nullptr) return false;
  const size_t line = static_cast<size_t>(static_cast<const char*>(end) - head);
  const size_t want = sizeof kTraceStart - 1;
  return line >= want && memcmp(head + line - want, kTraceStart, want) == 0;
}

}  // namespace

extern "C" {

void linux_stack_trace(int fd, void* context) {
  void* frames[64];
  const int count = backtrace(frames, 64);
  // Entry 3 is inside the signal delivery; the interrupted instruction is
  // what the reader needs to see there.
  if (context != nullptr && count > 3) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    frames[3] = reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
  }
  backtrace_symbols_fd(frames, count, fd);
}

void tavrStackTrace(int sig, siginfo_t* /*info*/, void* context) {
  if (sig != 0 && gTraceEntries.fetch_add(1) + 1 != 1) {
    Buf b;
    b.Str("Info: tavrStackTrace(): called more then once : sig=").Int(sig).Str(" cnt=");
    b.Int(gTraceEntries.load());
    Debug(b.data());
    for (int i = 0; i < 1000; ++i) sleep(1);
    _exit(1);
  }
  Debug("In tavrStackTrace");
  struct utsname names;
  if (uname(&names) != 0) {
    Buf b;
    b.Str("Warning: tavrStackTrace(): uname failed - errno=").Int(errno);
    Debug(b.data());
    RestoreDefault(sig);
    return;
  }
  // The crash folder in the temporary folder, which other users may share
  // (only the server's user reads the trace: it holds code addresses):
  // one the process makes itself (or made on an earlier call), never a
  // folder, link or pipe someone else put at the name first. Taken names
  // are passed over for the next of a few numbered ones.
  // It is made in the temporary folder held since start-up, never reached
  // by its path here: a folder on the way swapped for a link since then
  // does not move the trace.
  const int tmpFd = tavrCrashTmpFolder();
  Buf dir, leaf;
  int dirFd = -1;
  for (int n = 0; n < 10 && dirFd == -1 && tmpFd != -1; ++n) {
    leaf.Clear();
    leaf.Str("launcher_").Int(getpid());
    if (n > 0) leaf.Str("_").Int(n);
    dir.Clear();
    dir.Str(gszTavrTmpDir[0] ? gszTavrTmpDir : "/tmp").Str("/").Str(leaf.data());
    dirFd = sysio::SignalSafeOwnFolderAt(tmpFd, leaf.data(), 0700);
  }
  if (tmpFd == -1) {
    dir.Clear();
    dir.Str(gszTavrTmpDir[0] ? gszTavrTmpDir : "/tmp").Str(" (not held since start-up)");
  }
  if (dirFd == -1) {
    Buf b;
    b.Str("Warning: tavrStackTrace(): Could not create dir = ").Str(dir.data());
    b.Str(" errno = ").Int(errno);
    Debug(b.data());
    RestoreDefault(sig);
    return;
  }
  const int fd = sysio::SignalSafeAppendTo(dirFd, "crash.log", 0600, IsEarlierCrashLog);
  if (fd == -1) {
    Buf b;
    b.Str("Could not open file errno=").Int(errno);
    if (errno == EEXIST) b.Str(": crash.log in ").Str(dir.data()).Str(" holds something other than a crash log");
    Debug(b.data());
    (void)close(dirFd);  // read-only folder descriptor
    RestoreDefault(sig);
    return;
  }
  Buf b;
  b.Str(names.sysname).Str(kTraceStart).Str("\n");
  if (sig != 0)
    b.Str("Received signal: ").Int(sig).Str("\n");
  else
    b.Str("TavrStackTrace is called\n");
  WriteAll(fd, b);
  linux_stack_trace(fd, sig != 0 ? context : nullptr);
  b.Clear();
  b.Str(names.sysname).Str(" -> stack trace end\n");
  WriteAll(fd, b);
  RunHook(names.sysname, dir.data(), fd);
  (void)close(fd);  // written with write(2): nothing buffered to lose
  if (sig != 0) {
    if (fchdir(dirFd) != 0) {
      Buf w;
      w.Str("Warning - tavrStackTrace(): Could not chdir dir = ").Str(dir.data());
      w.Str(" errno = ").Int(errno);
      Debug(w.data());
    }
    RestoreDefault(sig);
  }
  (void)close(dirFd);  // read-only folder descriptor
}

}  // extern "C"
