// Framing and field codec of the queue-manager request protocol.
#include "platform/kx/wire.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sysio/peer_reader.h"

namespace kx {

uint8_t Reader::U8() {
  uint8_t v = 0;
  Raw(&v, 1);
  return v;
}

int32_t Reader::I32() {
  int32_t v = 0;
  Raw(&v, sizeof v);
  return v;
}

int64_t Reader::I64() {
  int64_t v = 0;
  Raw(&v, sizeof v);
  return v;
}

void Reader::Raw(void* out, size_t n) {
  if (!ok_ || static_cast<size_t>(end_ - p_) < n) {
    ok_ = false;
    std::memset(out, 0, n);
    return;
  }
  std::memcpy(out, p_, n);
  p_ += n;
}

std::string Reader::Blob(size_t max) {
  int32_t n = I32();
  if (!ok_ || n < 0 || static_cast<size_t>(n) > max || end_ - p_ < n) {
    ok_ = false;
    return {};
  }
  std::string s(p_, static_cast<size_t>(n));
  p_ += n;
  return s;
}

static bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool SendFrame(int fd, const std::string& payload) {
  if (payload.size() > kMaxFrame) return false;
  uint32_t n = static_cast<uint32_t>(payload.size());
  // One send for small frames keeps a request in one segment.
  std::string frame;
  if (n <= 64 * 1024) {
    frame.reserve(4 + n);
    frame.append(reinterpret_cast<const char*>(&n), 4);
    frame.append(payload);
    return SendAll(fd, frame.data(), frame.size());
  }
  return SendAll(fd, reinterpret_cast<const char*>(&n), 4) &&
         SendAll(fd, payload.data(), payload.size());
}

// Never blocks in send: each part goes out as the socket takes it, and
// the waits for room are polls bounded by the deadline.
static bool SendAllBy(int fd, const char* p, size_t n, sysio::Clock::time_point deadline, bool* late) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      static const sysio::StopSignal stop = sysio::HostStop();
      const sysio::ReadStatus room = sysio::WaitWritable(fd, deadline, stop);
      if (room == sysio::ReadStatus::kOk) continue;
      *late = room == sysio::ReadStatus::kTimeout;
      return false;
    }
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool SendFrameBy(int fd, const std::string& payload, sysio::Clock::time_point deadline, bool* late) {
  *late = false;
  if (payload.size() > kMaxFrame) return false;
  const uint32_t n = static_cast<uint32_t>(payload.size());
  if (n <= 64 * 1024) {  // one send keeps a small reply in one segment
    std::string frame;
    frame.reserve(4 + n);
    frame.append(reinterpret_cast<const char*>(&n), 4);
    frame.append(payload);
    return SendAllBy(fd, frame.data(), frame.size(), deadline, late);
  }
  return SendAllBy(fd, reinterpret_cast<const char*>(&n), 4, deadline, late) &&
         SendAllBy(fd, payload.data(), payload.size(), deadline, late);
}

// Through the peer reader: the reply grows only as its bytes arrive (an
// announced length costs nothing until it is sent), and the wait ends at the
// bound or when the server that hosts the binding stops.
sysio::ReadStatus RecvFrameWithin(int fd, std::string* payload, std::chrono::milliseconds bound) {
  sysio::ReplyLimits limits;
  limits.maxBytes = 4 + size_t{kMaxFrame};
  limits.deadline = bound;
  static const sysio::StopSignal stop = sysio::HostStop();
  // Nothing past the frame is taken off the socket: the next frame is not ours.
  size_t left = 4;
  sysio::LineReader in(fd, limits, stop, [fd, &left](char* to, size_t n) -> ssize_t {
    const ssize_t got = recv(fd, to, std::min(n, left), MSG_DONTWAIT);
    if (got > 0) left -= static_cast<size_t>(got);
    return got;
  });
  uint32_t n = 0;
  sysio::ReadStatus status = in.ReadExact(&n, 4);
  if (status != sysio::ReadStatus::kOk) return status;
  if (n > kMaxFrame) return sysio::ReadStatus::kTooLarge;
  left = n;
  payload->clear();
  char chunk[16384];
  while (payload->size() < n) {
    size_t got = 0;
    const size_t want = std::min(sizeof chunk, n - payload->size());
    status = in.ReadSome(chunk, want, &got);
    if (status != sysio::ReadStatus::kOk) return status;
    payload->append(chunk, got);
  }
  return sysio::ReadStatus::kOk;
}

// No bound: kxadm waits as long as its command asked.
bool RecvFrame(int fd, std::string* payload) {
  return RecvFrameWithin(fd, payload, std::chrono::milliseconds(0)) == sysio::ReadStatus::kOk;
}

}  // namespace kx
