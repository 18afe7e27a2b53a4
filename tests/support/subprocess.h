// The one way tests start processes: a program with arguments and extra
// environment, or a function run in a forked copy of the test; standard input
// fed, output captured, waits with a time limit, signals.
//
// Whatever the test's outcome, what it started ends with it:
//  - each child leads a process group of its own, and the destructor kills
//    that group, so a script's children go with the script;
//  - each child carries a mark in its environment (child_marks.h), and the
//    destructor kills every process that carries it, so a server that made a
//    session of its own (the launcher does) or outlived the script that
//    started it goes too;
//  - each child has SIGKILL as its parent-death signal, and a reaper process
//    outside the test's process tree (child_reaper.cpp) kills every marked
//    process once the test program is gone, so a test program killed at a
//    time-out leaves nothing running.
// The parent-death signal comes when the starting thread ends: a child must
// be started by a thread that outlives it (the test's own thread does).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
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
  // Descriptors the child gets as its standard input, output and error in
  // place of the ones above (a peer the test talks to line by line, a log
  // file); the caller keeps and closes its own.
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
  // When set, the child drops to this user and group (and no supplementary
  // groups) before it runs: a peer that runs as nobody.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

class Process {
 public:
  // Runs argv[0] (searched on PATH when it holds no '/').
  Process(std::vector<std::string> argv, ProcessOptions opts = {});
  // Runs body in a forked copy of this process, which exits with its result
  // (opts.env, unset_env and cwd apply there too).
  explicit Process(std::function<int()> body, ProcessOptions opts = {});
  // Kills and reaps a child still running, and ends all it started.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends sig to the child alone (its group and what it started are left).
  void Signal(int sig);
  // Kills the child, its group and every process it started, now; reaps it.
  void Kill();
  // Waits until the process ends or the limit passes (then kills it and all
  // it started, and reports timed_out). Collects captured output.
  ProcessResult Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  void Start(const std::function<void()>& exec_or_run, ProcessOptions& opts);
  void Drain(bool block_until_eof);
  void EndAll();
  pid_t pid_ = -1;
  std::string mark_;  // this child's entry of child_marks.h
  int out_fd_ = -1, err_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  ProcessResult result_;
};

// Starts, waits, returns the result. (Not "Run": gtest fixtures own that name.)
ProcessResult RunProcess(std::vector<std::string> argv, ProcessOptions opts = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace qrx::test
