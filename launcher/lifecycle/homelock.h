// One event server per home directory. The server holds an exclusive flock
// on <home>/.launcherLock for its whole life; the lock dies with its holder,
// so a killed server never blocks the next start. The file names the holder
// (its process id on the first line) and lists the run markers of the
// servers of this home whose work files may still lie about (one a line).
// Threads: start-up thread only.
#pragma once

#include <string>
#include <vector>

#include "sysio/folder.h"

// Takes the lock of the home named by QRX_HOME_DIR before anything in the
// home is removed or written. When another live server holds it, or the
// lock file cannot be used, prints the cause on standard error and ends the
// process with -1. Does nothing when QRX_HOME_DIR is unset or names no
// directory (start-up then fails on that with its own cause).
void LockHomeOrExit();

// The run markers recorded by earlier servers of this home.
std::vector<std::string> RecordedRunMarkers();

// Rewrites the lock file: this process's id, then the markers. False when
// the file could not be written (the lock is still held).
bool RecordRunMarkers(const std::vector<std::string>& markers);

// Folders outside the watches' own that RUN sub-maps of this home's runs
// write outputs in, as recorded (absolute paths; lines of the lock file that
// start with '/'). The next start looks there for what a killed run left.
std::vector<std::string> RecordedRunFolders();
// Adds a folder to the record, written and synced before it returns; false
// when it could not be. Any thread.
bool RecordRunFolder(const std::string& dir);

// The lock file's name in a home directory.
std::string HomeLockPath(const std::string& home);

// The home directory as LockHomeOrExit opened it (not ok() without one).
// What the server writes for itself in its home (the exit status, the PID
// file) goes through this folder, so that a home removed and made anew at
// the same path is never written by a server of the old one.
const sysio::Folder& HeldHome();

// Why the home this server opened is no longer its home: the path names
// another folder or none, or the lock file was removed or replaced. Empty
// while all is as at start (or without a home). Any thread.
std::string HomeLostReason();
