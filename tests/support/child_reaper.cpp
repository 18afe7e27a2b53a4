// qrx_child_reaper <test pid>: ends what a test program started once the
// program is gone, however it went (a crash, a time-out's SIGKILL).
//
// The test support starts one for each test program that starts a child,
// outside the program's process tree (so a kill of that tree leaves it), with
// its standard input the read end of a pipe only the program holds. End of
// file there means the program has ended; every process still carrying the
// program's mark (see child_marks.h) is then killed. The program's direct
// children die with it by their parent-death signal; this reaches the rest:
// their own children, and servers that made a session of their own.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "tests/support/child_marks.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const pid_t owner = static_cast<pid_t>(std::atol(argv[1]));
  if (owner <= 0) return 2;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2}) signal(sig, SIG_IGN);
  char byte;
  for (;;) {
    const ssize_t n = read(0, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  qrx::test::EndMarkedProcesses(qrx::test::OwnerMarkPrefix(owner), false);
  return 0;
}
