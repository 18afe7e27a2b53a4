// Finds the owner of a TCP client's socket (see peeruser.h).
#include "launcher/monitor/peeruser.h"

#include <sys/stat.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "sysio/folder.h"

namespace monitor {

namespace {

// Closes a socket on scope exit (nothing is written on it that could be lost).
struct Socket {
  explicit Socket(int d) : fd(d) {}
  ~Socket() {
    if (fd >= 0) (void)close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd;
};

// One end of the connection, IPv4-mapped IPv6 addresses taken as the IPv4
// addresses they stand for: a client that connected to a dual-stack port
// over IPv4 holds an IPv4 socket.
struct End {
  int family = AF_UNSPEC;
  uint32_t addr[4] = {};  // network order, as the kernel's request wants them
  uint16_t port = 0;      // network order
  uint32_t scope = 0;     // an IPv6 link-local address's interface
};

bool EndOf(const sockaddr_storage& ss, End* out) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    out->family = AF_INET;
    out->addr[0] = a.sin_addr.s_addr;
    out->port = a.sin_port;
    return true;
  }
  if (ss.ss_family != AF_INET6) return false;
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  out->port = a.sin6_port;
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    out->family = AF_INET;
    memcpy(&out->addr[0], a.sin6_addr.s6_addr + 12, 4);
    return true;
  }
  out->family = AF_INET6;
  memcpy(out->addr, a.sin6_addr.s6_addr, 16);
  out->scope = a.sin6_scope_id;
  return true;
}

// Whether `end`'s address is one of this host's: a socket may be bound to
// it. A client from such an address is on this host, so its owner must be
// found; when the bind cannot tell, the address is taken as this host's
// (its client is then refused, never served unidentified).
bool OnThisHost(const End& end) {
  Socket probe(socket(end.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (probe.fd < 0) return true;
  sockaddr_storage ss{};
  socklen_t length = 0;
  if (end.family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = end.addr[0];
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    memcpy(a.sin6_addr.s6_addr, end.addr, 16);
    a.sin6_scope_id = end.scope;
    length = sizeof a;
  }
  if (bind(probe.fd, reinterpret_cast<sockaddr*>(&ss), length) == 0) return true;
  return errno != EADDRNOTAVAIL;
}

// What the kernel says of the socket whose own end is `client` and whose
// other end is `server`.
struct Found {
  bool asked = false;   // the kernel answered
  bool exists = false;
  uint32_t uid = 0;
  uint32_t inode = 0;   // 0: no open file holds the socket
  int error = 0;
};

std::atomic<uint32_t> gSequence{0};

// Whether the kernel's answer is the connection asked about, in a state
// where its socket still holds it: established, or closing with its user's
// socket still open (a client that sent its request and shut its side down).
// Never a listening socket, nor one only connecting or long closed.
bool SameConnection(const inet_diag_msg& msg, const End& client, const End& server) {
  switch (msg.idiag_state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
      break;
    default:
      return false;
  }
  if (msg.idiag_family != client.family || msg.id.idiag_sport != client.port || msg.id.idiag_dport != server.port)
    return false;
  const size_t bytes = client.family == AF_INET ? 4 : 16;
  return memcmp(msg.id.idiag_src, client.addr, bytes) == 0 && memcmp(msg.id.idiag_dst, server.addr, bytes) == 0;
}

Found AskKernel(const End& client, const End& server) {
  Found found;
  Socket diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.fd < 0) {
    found.error = errno;
    return found;
  }
  const timeval wait{1, 0};  // the kernel answers at once; never wait long on it
  if (setsockopt(diag.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
    found.error = errno;
    return found;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  const uint32_t sequence = ++gSequence;
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = sequence;
  ask.request.sdiag_family = static_cast<uint8_t>(client.family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = client.port;
  ask.request.id.idiag_dport = server.port;
  memcpy(ask.request.id.idiag_src, client.addr, sizeof client.addr);
  memcpy(ask.request.id.idiag_dst, server.addr, sizeof server.addr);
  ask.request.id.idiag_if = client.scope;
  ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(diag.fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    found.error = errno;
    return found;
  }
  alignas(nlmsghdr) char reply[8192];
  for (;;) {
    const ssize_t n = recv(diag.fd, reply, sizeof reply, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      found.error = errno;
      return found;
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != sequence) continue;
      if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        found.asked = error == ENOENT;  // no such socket: an answer, not a failure
        found.error = error;
        return found;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      found.asked = true;
      // The kernel's lookup of one socket falls back to a listening socket
      // on the client's address and port when no connection has them (the
      // client's is gone): only the connection itself, its four addresses
      // and ports exactly, names the client's user.
      if (!SameConnection(*msg, client, server)) return found;
      found.exists = true;
      found.uid = msg->idiag_uid;
      found.inode = msg->idiag_inode;
      return found;
    }
  }
}

// Whether our own end is still connected: once it is closed, another socket
// could take the client's addresses and port, and its owner is not the
// client's.
bool StillConnected(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  return info.tcpi_state != TCP_CLOSE && info.tcpi_state != TCP_LISTEN;
}

// Whether socket inode `inode` is held by one of this process's descriptors:
// the server's own connection, made by a card or adapter of a run. Its
// descriptor table is read through /proc; a table that cannot be read
// counts as holding it, so that the server never serves itself unknowingly,
// and *why says so.
bool HeldByThisProcess(uint32_t inode, std::string* why) {
  const sysio::Folder fds = sysio::Folder::Open("/proc/self/fd", false);
  if (!fds.ok()) {
    *why = "the server's own descriptors cannot be listed (" + fds.why() +
           "), so a connection it made itself cannot be told apart";
    return true;
  }
  for (const std::string& name : fds.Names()) {
    struct stat st {};
    if (fds.StatusThrough(name, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode) return true;
  }
  return false;
}

PeerUser Gone(const std::string& why) {
  PeerUser p;
  p.kind = PeerUser::Kind::kGone;
  p.why = why;
  return p;
}

}  // namespace

PeerUser FindPeerUser(int fd) {
  sockaddr_storage mine{}, theirs{};
  socklen_t a = sizeof mine, b = sizeof theirs;
  End server, client;
  PeerUser out;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &a) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0) {
    if (errno == ENOTCONN) return Gone("the client closed the connection before its user could be known");
    out.why = std::string("its addresses cannot be read: ") + strerror(errno);
    return out;
  }
  if (!EndOf(mine, &server) || !EndOf(theirs, &client) || server.family != client.family) {
    out.why = "it is no IPv4 or IPv6 connection";
    return out;
  }
  const Found found = AskKernel(client, server);
  if (!found.asked) {
    out.why = std::string("the kernel's socket table cannot be asked: ") + strerror(found.error) + " (error " +
              std::to_string(found.error) + ")";
    return out;
  }
  if (!StillConnected(fd)) return Gone("the client reset the connection before its user could be known");
  if (found.exists && found.inode != 0) {
    out.kind = PeerUser::Kind::kUser;
    out.uid = found.uid;
    // Only the server's user can hold a socket of this process.
    out.heldHere = found.uid == geteuid() && HeldByThisProcess(found.inode, &out.why);
    return out;
  }
  // A socket its owner closed reads as root's and no file holds it: whose
  // it was is no longer known.
  if (found.exists) return Gone("the client closed its socket before its user could be known");
  if (OnThisHost(client)) return Gone("the client's socket on this host is gone: its user cannot be known");
  out.kind = PeerUser::Kind::kRemote;
  return out;
}

}  // namespace monitor
