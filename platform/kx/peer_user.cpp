// The user at the other end of a kxqmd connection (see peer_user.h).
#include "platform/kx/peer_user.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

namespace kx {
namespace {

// Closes a descriptor on scope exit.
struct Descriptor {
  explicit Descriptor(int d) : fd(d) {}
  ~Descriptor() {
    if (fd >= 0) (void)close(fd);  // a socket only read from: nothing to lose
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

// The owner of the TCP socket whose local end is the peer's address and
// whose remote end is ours: the client's own socket (the port listens on the
// loopback address only, so the client is on this host). The kernel finds
// that one socket by its addresses (a socket-diagnostics request), so the
// cost does not grow with the number of sockets on the host.
uid_t TcpPeerUser(int fd) {
  sockaddr_in mine{}, theirs{};
  socklen_t a = sizeof mine, b = sizeof theirs;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &a) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0 || mine.sin_family != AF_INET ||
      theirs.sin_family != AF_INET)
    return kUnknownUser;
  Descriptor diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.fd < 0) return kUnknownUser;
  const timeval wait{1, 0};  // the kernel answers at once; never wait long on it
  if (setsockopt(diag.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return kUnknownUser;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = theirs.sin_port;  // the client's socket: its source is the peer's end
  ask.request.id.idiag_dport = mine.sin_port;
  ask.request.id.idiag_src[0] = theirs.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = mine.sin_addr.s_addr;
  ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(diag.fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return kUnknownUser;
  alignas(nlmsghdr) char reply[8192];
  const ssize_t n = recv(diag.fd, reply, sizeof reply, 0);
  if (n < 0) return kUnknownUser;
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    return static_cast<uid_t>(found->idiag_uid);
  }
  return kUnknownUser;
}

}  // namespace

uid_t PeerUser(int fd, bool unix_socket) {
  if (!unix_socket) return TcpPeerUser(fd);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return kUnknownUser;
  return cred.uid;
}

std::string UserName(uid_t uid) {
  return uid == kUnknownUser ? std::string("an unknown user") : "user " + std::to_string(uid);
}

bool UserSlots::Take(uid_t uid) {
  size_t& held = held_[uid];
  if (uid != owner_ && held >= per_user_) {
    if (held == 0) held_.erase(uid);
    return false;
  }
  ++held;
  return true;
}

void UserSlots::Give(uid_t uid) {
  auto it = held_.find(uid);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

}  // namespace kx
