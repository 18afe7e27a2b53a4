// The dispatcher's wake-up flag (see dispatchwake.h).
#include "launcher/dispatch/dispatchwake.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct Wake {
  std::mutex lock;
  std::condition_variable signal;
  bool woken = false;  // a wake not yet consumed by a sleep
};

Wake& TheWake() {
  // Leaked on purpose: workers still finishing at exit may wake the
  // dispatcher after static destruction has begun.
  static Wake* wake = new Wake;
  return *wake;
}

}  // namespace

void WakeDispatcher() {
  Wake& w = TheWake();
  {
    std::lock_guard<std::mutex> g(w.lock);
    w.woken = true;
  }
  w.signal.notify_one();
}

void DispatcherIdleWait(unsigned ms) {
  Wake& w = TheWake();
  std::unique_lock<std::mutex> g(w.lock);
  w.signal.wait_for(g, std::chrono::milliseconds(ms), [&] { return w.woken; });
  w.woken = false;
}
