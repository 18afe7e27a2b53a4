// File calls for code that runs in a fatal-signal handler: async-signal-safe
// (no allocation, no locks), with the rules of the opener. A folder other
// users can write (a shared temporary folder) may hold a link, a pipe or a
// folder of theirs at the name the handler wants; a handler that followed
// or waited on it would write where they say or hang the dying process.
//
// Threads: any thread, inside a signal handler or a child made by _Fork.
// Layer: sysio; it depends on nothing but the C library.
#pragma once

#include <sys/types.h>

namespace sysio {

// Makes the folder `path` with `mode` (0700 first, then fchmod), or takes an
// existing one of the process's user that group and others may not write.
// Returns a descriptor of the folder (O_DIRECTORY, close-on-exec), or -1.
int SignalSafeOwnFolder(const char* path, mode_t mode);
// As SignalSafeOwnFolder, for the entry `name` of the open folder `dirfd`
// (a folder held since start-up: a handler walks no path).
int SignalSafeOwnFolderAt(int dirfd, const char* name, mode_t mode);

// Opens the existing folder `path` to work in (O_DIRECTORY, close-on-exec);
// -1 when it cannot be opened.
int SignalSafeOpenFolder(const char* path);

// Whether the first bytes of an existing file (`n` of them, at most 256)
// show it an earlier file of the kind a handler writes. Called inside the
// handler: it may only look at the bytes.
using SignalSafeRecognizer = bool (*)(const char* head, size_t n);

// Opens `name` in the folder `dirfd` (AT_FDCWD for the current one) for
// appending: a new file created exclusively and given `mode` with fchmod, or
// an existing regular file of the process's user that group and others may
// not write beyond `mode` and that is empty or `isEarlier` takes for an
// earlier file of its kind (anything else, an operator's file or a copy of
// a system file, is never appended to: -1 with errno EEXIST). Never through
// a link, never waiting on a pipe. Returns a blocking descriptor
// (close-on-exec), or -1.
int SignalSafeAppendTo(int dirfd, const char* name, mode_t mode, SignalSafeRecognizer isEarlier);

}  // namespace sysio
