// Fatal signals: on a segmentation fault, abort, bus error, illegal
// instruction, arithmetic fault, trap, bad system call or spent CPU limit
// the process leaves an abort report in the home directory and a crash log
// with a stack trace under the temporary directory, runs the site's
// "<sysname>_abort.sh" hook, and then dies by the signal. Broken pipes are
// ignored so a vanished peer does not end the process.
// Threads: the installers run on the main thread at start-up; the handlers
// run on whichever thread took the signal and use only async-signal-safe
// means (no blocking lock, no allocation).
#pragma once

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const char* gpszProgramName;  // printed in the abort report
extern volatile int snNumCall;        // entries into the fatal handlers

typedef void (*TavrSigHandler)(int);
typedef void (*TavrSigHandler2)(int, siginfo_t*, void*);

int tavrSignal(int sig, TavrSigHandler handler);    // 0 or -1
int tavrSignal2(int sig, TavrSigHandler2 handler);  // 0 or -1
// Installs the handlers the event server uses (SIGPIPE ignored; SIGSEGV,
// SIGABRT, SIGBUS, SIGILL reported; and those of tavrInstallFurtherHandlers).
// 0, or -1 when one install failed.
int tavrInstallSignalHandlers(void);
// A write past the file-size limit (ulimit -f, a unit's LimitFSIZE=) fails
// that write with EFBIG, so one run fails and the process goes on: SIGXFSZ
// is caught by a handler that does nothing (caught, not ignored, so that a
// program the process starts gets the default action back at exec).
// SIGFPE, SIGTRAP, SIGSYS and SIGXCPU end the process as the faults above
// do, after the abort report and the crash log. 0, or -1 when one failed.
int tavrInstallFurtherHandlers(void);

void sigPipeHandler(int sig);
void sigSegvHandler(int sig, siginfo_t* info, void* context);
void sigAbortHandler(int sig, siginfo_t* info, void* context);
void sigBusHandler(int sig, siginfo_t* info, void* context);
void sigIllHandler(int sig, siginfo_t* info, void* context);
void sigFileSizeHandler(int sig);
void sigOtherFatalHandler(int sig, siginfo_t* info, void* context);

// Writes the abort report, then the crash log; 1 when the thread had a status
// record, else 0.
int tavrExceptHandler(const char* sigName, int sig, siginfo_t* info, void* context);
// Writes the crash log and runs the hook; sig 0 means a call outside a handler.
void tavrStackTrace(int sig, siginfo_t* info, void* context);
// Writes the symbolised trace of the calling thread to fd.
void linux_stack_trace(int fd, void* context);
// The part of path after its last '/' (a '/' in first position does not count).
const char* tavrProgramName(const char* path);
// Per-thread signal hook; installs nothing.
void tavrRegSigHandlers(void);
// Gives the calling thread a stack of its own for the fatal-signal handlers,
// so that a thread whose stack overflowed still writes the abort report;
// kept until the thread ends. Every thread that sets up its per-thread data
// or runs a map calls it. 0, or -1 when no such stack could be set.
int tavrThreadSignalStack(void);

// Writes the run details of a status record into an abort report (the event
// server installs it; null writes "No information available").
struct TavrThreadStatus;
typedef void (*TavrAbortRunDetailsFn)(int fd, const struct TavrThreadStatus* status);
extern TavrAbortRunDetailsFn gpfnAbortRunDetails;

#ifdef __cplusplus
}
#endif
