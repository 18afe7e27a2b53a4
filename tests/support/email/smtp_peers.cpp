// The SMTP peer of the send tests (see smtp_peers.h).
#include "tests/support/email/smtp_peers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qrx::test {
namespace {

// Runs a Python SMTP server as a child process under an unprivileged user id and learns what it
// did from the log file the child writes; a second class plays, from a thread, a server whose
// greeting never ends. The child's constructor returns once READY stands in the log, so a test may
// connect straight away. Events and Count read the whole log anew at each call.
constexpr uid_t kUid = 65534;  // the peer runs as nobody, like Dovecot
constexpr gid_t kGid = 65534;

}  // namespace

SmtpPeer::SmtpPeer(const std::vector<std::string>& listen, const std::string& maildir,
                   const std::vector<std::string>& refuseRcpt, const std::string& refuseData,
                   bool refuseOnce, const std::string& holdData) {
  log_ = dir_ / "events.log";
  WriteFile(log_, "");
  // This process made both, so without the change of owner the child could not write its log.
  if (chown(dir_.path().c_str(), kUid, kGid) != 0 || chown(log_.c_str(), kUid, kGid) != 0)
    throw std::runtime_error("cannot hand the peer directory to nobody");
  std::vector<std::string> args = {"python3", SourceDir() + "/tests/support/email/smtp_peer.py", "--log", log_};
  for (const std::string& a : listen) args.insert(args.end(), {"--listen", a});
  if (!maildir.empty()) args.insert(args.end(), {"--maildir", maildir});
  for (const std::string& r : refuseRcpt) args.insert(args.end(), {"--refuse-rcpt", r});
  if (!refuseData.empty()) args.insert(args.end(), {"--refuse-data", refuseData});
  if (refuseOnce) args.push_back("--refuse-once");
  if (!holdData.empty()) args.insert(args.end(), {"--hold-data", holdData});
  ProcessOptions opts;
  opts.capture = false;
  opts.uid = kUid;
  opts.gid = kGid;
  process_ = std::make_unique<Process>(args, opts);
  // READY is the child's first sign of life in the log. A throw from here skips ~SmtpPeer but
  // still destroys process_ and dir_, which are built already.
  if (!WaitFor([&] { return Count("READY") > 0; }, std::chrono::seconds(20))) {
    const bool gone = !process_->running();
    throw std::runtime_error(std::string("the SMTP peer did not start") +
                             (gone ? " (it exited; is python3-aiosmtpd installed?)" : ""));
  }
}

SmtpPeer::~SmtpPeer() {
  process_->Signal(SIGTERM);
  process_->Wait(std::chrono::seconds(60));
}

std::vector<std::string> SmtpPeer::Events() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(log_));
  for (std::string line; std::getline(in, line);)
    if (line != "READY") lines.push_back(line);
  return lines;
}

int SmtpPeer::Count(const std::string& prefix) const {
  int n = 0;
  std::istringstream in(ReadFile(log_));
  // Only a match at position 0 counts, so "RCPT a@b" also counts "RCPT a@bc 250"; a trailing space
  // in the prefix prevents that.
  for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
  return n;
}

EndlessGreeting::EndlessGreeting(const std::string& address, int gapMs) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(25);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4) != 0)
    throw std::runtime_error("EndlessGreeting: cannot listen on " + address + ":25: " + strerror(errno));
  thread_ = std::thread([this, gapMs] { Serve(gapMs); });
}

EndlessGreeting::~EndlessGreeting() {
  // The thread has to be joined before the listener is closed, as it may still be polling that
  // descriptor.
  stop_ = true;
  thread_.join();
  close(listener_);
}

void EndlessGreeting::Serve(int gapMs) {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms limit lets the loop see stop_ even when no client comes.
    if (poll(&p, 1, 100) <= 0) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    static const char kLine[] = "220-hello\r\n";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd out{fd, POLLOUT, 0};
      if (poll(&out, 1, 100) <= 0) continue;  // the client stopped reading: keep it waiting
      // Sends 11 bytes, leaving out the closing NUL. MSG_NOSIGNAL turns a client's hang-up into an
      // error that ends the loop instead of a SIGPIPE that would end the test.
      const ssize_t n = send(fd, kLine, sizeof kLine - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      if (n > 0) sent_ += n;
      if (gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));  // the peer's pace
    }
    close(fd);
  }
}

}  // namespace qrx::test
