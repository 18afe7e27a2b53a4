// Socket helpers of the three servers (see netio.h).
#include "launcher/monitor/netio.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "launcher/core/globals.h"
#include "launcher/core/support.h"
#include "launcher/record/stats.h"
#include "runtime/foundation/msgids.h"

namespace monitor {

// The lambda initialises a function-local static, so the environment is read on the first call
// only and concurrent first callers wait for that one result.
int SendTimeoutSeconds() {
  static const int seconds = [] {
    const char* text = getenv("TIMEOUT_SLOWNET");
    if (text == nullptr) return 5;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    // Out-of-range values are not clamped: "20" gives 5, not 30, and an overflowing number also
    // gives 5. Trailing text is ignored, so "45s" gives 45.
    return (end != text && v >= 30 && v <= 300) ? static_cast<int>(v) : 5;
  }();
  return seconds;
}

bool NetStopping() { return gnStopLauncher != 0 && gnStopSocThreadsNow != 0; }

sysio::StopSignal PortStop() {
  sysio::StopSignal stop;
  stop.stopping = NetStopping;
  return stop;
}

void SetSocketOptions(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  // The flags already set are kept, because F_SETFL replaces the whole set.
  if (flags != -1) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int size = 0xBFFFF;
  // A failure here is only logged; the client keeps the system's default buffer size.
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
    char detail[80];
    snprintf(detail, sizeof detail, "bufsize=%d, socket=%d, errno=%d", size, fd, errno);
    LauncherLogMsg(kMsgSocketError, detail);
  }
}

}  // namespace monitor
