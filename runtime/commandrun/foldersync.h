// Folder syncs after an output is renamed into place. Runs that place
// outputs into one folder at the same time share the syncs: one fsync of a
// folder makes every rename done in it before the fsync began durable, so a
// caller waits for a sync that began after it asked, starting one itself
// when none is under way.
#pragma once

#include <string>

namespace sysio {
class Folder;
}

namespace commandrun {

// Returns once a sync of `dir` that began after this call has finished: the
// renames the caller made in `dir` before calling then survive a crash of
// the machine. Returns that sync's result (0, or the errno of the failed
// open or fsync). Thread-safe; blocks while another caller's sync runs.
// `open`, when given, is `dir` opened already: a sync this caller starts
// uses its descriptor rather than opening the folder again.
int SyncFolder(const std::string& dir, const sysio::Folder* open = nullptr);

// Tests only: replaces the sync itself (nullptr restores the real one), and
// tells how many callers are inside SyncFolder for `dir`.
using FolderSyncFn = int (*)(const std::string& dir);
void SetFolderSyncForTest(FolderSyncFn fn);
int FolderSyncCallersForTest(const std::string& dir);

}  // namespace commandrun
