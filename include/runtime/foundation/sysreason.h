// The system's reason for the first failure of the run on this thread (an
// output folder that cannot be written, a sync that failed): the code that
// meets the failure notes it, and the run's report adds it to the bare
// return code. Thread-local: a run and its report share the worker thread.
#pragma once

#include <string>

namespace qrx::runtime {

// Forgets any reason and detail noted on this thread (a run starts).
void ClearSystemReason();
// Notes "<what>: <strerror(err)>" unless the run has a reason already.
void NoteSystemReason(const std::string& what, int err);
// Notes `text` as it is (a refusal that says why in its own words) unless
// the run has a reason already.
void NoteSystemReasonText(const std::string& text);
// The reason noted since the last clear, or "".
std::string SystemReason();

// A failed function's own words beyond its status text (for an XML card, the
// parser's message with its line and column): the exit that met the failure
// notes it, and the run's report adds it to the function's status. The first
// note since the last clear is kept.
void NoteFunctionDetail(const std::string& text);
// The detail noted since the last clear, or "".
std::string FunctionDetail();

}  // namespace qrx::runtime
