// A served client of the three ports (see clientconn.h): one wait over the
// socket and a wake-up descriptor does the sending from the queue and the
// time-outs; the requests are read through the peer reader, whose byte source
// sends from the queue while it waits.
#include "launcher/monitor/clientconn.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "launcher/config/settings.h"
#include "launcher/core/support.h"
#include "launcher/monitor/logthrottle.h"
#include "launcher/monitor/netio.h"
#include "launcher/record/runlines.h"
#include "runtime/foundation/msgids.h"

namespace monitor {

namespace {

ClientConn::Clock::time_point After(ClientConn::Clock::time_point from, int seconds) {
  return seconds > 0 ? from + std::chrono::seconds(seconds) : ClientConn::Clock::time_point::max();
}

// A request is bounded by its deadline; its size is bounded by each port,
// which knows its records.
sysio::ReplyLimits RequestLimits() {
  sysio::ReplyLimits limits;
  if (gnClientRequestTimeout > 0) limits.deadline = std::chrono::seconds(gnClientRequestTimeout);
  limits.deadlineSetting = "ClientRequestTimeout";
  return limits;
}

}  // namespace

ClientConn::ClientConn(int fd, const char* port, size_t queueLimit)
    : fd_(fd),
      wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      port_(port),
      peer_(PeerAddress(fd)),
      queue_(queueLimit),
      reader_(fd, RequestLimits(), PortStop(), [this](char* buffer, size_t n) { return Receive(buffer, n); }) {
  SetSocketOptions(fd);
  lastMoved_ = lastSent_ = Clock::now();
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
  // A push of any thread (a run's) may drop the client: the line is the port's.
  const record::RunLinesOfPort lines(port_);
  if (auto line = ClientLine(kMsgSendFailed, detail)) LauncherLogMsg(kMsgSendFailed, line->c_str());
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
    Clock::time_point next = until;
    if (waiting) next = std::min(next, lastSent_ + std::chrono::seconds(SendTimeoutSeconds()));
    sysio::Ready ready;
    sysio::ReadStatus rc = sysio::WaitReady(fd_, waiting, wake_, next, PortStop(), &ready);
    if (rc == sysio::ReadStatus::kStopped) return Wake::kEnd;
    if (rc == sysio::ReadStatus::kFailed) {
      Drop(("wait failed, error " + std::to_string(errno)).c_str());
      return Wake::kEnd;
    }
    if (rc != sysio::ReadStatus::kOk) continue;  // a time-out: the loop tells which
    if (ready.nudged) {
      uint64_t count;
      ssize_t got = read(wake_, &count, sizeof count);
      (void)got;
    }
    // A peer that closed or failed reads as end of data or an error.
    if (ready.readable) return Wake::kReadable;
  }
}

bool ClientConn::AwaitRequest() {
  reader_.Release();  // an idle client holds no buffer; bytes of a next request stay
  Wake w = Wake::kReadable;
  if (reader_.Buffered() == 0) w = Wait(Clock::time_point::max(), true);
  else if (!SendQueued() || NetStopping()) w = Wake::kEnd;
  if (w == Wake::kReadable) {
    reader_.BeginReply();  // the request's deadline runs from its first byte
    return true;
  }
  if (w == Wake::kTimeout) {
    char detail[160];
    snprintf(detail, sizeof detail,
             "%s client (socket %d) closed: idle for %d s (ClientIdleTimeout)", port_, fd_,
             gnClientIdleTimeout);
    if (auto line = ClientLine(kMsgSocketError, detail)) LauncherLogMsg(kMsgSocketError, line->c_str());
  }
  return false;
}

ssize_t ClientConn::Receive(char* buffer, size_t n) {
  for (;;) {
    ssize_t got = recv(fd_, buffer, n, MSG_DONTWAIT);
    if (got > 0) lastMoved_ = Clock::now();
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return got;
    if (errno == EINTR) continue;
    if (Wait(reader_.Budget().Deadline(), false) == Wake::kEnd && dropped_) {
      errno = ECONNABORTED;
      return -1;
    }
    errno = EAGAIN;
    return -1;
  }
}

int ClientConn::ReadEnded(sysio::ReadStatus status) {
  if (status == sysio::ReadStatus::kOk) return NetStopping() ? -1 : 1;
  if (status == sysio::ReadStatus::kEnd) return 0;
  if (status == sysio::ReadStatus::kTimeout) {
    char detail[160];
    snprintf(detail, sizeof detail,
             "%s client (socket %d) closed: its request was not whole %d s after its first byte "
             "(ClientRequestTimeout)",
             port_, fd_, gnClientRequestTimeout);
    if (auto line = ClientLine(kMsgSocketError, detail)) LauncherLogMsg(kMsgSocketError, line->c_str());
  }
  return -1;
}

ssize_t ClientConn::RecvSome(void* buffer, size_t n) {
  size_t got = 0;
  sysio::ReadStatus status = reader_.ReadSome(buffer, n, &got);
  if (status == sysio::ReadStatus::kOk) return static_cast<ssize_t>(got);
  if (status == sysio::ReadStatus::kTimeout) return -2;
  return ReadEnded(status) == 0 ? 0 : -1;
}

int ClientConn::RecvExact(void* buffer, size_t n) { return ReadEnded(reader_.ReadExact(buffer, n)); }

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
    Clock::time_point giveUp = last + std::chrono::seconds(SendTimeoutSeconds());
    if (now >= giveUp) return;
    // A drop from another thread shuts the socket down, which ends this wait.
    if (sysio::WaitWritable(fd_, giveUp, {}) == sysio::ReadStatus::kFailed) return;
  }
}

}  // namespace monitor
