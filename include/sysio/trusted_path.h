// Reaching a file or folder by a path without letting anyone else steer the
// way there. A configured location (a watched, output, backup, audit,
// trace, work or temporary folder, the home) may lie below a folder other
// users can write, where one of them could make a missing folder on the
// path, or swap one, for a symbolic link into a place only the server may
// read or write. So every step of the path is taken without following a
// link; a link on the way is followed only where it and the folder that
// holds it belong to root or the server's user and no one else may write
// that folder (links an administrator made, such as /var/run -> /run).
// Anything else on the way refuses the whole path, with the reason.
//
// Cost: one openat2(RESOLVE_NO_SYMLINKS) call does the whole path when no
// link lies on it, which is the usual case and costs no more than a plain
// openat; only a path with a link on it is walked one folder at a time.
//
// Threads: every call is safe from any thread; nothing is shared.
// Layer: sysio, below the opener and the folder; the C library only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace sysio {

// What may stand at the path's last name.
enum class LastName {
  kNoLink,       // never a link: the open fails with ELOOP at one
  kTrustedLink,  // a link only as on the way there (folders)
  kAnyLink,      // any link, followed by the kernel (a setting allows it)
};

// The result of an open along a path.
struct PathOpen {
  int fd = -1;            // the caller's to close
  int error_number = 0;   // errno of the failed step (ELOOP for a refused link)
  std::string refusal;    // when a link on the way was refused: why, naming it
  bool noLinkOnTheWay = false;  // reached in one step that follows no link at all
  bool ok() const { return fd >= 0; }
};

// Opens `path` (absolute, or relative to the open folder `at`, which may be
// AT_FDCWD) with open(2) `flags` (and `mode` when they create), reaching it
// as said above. O_CLOEXEC is always added; O_NOFOLLOW is managed from
// `last`.
PathOpen OpenAlongPath(int at, const std::string& path, int flags, mode_t mode, LastName last);

// A folder on the way, or a folder that holds a file, that users other than
// root and the server's own may write: its status says so.
bool OthersMayWrite(const struct stat& folder);

// Why the regular file of status `file`, held by the folder of status
// `folder`, may not be written or read as a file handed over: it has
// more than one name (a hard link) in a folder others may write, so it
// may be another of the server's files linked there by someone else.
// Empty when nothing stands against it.
std::string HardLinkProblem(const struct stat& folder, const struct stat& file);

}  // namespace sysio
