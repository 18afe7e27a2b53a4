// Which local user holds the other end of an accepted TCP connection. The
// kernel knows the owner of the client's socket when the client is on this
// host: one socket-diagnostics request for the exact pair of addresses and
// ports finds that socket (the cost does not grow with the sockets on the
// host). IPv4, IPv6 and IPv4-mapped IPv6 addresses are all looked up, and
// a client on this host is found whatever of the host's addresses it
// connected to, so none can pass as a client from another host.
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
  std::string why;  // kGone, kUnknown: why the owner is not known
};

// The owner of the client's end of connected TCP socket `fd`.
PeerUser FindPeerUser(int fd);

}  // namespace monitor
