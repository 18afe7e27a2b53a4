// Thread and process ids of the platform interface, and its sleep. The
// thread id is the kernel's (gettid), which is what log lines and ps -L show.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/qrixpi.h"

extern "C" {

QRX_EXPORT int vpiThreadId(void) {
  // The kernel id never changes for a thread, so it is cached per thread.
  static thread_local int tid = static_cast<int>(syscall(SYS_gettid));
  return tid;
}

QRX_EXPORT int vpiProcessId(void) { return static_cast<int>(getpid()); }

QRX_EXPORT void vpiSleep(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // extern "C"
