// The targets some run of this process is placing onto right now, each by
// its keys (a folder's identity and a name, a file's identity): a run takes
// all of its targets' keys at once, or waits until it can. A release hands
// the keys on to the runs waiting for them, first come first served, and
// wakes only a run it gave every key it waits for: many runs appending to
// one file then cost one wake per run, not one per waiting run at every
// release.
// Threads: every call is safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace commandrun {

// Waits until none of `keys` is held by another run, then holds them all.
void LockTargets(const std::vector<std::string>& keys);
// Releases `keys` (held by LockTargets) and hands them on.
void UnlockTargets(const std::vector<std::string>& keys);

// Tests only: how many runs wait in LockTargets now.
size_t TargetWaitersForTest();

}  // namespace commandrun
