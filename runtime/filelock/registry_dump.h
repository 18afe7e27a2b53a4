// A readable account of one registry, for a person or a test looking at
// what a crash left behind: the id file, the pid file, every slot of
// .tavrOldShm with its numbered pid file, and for each segment they name
// whether it exists, who is attached and what its lists hold. It only
// reads: no lock is taken, so a registry in use may show a moment's state.
#pragma once

#include <string>

namespace qrx::filelock {

// The registry of the temporary directory tmpDir, one item a line.
std::string DumpRegistry(const std::string& tmpDir);

}  // namespace qrx::filelock
