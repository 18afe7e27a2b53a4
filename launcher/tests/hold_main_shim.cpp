// A preload library that holds the server's main thread where it sleeps, for
// tests of requests that come and go before the main loop looks at them.
// While QRX_TEST_HOLD_MAIN_DIR names a folder that holds a file "hold", the
// main thread's next sleep makes "held" there and lasts until the test
// removes "hold"; other threads, and the main thread at other times, sleep
// as usual.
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

}  // namespace

extern "C" int usleep(useconds_t us) {
  static const auto real = reinterpret_cast<UsleepFn>(dlsym(RTLD_NEXT, "usleep"));
  const char* dir = getenv("QRX_TEST_HOLD_MAIN_DIR");
  if (dir != nullptr && MainThread()) {
    const std::string hold = std::string(dir) + "/hold";
    if (access(hold.c_str(), F_OK) == 0) {
      Touch(std::string(dir) + "/held");
      // Held by the test, not by a time: it removes the file once it has
      // done what the main loop must not see.
      while (access(hold.c_str(), F_OK) == 0) real(2000);
      (void)unlink((std::string(dir) + "/held").c_str());
    }
  }
  return real(us);
}
