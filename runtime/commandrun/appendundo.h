// The undo of an append in flight, kept where the next writer of the file
// finds it. A run that appends to an existing file holds an
// open-file-description lock on it from before its first byte to its
// commit; before that first byte it leaves a record (the file's device and
// inode, its length before, the bytes about to be added, the shadows they
// come from and the run's placement journal) in a place every server of
// this user looks: beside the file when no one but the server's user may
// write the file's folder, else in a private folder below the temporary
// folder the servers share. Whoever next takes the file's lock (another
// server, the same server's next run, a restart) finds a record left
// behind: its writer is gone, since the lock was free. When the writer's
// journal shows its run stood, its bytes stay; else its bytes are taken
// out before anything is appended behind them, and only its bytes: they
// are known by comparing the file with the writer's shadows, so that a
// line another program appended after them stays. A restart never cuts an
// append whose record is gone: the next writer has put it right already,
// and bytes may have been appended since.
// Threads: records are per file, under that file's lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/commandrun/placementjournal.h"
#include "sysio/bookkeeping_record.h"
#include "sysio/folder.h"

namespace commandrun {

// What a record holds. The record on the file is a pointer: the file, its
// length before the append (taken under the lock, which the writer's
// journal, written before the lock, cannot know), its writer and the
// writer's journal; the bytes added and their shadows are read from that
// journal. A pointer of the earlier form carries no length: the journal's
// is taken then (it was written under the lock). The first form was no
// pointer: it carried the length, the bytes added and the shadows itself,
// and stood beside the file or in the temporary folder's .qrxAppendUndo;
// its journal recorded the same length and bytes, and no shadows.
struct AppendRecord {
  uint64_t dev = 0, ino = 0;           // the appended file
  uint64_t oldLength = 0, added = 0;   // its length before, the bytes added
  bool lengthInRecord = true;          // false for a pointer of the earlier form
  bool shadowsInRecord = false;        // true for a record of the first form
  long pid = 0;                        // the writer, for the log
  std::string journalFolder, journal;  // the writer's placement journal
  uint64_t journalDev = 0, journalIno = 0;
  std::vector<UndoShadow> shadows;     // in the order they are appended
};

std::string EncodeAppendRecord(const AppendRecord& r);
bool DecodeAppendRecord(const std::string& text, AppendRecord* r);

// The real path of an open folder ("" when it cannot be told): a record is
// read by other processes, whose current folders differ.
std::string RealPathOf(const sysio::Folder& folder);

// Finds the records left for the file open for reading and writing (and
// locked) at `fd`, of identity `id` (the descriptor's), the entry `name` of
// `folder`, and settles them: the bytes of a run that did not stand are
// taken out, the record goes. 0 when the file may be appended to; else the
// errno and *reason (a record that cannot be settled: nothing may be
// appended behind bytes that may still have to go). What was done is added
// to *notes. *keepsAttributes (when given) tells whether the file's file
// system keeps attributes of users, as the look for a record found.
int SettleLeftRecords(const sysio::Folder& folder, const std::string& name, int fd, const sysio::FileId& id,
                      std::string* reason, std::vector<std::string>* notes, bool* keepsAttributes = nullptr);

// Takes out the bytes a record's append left in the file open for reading
// and writing (and locked) at `fd`, named `name` in `folder` when it was
// opened: true when the file holds none of them any more. *note says what
// was done.
bool TakeOutAppend(const sysio::Folder& folder, const std::string& name, int fd, const AppendRecord& r,
                   std::string* note);

// The record a run keeps for one appended file while its append is in
// flight.
class AppendUndo {
 public:
  AppendUndo() = default;
  AppendUndo(const AppendUndo&) = delete;
  AppendUndo& operator=(const AppendUndo&) = delete;
  // True when there is a place for a record of a file in `folder`: on the
  // file (`keepsAttributes`: its file system keeps attributes of users, as
  // SettleLeftRecords found), or beside it where no one but the server's
  // user may write the folder.
  static bool HasPlace(const sysio::Folder& folder, bool keepsAttributes);
  // Writes the record of the append to the file open (and locked) at `fd`
  // in `folder`, on disk before this returns; 0 or the errno. Both must
  // outlive the record.
  int Write(const sysio::Folder& folder, int fd, const AppendRecord& r);
  // The append stands or is undone: the record goes (on disk before this
  // returns when `durable`). 0 or the errno.
  int Remove(bool durable);
  bool written() const { return written_; }
  const AppendRecord& record() const { return record_; }

 private:
  bool onFile_ = true;  // on the file as an attribute, else beside it
  const sysio::Folder* folder_ = nullptr;
  int fd_ = -1;
  bool written_ = false;
  AppendRecord record_;
};

}  // namespace commandrun
