// A host's own RunMap call checks in with the file-lock registry before it
// runs and checks out after it, so that a process that lives long between
// calls still drops peers that died (with their locks), follows a segment
// another process grew or rebuilt, and refuses to run while the registry
// cannot be opened. Runs inside a map (RUN sub-runs) are settled by their
// outermost run and only say that they ended.
#pragma once

#include <cstdint>

namespace commandrun {

// With file locking on, re-joins the registry for this call: 0, or the
// registry's code (after the debug line), on which the call runs nothing.
// Without file locking 0.
int CheckInForRun();

// After a run of its own: the completion line for code 0, the check-in's
// counterpart (a failure is logged, the run's code stands) and the close of
// the call, in the debug log.
void CheckOutAfterRun(int code);

// After a RUN sub-run under the event server: its completion line for code
// 0 and the close of the call, in the debug log.
void SubRunClosing(int code);

}  // namespace commandrun
