// A preload library that holds the server's main thread, for tests of
// requests that come and go before the main loop looks at them, and of the
// main loop's resume against the pending limit. While QRX_TEST_HOLD_MAIN_DIR
// names a folder that holds a file "hold", the main thread's next sleep
// makes "held" there and lasts until the test removes "hold"; while it holds
// "hold-continue", the main thread's next call continuing every trigger makes
// "continue-held" and waits the same way before it goes on. Other threads,
// and the main thread at other times, go on as usual. And while the folder
// holds "hold-delivery", the resource manager's delivery thread is held as
// it journals the delivery of an event whose line holds
// QRX_TEST_HOLD_DELIVERY_NAME (before the server is called), showing
// "delivery-held".
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using UsleepFn = int (*)(useconds_t);

void Touch(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) (void)close(fd);
}

bool MainThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

// Holds the main thread while the gate file `gate` exists, showing `held`.
void HoldMainAt(const char* gate, const char* held) {
  static const auto sleep = reinterpret_cast<UsleepFn>(dlsym(RTLD_NEXT, "usleep"));
  const char* dir = getenv("QRX_TEST_HOLD_MAIN_DIR");
  if (dir == nullptr || !MainThread()) return;
  const std::string hold = std::string(dir) + "/" + gate;
  if (access(hold.c_str(), F_OK) != 0) return;
  Touch(std::string(dir) + "/" + held);
  // Held by the test, not by a time: it removes the file once it has done
  // what the main thread must not see.
  while (access(hold.c_str(), F_OK) == 0) sleep(2000);
  (void)unlink((std::string(dir) + "/" + held).c_str());
}

}  // namespace

extern "C" int usleep(useconds_t us) {
  static const auto real = reinterpret_cast<UsleepFn>(dlsym(RTLD_NEXT, "usleep"));
  HoldMainAt("hold", "held");
  return real(us);
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  using WriteFn = ssize_t (*)(int, const void*, size_t);
  static const auto real = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
  static const auto sleep = reinterpret_cast<UsleepFn>(dlsym(RTLD_NEXT, "usleep"));
  const char* dir = getenv("QRX_TEST_HOLD_MAIN_DIR");
  const char* name = getenv("QRX_TEST_HOLD_DELIVERY_NAME");
  if (dir != nullptr && name != nullptr && data != nullptr) {
    const std::string line(static_cast<const char*>(data), size);
    const std::string hold = std::string(dir) + "/hold-delivery";
    if (line.rfind("LaunchAdapter ", 0) == 0 && line.find(name) != std::string::npos &&
        access(hold.c_str(), F_OK) == 0) {
      Touch(std::string(dir) + "/delivery-held");
      while (access(hold.c_str(), F_OK) == 0) sleep(2000);
      (void)unlink((std::string(dir) + "/delivery-held").c_str());
    }
  }
  return real(fd, data, size);
}

extern "C" int RMContinueTriggers(void) {
  using ContinueFn = int (*)();
  static const auto real = reinterpret_cast<ContinueFn>(dlsym(RTLD_NEXT, "RMContinueTriggers"));
  HoldMainAt("hold-continue", "continue-held");
  return real();
}
