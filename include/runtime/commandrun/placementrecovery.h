// The start after a kill finishes what the killed runs' placements left
// (see outputplacement.h and placementjournal.h). Each journal in the
// server's private folder is read with a size cap; then:
//   - a run that had placed everything ("P") has its inputs consumed, each
//     only while it is still the file the run read (sysio/consume.h);
//   - any other run (killed while placing, or while undoing a failed
//     placement) is put back: an append cut back to its former length, a
//     replaced target restored from its kept copy (also when the kill left
//     the target missing between the undo's two renames), a new file
//     removed;
//   - an input the run had claimed (moved aside before its commit, named in
//     the journal: sysio/claim.h) is removed when the commit is on disk and
//     it is still the entry the run moved, else given back under its name.
// Recovery acts only in a target folder the caller allows (the folders the
// home's watches name) and only on files whose identity (device, inode,
// size) the journal recorded: whatever else stands under a name now is
// newer than the run and stays. Each journal goes once read, unless an
// append it names cannot be settled now (another process holds the target's
// lock past the wait, or the server stops during it): it is then kept for
// the next start, and so is every file it names (the append's shadows, a
// replaced target's kept copy), which that start needs to settle it.
// Threads: start-up thread, before the first run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sysio/bookkeeping_record.h"
#include "sysio/folder.h"

namespace commandrun {

// True when recovery may act in this target folder.
using TargetFolderCheck = std::function<bool(const sysio::Folder& folder)>;

// Recovers one journal of `journals` (by name); each thing done or refused
// is one line in *notes. Where the journal is kept, the identities of the
// files it names are added to *kept (when given): no sweep may take them.
void RecoverPlacement(const sysio::Folder& journals, const std::string& name, const TargetFolderCheck& mayTouch,
                      std::vector<std::string>* notes, std::vector<sysio::FileId>* kept = nullptr);

// Recovers every journal in the private folder set for this process.
void RecoverPlacements(const TargetFolderCheck& mayTouch, std::vector<std::string>* notes,
                       std::vector<sysio::FileId>* kept = nullptr);

}  // namespace commandrun
