// Which connection a full status, monitor or control port closes to take a
// newcomer: the idlest connection of the user holding the most there, so
// that one local user who fills a port with busy clients only ever pushes
// out her own. A connection of root or of the server's own user is never
// closed for another user's newcomer (only for one of that same user's).
// Users are known by the kernel's owner of the client's socket (peeruser.h);
// clients from other hosts count as one user, and so do clients whose owner
// could not be known.
// Threads: pure functions of their arguments, called under the listeners'
// client table lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "launcher/monitor/peeruser.h"

namespace monitor {

// Who holds a connection, for the shares of a port.
struct PortHolder {
  int64_t key = -2;          // the uid, or -1 remote, -2 unknown
  bool privileged = false;   // root or the server's own user
};

// The holder that the lookup `who` names.
PortHolder HolderOf(const PeerUser& who);

// The connections (indexes into `holders`) that may be closed to take the
// newcomer `newcomer`: every connection of the user (or users, tied) that
// holds the most among those whose connections may go for it, the newcomer
// counted with its own user. Empty when none may go.
std::vector<size_t> ClosableFor(const PortHolder& newcomer, const std::vector<PortHolder>& holders);

}  // namespace monitor
