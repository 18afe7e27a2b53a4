// Who may use a port whose requests change the server or make it write:
// the control port (stop, pause, resume, the trace records that name files,
// the message log's levels). Its clients are served only when the socket at
// their end belongs to the server's user, to root or to a user of
// [Launcher] ControlUsers (peeruser.h finds the owner); any other client is
// closed before a byte of it is read, and said in the message log once per
// spell for each user. A client from another host (the operator put the
// ports on the network with ListenAddress) cannot be identified and is
// served; one on this host whose owner cannot be known is refused, and so
// is a connection the server made itself (a card's address may come from
// its data, which must never command the server). The
// status and monitor ports only answer and report, and stay open to every
// client.
// Threads: SetPortUsers on the start-up thread before the listeners start;
// AdmitClient from the listeners.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "launcher/monitor/peeruser.h"

namespace monitor {

// Resolves a ControlUsers value (user names or numbers, separated by commas
// or blanks) for AdmitClient; *warnings gets one text per entry that names
// no user (that entry serves no one).
void SetPortUsers(const std::string& setting, std::vector<std::string>* warnings);

// The users besides the server's and root that SetPortUsers took.
std::vector<uid_t> PortUsers();

// Whether the client of port `port` ("control") whose socket's owner is
// `who` (FindPeerUser of the accepted socket) may be served; when not, the
// refusal is logged (once per spell for its user) with the client's address
// as accept gave it (`from`, `length`: a reset connection has none left),
// and the caller closes the socket without reading from it.
bool AdmitClient(const PeerUser& who, const char* port, const sockaddr_storage& from, socklen_t length);

}  // namespace monitor
