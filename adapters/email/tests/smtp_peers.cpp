// The SMTP peer of the send tests (see smtp_peers.h).
#include "smtp_peers.h"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qrx::test {
namespace {

// Runs a Python SMTP server as an unprivileged child process and learns what it did from a log
// file. The constructor prepares the log, forks, and returns only once a READY line appears in it.
// Events and Count reread the whole file at each call, so they see what has been logged by then.
// The destructor ends the child.
constexpr uid_t kUid = 65534;  // the peer runs as nobody, like Dovecot
constexpr gid_t kGid = 65534;

}  // namespace

SmtpPeer::SmtpPeer(const std::vector<std::string>& listen, const std::string& maildir,
                   const std::vector<std::string>& refuseRcpt, const std::string& refuseData,
                   bool refuseOnce) {
  log_ = dir_ / "events.log";
  // The file must exist before the chown below, which lets the child write to it after dropping
  // root.
  WriteFile(log_, "");
  if (chown(dir_.path().c_str(), kUid, kGid) != 0 || chown(log_.c_str(), kUid, kGid) != 0)
    throw std::runtime_error("cannot hand the peer directory to nobody");
  std::vector<std::string> args = {"python3", SourceDir() + "/adapters/email/tests/smtp_peer.py", "--log", log_};
  for (const std::string& a : listen) args.insert(args.end(), {"--listen", a});
  if (!maildir.empty()) args.insert(args.end(), {"--maildir", maildir});
  for (const std::string& r : refuseRcpt) args.insert(args.end(), {"--refuse-rcpt", r});
  if (!refuseData.empty()) args.insert(args.end(), {"--refuse-data", refuseData});
  if (refuseOnce) args.push_back("--refuse-once");
  // These pointers lead into the strings of `args`, which must stay unchanged until the exec.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // Groups go before the user, since after setuid the process may no longer change them.
    setgroups(0, nullptr);
    if (setgid(kGid) != 0 || setuid(kUid) != 0) _exit(126);
    execvp("python3", argv.data());
    _exit(127);
  }
  if (!WaitFor([&] { return Count("READY") > 0; }, std::chrono::seconds(20))) {
    int status = 0;
    // WNOHANG yields 0 while the child still runs, so the hint appears only after an exit.
    const bool gone = waitpid(pid_, &status, WNOHANG) == pid_;
    throw std::runtime_error(std::string("the SMTP peer did not start") +
                             (gone ? " (it exited; is python3-aiosmtpd installed?)" : ""));
  }
}

SmtpPeer::~SmtpPeer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaps the child and blocks until it has ended.
    waitpid(pid_, nullptr, 0);
  }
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
  // Matches at position 0 only: "RCPT" counts accepted and refused recipients alike, "RCPT a@b
  // 250" just that accepted one.
  for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
  return n;
}

}  // namespace qrx::test
