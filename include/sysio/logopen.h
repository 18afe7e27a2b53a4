// The one opener of every file the server writes a log into: the report
// log, the message log, the map debug file, the runtime's debug files and
// every trace or audit log a map, a card or an adapter names. A log's name
// is a setting or comes from a card, so it may name anything, and appending
// lines to the wrong file destroys it. Besides the checks of the opener for
// outside-named files (opener.h: no link, no pipe, no file of another user
// or that others may write), a log is refused when it is
//   - a file the server reads or keeps for itself (its INI file, alias
//     file, system files, maps, the home's lock), known by device and inode
//     whatever its spelling;
//   - a file in a folder the server watches (its inputs are taken from
//     there, and a log there would be run and consumed);
//   - a live log of this server of another kind (a trace written into the
//     message log, the message log into the report log);
//   - a live log of another event server that is running (a process holds
//     its lock);
//   - for a log that says what its lines look like, an existing file that
//     holds something else (an operator's file, a map, an input).
// Checks come before anything is changed: a refused file is neither
// emptied nor given another mode. The mode a request sets is given only to
// a regular file this open made or one `looksLike` shows an earlier log of
// its kind: a device, or a file the server did not make, keeps its own. Every refusal is kept, for the start-up
// report, and returned with its reason.
//
// The lists of files, folders and live logs are one per process: shared
// libraries carry their own copy of this code and reach the program's
// lists through one exported C name (log_registry.cpp), as the stop
// question is reached.
//
// Threads: every call is safe from any thread.
#pragma once

#include <stdio.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "sysio/opener.h"

namespace sysio {

// A file the server reads or keeps (`what` says which, for the reason:
// "INI file" gives "it is the server's own INI file <path>"). Its
// identity is read at each check, so a file replaced later is still known
// by its name. A file named as a log of the server (the message log's
// setting) gives its `logKind`: only a log of that kind may be it. True
// when something stood at the name as the note looked (following links).
bool NoteServerFile(const std::string& path, const std::string& what, const std::string& logKind = "");
// An input a watch reads at each run (a card's fixed name): no log is
// written into it, and cards may still take it as an input.
void NoteWatchInputFile(const std::string& path, const std::string& what);
// A folder the server takes inputs from (`what`: "watched folder").
void NoteWatchedFolder(const std::string& path, const std::string& what);

// How a log holds its file against other servers.
enum class LogLock {
  kProbe,      // takes no lock; refused when another process holds one
  kShared,     // a shared lock for the log's life (message logs of several servers may share a file)
  kExclusive,  // an exclusive lock for the log's life (a report log holds one start)
};

struct LogRequest {
  std::string kind;  // "message log", "report log", "trace", ...: named in refusals
  OpenSpec how;      // how the file is opened; truncate and setMode apply once it passed
  LogLock lock = LogLock::kProbe;
  // For a log whose lines are known: whether the open file's first bytes
  // are such lines. An existing, non-empty file that is not is refused,
  // whether the log is appended to or emptied.
  bool (*looksLike)(int fd) = nullptr;
  // The first words of the line that starts every file of this kind: the
  // opener writes them, with the time, into a regular file it starts (new
  // or emptied), and an existing file that begins with them is an earlier
  // log of the kind, as is one `looksLike` takes (the forms earlier
  // versions wrote, or a log of another kind this one may join). With
  // either, anything else at the name is refused and left as it was.
  const char* heading = nullptr;
  // For a log this process may already be writing through a writer of its
  // own (one trace file shared by a listener and the runs of its map):
  // whether the file with this status is open in such a writer. Such a file
  // is opened as it stands, checked as any other but neither emptied nor
  // given a heading, so that no line its writer wrote is lost.
  bool (*writtenHere)(const struct stat& st) = nullptr;
  // A log that may lie in a watched folder: the report log, whose start-up
  // names a watch that would take it (it holds nothing but its own blocks).
  bool watchedFolderOk = false;
};

// Opens the log at `path` (absolute, or relative to the current folder).
Opened OpenLog(const std::string& path, const LogRequest& req);
// The same for `name` in the open folder `folder`; `shownPath` names it in
// the reason and tells which folder it lies in.
Opened OpenLogAt(int folder, const std::string& name, const std::string& shownPath, const LogRequest& req);

// OpenLog and fdopen with `fdmode`. Null with *error (when not null) set.
FILE* OpenLogStream(const std::string& path, const LogRequest& req, const char* fdmode, std::string* error);

// Why the open log `fd` (named `path`, of `kind`) may not be written now,
// or "": the identity checks again, for a log opened before all the
// server's files were known. Does not look at its lock or its content.
std::string LogProblemNow(int fd, const std::string& path, const std::string& kind, bool watchedFolderOk = false);

// A live log is closed: it is no longer one of this server's logs. Call
// before closing `fd`.
void ForgetLog(int fd);

// A live log found not to be written after all (LogProblemNow): forgotten
// as ForgetLog does, and its file removed when this process made it and
// `path` still names it (it then holds nothing but this server's lines,
// and must not stay where it would be taken as an input). Call before
// closing `fd`.
void DropLog(int fd, const std::string& path);

// Every log refused so far, "<kind> <path>: <reason>", in order.
std::vector<std::string> RefusedLogs();
// Notes a log that is not written for a reason found outside the opener
// (a setting that cannot be used), for the same report.
void NoteRefusedLog(const std::string& text);

// Up to `max` bytes from the start of the file open at `fd` (its offset
// unmoved): what a log's recognizer looks at. Empty for an empty file;
// nothing when it cannot be read.
std::optional<std::string> LogHead(int fd, size_t max);

// The shapes of lines the server's own logs begin with.
bool LooksLikeMessageLog(int fd);
// A map's trace file: the engine's "Map <path> started with N cards" line,
// or the banner of the map adapter trace written into the same file. An
// empty file is one.
bool LooksLikeMapTrace(int fd);
// Whether the file open at `fd` begins with `heading`.
bool BeginsWith(int fd, const char* heading);

}  // namespace sysio
