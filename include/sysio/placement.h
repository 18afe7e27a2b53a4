// The one placement of every file the server writes under a name that a
// setting, a card, a map option or a command-line argument gives: logs,
// audit logs and traces of every map a run loads, outputs, and the files
// the tools write. Such a name may point at anything, and whatever way the
// file is then written (appended to, emptied, a shadow renamed over it),
// what stood there is gone. So before anything is written, the placement
// looks at what stands at the name and refuses, with the reason:
//   - a name kept for the server's bookkeeping (bookkeeping_name.h);
//   - a device, FIFO or socket, which is never replaced: a caller that
//     writes in place may write into a character device or FIFO instead;
//     a symbolic link is judged by what it finally leads to, so that a link
//     to one (/dev/stdout, /dev/fd/1) is never replaced either, and no
//     rename ever writes in place;
//   - a file the process reads or keeps: its INI, system, alias and map
//     files, a sub-map, its home's lock, a live log of another kind, an
//     input, an output or append target of a run (by device and inode,
//     whatever the spelling);
//   - a live log of another event server, known by the mark only a writer
//     can make (an open-file-description write lock far past any data),
//     never by a lock any reader of the file could take;
//   - a file in a folder the server takes inputs from (it would be run);
//   - for a file whose content is known, an existing file that holds
//     something else.
// Logs open through logopen.h, which calls these checks; every rename of a
// finished file over a name goes through PlaceByRename, from the descriptor
// the file was written through.
//
// Threads: every call is safe from any thread.
// Layer: sysio; it depends on nothing but the C library.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "sysio/folder.h"
#include "sysio/paths.h"

namespace sysio {

// What is placed.
struct Placing {
  std::string kind;  // "map audit log", "system file", "output", ...: named in the reason
  // A character device or a FIFO at the name is written into where it
  // stands, never replaced; without it one is refused.
  bool intoDevice = false;
  // A symbolic link at the name is refused whatever it leads to: a log's
  // name is its own file, never a link another could aim.
  bool noLink = false;
  // The report log: it may lie in a watched folder (its start-up says which
  // watch would take it).
  bool watchedFolderOk = false;
  // Live logs of this very kind may share the file (the message log and
  // the map debug file are one file by design).
  bool sameKindShares = false;
  // An output: it replaces or appends to what runs wrote before (the same
  // target at every run), so the runs' outputs and append targets are no
  // reason to refuse it; a file a run reads (kRunInput) still is.
  bool isOutput = false;
  // The name was free when the caller decided how to place the file, and
  // nothing was kept of what may stand there: a file put under the name
  // since (another server's output) is never replaced, and the placement
  // fails with EEXIST.
  bool onlyWhereFree = false;
  // For a file whose content is known: whether the existing file's first
  // bytes are such content (an earlier audit log, an earlier report log).
  // An existing, non-empty file that is not is refused (an operator's
  // file, a map, an input, a database).
  bool (*looksLike)(int fd) = nullptr;
  // With looksLike: an existing empty file is refused too. For a file that
  // is never empty once written (a tool writes it whole through a rename),
  // an empty file at the name is someone else's, not an earlier one.
  bool emptyIsForeign = false;
};

// Why a file of `how.kind` may not be written where the file of status
// `st` stands (null: nothing stands there) under the name `leaf` in the
// folder of status `folder` (null: not known), or "". `fd`, when not -1,
// is a descriptor of the file for the probe of another server's mark, and
// `entryFolder` (when not -1) one of the folder it lies in, where that
// mark may stand on the file's lock file (ForeignMarkProblem).
std::string PlacementProblem(const struct stat* st, const struct stat* folder, std::string_view leaf,
                             const Placing& how, int fd = -1, int entryFolder = -1);

// The same, looking at what stands at `name` relative to the open folder
// `folder` (or AT_FDCWD) now.
std::string PlacementProblemAt(int folder, const std::string& name, const Placing& how);
std::string PlacementProblemOf(const std::string& path, const Placing& how);
// The same for what the caller's own look at `name` found just now (`seen`),
// so that one look serves the caller and the check. Null `seen`: nothing
// stands there, or the caller's next step tells (an exclusive create, a
// rename that refuses to replace): only what the name and its folder alone
// say is checked then, and the caller looks again when that step finds
// something at the name.
std::string PlacementProblemAsSeen(int folder, const std::string& name, const struct stat* seen,
                                   const Placing& how);

// A file the server made and wrote (a shadow, a temporary) is placed from
// the descriptor it wrote through, `fd`: its name lies in a folder others
// may write, where it may lead to another file by the time it is renamed.
// Right before the rename the name must still be that very file (never a
// link, never another file put there since), and right after it the new
// name must be: where it is not (the name was swapped between the look and
// the rename), what the rename put there goes back under the old name and
// the call fails with ESTALE and the reason, so that nothing the server did
// not write is ever taken for its file. A name that no longer leads to the
// file before the rename fails the call with EAGAIN, nothing renamed.

// Renames the finished file `from`, written through `fd`, over `to` once
// the placement allows `to` (a rename replaces what stands there, so a
// device, or a link to one, is refused even where `how.intoDevice` lets a
// writer in place into it), and never over another user's entry; a refusal
// (error_number 0) names the reason. Otherwise as RenameFile (paths.h).
PathResult PlaceByRename(int fd, const std::string& from, const std::string& to, const Placing& how);
// The same for entries of open folders: 0, the errno, or EPERM with *why
// set for a refusal (EAGAIN and ESTALE as said above). Where nothing stands
// at `to`, the rename (one that refuses to replace) is the look: what
// stands there is looked at only when it finds something, right before the
// rename that replaces it. `known`, where given, is what the caller's own
// look through `fd` showed (its device and inode are all that is read):
// the file behind a descriptor never changes, so it is not looked at again.
int PlaceByRenameAt(const Folder& from, const std::string& fromName, int fd, const Folder& into, const std::string& to,
                    const Placing& how, std::string* why, const struct stat* known = nullptr);
// Whether the entry `name` of the open folder `folder` is itself (a link
// there is not followed) the file open at `fd`.
bool NameReaches(int folder, const std::string& name, int fd);
// Removes the entry `name` of `folder` while it is the file open at `fd`:
// a name another put there since is theirs and stays. 0, or the errno
// (EAGAIN for another file at the name).
int RemoveIfReaches(const Folder& folder, const std::string& name, int fd);

// Tests only: called in the placement of a file by its descriptor, once
// its writer closed it and before a placement takes it (kWritten), after
// the caller's own look (kLooked) and between the proof that the old name
// leads to the file and the rename (kProved), with the folder and the name
// the file is renamed from; and once the new name was proven to lead to the
// file after the rename (kPlaced), with the folder and the new name. Null
// takes the hook away.
enum class PlaceWindow { kWritten, kLooked, kProved, kPlaced };
using PlaceWindowHook = void (*)(PlaceWindow, int folder, const char* name);
void SetPlaceWindowForTest(PlaceWindowHook hook);
// Where a placement takes a file its writer closed: calls the hook above.
void ReachPlaceWindow(PlaceWindow w, const Folder& folder, const std::string& name);

// What a run's input is noted as: the one kind of run file an output may
// not take (an output over its own run's input would replace or grow the
// very file the run read, and the run would then keep or consume it).
inline constexpr char kRunInput[] = "input of a run";

// A file a run of this process read or wrote (`what`: kRunInput,
// "RUN sub-map", "output of a run", "append target of a run"): nothing
// else is ever placed at it. Known by the identity of the descriptor `fd`
// the run read or wrote it through, never by following `path` again: while
// it is the very file at `path`, it is the run's.
void NoteRunFile(int fd, const std::string& what, const std::string& path);
// The same for a regular file whose identity the caller took from the
// descriptor it read or wrote through (the file its event was raised for,
// a shadow renamed to `path`, an append target).
void NoteRunFile(dev_t dev, ino_t ino, const std::string& what, const std::string& path);
// A tool's own input, which it reads through links: known by what `path`
// leads to now, and for as long as it leads there.
void NoteRunFile(const std::string& path, const std::string& what);
// A run's target noted by its name before the run places anything there:
// looked at only when a check needs the runs' files (a log placed by name)
// before the run notes the file it placed under that name, which makes
// the look needless. The look takes the file at the name itself, never
// what a link there leads to (the run replaces such a link).
void NoteRunTarget(const std::string& path, const std::string& what);

// The marks of a live log. Every live log of a server holds a write lock
// on a byte of its own far past any data; a report log (held alone) also
// on the byte before them. A write lock needs a descriptor open for
// writing, so no mere reader can make a mark. A reader's read lock over
// the bytes keeps a mark from being made there: the marks then go on the
// log's lock file beside it (".qrxlive-<device>-<inode>", a name kept for
// bookkeeping), a regular file of the server's user that no one else may
// open for writing or take a lock on, and the marks are looked for on
// both. A lock file of anyone else is never used or believed.
// `folder`, in each: a descriptor of the folder the log's entry lies in,
// where its lock file stands, or -1 (the log's own bytes only).
// Why `fd`'s file may not be a log because another server marked it, or "".
// `exclusive`: the caller means to hold it alone (a report log).
std::string ForeignMarkProblem(int fd, bool exclusive, int folder = -1);
// Makes this process's marks on `fd`'s file (opened for writing): "" or
// why another server's mark stands in the way. *lockFile: the descriptor
// of the lock file the marks went on (-1: on the log itself, or nowhere
// where no lock file can be had), to be held as long as the log is.
std::string MarkLiveLog(int fd, bool exclusive, int folder, int* lockFile);
// Whether this process holds `fd`'s file alone (its report-log mark, on
// the log or on its lock file; made now on the log if a lock kept it from
// being made at the open): only then may the file be emptied. A lock of any
// other process over the mark may hide a second server that writes the
// file too.
bool HoldsLiveLogAlone(int fd);

}  // namespace sysio
