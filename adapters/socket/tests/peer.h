// Loopback peers for the socket adapter's tests: free ports, a socat echo
// server, a plain listening socket to accept the adapter's client
// connections, a client that connects to the adapter's listeners, and
// helpers to write exact bytes (one at a time, with stalls, half-closes).
#pragma once

#include <memory>
#include <string>

#include "tests/support/subprocess.h"

namespace qrx::test {

// A port that was free on the loopback address of the given family a moment ago.
int FreePort(bool ipv6);  // FreePort() (testenv.h) reserves one across test processes

// Waits until something accepts connections on host:port (up to 10 s).
bool WaitListening(const std::string& host, int port, bool ipv6 = false);

// socat echoing each connection back through cat, one process per connection.
class SocatEcho {
 public:
  explicit SocatEcho(bool ipv6 = false);
  int port() const { return port_; }
 private:
  int port_;
  std::unique_ptr<Process> proc_;
};

// socat collecting everything it receives on one connection into a file.
class SocatCollect {
 public:
  explicit SocatCollect(const std::string& file);
  int port() const { return port_; }
  // Waits for socat to end (the connection closed) and returns the bytes.
  std::string Finish();
 private:
  int port_;
  std::string file_;
  std::unique_ptr<Process> proc_;
};

// A socket of ours, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  int get() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }
 private:
  int fd_ = -1;
};

// A listening socket on loopback (port 0 = any); Accept waits up to 10 s.
class TcpServer {
 public:
  explicit TcpServer(bool ipv6 = false, int port = 0);
  int port() const { return port_; }
  Fd Accept();
 private:
  Fd fd_;
  int port_ = 0;
};

Fd ConnectTo(const std::string& host, int port, bool ipv6 = false);
// Connects, retrying until the limit (the listener may still be starting).
Fd ConnectRetry(const std::string& host, int port, bool ipv6 = false);
void WriteAll(int fd, const std::string& bytes);
// Reads exactly n bytes (or less when the peer closes or 10 s pass).
std::string ReadN(int fd, size_t n);
// Reads until the peer closes (or 10 s pass).
std::string ReadAll(int fd);
// Bytes sent on our end of an IPv4 loopback connection that the other end
// (the server) has not read yet, from the kernel's table of TCP sockets, and
// what is still queued on our own end; -1 when the connection is not found.
long UnreadByOtherEnd(int fd);
// Bytes written on fd that are still queued on our end (not yet acknowledged).
long QueuedOnOurEnd(int fd);
// True once everything written on fd was read by the other end.
bool AllReadByOtherEnd(int fd);
// A length-prefixed frame: four bytes big-endian, then the bytes.
std::string Sized(const std::string& body, bool countsItself = false);

}  // namespace qrx::test
