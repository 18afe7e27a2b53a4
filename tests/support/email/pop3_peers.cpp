// POP3 peers for the receive tests (see pop3_peers.h).
#include "tests/support/email/pop3_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qrx::test {
namespace {

// Provides POP3 peers for the receive tests: a real Dovecot on a temporary maildir, a server that
// runs a script on each accepted connection, and scripts for it, one of which relays to Dovecot
// and injects faults. The peers listen on port 110, so the private network should be entered first
// to keep them apart from the host's ports. Scripted servers share one transcript, which each new
// server clears.
constexpr uid_t kUid = 65534;  // Dovecot runs as nobody, never as root
constexpr gid_t kGid = 65534;

// Guards the transcript, which the server thread extends while a test may be reading it.
std::mutex gTranscriptLock;
std::string gTranscript;

void WriteOwned(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  if (chown(path.c_str(), kUid, kGid) != 0) {
  }
}

bool CanConnect(const char* address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool EnterPrivateNetwork(std::string* why) {
  // This moves the calling thread, and threads it starts later, so it must run before other
  // threads exist. A new namespace has its loopback interface down, hence the steps below.
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("no private network namespace: ") + strerror(errno);
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq req{};
  strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  // The set call replaces all the flags, so the present ones are read first and IFF_UP is added to
  // them.
  ioctl(fd, SIOCGIFFLAGS, &req);
  req.ifr_flags |= IFF_UP;
  const int rc = ioctl(fd, SIOCSIFFLAGS, &req);
  close(fd);
  if (rc != 0) {
    *why = "loopback could not be brought up";
    return false;
  }
  // The setting belongs to the network namespace; zero lets a Dovecot running as nobody bind ports
  // 110 and 995.
  std::ofstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") << "0";
  return true;
}

Dovecot::Dovecot(const std::string& user, const std::string& password, const std::string& tlsCert,
                 const std::string& tlsKey) {
  const std::string d = dir_.path();
  maildir_ = d + "/mail/" + user + "/Maildir";
  for (const char* sub : {"/run", "/state", "/mail"}) std::filesystem::create_directories(d + sub);
  for (const char* sub : {"/new", "/cur", "/tmp"}) std::filesystem::create_directories(maildir_ + sub);
  std::ostringstream conf;
  // The mail_location path, with %u replaced by the user name, must match maildir_, where Deliver
  // writes and MessageCount looks.
  conf << "base_dir = " << d << "/run\nstate_dir = " << d << "/state\ninstance_name = qrxpop3\n"
       << "protocols = pop3\nlisten = 127.0.0.1\ndisable_plaintext_auth = no\n"
       << "auth_mechanisms = plain apop\nauth_failure_delay = 0\nlog_path = " << d << "/dovecot.log\n"
       << "mail_location = maildir:" << d << "/mail/%u/Maildir\n"
       << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << d << "/passwd\n}\n"
       << "userdb {\n  driver = static\n  args = uid=" << kUid << " gid=" << kGid << " home=" << d << "/mail/%u\n}\n"
       << "service anvil {\n  chroot =\n}\nservice pop3-login {\n  chroot =\n}\n"
       << "default_login_user = nobody\ndefault_internal_user = nobody\ndefault_internal_group = nogroup\n";
  if (tlsCert.empty()) {
    conf << "ssl = no\n";
  } else {  // copies Dovecot (running as nobody) may read
    std::filesystem::copy_file(tlsCert, d + "/tls.crt");
    std::filesystem::copy_file(tlsKey, d + "/tls.key");
    conf << "ssl = yes\nssl_cert = <" << d << "/tls.crt\nssl_key = <" << d << "/tls.key\n";
  }
  WriteOwned(d + "/dovecot.conf", conf.str());
  WriteOwned(d + "/passwd", user + ":{PLAIN}" + password + "\n");
  // Hands over all that exists so far, directories included; messages delivered later are handed
  // over one by one.
  for (auto& e : std::filesystem::recursive_directory_iterator(d))
    if (chown(e.path().c_str(), kUid, kGid) != 0) {
    }
  // The recursive walk does not yield its own root, so the top directory needs a separate call.
  if (chown(d.c_str(), kUid, kGid) != 0) {
  }
  const std::string confPath = d + "/dovecot.conf";
  ProcessOptions opts;
  opts.capture = false;
  opts.uid = kUid;
  opts.gid = kGid;
  // The -F option keeps Dovecot in the foreground, so process_ is the master itself and its state
  // and signals apply to it.
  process_ = std::make_unique<Process>(std::vector<std::string>{"dovecot", "-F", "-c", confPath}, opts);
  // Ready once every port it serves takes connections: the master binds them
  // one after the other, so port 110 alone does not mean 995 is there yet.
  // A busy machine may take long to get that far; a master that ended won't.
  std::vector<uint16_t> ports{110};
  if (!tlsCert.empty()) ports.push_back(995);
  const bool ready = WaitFor(
      [&] {
        return !process_->running() ||
               std::all_of(ports.begin(), ports.end(), [](uint16_t p) { return CanConnect("127.0.0.1", p); });
      },
      std::chrono::seconds(60));
  // The wait also ends when the master has exited, so its state is checked again before the start
  // counts as a success.
  if (ready && process_->running()) return;
  throw std::runtime_error("Dovecot did not start: " + Log());
}

Dovecot::~Dovecot() {
  if (process_) {
    process_->Signal(SIGTERM);
    process_->Wait(std::chrono::seconds(60));
  }
  // A mail process may still be finishing its session after the master has
  // gone; clear the directory until nothing comes back.
  WaitFor(
      [&] {
        // With an error code, a file that appears or vanishes during the removal does not throw;
        // the existence check then decides whether to try again.
        std::error_code ec;
        std::filesystem::remove_all(dir_.path(), ec);
        return !std::filesystem::exists(dir_.path());
      },
      std::chrono::seconds(60));
}

void Dovecot::Deliver(const std::string& message) {
  // The message is written in full under tmp and then renamed into new, so Dovecot never picks up
  // a partial file. The counter and process id make the name: when seq_ goes from 0 to 1 in
  // process 42, it is 1000001.qrx42.
  const std::string name = std::to_string(1000000 + ++seq_) + ".qrx" + std::to_string(getpid());
  WriteOwned(maildir_ + "/tmp/" + name, message);
  std::filesystem::rename(maildir_ + "/tmp/" + name, maildir_ + "/new/" + name);
}

int Dovecot::MessageCount() const {
  int n = 0;
  // Dovecot moves messages from new to cur once a session has seen them, so both directories
  // count.
  for (const char* sub : {"/new", "/cur"})
    for (auto& e : std::filesystem::directory_iterator(maildir_ + sub)) n += e.is_regular_file();
  return n;
}

std::string Dovecot::Log() const {
  std::ifstream in(dir_.path() + "/dovecot.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ScriptedPop3::ScriptedPop3(const std::string& address, Script script) : script_(std::move(script)) {
  {
    std::lock_guard<std::mutex> hold(gTranscriptLock);
    gTranscript.clear();
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(110);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4) != 0)
    throw std::runtime_error("scripted POP3 server cannot listen on " + address);
  // Scripts run on this one thread, so connections are served one after another and a further
  // client waits in the backlog. The 100 ms poll limit lets the loop notice stop_ when no client
  // comes.
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      script_(fd);
      close(fd);
    }
  });
}

ScriptedPop3::~ScriptedPop3() {
  // The flag is read only between connections, so the join waits for a running script to return.
  // The listener is closed after that, when the thread no longer uses it.
  stop_ = true;
  thread_.join();
  close(listener_);
}

std::string ScriptedPop3::ReadLine(int fd) {
  // Reads one byte at a time, so nothing beyond the line is taken from the socket. An empty result
  // can mean a blank line, a closed connection, an error or ten seconds without a byte; the
  // scripts here treat it as the end of the session.
  std::string line;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0 || recv(fd, &c, 1, 0) != 1) break;
    if (c == '\n') break;
    if (c != '\r') line += c;
  }
  // For a PASS command only the verb is noted, which keeps the password out of the transcript.
  if (!line.empty()) Note(line.rfind("PASS", 0) == 0 ? "PASS" : line);
  return line;
}

void ScriptedPop3::Send(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    // One call may take only part of the text, so the loop goes on from there. MSG_NOSIGNAL makes
    // a closed peer an error return instead of a SIGPIPE that would end the test program.
    const ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

void ScriptedPop3::Note(const std::string& line) {
  std::lock_guard<std::mutex> hold(gTranscriptLock);
  gTranscript += line + "\n";
}

std::string ScriptedPop3::Transcript() const {
  std::lock_guard<std::mutex> hold(gTranscriptLock);
  return gTranscript;
}

std::string ClaimedBody(size_t bytes) {
  std::string body;
  // Each line is 98 characters plus CRLF, 100 bytes in all. The size is rounded down to whole
  // lines, with at least one: 250 gives 200 bytes and 50 gives 100.
  for (size_t i = 0; i < std::max<size_t>(bytes / 100, 1); ++i) body += std::string(98, 'x') + "\r\n";
  return body;
}

// STAT reports the claimed count whatever is served later. The limits count RETR commands, not
// message numbers: with serve 2 and silentAfter 0, two succeed and the third is refused. The count
// is 1 at the first RETR, so silentAfter 0 means no silence.
ScriptedPop3::Script ClaimingMaildrop(int64_t claimed, size_t bytes, size_t serve, size_t silentAfter) {
  return [=](int fd) {
    ScriptedPop3::Send(fd, "+OK ready\r\n");
    size_t retrs = 0;
    for (;;) {
      const std::string c = ScriptedPop3::ReadLine(fd);
      if (c.empty()) return;
      const std::string n = c.find(' ') == std::string::npos ? "" : c.substr(c.find(' ') + 1);
      const std::string head = "Subject: m" + n + "\r\n\r\n";
      if (c.rfind("STAT", 0) == 0) {
        ScriptedPop3::Send(fd, "+OK " + std::to_string(claimed) + " 0\r\n");
      } else if (c.rfind("LIST ", 0) == 0) {
        ScriptedPop3::Send(fd, "+OK " + n + " " + std::to_string(bytes) + "\r\n");
      } else if (c.rfind("TOP ", 0) == 0) {
        ScriptedPop3::Send(fd, "+OK\r\n" + head.substr(0, head.size() - 2) + ".\r\n");
      } else if (c.rfind("RETR ", 0) == 0) {
        if (++retrs == silentAfter) {
          // Silent: the adapter's time limit ends the wait, then the session.
          while (!ScriptedPop3::ReadLine(fd).empty()) {
          }
          return;
        }
        if (retrs > serve) {
          ScriptedPop3::Send(fd, "-ERR no such message\r\n");
          continue;
        }
        ScriptedPop3::Send(fd, "+OK\r\n" + head + ClaimedBody(bytes) + ".\r\n");
      } else if (c.rfind("QUIT", 0) == 0) {
        ScriptedPop3::Send(fd, "+OK bye\r\n");
        return;
      } else {
        // UIDL is refused, while commands not handled above, USER and PASS among them, get a bare
        // +OK.
        ScriptedPop3::Send(fd, c.rfind("UIDL", 0) == 0 ? "-ERR no\r\n" : "+OK\r\n");
      }
    }
  };
}

// The caller owns the returned socket and must close it.
int ConnectToDovecotPop3(const std::string& address) {
  const int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(110);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return up;
  (void)close(up);  // never connected: nothing to lose
  return -1;
}

// Each client gets its own upstream connection: a second thread copies Dovecot's answers back
// while this one reads commands and asks fault about each. A refused command is answered here, a
// silent one is dropped, and neither reaches Dovecot.
ScriptedPop3::Script FaultyRelay(std::function<Fault(const std::string&)> fault, const std::string& upstream) {
  return [=](int fd) {
    const int up = ConnectToDovecotPop3(upstream);
    if (up < 0) return;
    std::atomic<bool> mute{false};
    // The thread uses this call's mute flag and socket, so it must be joined before they go.
    std::thread back([fd, up, &mute] {
      char b[4096];
      for (ssize_t n; (n = recv(up, b, sizeof b, 0)) > 0;)
        if (!mute) ScriptedPop3::Send(fd, std::string(b, static_cast<size_t>(n)));
    });
    for (std::string c; !(c = ScriptedPop3::ReadLine(fd)).empty();) {
      const Fault f = fault(c);
      if (f == Fault::kRefuse) ScriptedPop3::Send(fd, "-ERR refused by the relay\r\n");
      if (f == Fault::kRefuse || f == Fault::kSilent) continue;
      // Set before the command is forwarded, so its answer cannot slip through to the client.
      if (f == Fault::kLoseAnswer) mute = true;
      ScriptedPop3::Send(up, c + "\r\n");
      if (f == Fault::kLoseAnswer) break;
    }
    // On an ordinary end the shutdown wakes the copying thread from recv. After a lost answer it
    // is left out, since it could cut Dovecot off before it has carried out the command.
    if (!mute) shutdown(up, SHUT_RDWR);
    back.join();  // with a lost answer: until Dovecot has acted and closed
    (void)close(up);
  };
}

}  // namespace qrx::test
