// The one way to replace a file's content whole: the new content is written
// to a temporary file of its own beside the target, synced, renamed over the
// target, and the folder synced, so that a reader (or a crash at any point)
// finds either the old content or the new, never a part. On every failure
// the temporary is removed and the target keeps what it had, except when
// only the final folder sync fails: the new content is then in place, but
// may not survive a crash, and the call reports that as a failure too.
//
// A name of another user at the target (a file, a link, a named pipe) is
// not replaced: in a folder others may write, it is theirs; nor is a file
// others may write, nor a file with more than one name in such a folder
// (it may be another file linked there), nor anything the one placement
// refuses (placement.h). A caller that writes in place has a character
// device or FIFO at the name, or a link of root or its own user to one
// (/dev/stdout), written into where it stands. The target's folder is reached along a trusted path
// (trusted_path.h), and the error says why a target is refused.
// The temporary is created exclusively and never through a symbolic link,
// so that two writers of one target never share one. Its name begins as
// the caller says (or with the target's own name and the process id) and
// goes on with a fresh number no one can guess (fresh_name.h), so that no
// one who may write the folder can take it first. It is written, synced
// and renamed through the descriptor that made it (placement.h): a file
// another put at its name since is never renamed over the target.
//
// Threads: every call is safe from any thread; nothing is shared.
// Layer: sysio, beside the opener; it depends on nothing but the C library.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "sysio/placement.h"

namespace sysio {

// How the new content is placed.
struct AtomicWriteSpec {
  // The new file's mode as open(2) takes it: the process's umask applies, as
  // to any file the process makes (the temporary becomes the file). It is
  // set with fchmod on the new temporary.
  mode_t mode = 0600;
  // The temporary is "<target's folder>/<prefix><fresh number>.tmp". Empty:
  // the target's own name, a dot, the process id and a dot.
  std::string temporaryPrefix;
  // What is placed, for the one placement (placement.h), which looks at
  // the target first: no device, FIFO or socket replaced (a caller that
  // writes in place writes into a character device or FIFO instead), no
  // file the process reads or keeps, no name kept for bookkeeping. Empty
  // kind: "file".
  Placing placing;
};

struct AtomicWriteResult {
  bool ok = false;
  int error_number = 0;  // errno of the step that failed
  std::string error;     // what failed, with the file's name, ready to log
};

// Replaces (or creates) `path` with `data` as said above.
AtomicWriteResult WriteAtomically(const std::string& path, std::string_view data,
                                  const AtomicWriteSpec& how = AtomicWriteSpec());

}  // namespace sysio
