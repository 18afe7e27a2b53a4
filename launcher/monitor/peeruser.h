// Which local user holds the other end of an accepted TCP connection. The
// kernel knows the owner of the client's socket when the client is on this
// host: one socket-diagnostics request for the exact pair of addresses and
// ports finds that socket (the cost does not grow with the sockets on the
// host). IPv4, IPv6 and IPv4-mapped IPv6 addresses are all looked up, and
// a client on this host is found whatever of the host's addresses it
// connected to, so none can pass as a client from another host.
// A client socket of the server's own user is also looked for among this
// process's descriptors, so the server's own outgoing connections are told
// apart from its operator's tools.
// Threads: any; each call uses its own descriptors.
#pragma once

#include <sys/types.h>

#include <string>

namespace monitor {

struct PeerUser {
  enum class Kind {
    kUser,     // the client's socket is on this host and belongs to `uid`
    kGone,     // the client is on this host but its socket is closed or not
               // found: its owner cannot be known (a closed socket would
               // read as root's)
    kRemote,   // the client's address is none of this host's: not identified
    kUnknown,  // the lookup itself failed
  };
  Kind kind = Kind::kUnknown;
  uid_t uid = 0;    // kUser only
  // kUser only: the client's socket is one of this very process's
  // descriptors, a connection the server made itself (a card or adapter of
  // a run, whose address may come from the data it carries).
  bool heldHere = false;
  std::string why;  // kGone, kUnknown: why the owner is not known; kUser
                    // with heldHere: why this process could not be ruled out
};

// The owner of the client's end of connected TCP socket `fd`.
PeerUser FindPeerUser(int fd);

}  // namespace monitor
