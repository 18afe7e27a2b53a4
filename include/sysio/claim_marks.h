// The versions of inputs that runs of this process have claimed, so that
// of two runs that read one version only the first to claim it stands.
//
// A watch may hand one name over twice before the first run begins (two
// reports of the name both booked for the file it holds by then), and two
// watches of one folder each hand the file over once: runs in flight at
// once can read the same version. The claim (claim.h) tells them apart by
// the move aside, but only while the version stands under its name: once a
// newer file was renamed over it, or it was written to, every such run
// would find "another file" or "changed" and stand. The mark decides
// instead, before the move: the first claim of a version marks it, and a
// claim of a version another claim marked finds it taken.
//
// A mark lives while a run that began before it is in flight (only such a
// run can have read the version: a claimed version is moved aside, replaced
// or rewritten, and no later run finds it under its name), or until the run
// that made it gives its inputs back.
//
// Threads: safe from any thread.
// Layer: sysio, beside claim.h.
#pragma once

#include <cstdint>

#include "sysio/consume.h"

namespace sysio {

// Held by a run from before it reads its inputs to after its settlement.
class RunInFlight {
 public:
  RunInFlight();
  ~RunInFlight();
  RunInFlight(const RunInFlight&) = delete;
  RunInFlight& operator=(const RunInFlight&) = delete;

 private:
  uint64_t number_;
};

// A number of its own for a claim that may mark versions (never 0).
uint64_t NewClaimMarker();

// Marks the version for `marker`: false when another marker holds it.
bool MarkClaimedVersion(const FileVersion& version, uint64_t marker);

// The run did not stand: its mark goes (when it is `marker`'s).
void UnmarkClaimedVersion(const FileVersion& version, uint64_t marker);

}  // namespace sysio
