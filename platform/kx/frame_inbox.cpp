// Frame receiving of kxqmd: see frame_inbox.h.
#include "platform/kx/frame_inbox.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace kx {
namespace {

// A buffer this small is kept between frames: most requests fit in it.
constexpr size_t kKeep = 64 * 1024;

// Reads up to n bytes; 0 when the peer closed or the socket failed.
size_t RecvSome(int fd, char* p, size_t n) {
  for (;;) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
}

bool RecvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    size_t got = RecvSome(fd, p, n);
    if (got == 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

}  // namespace

bool InFlightBudget::Take(size_t n) {
  size_t used = used_.load();
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

bool FrameInbox::Grow(size_t to) {
  if (to <= held_) return true;
  if (budget_ && !budget_->Take(to - held_)) return false;
  held_ = to;
  frame_.resize(to);
  return true;
}

void FrameInbox::Release() {
  if (budget_) budget_->Give(held_);
  held_ = 0;
  std::string().swap(frame_);
}

FrameInbox::Result FrameInbox::Next() {
  uint32_t n = 0;
  if (!RecvAll(fd_, reinterpret_cast<char*>(&n), 4)) return Result::kClosed;
  announced_ = n;
  if (n > max_frame_) return Result::kTooLarge;
  // The buffer doubles as the bytes come, so a length announced and never
  // sent costs no more than what did arrive.
  frame_.resize(held_);  // a kept buffer: all of it is usable again
  size_t have = 0;
  while (have < n) {
    if (have == held_) {
      size_t to = std::min<size_t>(n, std::max(kKeep, held_ * 2));
      if (!Grow(to)) return Result::kOverBudget;
    }
    size_t room = std::min<size_t>(n, held_) - have;
    size_t got = RecvSome(fd_, frame_.data() + have, room);
    if (got == 0) return Result::kClosed;
    have += got;
  }
  frame_.resize(n);
  return Result::kFrame;
}

void FrameInbox::Handled() {
  if (held_ > kKeep) Release();
}

}  // namespace kx
