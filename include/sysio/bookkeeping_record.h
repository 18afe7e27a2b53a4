// The one way the server writes a record for itself and reads one back to
// act on it: placement journals, the pointers that lead an append's next
// writer to the undo of an append in flight, and the bookings of inputs
// moved aside.
//
// A record is written whole and on disk before the step it guards: created
// exclusively (mode 0600) under its name, written, synced, and its folder
// synced, so that the name is on disk too; a failure at any step removes
// what was made and returns the errno.
//
// A record read back is acted on only when the server can prove it made
// it: it stands under a name kept for bookkeeping (bookkeeping_name.h),
// which no output, backup, log or outside text can take; it is a regular
// file of the server's user, with one link (a hard link of someone else's
// file is not a record), that no one else may write; and its folder belongs
// to the server's user and no one else may write it (so no one else can
// rename a file of the server's, an output whose bytes came from outside,
// into it). A record whose folder was named by another record (a journal
// named by an undo pointer) must also stand in a folder whose own name is
// kept for bookkeeping. Anything else is kRefused with the reason, and the
// caller sets it aside rather than act on it.
//
// Threads: safe from any thread; nothing is shared.
// Layer: sysio; the C library and the folder of folder.h only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "sysio/folder.h"

namespace sysio {

// A file by its identity, as the descriptor (or a status read through it)
// shows it: a name may be given to another file at any moment.
struct FileId {
  uint64_t dev = 0, ino = 0;
  static FileId Of(const struct stat& st);
  // The identity of the open file; {0, 0} when its status cannot be read.
  static FileId OfDescriptor(int fd);
  bool operator==(const FileId&) const = default;
};

// Writes `text` as a new record `name` in the folder of descriptor `dir`
// (see above): 0 or the errno; EEXIST when something stands at the name.
int WriteRecord(int dir, const std::string& name, const std::string& text);
// Syncs the folder of descriptor `dir` so that the names of the records
// made in it are on disk: runs that ask at the same moment share one sync
// (group_sync.h: the first asks at once; no timer). 0 or the errno.
int SyncRecordFolder(int dir);
// Adds `text` to a record open for appending at `fd` and syncs it: 0 or
// the errno.
int AddToRecord(int fd, const std::string& text);

enum class Proof {
  kProven,      // the server's own record: `text` holds it
  kMissing,     // nothing stands at the name
  kRefused,     // something stands there that the server cannot prove it made
  kUnreadable,  // the record cannot be read now (an I/O error, a cap)
};

struct ProvenRecord {
  Proof proof = Proof::kMissing;
  std::string text;
  FileId id;
  std::string why;  // for kRefused and kUnreadable
};

// Reads the record `name` in the folder of descriptor `dir`, at most `cap`
// bytes, applying the test above.
ProvenRecord ReadProvenRecord(int dir, const std::string& name, size_t cap);

// The folder a record names, opened by its path, by the same test:
// kMissing when nothing stands there, kRefused when the path names no
// folder (a file or a loop of links on the way, a name too long, a link
// refused) or the folder fails the test of IsProvenFolder, kUnreadable when
// it cannot be told now (an I/O error, no search permission); *why says
// why.
Proof ProveFolder(const Folder& folder, bool namedByRecord, std::string* why);

// True when the open folder passes the folder's part of the test, and
// (with `namedByRecord`) its own name, the last of `folder.path()`, is kept
// for bookkeeping; else false with *why.
bool IsProvenFolder(const Folder& folder, bool namedByRecord, std::string* why);

}  // namespace sysio
