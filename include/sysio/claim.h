// Claiming an input for the run about to stand on it, when more than one
// consumer (two watches, two servers) may run the same file. Whichever
// consumer moves the file read aside first has it; the move is one rename
// that refuses to replace, so only one can win it. A run claims its inputs
// before its commit: one that finds its input taken did not happen (its
// outputs are put back as a failed run's), and one whose commit then fails
// gives its inputs back under their names.
//
// The move is checked as a consumed input's is (consume.h): only the file
// read (device, inode, size and change time) is moved, and an entry that
// took the name just before the move is put back. The aside names are the
// consumers' (kConsumeAsidePrefix), so that no watch takes them as inputs.
//
// Where the claim is known to a start after a kill: a run that keeps a
// placement journal chooses its aside names first (NewClaimAside) and
// writes them in its journal before any output is placed, so that the
// journal alone decides at the next start: committed, the input moved aside
// goes (SettleLeftClaim with consumed); not, it comes back under its name.
// A run without a journal (its outputs cannot be undone at a start anyway)
// books the move as a consumed input's (aside_book.h), whose start removes
// it.
//
// Threads: safe from any thread; a claim belongs to its run.
// Layer: sysio, beside consume.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sysio/aside_book.h"
#include "sysio/consume.h"
#include "sysio/folder.h"

namespace sysio {

// One input claimed (or to be claimed) by a run.
struct InputClaim {
  std::string path;   // the input's name as the run read it
  FileVersion read;   // the file as it was read
  std::string aside;  // where it is moved: chosen beforehand, or by the move
  bool booked = false;  // the move is booked (aside_book.h), not journaled
  bool journaled = false;  // the aside was chosen beforehand and named in the run's journal
  // Booked ahead of the move (BookClaimAhead): the line is written, and
  // the move waits for a sync numbered past `entered`.
  bool ahead = false;
  AsideTicket entered;
  // The entry under the name as looked at before its move.
  uint64_t lookedDev = 0, lookedIno = 0, lookedSize = 0;
  int64_t lookedMtimeNs = 0;
  // Once moved: the entry as it stands aside (the move set its change time).
  bool moved = false;
  uint64_t entryDev = 0, entryIno = 0, entrySize = 0;
  int64_t entryMtimeNs = 0, entryCtimeNs = 0;
  std::shared_ptr<const Folder> folder;  // the input's folder, opened by the claim
  uint64_t marker = 0;  // the claim's mark of the version read (claim_marks.h), 0 until made
};

// A fresh aside name for a claim of this process.
std::string NewClaimAside();

enum class Claimed {
  kClaimed,  // moved aside: the run has it
  kTaken,    // nothing stands under the name any more: another consumer (or someone) took the file read
  kOther,    // another file stands under the name (the one read was replaced): it stays, to run
  kChanged,  // the file read was written to since: it stays, to run again
  kFailed,   // the move failed (error): the input stays under its name
};

struct ClaimResult {
  Claimed what = Claimed::kFailed;
  int error = 0;
};

// Books the claim's move ahead of the claim, while its input is the file
// read, where bookings are kept and no aside was chosen for it: whatever
// the run does before its claim gives other runs' bookings the time to
// carry this one to disk, so that a burst of runs shares the syncs of
// their bookings. Nothing is done when the input is not as read: the
// claim finds out, and says.
void BookClaimAhead(InputClaim* claim);
// A claim booked ahead that will not be made drops its booking.
void ForgetClaimAhead(InputClaim* claim);

// Moves the input aside under claim->aside (chosen beforehand, or booked
// ahead), or, when that is empty, under a fresh name booked first where
// bookings are kept. The version read is marked first (claim_marks.h): one
// another run of this process claimed is taken, whatever stands under the
// name, and every other outcome keeps the mark for this claim.
ClaimResult ClaimInput(InputClaim* claim);

// The run stands: the input moved aside goes, while it is the entry moved
// (one written to since goes back under its name, to run again). 0 or errno:
// an input that cannot be removed stays aside when a start will remove it
// (its journal, kept, or its booking names it), else goes back under its
// name.
int DropClaimedInput(const InputClaim& claim);

// The run did not stand: the input goes back under its name, never over a
// file that took the name since (it then stays aside and is named), and
// the claim's mark goes.
void ReturnClaimedInput(const InputClaim& claim);

// At a start: settles what a killed run's journal says it claimed. With
// `consumed` (the run's commit is on disk, with the entry's change time
// after the move) the entry aside goes when it is still that entry, else it
// comes back under its name. A line of what was done, or "" for nothing.
std::string SettleLeftClaim(const InputClaim& claim, bool consumed, int64_t movedCtimeNs);

}  // namespace sysio
