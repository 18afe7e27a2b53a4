// One accepted client of the status, monitor or control port, served by its
// own connection thread. Everything the server sends it goes through its
// send queue, which other threads only append to; the connection thread
// sends from the queue while it waits for requests. So a client that stops
// reading never holds up the thread that reports to it: it is dropped when
// its queue is full or no byte of it has gone for the send time-out. Waits
// end at the idle time-out (no byte moved either way) and the request
// time-out (a request begun and not whole), so a silent or half-sent client
// cannot keep its place for ever. Requests are read through the peer reader
// (sysio/peer_reader.h), whose deadline is the request time-out.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <cstddef>
#include <cstdint>

#include "launcher/monitor/sendqueue.h"
#include "sysio/peer_reader.h"

namespace monitor {

// The most bytes waiting for one client; about ten of the largest monitor
// packets.
constexpr size_t kClientQueueLimit = 4 * 1024 * 1024;

class ClientConn {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes a connected socket (closed by its owner, not here) and puts the
  // client options on it. port names the service in the log records.
  ClientConn(int fd, const char* port, size_t queueLimit = kClientQueueLimit);
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  int fd() const { return fd_; }
  // The client's address, the key of its budget of log lines (logthrottle.h).
  const std::string& Peer() const { return peer_; }

  // Waits for the first byte of the next request, sending queued packets
  // meanwhile. True when bytes are there; false when the connection is to
  // end (idle time-out, peer gone, dropped, stop), after logging why.
  bool AwaitRequest();
  // Receives exactly n bytes of the request begun, sending meanwhile. 1 when
  // all arrived, 0 when the peer closed, -1 on a request time-out, a drop,
  // an error or a stop.
  int RecvExact(void* buffer, size_t n);
  // Reads and drops n bytes of the request (as RecvExact).
  int Drain(size_t n);
  // Up to n bytes of what AwaitRequest found: the count, 0 when the peer
  // closed, -1 on an error, a drop or a stop (nothing there by the request
  // time-out is reported as -2).
  ssize_t RecvSome(void* buffer, size_t n);

  // Queues a whole packet for the client; any thread, never waits. False
  // once the client is dropped (its queue was full): its socket is then shut
  // down, so that its connection thread ends.
  bool Queue(SendQueue::Packet packet);
  bool Queue(const void* data, size_t n);

  // Before the socket is closed: sends what still waits, as long as bytes
  // keep going (at most the send time-out without progress).
  void FlushBeforeClose();

  bool Dropped() const { return dropped_; }

 private:
  enum class Wake { kReadable, kTimeout, kEnd };
  // Waits until the socket is readable or `deadline` passes (an idle wait
  // moves its deadline with every byte sent), sending queued packets.
  Wake Wait(Clock::time_point deadline, bool idle);
  // Sends what the socket takes now; false when the client was dropped.
  bool SendQueued();
  // The reader's byte source: one receive, and when nothing is there, sends
  // from the queue until data comes or the request's deadline passes (then
  // "try again", for the reader's own wait to settle it).
  ssize_t Receive(char* buffer, size_t n);
  // Why a request read ended, logged; the RecvExact result.
  int ReadEnded(sysio::ReadStatus status);
  void Drop(const char* why);
  void WakeUp();

  int fd_;
  int wake_;  // eventfd: a packet was queued
  const char* port_;
  std::string peer_;
  SendQueue queue_;
  std::atomic<bool> dropped_{false};
  Clock::time_point lastMoved_;     // the last byte received or sent
  Clock::time_point lastSent_;      // the last byte sent, or when bytes began to wait
  sysio::LineReader reader_;  // its deadline runs from the first byte of a request
};

}  // namespace monitor
