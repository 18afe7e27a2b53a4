// The dispatcher's wake-up flag (see dispatchwake.h).
#include "launcher/road/dispatchwake.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

std::mutex wakeLock;
std::condition_variable wakeSignal;
bool woken = false;  // a wake not yet consumed by a sleep

}  // namespace

void WakeDispatcher() {
  {
    std::lock_guard<std::mutex> g(wakeLock);
    woken = true;
  }
  wakeSignal.notify_one();
}

void DispatcherIdleWait(unsigned ms) {
  std::unique_lock<std::mutex> g(wakeLock);
  wakeSignal.wait_for(g, std::chrono::milliseconds(ms), [] { return woken; });
  woken = false;
}
