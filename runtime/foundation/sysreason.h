// The system's reason for the first failure of the run on this thread (an
// output folder that cannot be written, a sync that failed): the code that
// meets the failure notes it, and the run's report adds it to the bare
// return code. Thread-local: a run and its report share the worker thread.
#pragma once

#include <string>

namespace qrx::runtime {

// Forgets any reason noted on this thread (a run starts).
void ClearSystemReason();
// Notes "<what>: <strerror(err)>" unless the run has a reason already.
void NoteSystemReason(const std::string& what, int err);
// The reason noted since the last clear, or "".
std::string SystemReason();

}  // namespace qrx::runtime
