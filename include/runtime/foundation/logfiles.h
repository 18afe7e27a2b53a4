// Opening and closing of the files the runtime keeps for itself: debug file,
// abort log, report text file, map debug file and the registry files. Each
// path is the temporary or home directory followed by a name beginning with
// "/". Files open for reading and writing, neither truncated nor appending,
// and symbolic links are never followed; a newly made file gets mode 0600
// through fchmod, leaving the process's umask alone, and an existing one is
// used only when it belongs to the server's user and others may not write it
// (the refusal's reason goes to standard error). The logs among them (debug
// file, abort log, report text file, map debug file) go through the one
// opener of logs (sysio/logopen.h): never a file the server reads, a
// watched folder, another of its live logs or another server's.
// Threads: called during start-up and shut-down; the openers keep no state
// except ghTavrAbortLog.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

extern int ghTavrAbortLog;  // the abort log, -1 while closed

// Longest path the openers build.
enum { TAVR_MAX_PATH = 259 };

int fnOpenDebug(const char* name);           // descriptor, -1; 0 when debug off
void fnCloseDebug(int* fd);
int fnOpenAbortLog(void);                    // 0 or -1
void fnDoAbortLog(const char* text);
void fnCloseAbortLog(void);
int fnOpenTxt(const char* name);             // descriptor or -1 (home directory)
// Remove the events log (home) or the map debug file (temporary directory)
// a start begins anew, only when it is an earlier log of its kind or empty:
// 0 when it was removed or missing, -1 when something else stands there
// (left as it is; the open refuses it).
int fnRemoveTxt(const char* name);
int fnRemoveQelsDebug(const char* name);
void fnCloseTxt(int* fd);
int fnOpenQelsDebug(const char* path, int inTmpDir);  // descriptor or -1
void fnCloseQelsDebug(int* fd);
int fnOpenShmFile(const char* name);         // descriptor, -1; 0 when locking off
void fnCloseShmFile(int* fd);

// Opens `path` read-write, creating it with mode 0600 when missing; no
// symbolic link is followed, a file of another user is refused. Descriptor or -1. Used by the openers above and
// by other parts of the runtime that keep files of their own.
int tavrOpenRuntimeFile(const char* path);

#ifdef __cplusplus
}
#endif
