// Placing a run's outputs all or nothing. Every output was written to a
// shadow beside its target; placing them is one step that either places
// every one (a shadow renamed over its target, or appended to it) or puts
// back what it had placed: a replaced target comes back from a copy kept
// until the run is settled, an append is cut back to the length the target
// had, a new file goes. Every step works relative to the target's folder,
// opened once (sysio/folder.h): no link at a name is followed, no pipe
// waited on, and an append target is opened by the opener's rules.
// A target is known by its own device and inode when it exists (and by its
// folder's device and inode and its name), never by the spelling of its
// path: two runs never place onto one target at once, two outputs of one
// run that append to one file are one entry (cut back together to the
// file's first length), and appends are made with O_APPEND under an
// open-file-description lock on the target, held from the first byte to the
// commit, so that writers in other processes that lock it wait too. An undo never cuts or
// replaces a file other than the one the run placed or appended to. The
// undo of an append to an existing file is also kept where the file's next
// writer finds it (appendundo.h): a server killed mid-append has its bytes
// taken out by whoever locks the file next, never another writer's.
// A run that replaces a target, or has an output of an append card (also
// one that makes its target: run again, its input would append to it),
// first writes a journal in the server's private folder (placementjournal.h): were the server killed
// before the run is settled (or while it undid a placement), the next start
// cuts the appends back and puts the replaced targets back
// (placementrecovery.h), or, when the run had placed everything, consumes
// the inputs the run had not consumed yet.
// Before its commit a run claims the inputs it is about to consume
// (sysio/claim.h): two watches or two servers may run one input, and only
// the run that moves it aside first stands; the other's outputs are put back
// and it fails, its input taken ("another consumer took it first"). A run
// with a journal names its claims in it before placing anything, so that a
// start after a kill gives a claimed input back when the commit is not on
// disk and removes it when it is. A file a run makes where nothing stood
// holds the run's mark (runmarks.h) until its commit or undo, so that a run
// of another server that meets it under a name it was to make (and fails,
// keeping its input) runs the input again once this run has ended.
// Threads: one object belongs to the run's thread; targets are locked
// process-wide.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/commandrun/placementjournal.h"
#include "sysio/claim.h"

namespace commandrun {

// A descriptor kept open for as long as its holder lives (shared by the
// copies of an output handed from a RUN sub-map to its outermost map).
class HeldDescriptor {
 public:
  explicit HeldDescriptor(int fd) : fd_(fd) {}
  ~HeldDescriptor();
  HeldDescriptor(const HeldDescriptor&) = delete;
  HeldDescriptor& operator=(const HeldDescriptor&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct OutputToPlace {
  int card = -1;
  std::string shadow;   // what the run wrote
  std::string target;   // the card's own name
  bool append = false;  // added to the end of an existing target
  int syncError = -1;   // the writer's sync at close: 0 done, an errno, -1 none
  // The file the writer's descriptor wrote (its device and inode at close):
  // what the run placed is noted by it. Unknown, the shadow as looked at.
  bool written = false;
  uint64_t writtenDev = 0, writtenIno = 0, writtenSize = 0;
  // That descriptor itself, kept open since the writer's close, so that no
  // other file can take the identity above until the placement is done (the
  // shadow opened by its name must be that file). Null where it is not kept.
  std::shared_ptr<const HeldDescriptor> writer;
  int retries = 0;      // further attempts of a failed step, and the seconds
  int retryWait = 0;    // between them
};

// Why a placement failed: the output, the step (the bundle key of its text)
// and the system's error number.
struct PlaceFailure {
  int card = -1;
  const char* key = "AdptShadowRenameFail";
  int error = 0;
  std::string reason;  // why a file was refused, when that says more than the errno
  bool inputTaken = false;  // another consumer took an input of the run first
};

// An input the run consumes once its outputs are placed, as it was read.
struct InputToConsume {
  std::string path;
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t ctimeNs = 0;
};

class OutputPlacement {
 public:
  // status(card, 5) before an output replaces its target, (card, 6) after.
  using StatusFn = std::function<void(int card, int status)>;
  explicit OutputPlacement(StatusFn status = nullptr);
  ~OutputPlacement();  // settles a committed placement, undoes any other
  OutputPlacement(const OutputPlacement&) = delete;
  OutputPlacement& operator=(const OutputPlacement&) = delete;

  // The inputs the run will consume should it stand, named in its journal
  // (when it keeps one) so that their claims are known to a later start.
  // Before Place.
  void WillConsume(const std::vector<InputToConsume>& inputs);
  // Places every output or none. False (nothing placed) with the reason in
  // *why. The targets stay locked until Commit or Undo.
  bool Place(const std::vector<OutputToPlace>& outputs, PlaceFailure* why);
  // Puts back everything Place placed (a later step of the run failed).
  // After a failed Place or an Undo, the shadows hold what the run wrote
  // again, and the caller removes them; once the run stands, the shadows of
  // its appends go with Commit.
  void Undo();
  // The run stands: its outputs stay. Its inputs are claimed first: one
  // another consumer took fails the run (why->inputTaken), its outputs put
  // back (as Undo). The journal (when there is one) records the commit, with
  // the inputs the run is about to consume, on disk. When that record cannot
  // be written and synced the run does not stand: its outputs are put back
  // and its claimed inputs given back, and false comes back with the reason.
  // Once it stands, the claimed inputs wait aside for DropClaims.
  bool Commit(const std::vector<InputToConsume>& inputs, PlaceFailure* why);
  // Once the run's clean-up is done: the inputs the commit claimed go.
  void DropClaims();
  // Where an input the commit claimed stands meanwhile ("" for one not
  // claimed): what reads it after the commit reads it there.
  std::string ClaimedAt(const std::string& path, const sysio::FileVersion& read) const;
  // Once the inputs are consumed: the kept copies and the journal go.
  void Settle();
  // An input of the run that stood could not be removed: its journal stays
  // at Settle, so that the next start removes the input (while it is still
  // the file read) rather than run it again. A run that kept none writes
  // one now of its commit alone. False when no journal of the commit is on
  // disk: the next start does not know of the run, and its input runs again.
  bool KeepJournal();
  // How DropClaims settled this input: 1 consumed (claimed, then removed),
  // -errno when the removal after the claim failed (named in the report; it
  // waits aside for the next start, which removes it, or, where no start
  // would, is back under its name to run again), 0 not claimed.
  int Consumed(const std::string& path, const sysio::FileVersion& read) const;

  struct Entry;

 private:
  bool PlaceOne(Entry& e, PlaceFailure* why);
  bool Joined(const Entry& e) const;
  int AppendOne(Entry& e, std::string* reason);
  bool Prepare(size_t i, PlaceFailure* why, bool locked);
  bool Journal(PlaceFailure* why);
  bool WriteJournal();
  bool WriteUndoRecords(PlaceFailure* why);
  bool ClaimInputs(const std::vector<InputToConsume>& inputs, std::vector<JournalInput>* records, PlaceFailure* why);
  bool NameClaimInJournal(sysio::InputClaim* c);
  void ReturnClaims();
  void ReleaseTargets();

  StatusFn status_;
  std::vector<Entry> entries_;
  std::vector<std::string> locked_;
  std::unique_ptr<PlacementJournal> journal_;
  std::vector<sysio::InputClaim> claims_;  // named in the journal; moved aside at the commit
  uint64_t marker_ = 0;  // the run's mark of the versions it claims (one file under two names is one)
  // Claimed inputs once the run stood: removed (0) or not (the errno).
  std::vector<std::pair<sysio::InputClaim, int>> consumed_;
  std::vector<JournalInput> committedInputs_;  // as the commit recorded them
  bool committed_ = false;
  bool keepJournal_ = false;
};

}  // namespace commandrun
