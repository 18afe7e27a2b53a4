// Child processes for tests: see subprocess.h.
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/child_marks.h"
#include "tests/support/testenv.h"

extern char** environ;

namespace qrx::test {

namespace {

std::atomic<unsigned long> gChildren{0};

void SetCloexec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

void ReadSome(int& fd, std::string& sink) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    sink.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    close(fd);
    fd = -1;
  }
}

bool NamedIn(const std::string& entry, const std::string& name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

// This process's environment with opts applied and the child's mark set.
std::vector<std::string> ChildEnvironment(const ProcessOptions& opts, const std::string& mark) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool drop = NamedIn(entry, kChildMarkVariable);
    for (const auto& [name, value] : opts.env) drop = drop || NamedIn(entry, name);
    for (const auto& name : opts.unset_env) drop = drop || NamedIn(entry, name);
    if (!drop) env.push_back(entry);
  }
  for (const auto& [name, value] : opts.env) env.push_back(name + "=" + value);
  if (!mark.empty()) env.push_back(mark);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Starts qrx_child_reaper once per test program (see child_reaper.cpp): out
// of this process's tree by a double fork, in a session of its own, reading
// a pipe whose only write end this process holds (close-on-exec) until it
// ends. Without the program (a build without it) children still die with
// their group and by their parent-death signal.
void StartReaperOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string program = BinPath("qrx_child_reaper");
    if (access(program.c_str(), X_OK) != 0) return;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    std::vector<std::string> env = ChildEnvironment({}, "");  // the reaper itself carries no mark
    std::vector<std::string> args = {program, std::to_string(getpid())};
    std::vector<char*> envp = Pointers(env), argv = Pointers(args);
    const pid_t middle = fork();
    if (middle == 0) {
      if (fork() == 0) {
        setsid();
        dup2(p[0], 0);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        close_range(3, ~0U, 0);
        if (chdir("/") != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
      }
      _exit(0);
    }
    close(p[0]);
    if (middle > 0) waitpid(middle, nullptr, 0);
    // p[1] stays open until this process ends: that end of file is the signal.
  });
}

}  // namespace

Process::Process(std::vector<std::string> argv, ProcessOptions opts) {
  mark_ = ChildMarkEntry(getpid(), ++gChildren);
  std::vector<std::string> env = ChildEnvironment(opts, mark_);
  // Built before the fork: the child only calls async-signal-safe code. A
  // name without '/' is searched on PATH by the child, as the user it runs
  // as (a folder on PATH may be closed to that user).
  std::vector<char*> envp = Pointers(env), args = Pointers(argv);
  Start([&] { execvpe(args[0], args.data(), envp.data()); }, opts);
}

Process::Process(std::function<int()> body, ProcessOptions opts) {
  mark_ = ChildMarkEntry(getpid(), ++gChildren);
  std::vector<std::string> env = ChildEnvironment(opts, mark_);
  std::vector<char*> envp = Pointers(env);
  Start([&] {
    environ = envp.data();  // what the body starts carries the mark
    _exit(body());
  }, opts);
}

void Process::Start(const std::function<void()>& exec_or_run, ProcessOptions& opts) {
  StartReaperOnce();
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (opts.stdin_fd < 0 && pipe(in_pipe) != 0) throw std::runtime_error("pipe");
  if (opts.capture && opts.stdout_fd < 0 && pipe(out_pipe) != 0) throw std::runtime_error("pipe");
  if (opts.capture && opts.stderr_fd < 0 && pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
    if (fd >= 0) SetCloexec(fd);
  const int child_in = opts.stdin_fd >= 0 ? opts.stdin_fd : in_pipe[0];
  const int child_out = opts.stdout_fd >= 0 ? opts.stdout_fd : out_pipe[1];
  const int child_err = opts.stderr_fd >= 0 ? opts.stderr_fd : err_pipe[1];

  const pid_t parent = getpid();
  // The mark's limit, worked out before the fork (mark_ is "<var>=<owner>.<n>").
  const rlim_t markLimit = ChildMarkLimit(parent, std::strtoul(mark_.c_str() + mark_.rfind('.') + 1, nullptr, 10));
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    setpgid(0, 0);
    TakeChildMarkLimit(markLimit);  // marks it and all it starts, whatever their environment
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);  // the test ended before the signal was set
    dup2(child_in, 0);
    if (child_out >= 0) dup2(child_out, 1);
    if (child_err >= 0) dup2(child_err, 2);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    if (opts.uid != static_cast<uid_t>(-1)) {
      if (setgroups(0, nullptr) != 0 || setgid(opts.gid) != 0 || setuid(opts.uid) != 0) _exit(126);
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // a change of user clears it
      if (getppid() != parent) _exit(126);
    }
    exec_or_run();
    _exit(127);
  }
  setpgid(pid_, pid_);  // as the child does: a kill of the group must not miss an early child
  for (int fd : {in_pipe[0], out_pipe[1], err_pipe[1]})
    if (fd >= 0) close(fd);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (in_pipe[1] < 0) return;
  // Small inputs fit in the pipe; larger ones are written by a helper thread
  // so that a child producing output first cannot deadlock the test.
  std::string text = std::move(opts.stdin_text);
  int wfd = in_pipe[1];
  signal(SIGPIPE, SIG_IGN);
  std::thread([wfd, text = std::move(text)] {
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = write(wfd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(wfd);
  }).detach();
}

Process::~Process() {
  if (pid_ > 0) EndAll();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Process::EndAll() {
  // The group first (while the child lives, its id names the group for sure),
  // then whatever left it, then the child is reaped.
  if (!reaped_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
  }
  EndMarkedProcesses(mark_, true);
  if (!reaped_) {
    waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
}

bool Process::running() {
  if (reaped_) return false;
  Drain(false);
  pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

void Process::Signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

void Process::Kill() {
  if (pid_ > 0) EndAll();
}

void Process::Drain(bool block_until_eof) {
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    int r = poll(fds, n, block_until_eof ? 100 : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (!block_until_eof) return;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (fds[i].fd == out_fd_) ReadSome(out_fd_, result_.out);
      else ReadSome(err_fd_, result_.err);
    }
  }
}

ProcessResult Process::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result_.timed_out = true;
      EndAll();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Children of the child may still hold the pipes open: read what is there
  // without waiting for them.
  Drain(false);
  if (WIFEXITED(status_)) result_.exit_code = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) result_.signal = WTERMSIG(status_);
  return result_;
}

ProcessResult RunProcess(std::vector<std::string> argv, ProcessOptions opts,
                  std::chrono::milliseconds limit) {
  Process p(std::move(argv), std::move(opts));
  return p.Wait(limit);
}

}  // namespace qrx::test
