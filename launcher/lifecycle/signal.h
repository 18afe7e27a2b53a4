// Control signals of the event server, taken synchronously on one thread:
// SIGUSR1 asks for shut-down, SIGCHLD reports the directory-monitor child,
// SIGINT (sent by the exit path) ends the signal thread.
#pragma once

#include <csignal>

extern "C" {
extern sigset_t tavrSigSet;
int fnMainSetupSignals();
void* SIGthread(void* unused);
}

// Blocks SIGINT, SIGUSR1 and SIGCHLD in the calling thread (and so in every
// thread it starts later): a stop that comes before the signal thread runs
// waits for it, rather than ending the process by the signal's default.
// The program calls it before main, and start-up again. False when the
// mask could not be set.
bool BlockControlSignals();
// True when a stop was asked for: the flag is set, or a SIGUSR1 waits that
// the signal thread has not taken yet.
bool StopSignalPending();
