// Adapter trace files named by control clients. The control port asks no one
// who they are, so a client may only name a plain file inside the home's
// trace folder: the stored name never holds a directory, and the path a run
// writes is always built here from the home directory and that name.
#pragma once

#include <string>

namespace qrx::launcher {

// <home>/trace: where trace files named over the control port are written.
std::string TraceFolder();

// Why a trace file name from a control client cannot be used, or an empty
// text when it can: empty names, "." and "..", names holding '/' or a
// control character, and names whose path in the trace folder would not fit
// the run's 261 characters are refused.
std::string TraceNameProblem(const std::string& name);

// Makes the trace folder (mode 0700) when it is missing. False, with the
// reason, when it cannot be made, is not a directory (a symbolic link is
// refused), or is not the server user's alone to write.
bool MakeTraceFolder(std::string* why);

// The path a run writes for a stored name; empty when the name is not a
// usable plain name.
std::string TraceFilePath(const char* name);

}  // namespace qrx::launcher
