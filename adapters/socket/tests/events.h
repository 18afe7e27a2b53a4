// The event lines socket listeners raise in a test: a notification function
// that behaves like the event server's (it copies each line and returns) and
// a wait for the next line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/tavrrmgr.h"

namespace qrx::test {

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool drop = false;  // the event server may drop an event
  bool fail = false;  // the next notification throws, as a failing host's may
};

inline Events& TheEvents() {
  static Events e;
  return e;
}

inline void Notify(EXITPARAM* ep) {
  auto* tc = static_cast<TriggerCombo*>(ep->lpv);
  Events& e = TheEvents();
  std::lock_guard<std::mutex> lock(e.mu);
  if (e.drop) return;
  if (e.fail && ep->nReturn == 0) {
    e.fail = false;
    throw std::runtime_error("the host failed");
  }
  if (ep->nReturn != 0) return;  // a listener's state, not an event
  for (uint32_t i = 0; i < ep->dwToLen; ++i) e.lines.push_back(tc[i].lpszSource);
  e.cv.notify_all();
}

// The next line, or "" when none came within the limit.
inline std::string NextEvent(std::chrono::seconds limit = std::chrono::seconds(10)) {
  Events& e = TheEvents();
  std::unique_lock<std::mutex> lock(e.mu);
  if (!e.cv.wait_for(lock, limit, [&] { return !e.lines.empty(); })) return "";
  std::string s = e.lines.front();
  e.lines.pop_front();
  return s;
}

}  // namespace qrx::test
