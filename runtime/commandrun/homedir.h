// The exported entry that puts the process back in a host's home folder.
// No run of this system calls it: runs name their files against explicit
// folders, never the working directory. A host that keeps its own working
// directory calls it between runs.
// Threads: changes the working directory of the whole process; call it
// only when no thread depends on that directory.
#ifndef QRX_RUNTIME_COMMANDRUN_HOMEDIR_H
#define QRX_RUNTIME_COMMANDRUN_HOMEDIR_H

#ifdef __cplusplus
extern "C" {
#endif

// Makes `path` the process's working directory. 0 on success, -1 when the
// path is null or the directory cannot be entered (errno tells why).
int ReturnToHomeDirectory(const char* path);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QRX_RUNTIME_COMMANDRUN_HOMEDIR_H
