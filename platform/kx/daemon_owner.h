// Whether the daemon at the other end of a freshly connected socket is run by
// a user the bindings may hand messages to: root, the user of this process,
// or the one named by KX_DAEMON_USER (a name or a number). Any local user can
// listen on a free TCP port or put a socket into a folder she may write, so
// the bindings ask the kernel, never the peer, before they send a byte:
//   Unix socket: the peer credentials of the listening socket.
//   TCP to an address of this host: the owner of every listening socket that
//     could have taken the connection (the exact address and port, and the
//     wildcard on that port, IPv4 and IPv6 alike, mapped addresses taken as
//     the IPv4 address they carry), and of the daemon's end of this very
//     connection when the kernel lists it, from /proc/net/tcp and tcp6.
//   TCP to another host: nothing can be asked; the caller is told so.
//
// Threads: safe from any thread; nothing is shared.
#pragma once

#include <string>

namespace kx {

// What was found about the daemon behind one connection.
struct DaemonOwner {
  bool trusted = false;
  bool checked = false;  // false: a daemon on another host, not judged
  std::string why;       // when not trusted: the user found, or why none
};

DaemonOwner JudgeDaemon(int fd, bool unix_socket);

}  // namespace kx
