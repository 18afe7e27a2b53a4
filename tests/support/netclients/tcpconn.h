// A blocking TCP connection for test clients: connect to a loopback port,
// send whole buffers, receive an exact number of bytes with a time-out, and
// big-endian field helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qrx::test::net {

uint32_t BE32(const std::string& s, size_t at);
uint16_t BE16(const std::string& s, size_t at);
void AppendBE32(std::string& s, uint32_t v);
void AppendBE16(std::string& s, uint16_t v);
// The NUL-terminated text inside a fixed field.
std::string FieldText(const std::string& s, size_t at, size_t size);

class TcpConn {
 public:
  TcpConn() = default;
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  TcpConn(TcpConn&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

  // host "127.0.0.1" or "::1"; false when the connection was refused.
  bool Connect(const std::string& host, int port);
  bool SendAll(const std::string& data);
  // Exactly n bytes, or nothing when the peer closed or the time ran out.
  std::optional<std::string> Recv(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when nothing arrives within the limit (the peer stays quiet).
  bool Quiet(std::chrono::milliseconds limit);
  // True when the peer closes within the limit (bytes before it are dropped).
  bool WaitClosed(std::chrono::milliseconds limit);
  // A small receive buffer, so that a client that does not read fills up soon.
  void ShrinkReceiveBuffer();
  int fd() const { return fd_; }
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace qrx::test::net
