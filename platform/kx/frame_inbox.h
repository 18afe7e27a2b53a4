// Receiving request frames in kxqmd without trusting the length a client
// announces: a frame's buffer grows only as its bytes arrive, a frame larger
// than the daemon's cap is refused, and what all connections hold in
// half-received or just-received frames is bounded by one shared budget.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kx {

// Bytes that frame buffers of all connections may hold at once.
// Threads: any; Take and Give are lock-free.
class InFlightBudget {
 public:
  explicit InFlightBudget(size_t limit) : limit_(limit) {}
  InFlightBudget(const InFlightBudget&) = delete;
  InFlightBudget& operator=(const InFlightBudget&) = delete;

  // Reserves n bytes; false (nothing reserved) when that would pass the limit.
  bool Take(size_t n);
  void Give(size_t n) { used_.fetch_sub(n); }
  size_t used() const { return used_.load(); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// The frames of one connection, read one at a time. The buffer it holds is
// charged to the budget and given back when the inbox ends (or, for a large
// frame, once the frame has been handled).
class FrameInbox {
 public:
  enum class Result { kFrame, kClosed, kTooLarge, kOverBudget };

  FrameInbox(int fd, uint32_t max_frame, InFlightBudget* budget)
      : fd_(fd), max_frame_(max_frame), budget_(budget) {}
  ~FrameInbox() { Release(); }
  FrameInbox(const FrameInbox&) = delete;
  FrameInbox& operator=(const FrameInbox&) = delete;

  // Reads the next frame into frame(). kClosed also covers a failed socket
  // and a connection that ends inside a frame.
  Result Next();
  const std::string& frame() const { return frame_; }
  // The length the last frame announced (for the refusal's text).
  uint32_t announced() const { return announced_; }
  // Called when the frame has been handled: a buffer beyond the size most
  // requests need is given back rather than kept for the next frame.
  void Handled();

 private:
  bool Grow(size_t to);
  void Release();

  int fd_;
  uint32_t max_frame_;
  InFlightBudget* budget_;
  std::string frame_;
  size_t held_ = 0;  // bytes of frame_ charged to the budget
  uint32_t announced_ = 0;
};

}  // namespace kx
