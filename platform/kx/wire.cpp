// Framing and field codec of the queue-manager request protocol.
#include "platform/kx/wire.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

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

static bool RecvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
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

bool RecvFrame(int fd, std::string* payload) {
  uint32_t n = 0;
  if (!RecvAll(fd, reinterpret_cast<char*>(&n), 4) || n > kMaxFrame) return false;
  payload->resize(n);
  return n == 0 || RecvAll(fd, payload->data(), n);
}

}  // namespace kx
