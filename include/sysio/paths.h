// File and folder operations by name in folders that other users may write
// (watched, output, backup, work, trace and temporary folders): remove,
// rename, link, truncate, change a mode, make a folder, a named pipe or a
// temporary file. Each works relative to a descriptor of the name's folder
// (unlinkat, renameat, linkat, mkdirat, mkfifoat), follows no link in the
// last component and touches no file of another user unless the caller
// says that file may be anyone's (an input a run consumes).
//
// Threads: every call is safe from any thread; nothing is shared.
// Layer: sysio, beside the opener; it depends on nothing but the C library.
#pragma once

#include <sys/types.h>

#include <string>

namespace sysio {

// The result of an operation: ok, or why not.
struct PathResult {
  bool ok = false;
  int error_number = 0;  // errno of a failed call, 0 for a refusal by the checks
  std::string reason;    // why not, in a few words
  std::string error;     // the reason with the name, ready to log
  // True when it failed only because the name does not exist.
  bool missing() const;
};

// Removes the name `path`. A folder is refused; a link or a named pipe is
// removed as a name (nothing it leads to is touched). Unless `anyOwner` (an
// input being consumed, which may be anyone's), an entry of another user,
// of whatever kind, is refused.
PathResult RemoveFile(const std::string& path, bool anyOwner = false);
// The same for a name a card gives (an output removed after its run, a
// file a delete exit names): a file the server reads or keeps for itself
// (own_files.h) is refused with the reason and stays.
PathResult RemoveCardFile(const std::string& path, bool anyOwner = false);

// Renames `from` to `to` (renameat). `from` must be a regular file (an
// input a run moves may be anyone's); a name at `to` is replaced only when it
// is the server's user's (a regular file, or a link or a named pipe: a name,
// never what it leads to), never an entry of another user.
PathResult RenameFile(const std::string& from, const std::string& to);

// Links the regular file `from` (never followed if a link) to the new name
// `to` (linkat without AT_SYMLINK_FOLLOW).
PathResult LinkFile(const std::string& from, const std::string& to);

// Cuts the server's own regular file `path` to `size` bytes (opened without
// a link or waiting, then ftruncate).
PathResult TruncateFile(const std::string& path, off_t size);

// Gives the server's own regular file, folder or socket `path` the mode
// `mode` (opened without a link, then fchmod; a socket by name once it is
// known to be one).
PathResult ChangeMode(const std::string& path, mode_t mode);

// Syncs the folder `path` (opened read-only as a folder only): 0, or the
// errno of the open or the sync.
int SyncFolder(const std::string& path);

// Makes the folder `path` with `mode` (set with fchmod), or accepts an
// existing folder of the server's user that group and others may not write
// beyond what `mode` gives them. A link at the name is refused.
PathResult MakeFolder(const std::string& path, mode_t mode);

// Makes the named pipe `path` with `mode` (set with fchmod through a
// descriptor opened without waiting), or accepts an existing pipe of the
// server's user. Anything else at the name is refused.
PathResult MakeFifo(const std::string& path, mode_t mode);

// Opens the named pipe `path` of the server's user without waiting (for a
// writer: fails with ENXIO while no reader has it open). `access` is
// O_RDONLY, O_WRONLY or O_RDWR; the descriptor stays non-blocking.
// Returns the descriptor, or -1 with *result saying why.
int OpenFifo(const std::string& path, int access, PathResult* result);

// Creates a new file "<folder>/<prefix>XXXXXXXXXXXX<suffix>" exclusively,
// the X a fresh part no one can guess (fresh_name.h), with `mode` set by
// fchmod; *name receives its full name. Returns its
// descriptor (O_RDWR, close-on-exec), or -1 with *result saying why.
int CreateTemporary(const std::string& folder, const std::string& prefix, const std::string& suffix,
                    mode_t mode, std::string* name, PathResult* result);

}  // namespace sysio
