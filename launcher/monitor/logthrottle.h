// Keeps the clients of the status, control and monitor ports from flooding
// the report log: a refusal a client causes there passes one limiter, keyed
// by the client and the message. The first few lines of a message for a
// client within an interval are logged (so that a client with a handful of
// requests shows each, and a flood of one message does not hide another),
// the rest are counted, and the next line of that message logged for the
// client says how many were held back. Clients are told apart by their
// address, so reconnecting does not start a new count. The message log's
// lines of port clients are bounded where every message-log line passes,
// per port (launcher/record/runlines.h), and counted there whole.
// Threads: any thread; one lock guards the table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace monitor {

// Lines one client gets per interval for each message.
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

// The process's one budget for the report-log lines clients of the three
// ports cause.
LogThrottle& ClientLines();

// The numeric address of a connected socket's peer ("?" when unknown).
std::string PeerAddress(int fd);

// text, with the held-back count appended when there is one.
std::string WithHeldBack(const std::string& text, uint64_t heldBack);

// A line a port client can cause, for catalogue message `id` of the message
// log: the text, none while the log levels leave `id` out (so that no text
// is built for nothing). The caller logs it, so that the log names the line
// that decided to log; the message log's gate bounds it with the port's
// other lines (the thread serving the client is marked as the port's).
std::optional<std::string> ClientLine(int id, const std::string& text);
// The gate of a line a client at `peer` (PeerAddress) can cause in the
// report log, which shows it whatever the message log's levels: the text,
// with the count of like lines held back since the last one; none while the
// client's budget for that message is spent.
std::optional<std::string> ClientNote(const std::string& peer, int id, const std::string& text);

}  // namespace monitor
