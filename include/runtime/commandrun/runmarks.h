// Marks of runs in flight on the files they make, for two servers on one
// folder. A run that makes a file where nothing stood marks it, from just
// before its rename until the run's commit or undo, with an open-file-
// description write lock: only a process that holds the file open for
// writing can make one, so no mere reader of outputs can fake it, and the
// kernel drops it when the run's server dies. A run of another server that
// meets such a file under a name it was about to make (and so fails, keeping
// its input) keeps a descriptor of the file, so that its server can run the
// input again once no run holds the file any more (committed, undone or
// killed), rather than leave it to a restart.
// Threads: the files met are kept per thread (a run's placement is made on
// its own thread); marks belong to their run.
#pragma once

#include <string>
#include <vector>

#include "sysio/folder.h"

namespace commandrun {

// Marks the run's file `name` in `dir` (the shadow about to be renamed to
// its target): a descriptor holding the mark, to be closed at the run's
// commit or undo, or -1 when the file cannot be marked (a file system
// without such locks): no other server then waits for this run.
int MarkMadeFile(const sysio::Folder& dir, const std::string& name);
// The same mark through `fd`, a descriptor of the file open for writing
// that the run already holds (the writer's own): true when made. It stays
// until UnmarkThroughDescriptor, since other descriptors may share it.
bool MarkThroughDescriptor(int fd);
void UnmarkThroughDescriptor(int fd);

// The file now under `name` in `folder` was made by another run: kept open
// for reading for this thread's caller (TakeFilesOfOtherRuns). A file that
// cannot be opened so (another user's) is not kept.
void NoteFileOfOtherRun(const sysio::Folder& folder, const std::string& name);

// The files this thread's placements met since the last call, each open
// for reading: the caller's to close.
std::vector<int> TakeFilesOfOtherRuns();

}  // namespace commandrun
