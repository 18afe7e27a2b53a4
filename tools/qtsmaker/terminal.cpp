// Answers from standard input. Hidden answers turn terminal echo off for the
// read only; SIGINT, SIGTERM, SIGHUP and SIGQUIT during that read restore the
// saved settings before the signal takes its usual course.
#include "tools/qtsmaker/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace {

struct termios gSaved;
volatile sig_atomic_t gEchoOff = 0;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RestoreAndReraise(int sig) {
  if (gEchoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSaved);
  gEchoOff = 0;
  (void)signal(sig, SIG_DFL);  // in a signal handler: nothing left to report to
  (void)raise(sig);  // in a signal handler: nothing left to report to
}

// Echo off for its lifetime, with the signal handlers in place.
class EchoOff {
 public:
  EchoOff() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &gSaved) != 0) return;
    struct sigaction sa = {};
    sa.sa_handler = RestoreAndReraise;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 4; ++i) sigaction(kSignals[i], &sa, &old_[i]);
    struct termios quiet = gSaved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;  // the user's Enter still moves to a new line
    gEchoOff = 1;
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    if (!active_) Restore();
  }
  ~EchoOff() {
    if (active_) Restore();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void Restore() {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSaved);
    gEchoOff = 0;
    for (int i = 0; i < 4; ++i) sigaction(kSignals[i], &old_[i], nullptr);
  }
  bool active_ = false;
  struct sigaction old_[4] = {};
};

bool ReadLine(std::string& answer) {
  answer.clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(stdin)) != EOF) {
    any = true;
    if (c == '\n') break;
    answer.push_back(static_cast<char>(c));
  }
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  return any;
}

}  // namespace

bool ReadAnswer(std::string& answer, bool hidden) {
  (void)std::fflush(stdout);
  if (!hidden) return ReadLine(answer);
  EchoOff quiet;
  return ReadLine(answer);
}
