// Loopback peers for the socket adapter's tests: see peer.h.
#include "adapters/socket/tests/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

// Returns a stream socket bound to loopback but not yet listening; the caller owns the descriptor.
// On return ss holds the address actually bound, which is how callers learn the port they got. A
// failed bind closes the socket before throwing.
int Bound(bool ipv6, int port, sockaddr_storage* ss) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // Lets the bind succeed while closed connections of an earlier listener on the same port are
  // still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t len;
  *ss = {};
  if (ipv6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(uint16_t(port));
    sa->sin6_addr = in6addr_loopback;
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(uint16_t(port));
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *sa;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(ss), len) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  // getsockname reads len as the room available, so it is set back to the full storage size. A
  // requested port 0 is replaced in ss by the one the kernel assigned.
  len = sizeof *ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(ss), &len);
  return fd;
}

int PortOf(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port)
                                  : ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
}

// Also true when the peer has closed or reset the connection: the recv that follows then returns
// at once and reports it. False means the time ran out or poll failed.
bool Readable(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

}  // namespace

int FreePort(bool ipv6) {
  sockaddr_storage ss;
  int fd = Bound(ipv6, 0, &ss);
  close(fd);
  return PortOf(ss);
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

// The old descriptor is closed at once, so assigning an empty Fd is how a test ends a connection
// early. The source is set to -1 so that its destructor does not close the descriptor handed over.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// The host must be a numeric address, since inet_pton resolves no names. A refused connection
// gives an empty Fd, whose get() is -1.
Fd ConnectTo(const std::string& host, int port, bool ipv6) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(uint16_t(port));
    inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host.c_str(), &sa->sin_addr);
    len = sizeof *sa;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return Fd();
  }
  return Fd(fd);
}

Fd ConnectRetry(const std::string& host, int port, bool ipv6) {
  Fd fd;
  WaitFor([&] {
    fd = ConnectTo(host, port, ipv6);
    return fd.get() >= 0;
  }, std::chrono::seconds(10));
  return fd;
}

bool WaitListening(const std::string& host, int port, bool ipv6) {
  // The temporary Fd closes each probe straight away, but the listener still sees it as a real
  // connection.
  return WaitFor([&] { return ConnectTo(host, port, ipv6).get() >= 0; }, std::chrono::seconds(10));
}

SocatEcho::SocatEcho(bool ipv6) : port_(FreePort(ipv6)) {
  // With fork socat goes on listening after the probe below has used a connection. The brackets
  // keep the colons of ::1 apart from socat's own separators.
  std::string listen = ipv6 ? "TCP6-LISTEN:" + std::to_string(port_) + ",bind=[::1],reuseaddr,fork"
                            : "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork";
  ProcessOptions o;
  o.capture = false;
  proc_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/socat", listen, "EXEC:cat"}, o);
  if (!WaitListening(ipv6 ? "::1" : "127.0.0.1", port_, ipv6)) throw std::runtime_error("socat did not start");
}

SocatCollect::SocatCollect(const std::string& file) : port_(FreePort()), file_(file) {
  ProcessOptions o;
  o.capture = false;
  proc_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/socat", "-u", "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr",
                               "CREATE:" + file},
      o);
  // Probing would use up its single connection: wait for the port to be bound instead.
  WaitFor([&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    // On Linux two sockets with this option may share a port while neither listens. The probe's
    // bind therefore still succeeds when socat has only bound the port, and starts failing once it
    // listens.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    bool taken = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0;
    close(fd);
    return taken;
  }, std::chrono::seconds(10));
}

std::string SocatCollect::Finish() {
  proc_->Wait(std::chrono::seconds(10));
  return ReadFile(file_);
}

TcpServer::TcpServer(bool ipv6, int port) {
  sockaddr_storage ss;
  fd_ = Fd(Bound(ipv6, port, &ss));
  port_ = PortOf(ss);
  // The backlog lets a client's connect complete before Accept is called, so one thread can open a
  // card first and accept it afterwards.
  listen(fd_.get(), 16);
}

Fd TcpServer::Accept() {
  if (!Readable(fd_.get(), 10000)) return Fd();
  // Close-on-exec keeps the connection out of programs started later, where a copy would hold it
  // open after the test closes its own.
  return Fd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

namespace {
int PortOf(int fd, bool ours) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  const int rc = ours ? getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n)
                      : getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return rc == 0 ? ntohs(a.sin_port) : -1;
}
}  // namespace

long UnreadByOtherEnd(int fd) {
  // The wanted row is the other end's, so the ports are swapped: if our port is 40000 and the
  // server's 5000, it has local port 5000 (1388 in hex) and remote port 40000. Its rx column is
  // what the server has not read.
  const int theirs = PortOf(fd, false), ours = PortOf(fd, true);
  std::istringstream table(ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    unsigned slot, local, localPort, remote, remotePort, state;
    unsigned long tx, rx;
    if (std::sscanf(line.c_str(), " %u: %X:%X %X:%X %X %lX:%lX", &slot, &local, &localPort, &remote, &remotePort,
                    &state, &tx, &rx) == 8 &&
        int(localPort) == theirs && int(remotePort) == ours)
      return long(rx);
  }
  return -1;
}

long QueuedOnOurEnd(int fd) {
  int queued = -1;
  return ioctl(fd, SIOCOUTQ, &queued) == 0 ? long(queued) : -1;
}

// The order matters: once our queue is empty, every byte has reached the other end, so a zero
// there means read. Checked the other way round, bytes could arrive between the two calls and be
// missed. A lookup that fails gives -1 and so false.
bool AllReadByOtherEnd(int fd) { return QueuedOnOurEnd(fd) == 0 && UnreadByOtherEnd(fd) == 0; }

void WriteAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // test process.
    ssize_t w = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += size_t(w);
  }
}

std::string ReadN(int fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n && Readable(fd, 10000)) {
    // Asking for no more than is missing leaves later bytes on the socket for the next read. The
    // ten seconds apply to each wait, not to the whole read.
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  while (Readable(fd, 10000)) {
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    // A close, a reset and a silent peer all end the loop alike, and the bytes received so far are
    // returned.
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

std::string Sized(const std::string& body, bool countsItself) {
  // "hello" gets the prefix 0 0 0 5, or 0 0 0 9 when the prefix counts its own four bytes; an
  // empty body then gives 4.
  uint32_t n = uint32_t(body.size() + (countsItself ? 4 : 0));
  std::string s = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return s + body;
}

}  // namespace qrx::test
