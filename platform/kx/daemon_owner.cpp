// Judges the user behind the daemon's socket (see daemon_owner.h).
#include "platform/kx/daemon_owner.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "sysio/opener.h"

namespace kx {
namespace {

constexpr uid_t kNoUser = static_cast<uid_t>(-1);

// One end of a TCP connection, an IPv4-mapped IPv6 address taken as the IPv4
// address it carries (the kernel serves such a connection as IPv4). Words as
// they lie in memory, in the order the kernel prints them in /proc.
struct End {
  bool v4 = true;
  uint32_t w[4] = {};
  uint16_t port = 0;  // host order
  bool operator==(const End& o) const {
    return v4 == o.v4 && port == o.port && std::memcmp(w, o.w, sizeof w) == 0;
  }
  bool SameAddress(const End& o) const { return v4 == o.v4 && std::memcmp(w, o.w, sizeof w) == 0; }
  bool Wildcard() const { return w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0; }
};

bool Mapped(const uint32_t w[4]) {
  const in6_addr* a = reinterpret_cast<const in6_addr*>(w);
  return IN6_IS_ADDR_V4MAPPED(a);
}

void SetV6(End* e, const uint32_t w[4]) {
  if (Mapped(w)) {
    e->v4 = true;
    e->w[0] = w[3];
    return;
  }
  e->v4 = false;
  std::memcpy(e->w, w, sizeof e->w);
}

bool EndOf(const sockaddr_storage& ss, End* e) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    e->w[0] = a.sin_addr.s_addr;
    e->port = ntohs(a.sin_port);
    return true;
  }
  if (ss.ss_family != AF_INET6) return false;
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  uint32_t w[4];
  std::memcpy(w, &a.sin6_addr, sizeof w);
  SetV6(e, w);
  e->port = ntohs(a.sin6_port);
  return true;
}

bool Loopback(const End& e) {
  if (e.v4) return (ntohl(e.w[0]) >> 24) == 127;
  return IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(e.w));
}

// An address of one of this host's interfaces.
bool OwnAddress(const End& e) {
  if (Loopback(e)) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return true;  // cannot tell: judge it as local
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, i->ifa_addr, i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    End own;
    found = EndOf(ss, &own) && own.SameAddress(e);
  }
  freeifaddrs(list);
  return found;
}

// "0100007F:3AE6" (IPv4) or 32 hex digits and a port (IPv6), as /proc prints them.
bool ParseEnd(const std::string& text, bool v6, End* e) {
  const size_t colon = text.find(':');
  const size_t digits = v6 ? 32 : 8;
  if (colon != digits || text.size() <= colon + 1) return false;
  uint32_t w[4] = {};
  for (size_t i = 0; i < digits / 8; ++i) {
    char* stop = nullptr;
    const std::string word = text.substr(i * 8, 8);
    w[i] = static_cast<uint32_t>(std::strtoul(word.c_str(), &stop, 16));
    if (*stop != '\0') return false;
  }
  char* stop = nullptr;
  const unsigned long port = std::strtoul(text.c_str() + colon + 1, &stop, 16);
  if (*stop != '\0' || port > 0xffff) return false;
  if (v6) SetV6(e, w);
  else e->w[0] = w[0];
  e->port = static_cast<uint16_t>(port);
  return true;
}

struct Entry {
  End local, remote;
  bool listening = false;
  uid_t uid = kNoUser;
};

// The sockets of one of /proc/net/tcp and tcp6; false when it cannot be read.
bool ReadTable(const char* path, bool v6, std::vector<Entry>* out, std::string* why) {
  const sysio::FileText f = sysio::ReadWholeFile(path, size_t{256} << 20);
  if (f.missing) return true;  // no IPv6 on this host: no such sockets
  if (!f.ok || f.truncated) {
    *why = f.ok ? std::string(path) + " is too large to read" : f.error;
    return false;
  }
  std::istringstream lines(f.text);
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string slot, local, remote, state, queues, timer, retries, uid;
    words >> slot >> local >> remote >> state >> queues >> timer >> retries >> uid;
    Entry e;
    if (uid.empty() || !ParseEnd(local, v6, &e.local) || !ParseEnd(remote, v6, &e.remote)) continue;
    e.listening = state == "0A";
    e.uid = static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10));
    out->push_back(e);
  }
  return true;
}

// Could this listening socket have taken a connection to `daemon`? The
// kernel gives a connection to a listener bound to its exact address (an
// IPv6 one on the mapped address included) before any wildcard one; only
// when there is none, to the wildcard of the port (an IPv6 wildcard takes
// IPv4 connections too unless it is IPv6-only, which /proc does not show:
// it counts).
bool CouldTake(const Entry& e, const End& daemon, bool exactOnly) {
  if (!e.listening || e.local.port != daemon.port) return false;
  if (e.local.SameAddress(daemon)) return true;
  return !exactOnly && e.local.Wildcard() && (!e.local.v4 || daemon.v4);
}

bool ExactListener(const std::vector<Entry>& sockets, const End& daemon) {
  for (const Entry& e : sockets)
    if (e.listening && e.local == daemon) return true;
  return false;
}

std::string Describe(uid_t uid) {
  char buf[1024];
  passwd pw{}, *found = nullptr;
  std::string text = "user " + std::to_string(uid);
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) text += std::string(" (") + found->pw_name + ")";
  return text;
}

// The user KX_DAEMON_USER names (a number or a name); kNoUser when none.
uid_t NamedUser() {
  const char* name = std::getenv("KX_DAEMON_USER");
  if (!name || !*name) return kNoUser;
  if (std::strspn(name, "0123456789") == std::strlen(name)) return static_cast<uid_t>(std::strtoul(name, nullptr, 10));
  char buf[1024];
  passwd pw{}, *found = nullptr;
  return getpwnam_r(name, &pw, buf, sizeof buf, &found) == 0 && found ? found->pw_uid : kNoUser;
}

bool Expected(uid_t uid) {
  return uid != kNoUser && (uid == 0 || uid == geteuid() || uid == NamedUser());
}

std::string Refusal(const std::string& where, uid_t uid) {
  return "the daemon at " + where + " runs as " + Describe(uid) +
         ", not as root, this server's user or the user KX_DAEMON_USER names: nothing was sent to it";
}

std::string Where(const End& e) {
  char text[INET6_ADDRSTRLEN] = "?";
  (void)inet_ntop(e.v4 ? AF_INET : AF_INET6, e.w, text, sizeof text);
  return std::string(text) + " port " + std::to_string(e.port);
}

DaemonOwner JudgeTcp(int fd) {
  DaemonOwner r;
  sockaddr_storage mine{}, theirs{};
  socklen_t a = sizeof mine, b = sizeof theirs;
  End me, daemon;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &a) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0 || !EndOf(mine, &me) || !EndOf(theirs, &daemon)) {
    r.checked = true;
    r.why = "the addresses of the connection to the daemon cannot be read";
    return r;
  }
  if (!OwnAddress(daemon)) {
    r.trusted = true;  // another host: its users are not this host's to judge
    return r;
  }
  r.checked = true;
  std::vector<Entry> sockets;
  if (!ReadTable("/proc/net/tcp", false, &sockets, &r.why) || !ReadTable("/proc/net/tcp6", true, &sockets, &r.why))
    return r;
  const bool exactOnly = ExactListener(sockets, daemon);
  bool listener = false;
  for (const Entry& e : sockets) {
    const bool ours = !e.listening && e.local == daemon && e.remote == me;  // the daemon's end of this connection
    if (!ours && !CouldTake(e, daemon, exactOnly)) continue;
    listener = listener || e.listening;
    if (!Expected(e.uid)) {
      r.why = Refusal(Where(daemon), e.uid);
      return r;
    }
  }
  if (!listener) {
    r.why = "no listening socket for " + Where(daemon) + " is found in /proc/net/tcp or tcp6: its owner cannot be told";
    return r;
  }
  r.trusted = true;
  return r;
}

DaemonOwner JudgeUnix(int fd) {
  DaemonOwner r;
  r.checked = true;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    r.why = "the daemon's user cannot be told (no peer credentials)";
    return r;
  }
  r.trusted = Expected(cred.uid);
  if (!r.trusted) r.why = Refusal("its Unix socket", cred.uid);
  return r;
}

}  // namespace

DaemonOwner JudgeDaemon(int fd, bool unix_socket) { return unix_socket ? JudgeUnix(fd) : JudgeTcp(fd); }

}  // namespace kx
