// A preload library that makes the server's pause thread late, for tests of
// a resume that comes before that thread has taken its first step. When
// QRX_TEST_LATE_PAUSE_DIR names a folder, the n-th thread the launcher
// starts on PauseThread (n from 1) makes "held.<n>" there and waits until
// the test makes "go.<n>"; it then runs as it would have, and makes
// "ran.<n>" once it has returned. Other threads start as usual.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using StartFn = void* (*)(void*);
using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, StartFn, void*);

struct Late {
  StartFn fn;
  void* arg;
  std::string dir;
  int n;
};

void Touch(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) (void)close(fd);
}

void* RunLate(void* raw) {
  std::unique_ptr<Late> late(static_cast<Late*>(raw));
  const std::string n = std::to_string(late->n);
  Touch(late->dir + "/held." + n);
  // Held by the test, not by a time: the test opens the gate when it has
  // seen what it wants to see first.
  while (access((late->dir + "/go." + n).c_str(), F_OK) != 0) usleep(2000);
  void* result = late->fn(late->arg);
  Touch(late->dir + "/ran." + n);
  return result;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, StartFn fn, void* arg) {
  static const auto real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  static void* const pauseThread = dlsym(RTLD_DEFAULT, "PauseThread");
  static std::atomic<int> count{0};
  const char* dir = getenv("QRX_TEST_LATE_PAUSE_DIR");
  if (dir == nullptr || pauseThread == nullptr || reinterpret_cast<void*>(fn) != pauseThread)
    return real(thread, attr, fn, arg);
  auto late = std::make_unique<Late>(Late{fn, arg, dir, ++count});
  const int rc = real(thread, attr, RunLate, late.get());
  if (rc == 0) (void)late.release();  // the thread owns it now
  return rc;
}
