// Start-up of the event server: from the first instruction of main until the
// service threads run, plus the PID file and the start-up's own files.
#pragma once

extern "C" {
int startupInit();
int makePidFile();
void removePidFile();
long getPidNo();
int removeErrLog(const char* name);
int removeHomeFile(const char* name);
void closeLdebugFiles();
void LauncherDestroyLocks();
void checkSizes();
}

// The whole process: start-up, then the main loop. Never returns normally
// (ends in exit); returns -1 only when the command line could not be kept.
int LauncherMain(int argc, char** argv);
// PID file name for a DebugLog path (empty: the default name).
#include <string>
std::string PidFileName(const std::string& home, const std::string& debugLog);

// Starts the report log in earnest once the files the server reads at
// start-up are known (its INI, lock, alias and message-log files, the system
// files and the watches' maps): the report log is none of them, or is not
// written. Later calls do nothing.
void StartReportLogInEarnest();
