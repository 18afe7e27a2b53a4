// Receiving request frames in kxqmd without trusting the length a client
// announces: a frame's buffer grows only as its bytes arrive, a frame larger
// than the daemon's cap is refused, and what all connections hold in
// half-received or just-received frames is bounded by one shared budget
// (counting, while a buffer grows, both the old and the new one). The bytes
// come through the peer reader: a connection that sends nothing for the idle
// time between requests, or does not complete a request within the request
// time from its first byte (however steadily its bytes trickle in), ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sysio/peer_reader.h"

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
  enum class Result { kFrame, kClosed, kTooLarge, kOverBudget, kIdle, kSlow };

  // `idle`: how long the connection may send nothing between requests;
  // `request`: how long one request may take from its first byte (0: without
  // limit; none given: as `idle`).
  FrameInbox(int fd, uint32_t max_frame, InFlightBudget* budget, std::chrono::seconds idle = {},
             std::optional<std::chrono::seconds> request = std::nullopt);
  ~FrameInbox() { Release(); }
  FrameInbox(const FrameInbox&) = delete;
  FrameInbox& operator=(const FrameInbox&) = delete;

  // Reads the next frame into frame(). kClosed also covers a failed socket
  // and a connection that ends inside a frame.
  Result Next();
  const std::string& frame() const { return frame_; }
  // The idle and the request time (for the refusal's text).
  long long idle_seconds() const { return static_cast<long long>(idle_.count()); }
  long long request_seconds() const { return static_cast<long long>(request_.count()); }
  // The length the last frame announced (for the refusal's text).
  uint32_t announced() const { return announced_; }
  // Called when the frame has been handled: a buffer beyond the size most
  // requests need is given back rather than kept for the next frame.
  void Handled();

 private:
  bool Grow(size_t to);
  void Release();

  int fd_;
  sysio::LineReader reader_;
  std::chrono::seconds idle_;
  std::chrono::seconds request_;
  uint32_t max_frame_;
  InFlightBudget* budget_;
  std::string frame_;
  size_t held_ = 0;  // bytes of frame_ charged to the budget
  uint32_t announced_ = 0;
};

}  // namespace kx
