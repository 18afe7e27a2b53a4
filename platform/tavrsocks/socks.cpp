// The SOCKS client: parses the proxy and target texts, connects to the proxy
// and runs the version 5 (RFC 1928, RFC 1929) or version 4/4a request within
// one time limit (QRX_SOCKS_TIMEOUT), handing back the connected descriptor.
#include "platform/tavrsocks.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "sysio/peer_reader.h"

namespace {

// Connects through a SOCKS proxy and gives the caller the descriptor. SOCKSConnect checks both
// texts and the target port first; then a Conn reaches the proxy, and Socks5 or Socks4 negotiates
// over it. Release hands the descriptor out after success, and otherwise the Conn's destructor
// closes it. With scheme "socks", a proxy that does not speak version 5 is asked again in 4a over
// a second Conn. One int carries the outcome: 0 is success, the proxy's own codes fit in a byte,
// the constants from 256 to 258 are verdicts reached here, and 1000 plus errno is a local failure.
enum : int {
  kNoMethod = 255, kAuthRefused = 256, kBadReply = 257, kBadText = 258, kLocal = 1000
};

// The host is kept without brackets, and the port as text, since it may be a number or a service
// name.
struct Endpoint {
  std::string host;
  std::string port;
};

// The scheme is kept in lower case. An empty user means that version 5 offers no password method
// and version 4 sends an empty user field.
struct Proxy {
  std::string scheme;
  std::string user, password;
  Endpoint at;
};

// "host:port" or "[v6]:port".
bool ParseEndpoint(const std::string& text, Endpoint* out) {
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // Something must follow the bracket, and it must be a colon. "[::1]:1080" has its bracket at 4
    // and the colon at 5, so the host is "::1" and the port "1080"; "[::1]" fails the size test.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    out->host = text.substr(1, close - 1);
    out->port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    // A second colon means an IPv6 address without brackets, where the start of the port could not
    // be told.
    if (colon == std::string::npos || text.find(':') != colon) return false;
    out->host = text.substr(0, colon);
    out->port = text.substr(colon + 1);
  }
  return !out->host.empty() && !out->port.empty();
}

bool ParseProxy(const char* text, Proxy* out) {
  const std::string t = text ? text : "";
  const size_t sep = t.find("://");
  if (sep == std::string::npos) return false;
  out->scheme = t.substr(0, sep);
  for (char& c : out->scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (out->scheme != "socks" && out->scheme != "socks5" && out->scheme != "socks4" && out->scheme != "socks4a")
    return false;
  std::string rest = t.substr(sep + 3);
  // The last '@' ends the credentials and the first ':' splits them, so a password may hold both
  // signs: "u:p@q:1@host:1080" gives user "u", password "p@q:1" and the endpoint "host:1080".
  // Nothing is percent-decoded.
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string creds = rest.substr(0, at);
    const size_t colon = creds.find(':');
    out->user = creds.substr(0, colon);
    out->password = colon == std::string::npos ? "" : creds.substr(colon + 1);
    rest = rest.substr(at + 1);
  }
  return ParseEndpoint(rest, &out->at);
}

// Port number of a decimal text or TCP service name; 0 when unknown.
int PortOf(const std::string& text) {
  char* end = nullptr;
  const long n = strtol(text.c_str(), &end, 10);
  // A text that is a number throughout is settled here: "70000" gives 0 and is not looked up as a
  // service name.
  if (end != text.c_str() && *end == '\0') return n > 0 && n < 65536 ? static_cast<int>(n) : 0;
  servent entry{}, *found = nullptr;
  char work[1024];
  if (getservbyname_r(text.c_str(), "tcp", &entry, work, sizeof work, &found) != 0 || found == nullptr) return 0;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

int TimeLimitMs() {
  const char* env = getenv("QRX_SOCKS_TIMEOUT");
  const long s = env ? strtol(env, nullptr, 10) : 0;
  // Zero, negative, non-numeric and values from 86400 up fall back to 30 seconds. The largest
  // accepted value, 86399, gives 86399000 ms, which fits an int.
  return static_cast<int>((s > 0 && s < 86400 ? s : 30) * 1000);
}

// Owns one non-blocking descriptor and the deadline for everything done on it. Pass it by
// reference, because a copy would close the same descriptor a second time.
class Conn {
 public:
  ~Conn() {
    if (fd_ >= 0) (void)close(fd_);
  }
  int fd() const { return fd_; }
  // Gives up ownership, so the destructor no longer closes the descriptor, and makes it blocking
  // again for the caller. Call it only after a successful Open.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }

  // 0, or 1000 + errno.
  int Open(const Endpoint& proxy) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(proxy.host.c_str(), proxy.port.c_str(), &hints, &list) != 0 || list == nullptr)
      return kLocal + EHOSTUNREACH;
    // Tries the resolved addresses in order; if none connects, the error of the last attempt is
    // the one reported.
    int error = ECONNREFUSED;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      fd_ = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd_ < 0) {
        error = errno;
        continue;
      }
      if (connect(fd_, a->ai_addr, a->ai_addrlen) == 0) break;
      error = errno;
      if (error == EINPROGRESS) {
        int pending = 0;
        socklen_t size = sizeof pending;
        const int w = Wait(POLLOUT);
        // Writability alone only says that the connect attempt has ended; SO_ERROR tells whether
        // it succeeded.
        if (w > 0 && getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending == 0) break;
        error = w == 0 ? ETIMEDOUT : pending != 0 ? pending : errno;
      }
      (void)close(fd_);
      fd_ = -1;
    }
    freeaddrinfo(list);
    return fd_ >= 0 ? 0 : kLocal + error;
  }

  int Write(const std::vector<unsigned char>& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      // A send may take only part of the bytes, so the loop goes on from `at`. MSG_NOSIGNAL turns
      // a closed peer into an error return instead of a SIGPIPE that could end the process.
      const ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        const int w = Wait(POLLOUT);
        if (w > 0) continue;
        return kLocal + (w == 0 ? ETIMEDOUT : errno);
      }
      return kLocal + errno;
    }
    return 0;
  }

  // Reads exactly n bytes; the end of the connection is a malformed reply.
  int Read(unsigned char* out, size_t n) {
    size_t at = 0;
    while (at < n) {
      const ssize_t got = recv(fd_, out + at, n - at, 0);
      if (got > 0) {
        at += static_cast<size_t>(got);
        continue;
      }
      if (got == 0) return kBadReply;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        const int w = Wait(POLLIN);
        if (w > 0) continue;
        return kLocal + (w == 0 ? ETIMEDOUT : errno);
      }
      return kLocal + errno;
    }
    return 0;
  }

 private:
  // 1 ready, 0 out of time, -1 failed (errno). Every wait of one
  // negotiation shares its deadline, so a proxy that answers a byte at a
  // time cannot stretch it, and goes through the peer reader's wait, which
  // also ends when the server stops.
  int Wait(short events) {
    static const sysio::StopSignal stop = sysio::HostStop();
    const sysio::ReadStatus s = events == POLLIN ? sysio::WaitReadable(fd_, deadline_, stop)
                                                 : sysio::WaitWritable(fd_, deadline_, stop);
    if (s == sysio::ReadStatus::kOk) return 1;
    // A stop sets errno to ECANCELED, so Read and Write report it as 1000 + ECANCELED, apart from
    // a time-out.
    if (s == sysio::ReadStatus::kStopped) errno = ECANCELED;
    return s == sysio::ReadStatus::kTimeout ? 0 : -1;
  }
  int fd_ = -1;
  // Fixed when the Conn is made, before Open, so connecting and negotiating draw on the same time.
  // The 4a retry uses a new Conn and so gets a fresh limit.
  const sysio::Clock::time_point deadline_ = sysio::Clock::now() + std::chrono::milliseconds(TimeLimitMs());
};

void PutPort(std::vector<unsigned char>* b, int port) {
  b->push_back(static_cast<unsigned char>(port >> 8));
  b->push_back(static_cast<unsigned char>(port & 255));
}

// Version 5. `notSpoken` is set when the proxy answers the greeting with
// another version or closes (the caller may fall back to 4a).
int Socks5(Conn& c, const Proxy& proxy, const Endpoint& target, int port, bool* notSpoken) {
  *notSpoken = false;
  const bool creds = !proxy.user.empty();
  // The bytes are the version, the number of methods and the methods: {5, 1, 0} without a user,
  // {5, 2, 0, 2} with one.
  std::vector<unsigned char> hello = {5, static_cast<unsigned char>(creds ? 2 : 1), 0};
  if (creds) hello.push_back(2);
  if (const int rc = c.Write(hello)) return rc;
  unsigned char reply[4];
  // Only a close at this point counts as not speaking version 5. A time-out or a reset comes back
  // as 1000 + errno and leads to no second attempt.
  if (const int rc = c.Read(reply, 2)) {
    *notSpoken = rc == kBadReply;
    return rc;
  }
  if (reply[0] != 5) {
    *notSpoken = true;
    return kBadReply;
  }
  // Method 2 is accepted only if it was offered; a choice outside the offer ends the negotiation
  // like 0xFF, the proxy's answer that no method suits it.
  if (reply[1] == 0xFF || (reply[1] != 0 && !(creds && reply[1] == 2))) return kNoMethod;
  if (reply[1] == 2) {
    // Each length travels in a single byte, so longer texts cannot be expressed.
    if (proxy.user.size() > 255 || proxy.password.size() > 255) return kBadText;
    std::vector<unsigned char> auth = {1, static_cast<unsigned char>(proxy.user.size())};
    auth.insert(auth.end(), proxy.user.begin(), proxy.user.end());
    auth.push_back(static_cast<unsigned char>(proxy.password.size()));
    auth.insert(auth.end(), proxy.password.begin(), proxy.password.end());
    // The result is kept until after the fill, so the buffer with the password is overwritten
    // after a failed write too.
    const int rc = c.Write(auth);
    std::fill(auth.begin(), auth.end(), 0);
    if (rc) return rc;
    if (const int r = c.Read(reply, 2)) return r;
    if (reply[1] != 0) return kAuthRefused;
  }
  std::vector<unsigned char> req = {5, 1, 0};
  unsigned char addr[16];
  // Address literals travel as 4 or 16 raw bytes. Any other text goes as a length byte and the
  // name, which leaves the lookup to the proxy.
  if (inet_pton(AF_INET, target.host.c_str(), addr) == 1) {
    req.push_back(1);
    req.insert(req.end(), addr, addr + 4);
  } else if (inet_pton(AF_INET6, target.host.c_str(), addr) == 1) {
    req.push_back(4);
    req.insert(req.end(), addr, addr + 16);
  } else {
    if (target.host.size() > 255) return kBadText;
    req.push_back(3);
    req.push_back(static_cast<unsigned char>(target.host.size()));
    req.insert(req.end(), target.host.begin(), target.host.end());
  }
  PutPort(&req, port);
  if (const int rc = c.Write(req)) return rc;
  if (const int rc = c.Read(reply, 4)) return rc;
  if (reply[0] != 5) return kBadReply;
  // The proxy's refusal code is returned as it is, for example 5. The rest of the reply stays
  // unread because the connection is given up.
  if (reply[1] != 0) return reply[1];
  size_t rest = 0;
  unsigned char len = 0;
  switch (reply[3]) {
    case 1: rest = 4; break;
    case 4: rest = 16; break;
    case 3:
      if (const int rc = c.Read(&len, 1)) return rc;
      rest = len;
      break;
    default: return kBadReply;
  }
  unsigned char bound[258];
  // The bound address and its two port bytes are read only to be dropped: left in the stream, they
  // would reach the caller as the target's first data. The longest case is a name of 255 bytes
  // plus 2, 257 in all, which fits the buffer.
  return c.Read(bound, rest + 2);
}

// Version 4, or 4a when `remoteName` (the proxy resolves the name).
int Socks4(Conn& c, const Proxy& proxy, const Endpoint& target, int port, bool remoteName) {
  std::vector<unsigned char> req = {4, 1};
  PutPort(&req, port);
  in_addr a{};
  bool literal = inet_pton(AF_INET, target.host.c_str(), &a) == 1;
  // Plain version 4 carries only an IPv4 address, so the name is resolved on this side, and a
  // target without one ends as EHOSTUNREACH.
  if (!literal && !remoteName) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(target.host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return kLocal + EHOSTUNREACH;
    a = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
    freeaddrinfo(list);
    literal = true;
  }
  const unsigned char* ip = reinterpret_cast<const unsigned char*>(&a);
  if (literal) req.insert(req.end(), ip, ip + 4);
  else req.insert(req.end(), {0, 0, 0, 1});
  req.insert(req.end(), proxy.user.begin(), proxy.user.end());
  req.push_back(0);
  if (!literal) {
    req.insert(req.end(), target.host.begin(), target.host.end());
    req.push_back(0);
  }
  if (const int rc = c.Write(req)) return rc;
  unsigned char reply[8];
  if (const int rc = c.Read(reply, 8)) return rc;
  // A version 4 reply starts with 0, not with 4.
  if (reply[0] != 0) return kBadReply;
  return reply[1] == 90 ? 0 : reply[1];
}

}  // namespace

extern "C" {

QRX_EXPORT int SOCKSConnect(const char* targetText, const char* server, char* usedServer,
                            int* descriptor) {
  if (descriptor) *descriptor = -1;
  if (usedServer) usedServer[0] = '\0';
  // Everything up to the port lookup runs before a socket is made, so a bad text costs no
  // connection. `descriptor` and `usedServer` are already reset by then and hold -1 and "" after a
  // failure.
  Proxy proxy;
  Endpoint target;
  if (descriptor == nullptr || targetText == nullptr || !ParseProxy(server, &proxy) ||
      !ParseEndpoint(targetText, &target))
    return kBadText;
  const int port = PortOf(target.port);
  if (port == 0) return kBadText;
  int rc = 0;
  Conn c;
  if ((rc = c.Open(proxy.at)) != 0) return rc;
  std::string used = proxy.scheme;
  if (proxy.scheme == "socks" || proxy.scheme == "socks5") {
    bool notSpoken = false;
    rc = Socks5(c, proxy, target, port, &notSpoken);
    used = "socks5";
    // Only the general scheme "socks" falls back; "socks5" insists on version 5 and returns its
    // error.
    if (rc != 0 && notSpoken && proxy.scheme == "socks") {
      Conn again;
      if ((rc = again.Open(proxy.at)) != 0) return rc;
      rc = Socks4(again, proxy, target, port, true);
      used = "socks4a";
      if (rc == 0) *descriptor = again.Release();
    } else if (rc == 0) {
      *descriptor = c.Release();
    }
  } else {
    rc = Socks4(c, proxy, target, port, proxy.scheme == "socks4a");
    if (rc == 0) *descriptor = c.Release();
  }
  if (rc == 0 && usedServer != nullptr) {
    const bool v6 = proxy.at.host.find(':') != std::string::npos;
    // The caller's buffer must hold at least 512 bytes. The credentials are left out of the text,
    // and an IPv6 host gets its brackets back.
    snprintf(usedServer, 512, "%s://%s%s%s:%s", used.c_str(), v6 ? "[" : "", proxy.at.host.c_str(),
             v6 ? "]" : "", proxy.at.port.c_str());
  }
  return rc;
}

}  // extern "C"
