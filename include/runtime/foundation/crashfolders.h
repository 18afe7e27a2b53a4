// The folders the fatal-signal handlers write in (the abort report in the
// home, the crash folder under the temporary folder), held open. Code in a
// signal handler cannot walk a path folder by folder, and a name reached
// from / at crash time could lead through a link someone swapped in since
// start-up; so both folders are reached along a trusted path
// (sysio/trusted_path.h) while the process is whole, and the handlers work
// relative to these descriptors with openat and mkdirat only.
// Threads: the holder runs at start-up and where the settings are read
// again; the lookups are async-signal-safe and may run on any thread.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// (Re)opens the home (gszTavrHomeDir; none when empty) and the temporary
// folder (gszTavrTmpDir, "/tmp" when empty) and keeps their descriptors,
// closing those held before. A folder refused on its way is held as none,
// and the reason goes to the debug log.
void tavrHoldCrashFolders(void);

// The held descriptors, or -1 when none is held.
int tavrCrashHomeFolder(void);
int tavrCrashTmpFolder(void);

#ifdef __cplusplus
}
#endif
