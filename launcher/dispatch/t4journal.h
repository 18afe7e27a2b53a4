// File-adapter journal of a run: when journaling is on, the file adapter is
// told which triggering input files a run consumes (with their size and time
// at the start), which output files and audit log it writes and under which
// shadow names, how each output's status changes as its shadow replaces the
// target, and when the run ends. The block lives in the run's instance record
// and is touched only on the run's worker thread.
#pragma once

#include <cstdint>

#include "launcher/dispatch/threadparam.h"

extern "C" {
// Numbers the journaled cards, fills the entry arrays from the run record
// (tp->lpRun; the entries keep copies of the names) and reports the start
// (operation 1). 1 when done or when there
// is nothing to journal; 0 when an entry array could not be allocated (the
// run is then not journaled).
int InitializeT4FileJournal(THREADPARAM* tp);
// Records an output's status (5 before its shadow is renamed, 6 after) and
// reports it (operation 2). Nothing happens for a null or inactive instance,
// index 0xFFFF, or an index past the outputs. Returns 1.
int UpdateT4FileJournal(THREADPARAM* tp, int status, uint16_t index);
// Reports the end of the run (operation 3) and frees the entry arrays and
// the names they keep.
// Returns 1.
int TerminateT4FileJournal(THREADPARAM* tp);
}

constexpr uint16_t kNotJournaled = 0xFFFF;
