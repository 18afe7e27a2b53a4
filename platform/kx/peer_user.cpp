// The user at the other end of a kxqmd connection (see peer_user.h).
#include "platform/kx/peer_user.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <sstream>

#include "sysio/opener.h"

namespace kx {
namespace {

// An IPv4 address and port as the kernel's table writes them.
std::string TableAddress(const sockaddr_in& a) {
  char text[32];
  (void)std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr),
                      static_cast<unsigned>(ntohs(a.sin_port)));
  return text;
}

// The owner of the TCP socket whose local end is the peer's address and
// whose remote end is ours: the client's own socket (the port listens on the
// loopback address only, so the client is on this host).
uid_t TcpPeerUser(int fd) {
  sockaddr_in mine{}, theirs{};
  socklen_t a = sizeof mine, b = sizeof theirs;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &a) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0 || mine.sin_family != AF_INET ||
      theirs.sin_family != AF_INET)
    return kUnknownUser;
  const std::string local = TableAddress(theirs), remote = TableAddress(mine);
  // One line of about 150 bytes per socket: a cap of 64 MiB covers hundreds
  // of thousands of sockets.
  const sysio::FileText table = sysio::ReadWholeFile("/proc/net/tcp", size_t{64} << 20);
  if (!table.ok) return kUnknownUser;
  std::istringstream lines(table.text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues, timer, retransmits;
    long long uid = -1;
    if (!(fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (from == local && to == remote && uid >= 0) return static_cast<uid_t>(uid);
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
