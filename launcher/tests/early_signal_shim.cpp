// A preload library for the test of a stop that comes at once: when
// QRX_TEST_EARLY_SIGNAL is set, the process sends itself SIGUSR1 from this
// library's initialiser, before main and before any of the program's own
// libraries have run theirs. The variable is removed first, so that
// processes the server starts do not do the same.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void SignalAtOnce() {
  if (getenv("QRX_TEST_EARLY_SIGNAL") == nullptr) return;
  (void)unsetenv("QRX_TEST_EARLY_SIGNAL");
  (void)kill(getpid(), SIGUSR1);
}

}  // namespace
