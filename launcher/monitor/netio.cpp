// Socket helpers of the three servers. Client sockets are non-blocking, so
// every send waits for room with poll (descriptors may exceed 1023) and a
// deadline, and a peer that stops reading costs at most the send time-out.
#include "launcher/monitor/netio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "launcher/core/globals.h"
#include "launcher/core/support.h"
#include "launcher/monitor/monitoring.h"

namespace monitor {

namespace {

constexpr int kSliceMs = 200;  // how soon a waiting thread notices a stop

int PollOne(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = poll(&p, 1, timeoutMs);
    if (rc < 0 && errno == EINTR) {
      LauncherLogMsg(4105, "tavrSocketReady -- EINTR");
      continue;
    }
    if (rc > 0 && (p.revents & (POLLERR | POLLNVAL)) && !(p.revents & events)) return -1;
    return rc;
  }
}

}  // namespace

int SendTimeoutSeconds() {
  static const int seconds = [] {
    const char* text = getenv("TIMEOUT_SLOWNET");
    if (text == nullptr) return 5;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    return (end != text && v >= 30 && v <= 300) ? static_cast<int>(v) : 5;
  }();
  return seconds;
}

int tavrSocketReady(int fd, int kind, int seconds, int microseconds) {
  short events = kind == 2 ? POLLOUT : POLLIN;
  return PollOne(fd, events, seconds * 1000 + microseconds / 1000);
}

bool NetStopping() { return gnStopLauncher != 0 || gnStopSocThreadsNow != 0; }

int Send_Packet(int fd, const void* data, size_t length, int flags, int tag) {
  const auto* p = static_cast<const char*>(data);
  const int timeout = SendTimeoutSeconds();
  while (length > 0) {
    int ready = tavrSocketReady(fd, 2, timeout, 0);
    if (ready <= 0) {
      char detail[100];
      snprintf(detail, sizeof detail, "err=%d socket=%d ret=%d timeout=%d", errno, fd, ready, timeout);
      LauncherLogMsg(4105, detail);
      return -1;
    }
    ssize_t n = send(fd, p, length, flags | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      char detail[60];
      snprintf(detail, sizeof detail, "ERR = %d Line=%d", errno, tag);
      LauncherLogMsg(4105, detail);
      return -1;
    }
    if (static_cast<size_t>(n) < length) {
      char detail[100];
      snprintf(detail, sizeof detail, "SENDMORE = %zd size=%zu sock=%d Line=%d", n, length, fd, tag);
      LauncherLogMsg(1128, detail);
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

int WaitReadable(int fd, int timeoutMs) {
  int waited = 0;
  while (!NetStopping()) {
    int slice = timeoutMs - waited < kSliceMs ? timeoutMs - waited : kSliceMs;
    int rc = PollOne(fd, POLLIN, slice);
    if (rc != 0) return rc > 0 ? 1 : -1;
    waited += slice;
    if (waited >= timeoutMs) return 0;
  }
  return -1;
}

int WaitForRequest(int fd, int timeoutMs) {
  for (int idle = 1;; ++idle) {
    int ready = WaitReadable(fd, timeoutMs);
    if (ready != 0) return ready > 0 ? 1 : -1;
    if (idle <= 5) {
      char detail[60];
      snprintf(detail, sizeof detail, "err=%d socket=%d ret=%d", errno, fd, ready);
      LauncherLogMsg(4105, detail);
    }
  }
}

int RecvExact(int fd, void* buffer, size_t n) {
  auto* p = static_cast<char*>(buffer);
  while (n > 0) {
    int ready = WaitReadable(fd, 60 * 60 * 1000);
    if (ready < 0) return -1;
    if (ready == 0) continue;
    ssize_t got = recv(fd, p, n, 0);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return -1;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return NetStopping() ? -1 : 1;
}

int Drain(int fd, size_t n) {
  char sink[4096];
  while (n > 0) {
    size_t part = n < sizeof sink ? n : sizeof sink;
    int rc = RecvExact(fd, sink, part);
    if (rc != 1) return rc;
    n -= part;
  }
  return 1;
}

void SetSocketOptions(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags != -1) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int size = 0xBFFFF;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
    char detail[80];
    snprintf(detail, sizeof detail, "bufsize=%d, socket=%d, errno=%d", size, fd, errno);
    LauncherLogMsg(4105, detail);
  }
}

}  // namespace monitor
