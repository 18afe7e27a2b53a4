// The order in which a full listener gives up idle connections (see
// include/sysio/idle_order.h).
#include "sysio/idle_order.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace sysio {
namespace {

// Idle times this close are one to the kernel: its clock ticks every 1 to
// 10 ms, and the times are brought together to within a tick.
constexpr int64_t kSameIdleMs = 20;

// Milliseconds since a byte of data last went either way on the socket
// (from the connection's start when none has); 0 when the kernel cannot say.
uint32_t KernelIdleMs(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent);
}

}  // namespace

IdleOrder::IdleOrder(const std::vector<int>& fds) : IdleOrder(fds, KernelIdleMs) {}

IdleOrder::IdleOrder(const std::vector<int>& fds, const Ask& ask) : idle_(fds.size()), given_(fds.size(), false) {
  const auto first = std::chrono::steady_clock::now();
  for (size_t i = 0; i < fds.size(); ++i) {
    const int64_t asked = ask(fds[i]);
    const auto later = std::chrono::steady_clock::now() - first;
    idle_[i] = asked - std::chrono::duration_cast<std::chrono::milliseconds>(later).count();
  }
}

long IdleOrder::Next() {
  long idlest = -1;
  for (size_t i = 0; i < idle_.size(); ++i)
    if (!given_[i] && (idlest < 0 || idle_[i] > idle_[static_cast<size_t>(idlest)])) idlest = static_cast<long>(i);
  if (idlest < 0) return -1;
  // Among those as idle to the kernel's eye, the one taken first.
  const int64_t bar = idle_[static_cast<size_t>(idlest)] - kSameIdleMs;
  for (size_t i = 0; i < idle_.size(); ++i) {
    if (!given_[i] && idle_[i] >= bar) {
      given_[i] = true;
      return static_cast<long>(i);
    }
  }
  return -1;  // not reached: the idlest itself passes the bar
}

uint32_t IdleOrder::IdleMs(size_t i) const {
  return static_cast<uint32_t>(std::clamp<int64_t>(idle_[i], 0, UINT32_MAX));
}

}  // namespace sysio
