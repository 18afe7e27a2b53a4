// Test-only controls of the file-lock registry: smaller list sizes, so that
// a test makes the segment grow every few locks, and a hook called at each
// step of a growth, so that a test can end the process exactly there. The
// product never sets them; without them the registry behaves as it always
// does (full list sizes, no hook).
#pragma once

namespace qrx::filelock {

// The steps of a growth, in the order they happen but for the last three.
enum class GrowthStep {
  kNewSegmentMade,       // the new segment exists and is listed as unused
  kNewSegmentFilled,     // the lists are copied into it
  kOldPidsCopied,        // the old segment's pid file is copied for its slot
  kOldSegmentRetired,    // the slot in .tavrOldShm names the old segment
  kNewSegmentPublished,  // .tavrShm names the new segment
  // Before kNewSegmentMade (numbered last so that the others keep theirs):
  // the new segment exists and only the note of the intent tells of it.
  kNewSegmentCreated,
  // The first segment of an empty registry, made by a join: it exists and
  // only the note of the intent tells of it; then it is noted and laid out,
  // and .tavrShm does not name it yet.
  kFirstSegmentCreated,
  kFirstSegmentLaidOut,
};

using GrowthHook = void (*)(GrowthStep step);

// Called at every step of every growth of this process; null for none.
void SetGrowthHook(GrowthHook hook);

// Pid slots and lock entries of a new segment, and what each growth adds
// (both at least 1). Set before the process joins.
void SetListSizes(int pidSlots, int lockSlots);

}  // namespace qrx::filelock
