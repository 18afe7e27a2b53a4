// Thread and process ids of the platform interface, its sleep, detached
// threads and the interlocked counter. The thread id is the kernel's
// (gettid), which is what log lines and ps -L show.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <thread>

#include "platform/qrixpi.h"

extern "C" {

QRX_EXPORT int vpiThreadId(void) {
  // The kernel id never changes for a thread, so it is cached per thread.
  static thread_local int tid = static_cast<int>(gettid());
  return tid;
}

QRX_EXPORT int vpiProcessId(void) { return static_cast<int>(getpid()); }

QRX_EXPORT void vpiSleep(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

QRX_EXPORT long vpiInterlockedIncrement(volatile long* value) {
  if (value == nullptr) return 0;
  return __atomic_add_fetch(value, 1L, __ATOMIC_SEQ_CST);
}

}  // extern "C"

namespace {

struct ThreadStart {
  VPITHREADPROC proc;
  void* arg;
};

// Not noexcept: vpiThreadExit unwinds the thread's stack through here.
void* RunThread(void* raw) {
  const ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.proc(start.arg);
  return nullptr;
}

}  // namespace

extern "C" {

QRX_EXPORT int vpiThreadCreate(VPITHREAD* thread, VPITHREADPROC proc, void* arg) {
  if (proc == nullptr) return -1;
  auto* start = new (std::nothrow) ThreadStart{proc, arg};
  if (start == nullptr) return -1;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete start;
    return -1;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  const int rc = pthread_create(&id, &attr, RunThread, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return -1;
  }
  if (thread != nullptr) *thread = id;
  return 0;
}

QRX_EXPORT void vpiThreadExit(int code) {
  (void)code;
  pthread_exit(nullptr);
}

}  // extern "C"
