// Queue-manager connections kept between runs. A run's connection whose
// unit of work ended cleanly (committed or backed out, nothing done since)
// is parked on disconnect instead of ended, and the next connect to the
// same place takes it, saving the connect and disconnect round trips. Like
// the refresh nodes this is process-wide state: the runs of all cards share
// it. Queue handles are never kept: each run opens its queues anew, so
// browse cursors and group positions start afresh exactly as before.
#pragma once

#include <string>

#include "platform/kx.h"

namespace kxs {

// Where a connect with these settings arrives: the queue manager name, the
// channel text of "-CD", and the bindings' own environment (KX_SERVER,
// KX_HOME), so that a connection is only reused where a new one would go.
std::string ConnectionPlace(const std::string& qmgr, const std::string& channel);

// A parked connection to `place`, taken out of the cache; 0 when none.
KXHCONN TakeParkedConnection(const std::string& place);

// Parks `h` for `place` if it may be kept (its unit of work ended cleanly
// and the cache has room); false when the caller must disconnect it.
bool ParkConnection(const std::string& place, KXHCONN h);

// The unit of work of `h` ended: cleanly (nothing pending) or not.
void NoteUnitEnded(KXHCONN h, bool clean);
// A get or put ran on `h`: its unit of work may hold work again.
void NoteUnitWork(KXHCONN h);
// `h` is being ended: the cache forgets what it noted about it.
void ForgetConnection(KXHCONN h);

// Whether `h` came out of the cache and has not answered a call since: a
// failure to reach the queue manager on it means the parked connection went
// stale (the queue manager restarted), not that a new one would fail.
bool IsUnprovenReuse(KXHCONN h);
void NoteConnectionAnswered(KXHCONN h);

}  // namespace kxs
