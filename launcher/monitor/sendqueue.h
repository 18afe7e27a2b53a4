// The packets waiting to go to one client of the status or monitor port.
// Threads that report (map workers, the resource manager) only append
// here, so a client that reads slowly or not at all never holds them up;
// the client's own connection thread sends from the front whenever the
// socket takes bytes. The queue is bounded: a packet that would pass the
// bound closes the queue for good, and the client is then dropped.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace monitor {

class SendQueue {
 public:
  // One packet, shared by every client it goes to.
  using Packet = std::shared_ptr<const std::string>;

  enum class Sent { kEmpty, kBlocked, kFailed };

  // limitBytes: the most bytes waiting at once; a single packet is always
  // taken by an empty queue, whatever its size.
  explicit SendQueue(size_t limitBytes) : limit_(limitBytes) {}

  // Appends a whole packet. False when it does not fit, or the queue was
  // closed before: the queue then takes nothing more. Any thread.
  bool Push(Packet packet);

  // Sends from the front without waiting (the socket is non-blocking, or
  // MSG_DONTWAIT is used), until the queue is empty (kEmpty), the socket
  // takes no more (kBlocked) or a send fails (kFailed). *sent gets the
  // number of bytes that went. Only one thread may send.
  Sent SendSome(int fd, size_t* sent);

  // Bytes still waiting (the rest of a packet begun included).
  size_t Bytes() const;
  bool Closed() const;
  // Closes the queue and drops what waits (the client is going).
  void Close();

 private:
  mutable std::mutex lock_;
  std::deque<Packet> packets_;
  size_t headSent_ = 0;  // bytes of the front packet already sent
  size_t bytes_ = 0;     // bytes waiting
  size_t limit_;
  bool closed_ = false;
};

}  // namespace monitor
