// SOCKS proxies for the socket layer's tests (see socks_peers.h).
#include "socks_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qrx::test {
namespace {

// Launches real SOCKS proxy processes on loopback for tests and stops them again. Each factory
// starts its process, then polls by connecting to the port until it answers or the process dies. A
// failed start throws with the proxy's output, and the half-built object's destructor still cleans
// up a process that is running.
bool Listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool SocksProxy::WaitListening(int port) {
  // The second running() check rejects a port answered by some other listener after our own
  // process has exited.
  return WaitFor([&] { return Listening(port) || !process_->running(); }) && process_->running();
}

std::unique_ptr<SocksProxy> SocksProxy::Microsocks(int port, const std::string& user,
                                                   const std::string& password) {
  std::unique_ptr<SocksProxy> p(new SocksProxy);
  std::vector<std::string> argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  // An empty user drops the password too, leaving the proxy open.
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
  p->process_ = std::make_unique<Process>(argv);
  if (!p->WaitListening(port)) throw std::runtime_error("microsocks did not start: " + p->Output());
  return p;
}

std::unique_ptr<SocksProxy> SocksProxy::RefusingDante(int port) {
  std::unique_ptr<SocksProxy> p(new SocksProxy);
  const std::string conf = p->dir_ / "danted.conf";
  // Clients pass but requests are blocked, so the refusal comes from the SOCKS layer, not as a
  // failed connect.
  WriteFile(conf, "logoutput: " + (p->dir_ / "danted.log") +
                      "\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                      "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                      "user.privileged: root\nuser.unprivileged: nobody\n"
                      "client pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n}\n"
                      "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: connect error\n}\n");
  p->process_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/sbin/danted", "-f", conf, "-p", p->dir_ / "danted.pid", "-N", "1"});
  if (!p->WaitListening(port)) throw std::runtime_error("danted did not start: " + p->Output());
  return p;
}

SocksProxy::~SocksProxy() {
  // The proxy and every process it started share one process group.
  if (process_ && process_->running()) {
    const pid_t group = process_->pid();
    // A negative pid signals the whole group, children included.
    kill(-group, SIGTERM);
    // Reaps the leader first: a zombie still counts as a group member, so the probe below would
    // keep succeeding.
    process_->Wait(std::chrono::seconds(10));
    // Signal 0 delivers nothing; it fails once the group is empty.
    WaitFor([&] { return kill(-group, 0) != 0; }, std::chrono::seconds(5));
    kill(-group, SIGKILL);
  }
}

std::string SocksProxy::Output() {
  // Captured stdout and stderr come only with Wait's result, so a live proxy is reported from its
  // log.
  if (process_->running()) return ReadFile(dir_ / "danted.log");
  const ProcessResult r = process_->Wait(std::chrono::seconds(1));
  return r.out + r.err + ReadFile(dir_ / "danted.log");
}

}  // namespace qrx::test
