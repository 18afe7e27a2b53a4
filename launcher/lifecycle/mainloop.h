// The supervisor the main thread becomes after start-up, the pause thread,
// the orderly exit path and the exit-status file.
#pragma once

extern "C" {
[[noreturn]] void launcherExit(int code);
int terminateLauncher();
// done: a std::atomic<int> set to 1 when the pause completes.
void* PauseThread(void* done);
int updateLExitStatFile(int code);
int getLExitStat(int* code);
int FreeLastTriggerFiles();
}

// Start-up, once the old status file is gone: makes the new one, empty, with
// room for the status kept, so that a home that fills up while the server
// runs cannot cost the status at exit; says on standard error when it fails.
void ReserveExitStatusFile();
// Start-up: when a stop was asked for (SIGUSR1, taken by the signal thread
// or still waiting for it), the server ends here the orderly way, with 0,
// before any watch runs.
void StopIfAskedDuringStartUp();
// Runs the main loop; never returns (the loop ends in launcherExit).
[[noreturn]] void RunMainLoop();
// The exit path of start-up failures: start-up failure block, then exit -1.
// cause, when given, is added to the block's start-up errors.
[[noreturn]] void StartupFailed(const char* cause = nullptr);
