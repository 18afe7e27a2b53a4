// Work files and shadows that earlier servers of this home left behind when
// they were killed mid-run. Each server records its run marker (the text that
// every work, shadow and audit file name of its runs carries) in the home's
// lock file before its first run; the next server of the home removes the
// files of the recorded runs from the watches' directories, logs each, and
// then keeps only its own marker on record. Only names written by this
// system are removed: "Tav_" or "Run_", a recorded marker, on a regular file.
// Inputs a killed consumer had moved aside to remove them are settled first,
// from the bookings in <home>/.launcherJournals (sysio/aside_book.h), in
// whatever folder they lie; an aside name found in the watches' folders that
// no booking names is left as it is, with a line in the report log.
// Before that, the placement journals of killed runs are read from the
// home's private folder <home>/.launcherJournals (see
// runtime/commandrun/placementrecovery.h): a run killed while placing its
// outputs has them put back (appends cut back, replaced files restored), one
// killed after it placed them has its unchanged inputs consumed. Recovery
// acts only in folders the watches name, below them, or below the home.
// Threads: start-up thread, after the watches are loaded and before the
// adapters start.
#pragma once

#include <string>
#include <vector>

// Removes what the recorded earlier runs left and records this run's marker.
void RemoveLeftovers();

// True when a file name was written by a run with one of the markers as
// scratch (a unique audit log or backup is a run's product: never).
bool IsLeftoverName(const std::string& name, const std::vector<std::string>& markers);

// True when `name` is that of an input a consumer moved aside to remove it
// (sysio/consume.h) and that consumer no longer runs. Asked at start-up only,
// before this server's first run, to name such entries no booking covers.
bool IsAbandonedAside(const std::string& name);
