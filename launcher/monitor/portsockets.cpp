// Opens the listening sockets of one port (see portsockets.h).
#include "launcher/monitor/portsockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/core/globals.h"
#include "launcher/core/shownname.h"
#include "launcher/core/support.h"
#include "runtime/foundation/msgids.h"

namespace monitor {

namespace {

// Writes the address as digits without any name lookup, so it cannot stall on a name server. The
// text serves messages and also Resolve's test for duplicates.
std::string Numeric(const sockaddr* sa, socklen_t length) {
  char host[NI_MAXHOST] = "";
  if (getnameinfo(sa, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  return host;
}

// The addresses getaddrinfo gives for host (numeric only when asked), in
// its order, each once.
int Resolve(const std::string& host, bool numericOnly, bool required, std::vector<ListenAddress>* out) {
  addrinfo hints{};
  // AI_NUMERICHOST makes getaddrinfo fail at once on a name instead of looking it up;
  // ListenAddressesFor relies on that for its first try.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | (numericOnly ? AI_NUMERICHOST : 0);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // The service "0" only fills the port field; SetPort writes the real port before the bind.
  int rc = getaddrinfo(host.c_str(), "0", &hints, &list);
  if (rc != 0) return rc;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Guards the memcpy below, which copies ai_addrlen bytes into a fixed sockaddr_storage.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ListenAddress a;
    memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    a.shown = Numeric(ai->ai_addr, ai->ai_addrlen);
    a.required = required;
    // A second entry with the same address would fail its bind as already in use, against our own
    // first socket.
    bool seen = false;
    for (const ListenAddress& b : *out) seen = seen || b.shown == a.shown;
    if (!seen) out->push_back(a);
  }
  freeaddrinfo(list);
  return 0;
}

std::vector<ListenAddress> Loopback() {
  std::vector<ListenAddress> out;
  // 127.0.0.1 always exists; a host may lack ::1 (IPv6 switched off).
  Resolve("127.0.0.1", true, true, &out);
  Resolve("::1", true, false, &out);
  return out;
}

void SetPort(ListenAddress& a, uint16_t port) {
  if (a.addr.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&a.addr)->sin6_port = htons(port);
  else
    reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port = htons(port);
}

// Returns 0 when the socket's address cannot be read; otherwise the port in host byte order.
uint16_t BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A listening socket on a, or -1 with errno set.
int Listening(const ListenAddress& a, bool (*stopping)()) {
  int fd = socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return -1;
  if (a.addr.ss_family == AF_INET6) {
    // The wildcard "::" serves IPv4 clients too; any other IPv6 address
    // serves IPv6 only.
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&a.addr);
    // Set explicitly both ways, since the default is a system setting.
    int v6only = IN6_IS_ADDR_UNSPECIFIED(&a6->sin6_addr) ? 0 : 1;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0)
      LauncherDebug("Error- Unable To Set The IPv6-only Option.", nullptr, errno);
  }
  // Without address reuse, connections of an earlier run still in TIME_WAIT could keep a restarted
  // server from binding its port.
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    LauncherDebug("Error- Unable To Set Port Addr. Reuse Option.", nullptr, errno);
  for (int attempt = 0;; ++attempt) {
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.length) == 0) break;
    // Attempts 0 to 9 each sleep half a second, so a busy address gets up to eleven binds over
    // about five seconds. Any other error ends the loop at once.
    if (errno == EADDRINUSE && attempt < 10 && !stopping()) {
      SleepMs(500);
      continue;
    }
    // close may change errno, and the caller reads the reason from it.
    int err = errno;
    (void)close(fd);
    errno = err;
    return -1;
  }
  if (listen(fd, 10) != 0) {
    int err = errno;
    (void)close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::string Failure(const char* portName, uint16_t port, const std::string& where, int err) {
  return std::string("the ") + portName + " port " + std::to_string(port) + " cannot be opened on " + where + ": " +
         strerror(err) + " (error " + std::to_string(err) + ")";
}

}  // namespace

// Tries the setting as a numeric address first, with no name lookup, and marks that address
// required. Only then is it resolved as a name, whose addresses are optional: one that cannot be
// bound is skipped as long as another opens.
std::vector<ListenAddress> ListenAddressesFor(const std::string& setting, std::string* warning) {
  if (setting.empty()) return Loopback();
  std::vector<ListenAddress> out;
  if (Resolve(setting, true, true, &out) == 0 && !out.empty()) return out;
  out.clear();
  int rc = Resolve(setting, false, false, &out);
  if (rc == 0 && !out.empty()) return out;
  *warning = "ListenAddress \"" + qrx::launcher::ShownName(setting) + "\" is neither an address nor a name that resolves (" +
             (rc != 0 ? gai_strerror(rc) : "no address") +
             "): the status, monitor and control ports listen on 127.0.0.1 and ::1";
  return Loopback();
}

// Opens the addresses in order and either keeps going past an optional one that fails or gives up
// the whole port. The caller owns the descriptors returned in fds.
PortSockets OpenPortSockets(const char* portName, uint16_t port, const std::vector<ListenAddress>& addresses,
                            bool (*stopping)()) {
  PortSockets out;
  out.port = port;
  std::string skipped;
  // Taken by value, because SetPort writes the port into the address and the caller's list is
  // const.
  for (ListenAddress a : addresses) {
    // Uses out.port rather than the argument: with port 0, if the first bind is given 40001, the
    // next address asks for 40001 too.
    SetPort(a, out.port);
    int fd = Listening(a, stopping);
    if (fd < 0) {
      // Saved before the logging calls below, which may change errno.
      int err = errno;
      LauncherLogMsg(kMsgSocketError, ("error " + std::to_string(err)).c_str());
      // A missing ::1 (EADDRNOTAVAIL) is passed over, but the same optional address being in use
      // or forbidden fails the port, as does any failure during a stop.
      if (a.required || err == EADDRINUSE || err == EACCES || stopping()) {
        for (int open : out.fds) (void)close(open);
        out.fds.clear();
        out.error = Failure(portName, out.port, a.shown, err);
        return out;
      }
      // An address the operator did not name on its own (::1 on a host
      // without IPv6, one of several addresses of a name) may be missing.
      LauncherDebug((std::string(portName) + " port: an address is skipped, ").c_str(),
                    Failure(portName, out.port, a.shown, err).c_str());
      // Keeps the latest reason only, reported when no address could be opened.
      skipped = Failure(portName, out.port, a.shown, err);
      continue;
    }
    out.fds.push_back(fd);
    // Every further address gets the port the system chose for the first.
    if (out.port == 0) out.port = BoundPort(fd);
  }
  // Reached with no socket when every address was skipped or the list was empty; one open socket
  // is enough for success.
  if (out.fds.empty())
    out.error = skipped.empty() ? std::string("the ") + portName + " port has no address to listen on" : skipped;
  return out;
}

}  // namespace monitor
