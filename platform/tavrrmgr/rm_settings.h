// The resource manager's own settings, from the settings file given to
// RMInit or InitTable: section [ResourceManager], keys RescanMs (how often
// watched directories are rescanned), StableMs (how long a file must stay
// unchanged before it is reported) and SettleMs (how long a file must stay
// unchanged after its writer closed it) and NoLeaseStableMs (the stable time
// of a file nobody closed where no lease tells whether it is still open for
// writing), all in milliseconds, and FollowLinks (1: symbolic links are
// handed over as inputs; default 0).
#pragma once

#include "rm_table.h"

namespace qrx::rm {

// Reads the intervals from iniPath into timings; keys that are missing or
// not positive leave their value. A null path or unreadable file changes
// nothing. Reads the file only: call it without the table lock.
void ReadSettings(const char* iniPath, FileTimings& timings);

}  // namespace qrx::rm
