// A client's bounded queue of whole packets (see sendqueue.h). Sends happen
// outside the lock, so appending never waits for a socket.
#include "launcher/monitor/sendqueue.h"

#include <sys/socket.h>

#include <cerrno>

namespace monitor {

// Holds one client's packets under a byte limit. Push appends under lock_, and SendSome copies the
// front pointer, sends unlocked, then locks again to book what went. A Push over the limit closes
// the queue but keeps its packets, so SendSome can still send them; Close drops them.
bool SendQueue::Push(Packet packet) {
  if (packet == nullptr || packet->empty()) return true;
  std::lock_guard<std::mutex> g(lock_);
  if (closed_) return false;
  // With a limit of 100 and 60 bytes waiting, a packet of 50 is refused, yet an empty queue takes
  // one of 500.
  if (bytes_ != 0 && bytes_ + packet->size() > limit_) {
    closed_ = true;
    return false;
  }
  bytes_ += packet->size();
  packets_.push_back(std::move(packet));
  return true;
}

SendQueue::Sent SendQueue::SendSome(int fd, size_t* sent) {
  *sent = 0;
  for (;;) {
    Packet front;
    size_t offset;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (packets_.empty()) return Sent::kEmpty;
      // This shared copy keeps the packet alive if Close clears the queue during the send.
      front = packets_.front();
      offset = headSent_;
    }
    ssize_t n = send(fd, front->data() + offset, front->size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::kBlocked : Sent::kFailed;
    }
    *sent += static_cast<size_t>(n);
    std::lock_guard<std::mutex> g(lock_);
    // Without this check, bytes_ would drop below the zero that Close set and wrap around.
    if (packets_.empty() || packets_.front() != front) return Sent::kFailed;  // closed meanwhile
    bytes_ -= static_cast<size_t>(n);
    headSent_ += static_cast<size_t>(n);
    if (headSent_ == front->size()) {
      packets_.pop_front();
      headSent_ = 0;
    }
  }
}

size_t SendQueue::Bytes() const {
  std::lock_guard<std::mutex> g(lock_);
  return bytes_;
}

bool SendQueue::Closed() const {
  std::lock_guard<std::mutex> g(lock_);
  return closed_;
}

void SendQueue::Close() {
  std::lock_guard<std::mutex> g(lock_);
  closed_ = true;
  packets_.clear();
  headSent_ = 0;
  bytes_ = 0;
}

}  // namespace monitor
