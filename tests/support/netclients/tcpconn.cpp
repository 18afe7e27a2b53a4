// Blocking loopback TCP client for tests.
#include "tests/support/netclients/tcpconn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qrx::test::net {

// Packs and unpacks big-endian fields in byte strings and carries such strings over one blocking
// TCP socket. BE32 and BE16 check no bounds, so callers make sure of the size first. TcpConn owns
// fd_, where -1 means not connected; Connect closes an earlier socket before it opens another.
// Recv and WaitClosed poll against a deadline, so a silent peer cannot hold a test for good.
uint32_t BE32(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t BE16(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// The highest byte goes first: 268 is sent as 0, 0, 1, 12.
void AppendBE32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}
void AppendBE16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xFF));
}
std::string FieldText(const std::string& s, size_t at, size_t size) {
  std::string field = s.substr(at, size);
  // Without a NUL, find gives npos and the whole field is the text.
  return field.substr(0, field.find('\0'));
}

TcpConn::~TcpConn() { Close(); }

void TcpConn::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool TcpConn::Connect(const std::string& host, int port) {
  Close();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Only numeric addresses pass, so no name lookup can delay or change a test.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // SOCK_CLOEXEC keeps the socket out of programs the test starts, which would otherwise hold
    // the connection open after Close.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      fd_ = fd;
      break;
    }
    close(fd);
  }
  freeaddrinfo(list);
  return fd_ >= 0;
}

bool TcpConn::SendAll(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. send may take only part of the data, hence the loop.
    ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> TcpConn::Recv(size_t n, std::chrono::milliseconds limit) {
  std::string out;
  out.reserve(n);
  // One deadline covers all n bytes, so a peer that trickles data gains no extra time.
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    // No more than the missing bytes are asked for; those of the next packet stay in the socket.
    size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    ssize_t got = recv(fd_, buf, want, 0);
    if (got < 0 && errno == EINTR) continue;
    // Bytes gathered so far are dropped with the failure, so the stream cannot be picked up again
    // in mid-packet.
    if (got <= 0) return std::nullopt;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

bool TcpConn::Quiet(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  // A close by the peer also makes the socket readable and so counts as not quiet.
  return poll(&p, 1, static_cast<int>(limit.count())) == 0;
}

bool TcpConn::WaitClosed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t got = recv(fd_, buf, sizeof buf, 0);
    // A reset connection (-1) counts as closed just like an orderly end (0).
    if (got <= 0) return true;
  }
}

void TcpConn::ShrinkReceiveBuffer() {
  int size = 4096;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

}  // namespace qrx::test::net
