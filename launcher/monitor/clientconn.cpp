// A served client of the three ports (see clientconn.h): one poll over the
// socket and a wake-up descriptor does the reading waits, the sending from
// the queue and the time-outs together.
#include "launcher/monitor/clientconn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "launcher/config/settings.h"
#include "launcher/core/support.h"
#include "launcher/monitor/netio.h"

namespace monitor {

namespace {

constexpr int kSliceMs = 200;  // how soon a waiting thread notices a stop

ClientConn::Clock::time_point After(ClientConn::Clock::time_point from, int seconds) {
  return seconds > 0 ? from + std::chrono::seconds(seconds) : ClientConn::Clock::time_point::max();
}

}  // namespace

ClientConn::ClientConn(int fd, const char* port, size_t queueLimit)
    : fd_(fd), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), port_(port), queue_(queueLimit) {
  SetSocketOptions(fd);
  lastMoved_ = lastSent_ = requestStart_ = Clock::now();
}

ClientConn::~ClientConn() {
  if (wake_ >= 0) (void)close(wake_);
}

void ClientConn::WakeUp() {
  if (wake_ < 0) return;
  uint64_t one = 1;
  ssize_t rc = write(wake_, &one, sizeof one);
  (void)rc;  // a full counter already wakes the thread
}

void ClientConn::Drop(const char* why) {
  if (dropped_.exchange(true)) return;
  queue_.Close();
  char detail[200];
  snprintf(detail, sizeof detail, "%s client (socket %d) dropped: %s", port_, fd_, why);
  LauncherLogMsg(4114, detail);
  shutdown(fd_, SHUT_RDWR);
  WakeUp();
}

bool ClientConn::Queue(SendQueue::Packet packet) {
  if (dropped_) return false;
  if (!queue_.Push(std::move(packet))) {
    char why[120];
    snprintf(why, sizeof why, "it does not read what is sent to it (more than %zu bytes waiting)",
             kClientQueueLimit);
    Drop(why);
    return false;
  }
  WakeUp();
  return true;
}

bool ClientConn::Queue(const void* data, size_t n) {
  return Queue(std::make_shared<const std::string>(static_cast<const char*>(data), n));
}

bool ClientConn::SendQueued() {
  if (dropped_) return false;
  size_t sent = 0;
  SendQueue::Sent rc = queue_.SendSome(fd_, &sent);
  Clock::time_point now = Clock::now();
  if (sent > 0) lastMoved_ = lastSent_ = now;
  if (rc == SendQueue::Sent::kFailed) {
    Drop(("send failed, error " + std::to_string(errno)).c_str());
    return false;
  }
  if (rc == SendQueue::Sent::kEmpty) {
    lastSent_ = now;  // nothing waits: a later wait for room starts from here
    return true;
  }
  if (now - lastSent_ >= std::chrono::seconds(SendTimeoutSeconds())) {
    Drop(("no byte taken for " + std::to_string(SendTimeoutSeconds()) + " seconds").c_str());
    return false;
  }
  return true;
}

ClientConn::Wake ClientConn::Wait(Clock::time_point deadline, bool idle) {
  for (;;) {
    if (!SendQueued()) return Wake::kEnd;
    if (NetStopping()) return Wake::kEnd;
    Clock::time_point now = Clock::now();
    Clock::time_point until = idle ? After(lastMoved_, gnClientIdleTimeout) : deadline;
    if (now >= until) return Wake::kTimeout;
    bool waiting = queue_.Bytes() > 0;
    Clock::time_point next = now + std::chrono::milliseconds(kSliceMs);
    if (waiting) next = std::min(next, lastSent_ + std::chrono::seconds(SendTimeoutSeconds()));
    next = std::min(next, until);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    pollfd p[2] = {{fd_, static_cast<short>(POLLIN | (waiting ? POLLOUT : 0)), 0}, {wake_, POLLIN, 0}};
    int rc = poll(p, wake_ >= 0 ? 2 : 1, static_cast<int>(ms));
    if (rc < 0 && errno != EINTR) {
      Drop(("wait failed, error " + std::to_string(errno)).c_str());
      return Wake::kEnd;
    }
    if (rc <= 0) continue;
    if (p[1].revents & POLLIN) {
      uint64_t count;
      ssize_t got = read(wake_, &count, sizeof count);
      (void)got;
    }
    // A peer that closed or failed reads as end of data or an error.
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) return Wake::kReadable;
  }
}

bool ClientConn::AwaitRequest() {
  Wake w = Wait(Clock::time_point::max(), true);
  if (w == Wake::kReadable) {
    requestStart_ = Clock::now();
    return true;
  }
  if (w == Wake::kTimeout) {
    char detail[160];
    snprintf(detail, sizeof detail,
             "%s client (socket %d) closed: idle for %d s (ClientIdleTimeout)", port_, fd_,
             gnClientIdleTimeout);
    LauncherLogMsg(4105, detail);
  }
  return false;
}

ssize_t ClientConn::RecvSome(void* buffer, size_t n) {
  ssize_t got = recv(fd_, buffer, n, MSG_DONTWAIT);
  if (got > 0) lastMoved_ = Clock::now();
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -2;
  return got;
}

int ClientConn::RecvExact(void* buffer, size_t n) {
  auto* p = static_cast<char*>(buffer);
  while (n > 0) {
    ssize_t got = RecvSome(p, n);
    if (got == 0) return 0;
    if (got == -1) return -1;
    if (got > 0) {
      p += got;
      n -= static_cast<size_t>(got);
      continue;
    }
    Wake w = Wait(After(requestStart_, gnClientRequestTimeout), false);
    if (w == Wake::kEnd) return -1;
    if (w == Wake::kTimeout) {
      char detail[160];
      snprintf(detail, sizeof detail,
               "%s client (socket %d) closed: its request was not whole %d s after its first byte "
               "(ClientRequestTimeout)",
               port_, fd_, gnClientRequestTimeout);
      LauncherLogMsg(4105, detail);
      return -1;
    }
  }
  return NetStopping() ? -1 : 1;
}

int ClientConn::Drain(size_t n) {
  char sink[4096];
  while (n > 0) {
    size_t part = std::min(n, sizeof sink);
    int rc = RecvExact(sink, part);
    if (rc != 1) return rc;
    n -= part;
  }
  return 1;
}

void ClientConn::FlushBeforeClose() {
  Clock::time_point last = Clock::now();
  while (!dropped_) {
    size_t sent = 0;
    SendQueue::Sent rc = queue_.SendSome(fd_, &sent);
    if (rc != SendQueue::Sent::kBlocked) return;  // all gone, or the peer is gone
    Clock::time_point now = Clock::now();
    if (sent > 0) last = now;
    if (now - last >= std::chrono::seconds(SendTimeoutSeconds())) return;
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, kSliceMs) < 0 && errno != EINTR) return;
  }
}

}  // namespace monitor
