// Runs real programs from tests: start with arguments and extra environment,
// feed standard input, capture output, wait with a time limit, send signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace qrx::test {

struct ProcessResult {
  int exit_code = -1;    // valid when signal == 0 and !timed_out
  int signal = 0;        // signal that ended the process, 0 if it exited
  bool timed_out = false;
  std::string out;       // captured standard output
  std::string err;       // captured standard error
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // set (or override) these variables
  std::vector<std::string> unset_env;      // remove these variables
  std::string cwd;                         // empty: inherit
  std::string stdin_text;                  // written to stdin, then closed
  bool capture = true;                     // false: inherit stdout/stderr
};

// A child process started with fork/exec. The destructor kills (SIGKILL) and
// reaps a child that is still running, so a failed test leaves nothing behind.
class Process {
 public:
  Process(std::vector<std::string> argv, ProcessOptions opts = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void Signal(int sig);
  // Waits until the process ends or the limit passes (then kills it with
  // SIGKILL and reports timed_out). Collects captured output.
  ProcessResult Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  void Drain(bool block_until_eof);
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  ProcessResult result_;
};

// Starts, waits, returns the result. (Not "Run": gtest fixtures own that name.)
ProcessResult RunProcess(std::vector<std::string> argv, ProcessOptions opts = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace qrx::test
