// Keeps one client's repeated refusals from flooding the logs: the first few
// of a kind from a client within an interval are logged (so that a client
// with a handful of bad requests shows each), the rest are counted, and the
// next line logged says how many were held back. Clients are told apart by
// their address, so reconnecting does not start a new count.
// Threads: any thread; one lock guards the table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace monitor {

// Lines one client's like refusals get per interval.
constexpr std::chrono::seconds kRefusalLogInterval{10};
constexpr unsigned kRefusalLogBurst = 10;

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // keys: the most clients remembered at once (the table stays bounded
  // however many addresses a flood comes from).
  explicit LogThrottle(std::chrono::steady_clock::duration interval = kRefusalLogInterval,
                       unsigned burst = kRefusalLogBurst, size_t keys = 4096);

  // Whether a line for `key` is to be written now; when it is, *heldBack is
  // the number of like lines not written since the last one.
  bool Admit(const std::string& key, uint64_t* heldBack, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    Clock::time_point since;  // the start of the current interval
    unsigned lines = 0;       // written in it
    uint64_t heldBack = 0;
  };
  void Forget(Clock::time_point now);  // REQUIRES mu_

  Clock::duration interval_;
  unsigned burst_;
  size_t keys_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The process's throttle for refusals of the three ports.
LogThrottle& RefusalThrottle();

// The numeric address of a connected socket's peer ("?" when unknown).
std::string PeerAddress(int fd);

// text, with the held-back count appended when there is one.
std::string WithHeldBack(const std::string& text, uint64_t heldBack);

}  // namespace monitor
