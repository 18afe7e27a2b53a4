// Counting semaphores of the platform interface, built on a mutex and a
// condition variable so that a maximum can be enforced and waits can time out.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/qrixpi.h"

struct VpiSemaphore {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  int maximum = 1;
};

extern "C" {

QRX_EXPORT int vpiSemCreate(VPISEM* sem, int initial, int maximum) {
  if (sem == nullptr) return -1;
  *sem = nullptr;
  if (initial < 0 || maximum < 1 || initial > maximum) return -1;
  auto* s = new (std::nothrow) VpiSemaphore;
  if (s == nullptr) return -1;
  s->count = initial;
  s->maximum = maximum;
  *sem = s;
  return 0;
}

QRX_EXPORT int vpiSemAcquire(VPISEM sem, int timeoutMs) {
  if (sem == nullptr) return -1;
  std::unique_lock<std::mutex> lock(sem->mu);
  auto available = [sem] { return sem->count > 0; };
  if (timeoutMs < 0) {
    sem->cv.wait(lock, available);
  } else if (!sem->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), available)) {
    return -2;
  }
  --sem->count;
  return 0;
}

QRX_EXPORT int vpiSemRelease(VPISEM sem) {
  if (sem == nullptr) return -1;
  {
    std::lock_guard<std::mutex> lock(sem->mu);
    if (sem->count >= sem->maximum) return -1;
    ++sem->count;
  }
  sem->cv.notify_one();
  return 0;
}

QRX_EXPORT int vpiSemDestroy(VPISEM sem) {
  if (sem == nullptr) return -1;
  delete sem;
  return 0;
}

}  // extern "C"
