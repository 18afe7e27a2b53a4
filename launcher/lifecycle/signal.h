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
