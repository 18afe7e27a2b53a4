// The files the server reads or keeps for itself (its INI, system, alias and
// map files, its home's lock and PID file, its live logs, its journals and
// bookings), recognised wherever a card could take one as an input, remove
// one, or place a file among its bookkeeping. A card's name is outside
// text: `input source=*` in the maps folder covers the map itself, and a
// run that took it would consume the only copy and leave a server that
// cannot start again.
//
// The check on the hot path (every input a run opens, every input consumed
// or claimed, every output a card removes) costs no system call for a file
// that is none of them: the files are known by the device and inode read
// when the configuration is loaded (GatherOwnFileIdentities) and again at
// each later note of the same name (a map at each of its runs), and by the
// folder path and leaf of their names for a file put under one of those
// names since; the caller hands in the status it read anyway. A file with
// one of those identities costs one look at the own file's name, since a
// file renamed over it, or its removal, leaves the old inode to a file that
// is not the server's. Bookkeeping names (bookkeeping_name.h) and the
// folder of the journals are known by their text alone.
//
// Threads: every call is safe from any thread.
// Layer: sysio; the lists are the process's one registry (log_registry.h).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

namespace sysio {

// Reads once the identity of every file noted so far with NoteServerFile
// (logopen.h), other than the inputs a watch reads at each run: from now on
// a file noted is read at its note. Call when the configuration is loaded.
void GatherOwnFileIdentities();

// Why the regular file of status `st`, reached as `path` (absolute, or
// relative to the current folder), is the server's own and may be neither
// taken as an input nor removed by a card, or "". Makes a system call only
// for a file with the identity of one of the server's.
std::string OwnFileProblem(const struct stat& st, std::string_view path);

// A folder that holds the server's bookkeeping alone (`what`: "journal
// folder"): no card takes a file from it or places one in it.
void NoteKeptFolder(const std::string& path, const std::string& what);

// Why a file named `path` may not be taken or written because it lies in
// a folder noted with NoteKeptFolder, or "". Looks at the text alone (a
// start-up names a card whose folder reaches one by another way).
std::string KeptFolderProblem(std::string_view path);

// A file or a folder of the server's own, as noted: its name made absolute
// and plain, and what it is ("INI file", "map of watch 1", "journal folder").
struct OwnName {
  std::string path;
  std::string what;
  bool folder = false;  // a folder noted with NoteKeptFolder: all it holds
};
// Every one gathered so far, for a start-up that names the cards over them.
std::vector<OwnName> OwnFileNames();

}  // namespace sysio
