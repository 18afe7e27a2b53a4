// A small process that drives the runtime foundation the way the event
// server and map-run processes do, for the end-to-end tests: one mode per
// behaviour, chosen by the first argument.
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "runtime/foundation/foundation.h"

namespace {

int StartDebugLog() {
  const int rc = tavrEnvSetup(1);
  if (rc != 0) return rc;
  ghTavrDebugInfo = fnOpenDebug("/ioDebug.log");
  if (ghTavrDebugInfo == -1) return 2;
  tavrIPC_Setup();
  return 0;
}

// env: reads the settings and prints them; the exit status is the result.
int ModeEnv() {
  init_qrixICU();
  const int rc = tavrEnvSetup(1);
  printf("rc=%d debug=%d locks=%d cap=%d tmp=%s home=%s\n", rc, gnTavrDoDebug, gnTavrDoFileLocks,
         glMaxDebugFileSize, gszTavrTmpDir, gszTavrHomeDir);
  return rc;
}

// debug <threads> <records>: each thread writes numbered records.
int ModeDebug(int threads, int records) {
  const int rc = StartDebugLog();
  if (rc != 0) return rc;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t, records] {
      int* slot = nullptr;
      initThreadSpecificData(&slot);
      for (int n = 0; n < records; ++n) {
        char msg[96];
        snprintf(msg, sizeof msg, "p%d t%d n%d", getpid(), t, n);
        fnDoDebug("harness.cpp", 40 + t, 0, msg, nullptr, 1);
      }
    });
  }
  for (auto& th : pool) th.join();
  deleteProcCriticalSection(&gnDebugSemID);
  return 0;
}

// semcount <rounds>: read-modify-write of a counter file under semaphore 713;
// without exclusion concurrent processes lose increments.
int ModeSemCount(const char* counterFile, int rounds) {
  if (tavrEnvSetup(0) != 0) return 3;
  int sem = -1;
  if (initProcCriticalSection(TAVR_SEM_DIRMON, &sem) != 0) return 4;
  for (int i = 0; i < rounds; ++i) {
    if (enterProcCriticalSection(&sem) != 0) return 5;
    FILE* f = fopen(counterFile, "r+");
    if (f == nullptr) return 6;
    long v = 0;
    if (fscanf(f, "%ld", &v) != 1) v = 0;
    usleep(200);  // widen the window a lost update would need
    rewind(f);
    fprintf(f, "%ld\n", v + 1);
    fclose(f);
    leaveProcCriticalSection(&sem);
  }
  deleteProcCriticalSection(&sem);
  return 0;
}

// semhold: takes semaphore 713, says so, and waits to be killed.
int ModeSemHold() {
  if (tavrEnvSetup(0) != 0) return 3;
  int sem = -1;
  if (initProcCriticalSection(TAVR_SEM_DIRMON, &sem) != 0) return 4;
  if (enterProcCriticalSection(&sem) != 0) return 5;
  printf("held %d\n", sem);
  fflush(stdout);
  for (;;) pause();
}

// msglog <ini>: reads the masks and logs the test's messages.
int ModeMsgLog(const char* ini) {
  if (init_qrixICU() != 1) return 7;
  InitLogMsgs();
  HPROFILE prof = myOpenPrivateProfile(ini, 1024);
  if (prof == nullptr) return 8;
  char path[260];
  myGetPrivateProfileString("Launcher", "DebugLog", "", path, sizeof path, prof);
  snprintf(gszQelsDebugFile, sizeof gszQelsDebugFile, "%s", path);
  INILoggingFlags(prof);
  myClosePrivateProfile(prof);
  printf("info=%d debug=%d\n", ZNLogMsg(2104, "detail text", 7, "harness.cpp", 11),
         ZNLogMsg(1104, "dropped", -1, "harness.cpp", 12));
  // A control request switches Launcher debug on and info off: the "off"
  // message is logged before the masks change, the "on" message after.
  LoggingFlags next = loggingFlags;
  next.wMask[LOG_COMP_LAUNCHER] = LOG_DEBUG;
  LogLoggingFlags(&loggingFlags, &next);
  const LoggingFlags old = loggingFlags;
  loggingFlags = next;
  LogLoggingFlags(&old, &loggingFlags);
  printf("after: info=%d debug=%d\n", ZNLogMsg(2104, "x", -1, "harness.cpp", 13),
         ZNLogMsg(1104, "now on", -1, "harness.cpp", 14));
  TerminateQRIXLog();
  printf("closed=%d\n", ZNLogMsg(1104, "late", -1, "harness.cpp", 15));
  close_qrixICU();
  return 0;
}

int StartFatal(const char* argv0, bool needHome) {
  gpszProgramName = tavrProgramName(argv0);
  const int rc = tavrEnvSetup(0);
  if (rc != 0 && (needHome || rc != 168)) return rc;
  if (gnTavrDoDebug) {
    ghTavrDebugInfo = fnOpenDebug("/ioDebug.log");
    tavrIPC_Setup();
  }
  int* slot = nullptr;
  initThreadSpecificData(&slot);
  return tavrInstallSignalHandlers();
}

}  // namespace

// Not static and not inlined, so the trace can name it. Left out of the
// race detector: two threads faulting here at once is the point, and the
// stores never happen.
extern "C" __attribute__((noinline, no_sanitize("thread"))) void qrxHarnessFaultHere(volatile int* where) {
  *where = 42;
}

namespace {

// crash [hold]: a worker thread faults; with "hold" it first takes gmtDebug,
// as a thread that crashes inside the debug writer would.
int ModeCrash(bool holdDebugLock) {
  std::thread worker([holdDebugLock] {
    int* slot = nullptr;
    initThreadSpecificData(&slot);
    if (holdDebugLock) EnterCriticalSection(&gmtDebug);
    // An address in the never-mapped first page, not null itself, so the
    // fault is a real one also in builds that check null stores.
    qrxHarnessFaultHere(reinterpret_cast<volatile int*>(uintptr_t{16}));
  });
  worker.join();
  return 0;
}

// Always true; read through a volatile so the compiler cannot see that the
// recursion below never ends (and warn about it).
volatile bool g_overflowGoesOn = true;

// Recurses until the thread's stack runs out; the frame's array keeps the
// calls apart, so no compiler can turn them into a loop.
extern "C" __attribute__((noinline)) int qrxHarnessOverflow(int depth) {
  volatile char frame[512];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  if (!g_overflowGoesOn) return frame[0];
  return qrxHarnessOverflow(depth + 1) + frame[(depth + 1) % sizeof frame];
}

// crash-overflow: the stack of a worker thread overflows, as a map that
// recursed without end would overflow its worker's.
int ModeOverflow() {
  std::thread worker([] {
    int* slot = nullptr;
    initThreadSpecificData(&slot);
    qrxHarnessOverflow(0);
  });
  worker.join();
  return 0;
}

// crash-two: two worker threads fault at the same moment.
int ModeCrashTwo() {
  std::atomic<int> ready{0};
  auto worker = [&ready] {
    int* slot = nullptr;
    initThreadSpecificData(&slot);
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    qrxHarnessFaultHere(reinterpret_cast<volatile int*>(uintptr_t{16}));
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  return 0;
}

// The stream whose writer faults: the allocator's statistics go to it.
ssize_t FaultingWrite(void*, const char*, size_t) {
  qrxHarnessFaultHere(reinterpret_cast<volatile int*>(uintptr_t{16}));
  return -1;
}

// The C library's own statistics writer. A sanitizer replaces the
// allocator, and malloc_stats with it: its statistics take no lock of the C
// library's and go to the sanitizer's report file, where the test support
// would take them for a report. The library's own still holds its arena's
// lock while it writes.
void (*LibcMallocStats())() {
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  void* own = libc != nullptr ? dlsym(libc, "malloc_stats") : nullptr;
  return own != nullptr ? reinterpret_cast<void (*)()>(own) : &malloc_stats;
}

// crash-malloc: a worker thread faults while it holds the allocator's lock.
// The C library writes its allocator statistics while it holds the lock of
// the arena they describe; written to an unbuffered stream whose writer
// faults, the fault comes inside that lock, every time.
int ModeCrashInAllocator() {
  cookie_io_functions_t io{};
  io.write = FaultingWrite;
  FILE* faulting = fopencookie(nullptr, "w", io);
  if (faulting == nullptr || setvbuf(faulting, nullptr, _IONBF, 0) != 0) return 9;
  void (*const stats)() = LibcMallocStats();
  std::thread worker([faulting, stats] {
    int* slot = nullptr;
    initThreadSpecificData(&slot);
    stderr = faulting;
    stats();
  });
  worker.join();
  // An allocator that writes no statistics (a sanitizer's) never faults.
  printf("no fault: the allocator wrote no statistics\n");
  return 3;
}

int ModeSigPipe() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 9;
  close(fds[1]);
  const ssize_t n = write(fds[0], "x", 1);
  printf("write=%zd errno=%s survived\n", n, n < 0 ? strerror(errno) : "-");
  return 0;
}

// wait: handlers in place, says so with <tmp>/ready_<pid>, then idles.
int ModeWait() {
  const std::string ready = std::string(gszTavrTmpDir) + "/ready_" + std::to_string(getpid());
  FILE* f = fopen(ready.c_str(), "w");
  if (f != nullptr) fclose(f);
  for (int i = 0; i < 600; ++i) sleep(1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "env") return ModeEnv();
  if (mode == "debug" && argc > 3) return ModeDebug(atoi(argv[2]), atoi(argv[3]));
  if (mode == "semcount" && argc > 3) return ModeSemCount(argv[2], atoi(argv[3]));
  if (mode == "semhold") return ModeSemHold();
  if (mode == "msglog" && argc > 2) return ModeMsgLog(argv[2]);
  if (mode == "crash" || mode == "crash-hold" || mode == "crash-nohome" || mode == "crash-two" ||
      mode == "crash-malloc" || mode == "crash-overflow" || mode == "sigpipe" || mode == "wait") {
    const int rc = StartFatal(argv[0], mode != "crash-nohome");
    if (rc != 0) return rc;
    if (mode == "sigpipe") return ModeSigPipe();
    if (mode == "wait") return ModeWait();
    if (mode == "crash-two") return ModeCrashTwo();
    if (mode == "crash-malloc") return ModeCrashInAllocator();
    if (mode == "crash-overflow") return ModeOverflow();
    return ModeCrash(mode == "crash-hold");
  }
  fprintf(stderr, "usage: foundation_harness env|debug N M|semcount FILE N|semhold|msglog INI|"
                  "crash|crash-hold|crash-nohome|crash-two|crash-malloc|crash-overflow|sigpipe|wait\n");
  return 64;
}
