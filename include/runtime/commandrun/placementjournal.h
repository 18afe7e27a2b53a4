// The journal of a placement (see outputplacement.h): what a run is about
// to place, in records that a start after a kill reads back to put things
// back or to finish consuming the inputs. Journals live in the server's own
// private folder under its home, never beside a target, so that no other
// user can plant one or block its name; the folder is set once at start-up
// (no folder: placements keep no journal, as for runs outside the event
// server, which no start recovers).
//
// The text is a header line and records of a tag line followed by a fixed
// number of text lines (names escaped so that one holds no line feed). A
// record counts only when all its lines are whole: a journal cut short by a
// kill keeps the records before the cut. Records: the targets ("T", one per
// output, each followed by its append's shadows, "S"), an undo begun ("U"), the inputs to consume ("C") and, last of
// the commit, "P": every output stands. The inputs go before "P" in the
// same write, so that a commit cut short is no commit at all. Inputs the
// run may claim before its commit (sysio/claim.h) are named with their
// aside names ("A") with the targets, before anything is placed (or, in
// a journal begun for its claims alone, each before its move); a claimed
// input's "C" record carries the change time its entry got from the move.
// A run that kept no journal and could not remove an input after its
// commit writes one of "C" and "P" records alone, for the next start.
// Threads: the folder is set before any run; a journal belongs to its run.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sysio/bookkeeping_record.h"
#include "sysio/consume.h"
#include "sysio/folder.h"

namespace commandrun {

enum class PlacedKind { kNew = 0, kReplaced = 1, kAppended = 2 };

// One shadow of an append, by where it is and what it is.
struct UndoShadow {
  std::string folder, name;  // the folder's real path, the shadow's name
  uint64_t dev = 0, ino = 0, size = 0;
};

// One output as the journal records it.
struct JournalTarget {
  PlacedKind kind = PlacedKind::kNew;
  std::string folder;  // the target's folder, its device and inode
  uint64_t folderDev = 0, folderIno = 0;
  std::string name;
  // The file placed (what the run wrote; for an append the target itself).
  uint64_t dev = 0, ino = 0, size = 0;
  uint64_t oldLength = 0, added = 0;  // an append: the length before, the bytes added
  std::string keep;                   // a replaced target's kept copy, in the same folder
  uint64_t keepDev = 0, keepIno = 0, keepSize = 0;
  // An append whose undo is kept where the file's next writer finds it
  // (appendundo.h): that writer, not this journal, decides what is cut.
  // Such a journal may be written before the file's lock is taken (so that
  // its syncs keep no other writer waiting): its oldLength is then the
  // length seen at the open, and the undo record carries the one taken
  // under the lock.
  bool undoRecord = false;
  // An append's shadows, in the order their bytes are appended: the undo
  // tells the run's bytes by them ("S" records after the target's).
  std::vector<UndoShadow> shadows;
};

struct JournalInput {
  std::string path;
  sysio::FileVersion read;
  bool claimed = false;      // moved aside by the run before its commit
  int64_t movedCtimeNs = 0;  // then: the entry's change time after the move
};

// An input the run may move aside before its commit, and where.
struct JournalClaim {
  std::string path;
  sysio::FileVersion read;
  std::string aside;
};

struct JournalContents {
  std::vector<JournalTarget> targets;
  std::vector<JournalInput> inputs;
  std::vector<JournalClaim> claims;
  bool undoing = false;  // an undo had begun
  bool placed = false;   // the run stood: every output placed
  bool torn = false;     // the last record was cut short and is left out
};

// The largest journal read back; a larger one is refused whole.
constexpr size_t kJournalCap = 4u << 20;

// Sets the private folder journals live in (made when missing), for every
// run of this process from now on. False with *why when it cannot be used.
bool SetPlacementJournalFolder(const std::string& path, std::string* why);
// The folder set, or null.
std::shared_ptr<const sysio::Folder> PlacementJournalFolder();

// A journal being written.
class PlacementJournal {
 public:
  ~PlacementJournal();  // the journal stays unless Remove was called
  // Creates a new journal with its targets and the inputs it may claim;
  // 0 or the errno.
  int Begin(const std::vector<JournalTarget>& targets, const std::vector<JournalClaim>& claims = {});
  // Adds records; 0 or the errno. AddClaims names inputs claimed after
  // the journal began, each before its move (a run whose outputs needed no
  // journal, whose claims could not be booked).
  int AddClaims(const std::vector<JournalClaim>& claims);
  int Undoing();
  int Commit(const std::vector<JournalInput>& inputs);
  void Remove();
  bool active() const { return fd_ >= 0; }
  // Where the journal is (its folder's real path) and which file it is,
  // for a record that names it; false when there is no journal.
  bool Identity(std::string* folder, std::string* name, uint64_t* dev, uint64_t* ino) const;

 private:
  int Write(const std::string& text);
  std::shared_ptr<const sysio::Folder> folder_;
  std::string folderReal_;  // the folder's real path, as read when it was set
  std::string name_;
  int fd_ = -1;
  sysio::FileId id_;
};

// Encodes and decodes a journal's text (see above).
std::string EncodeTargets(const std::vector<JournalTarget>& targets);
std::string EncodeClaims(const std::vector<JournalClaim>& claims);
std::string EncodeCommit(const std::vector<JournalInput>& inputs);
// False when the text is no journal at all (its header is missing).
bool DecodeJournal(const std::string& text, JournalContents* out);

// True for a journal's file name.
bool IsPlacementJournal(const std::string& name);

// Whether `sb`, found at a name a journal recorded, is the file recorded
// there as (dev, ino): a regular file of that identity that belongs to the
// server's user, as every file a run places or keeps does (a target of
// another user is never replaced, so never kept either). Identity alone
// proves nothing once the recorded file is gone: a file system hands its
// inode number to the next file made (ext4 does so at once), which may be
// one another user made at the name after a cleaner or a reboot cleared
// the folder.
bool IsRecordedFile(const struct stat& sb, uint64_t dev, uint64_t ino);

}  // namespace commandrun
