// Frame receiving of kxqmd: see frame_inbox.h.
#include "platform/kx/frame_inbox.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>

namespace kx {
namespace {

// A buffer this small is kept between frames: most requests fit in it.
constexpr size_t kKeep = 64 * 1024;

sysio::ReplyLimits RequestLimits(std::chrono::seconds request) {
  sysio::ReplyLimits l;
  l.deadline = request;  // one request, from its first byte
  l.deadlineSetting = "--request-timeout";
  return l;
}

}  // namespace

bool InFlightBudget::Take(size_t n) {
  size_t used = used_.load();
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

FrameInbox::FrameInbox(int fd, uint32_t max_frame, InFlightBudget* budget, std::chrono::seconds idle,
                       std::optional<std::chrono::seconds> request)
    : fd_(fd),
      reader_(fd, RequestLimits(request.value_or(idle))),
      idle_(idle),
      request_(request.value_or(idle)),
      max_frame_(max_frame),
      budget_(budget) {}

// While the bytes move, the old and the new buffer are both held: the new
// one is charged in full first, and the old one given back once it is gone.
bool FrameInbox::Grow(size_t to) {
  if (to <= held_) return true;
  if (budget_ && !budget_->Take(to)) return false;
  std::string bigger(to, '\0');
  std::memcpy(bigger.data(), frame_.data(), std::min(frame_.size(), to));
  frame_.swap(bigger);
  std::string().swap(bigger);
  if (budget_) budget_->Give(held_);
  held_ = to;
  return true;
}

void FrameInbox::Release() {
  if (budget_) budget_->Give(held_);
  const bool large = held_ > kKeep;
  held_ = 0;
  std::string().swap(frame_);
  reader_.Release();
  if (large) malloc_trim(0);  // what a large request held goes back to the system
}

namespace {

FrameInbox::Result Ended(sysio::ReadStatus s) {
  return s == sysio::ReadStatus::kTimeout ? FrameInbox::Result::kSlow : FrameInbox::Result::kClosed;
}

}  // namespace

FrameInbox::Result FrameInbox::Next() {
  if (reader_.Buffered() == 0 && idle_.count() > 0) {
    reader_.Release();  // an idle connection holds no read buffer
    const sysio::ReadStatus w = sysio::WaitReadable(fd_, sysio::Clock::now() + idle_, {});
    if (w == sysio::ReadStatus::kTimeout) return Result::kIdle;
    if (w != sysio::ReadStatus::kOk) return Result::kClosed;
  }
  reader_.BeginReply();
  uint32_t n = 0;
  if (sysio::ReadStatus s = reader_.ReadExact(&n, 4); s != sysio::ReadStatus::kOk) return Ended(s);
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
    size_t got = 0;
    if (sysio::ReadStatus s = reader_.ReadSome(frame_.data() + have, room, &got); s != sysio::ReadStatus::kOk)
      return Ended(s);
    have += got;
  }
  frame_.resize(n);
  return Result::kFrame;
}

void FrameInbox::Handled() {
  if (held_ > kKeep) Release();
}

}  // namespace kx
