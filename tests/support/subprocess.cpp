// Child processes for end-to-end tests: see subprocess.h.
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qrx::test {

namespace {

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

}  // namespace

Process::Process(std::vector<std::string> argv, ProcessOptions opts) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (pipe(in_pipe) != 0) throw std::runtime_error("pipe");
  if (opts.capture && (pipe(out_pipe) != 0 || pipe(err_pipe) != 0))
    throw std::runtime_error("pipe");
  for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
    if (fd >= 0) SetCloexec(fd);

  // Build argv and envp before fork: the child only calls async-signal-safe code.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool drop = opts.env.count(name) > 0;
    for (const auto& u : opts.unset_env) drop = drop || u == name;
    if (!drop) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : opts.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    if (opts.capture) {
      dup2(out_pipe[1], 1);
      dup2(err_pipe[1], 2);
    }
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  if (opts.capture) {
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
  }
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
  if (pid_ > 0 && !reaped_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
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
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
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
