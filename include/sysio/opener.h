// The one way to open a file whose name comes from outside the server: a
// setting, a card, a command line, an option file or a peer. Such a name
// may point into a folder other users can write, where they could plant a
// symbolic link, a named pipe or a file of their own. The opener:
//   - never follows a symbolic link in the last component (callers pass
//     absolute names, so only the last component is checked);
//   - never waits on a named pipe or a device: the open is non-blocking and
//     the descriptor is checked with fstat before anything is read or written
//     (the flag stays: on the regular files it lets through it changes
//     nothing);
//   - accepts regular files only;
//   - reuses an existing file only when it belongs to the server's effective
//     user (or to root) and grants group or others no write access beyond
//     what the caller's own mode gives them;
//   - gives a new file its mode with fchmod, never through the umask.
// Each refusal returns a text that names the file and the reason, for the
// caller to log at its default level.
//
// Threads: every call is safe from any thread; nothing is shared.
// Layer: the lowest of the product (library qrxsysio, folder sysio/); the
// platform stand-ins, the runtime, the launcher, the adapters and the tools
// all link it, so it depends on nothing but the C library.
#pragma once

#include <stdio.h>
#include <sys/types.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace sysio {

// How the file is to be opened.
struct OpenSpec {
  int access = 0;          // O_RDONLY, O_WRONLY or O_RDWR
  bool create = false;     // create the file when it is missing
  bool exclusive = false;  // with create: only a new file will do
  bool append = false;     // every write goes to the end
  bool truncate = false;   // empty it once it is known to be ours
  mode_t mode = 0600;      // a new file's mode
  // Give an existing file `mode` too. Group or other write bits that `mode`
  // grants are then no reason to refuse the file: the caller hands them out
  // anyway.
  bool setMode = false;
  // Group or other write bits an existing file may have without being
  // refused, for a file the server shares on purpose (a log whose mode is a
  // setting, read back by a tool). Added to those of `mode` when setMode.
  mode_t shared = 0;
  // Accept an existing file of any owner: only for the runtime's shared
  // files in its own temporary folder, which the servers of several users
  // open alike. Links, pipes and devices are refused all the same.
  bool anyOwner = false;
  // Follow a symbolic link in the last component: only where a setting says
  // so (a watch that takes links as its inputs). What the link leads to is
  // checked as any other file.
  bool followLink = false;
  // Accept the null device as well: a target that discards what it gets,
  // which neither blocks nor keeps anything.
  bool nullDevice = false;
};

// Read-only, for option, password, recipient, INI, system and map files.
OpenSpec ForReading();
// Write-only, appended, created with `mode` and set to it.
OpenSpec ForAppending(mode_t mode);
// Read-only, for data a user hands the server (inputs of a run, files a
// rule reads): a regular file reached without a link, of any owner and mode.
OpenSpec ForInput();

// `mode` less the process's file-creation mask: the mode a data file gets
// that open(2) would have given it, for callers that set it with fchmod.
// The mask is read (from /proc) once, at the first call, and never changed:
// the product leaves the operator's mask alone.
mode_t UmaskedMode(mode_t mode);
// Reads the mask again, for a program that changed it since (a test).
void RereadUmask();

// The result of an open. `fd` is the caller's to close (-1 on failure).
struct Opened {
  int fd = -1;
  bool created = false;
  int error_number = 0;  // errno of a failed open, 0 for a refusal by the checks
  std::string reason;    // why not, in a few words ("it is a symbolic link")
  std::string error;     // the reason with the file's name, ready to log
  // The opened file's status, read through `fd` for the checks: callers use
  // it rather than ask again. A mode the open set and a length it cut are
  // in st_mode and st_size; the times are those read before either.
  struct stat st {};
  bool ok() const { return fd >= 0; }
  // True when the open failed only because the file does not exist.
  bool missing() const;
};

// Opens `path` as `how` says, with the checks above. O_CLOEXEC always.
Opened OpenFile(const std::string& path, const OpenSpec& how);
// The same for `path` taken relative to the open folder `folder` (a
// descriptor, or AT_FDCWD): see folder.h for folders opened once.
Opened OpenFileAt(int folder, const std::string& path, const OpenSpec& how);

// OpenFile and fdopen with `fdmode` ("r", "a", "a+", "w", ...). Null with
// *error set (when error is not null) on failure.
FILE* OpenStream(const std::string& path, const OpenSpec& how, const char* fdmode,
                 std::string* error);

// A whole file read through the opener.
struct FileText {
  bool ok = false;
  bool missing = false;    // the file does not exist
  bool truncated = false;  // the file held more than the cap; text has the cap's worth
  std::string text;
  std::string reason;      // why not, in a few words
  std::string error;       // the reason with the file's name
};

// Reads at most `cap` bytes of `path`. A larger file is cut at the cap and
// marked truncated; the caller decides whether that is a refusal. `how`
// is ForReading() or a variant of it (its `shared` bits).
FileText ReadWholeFile(const std::string& path, size_t cap, const OpenSpec& how = ForReading());
// The same for `path` relative to the open folder `folder`.
FileText ReadWholeFileAt(int folder, const std::string& path, size_t cap, const OpenSpec& how = ForReading());

}  // namespace sysio
