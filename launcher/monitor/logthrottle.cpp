// The report log's budget of the lines port clients cause (see logthrottle.h).
#include "launcher/monitor/logthrottle.h"

#include <netdb.h>
#include <sys/socket.h>

#include "runtime/foundation/msglog.h"

namespace monitor {

LogThrottle::LogThrottle(Clock::duration interval, unsigned burst, size_t keys)
    : interval_(interval), burst_(burst), keys_(keys) {}

void LogThrottle::Forget(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // A held-back count not yet told is kept until it can be.
    if (now - it->second.since >= interval_ && it->second.heldBack == 0)
      it = entries_.erase(it);
    else
      ++it;
  }
  // Still full: a flood from very many addresses. The oldest go, so
  // memory stays bounded; at worst one line too many is written later.
  while (entries_.size() >= keys_) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.since < oldest->second.since) oldest = it;
    entries_.erase(oldest);
  }
}

bool LogThrottle::Admit(const std::string& key, uint64_t* heldBack, Clock::time_point now) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= keys_) Forget(now);
    it = entries_.emplace(key, Entry{now, 0, 0}).first;
  }
  Entry& e = it->second;
  if (now - e.since >= interval_) {
    e.since = now;
    e.lines = 0;
  }
  if (e.lines >= burst_) {
    ++e.heldBack;
    return false;
  }
  ++e.lines;
  *heldBack = e.heldBack;
  e.heldBack = 0;
  return true;
}

LogThrottle& ClientLines() {
  static LogThrottle& throttle = *new LogThrottle;  // outlives detached threads at exit
  return throttle;
}

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  char host[NI_MAXHOST] = "";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 ||
      getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return "?";
  return host;
}

std::string WithHeldBack(const std::string& text, uint64_t heldBack) {
  if (heldBack == 0) return text;
  return text + " (and " + std::to_string(heldBack) + " more like it from this client since the last one logged)";
}

std::optional<std::string> ClientNote(const std::string& peer, int id, const std::string& text) {
  uint64_t heldBack = 0;
  if (!ClientLines().Admit(peer + " " + std::to_string(id), &heldBack)) return std::nullopt;
  return WithHeldBack(text, heldBack);
}

std::optional<std::string> ClientLine(int id, const std::string& text) {
  if (bqrixLogClosed != 0 || GetLogMessageOffset(id, &loggingFlags) < 0) return std::nullopt;
  return text;
}

}  // namespace monitor
