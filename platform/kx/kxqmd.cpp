// kxqmd: the queue-manager daemon. Owns the queue managers of one home
// folder and serves the bindings: client bindings on loopback TCP, server
// bindings (and kxadm) on the Unix socket HOME/kxqmd.sock. One thread per
// connection. SIGTERM or SIGINT (or "kxadm stop") ends it: waiting gets end,
// open units of work are backed out, the socket and port files are removed.
//
//   kxqmd --home DIR [--port N] [--qmgr NAME]... [--exit-with-parent]
//         [--max-connections N] [--max-frame BYTES] [--max-in-flight BYTES]
//         [--idle-timeout SECONDS] [--request-timeout SECONDS] [--max-per-user N]
//         [--allow-user USER]... [--allow-group GROUP]...
//     --port 0 takes any free port; the port in use is written to
//     HOME/kxqmd.port once the daemon accepts connections.
//     --exit-with-parent stops the daemon (as SIGTERM does) when the process
//     that started it ends, so a test that dies leaves no daemon behind.
//     --max-connections: connections served at once on each of the two
//     listeners (default 256); more are closed as they come, so that TCP
//     clients can never take the owner's Unix socket away.
//     --max-frame: the largest request (default: the largest message and its
//     records); --max-in-flight: what all requests being received may hold
//     at once (default 1 GiB).
//     --idle-timeout: a connection that sends nothing for this long between
//     requests is closed, so that idle clients cannot hold the connection
//     slots (default 120; 0: never).
//     --request-timeout: a request must be whole this long after its first
//     byte, however steadily its bytes trickle in, and its reply taken by
//     the client this long after it is ready, else its connection is closed
//     (and its unit of work backed out) (default 30; 0: never).
//     --max-per-user: connections one local user may hold on each listener
//     (default 64), so that one user cannot take every slot; the daemon's own
//     user is not counted against it. The Unix socket names its peer's user;
//     on the TCP port the kernel names the owner of the client's socket.
//     --allow-user (a login name or uid) and --allow-group (a group name or
//     gid; its members, by their account's groups): the local users served
//     besides the daemon's own user and root, who alone are served by
//     default. Anyone else is answered "not authorized" with the reason, and
//     the refusal is logged (once a minute per user). The sender a message
//     carries is the peer's login name as the daemon learned it, whatever
//     name the client gives at connect.
// Administration is served on the Unix socket only (see session.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/kx/engine.h"
#include "platform/kx/frame_inbox.h"
#include "platform/kx/peer_access.h"
#include "platform/kx/peer_user.h"
#include "platform/kx/session.h"
#include "sysio/atomic_write.h"
#include "sysio/opener.h"
#include "sysio/paths.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  char c = 1;
  ssize_t n = write(g_signal_pipe[1], &c, 1);
  (void)n;
}

int Fail(const std::string& text) {
  (void)std::fprintf(stderr, "kxqmd: %s\n", text.c_str());
  return 1;
}

struct Connection {
  int fd = -1;
  int listener = 0;  // 0 TCP, 1 the Unix socket
  uid_t user = kx::kUnknownUser;
  std::thread thread;
  std::atomic<bool> done{false};
};

// How many connections each listener serves at once; a connection past the
// cap is closed at once, and the first refusal of a run of them is told.
struct ListenerLimit {
  ListenerLimit(const char* n, kx::UserSlots u) : name(n), users(u) {}
  const char* name;
  kx::UserSlots users;
  size_t open = 0;
  bool refusing = false;
  std::set<uid_t> told;  // users whose refusal was told since they last held less
};

// Whether the listener takes one more connection of `user`; a refusal is
// told once for each run of refusals of a kind.
bool Admit(ListenerLimit& limit, uid_t user, size_t max_connections) {
  if (limit.open >= max_connections) {
    if (!limit.refusing)
      (void)std::fprintf(stderr, "kxqmd: %s serves %zu connections (--max-connections): new ones are closed\n",
                         limit.name, limit.open);
    limit.refusing = true;
    return false;
  }
  if (!limit.users.Take(user)) {
    if (limit.told.insert(user).second)
      (void)std::fprintf(stderr,
                         "kxqmd: %s connection of %s closed: the user holds %zu %s connections (--max-per-user)\n",
                         limit.name, kx::UserName(user).c_str(), limit.users.per_user(), limit.name);
    return false;
  }
  ++limit.open;
  return true;
}

void Release(ListenerLimit& limit, uid_t user) {
  --limit.open;
  limit.refusing = false;
  limit.users.Give(user);
  limit.told.erase(user);
}

// Logs refused users at most once a minute each, so that a user dialling in
// a loop cannot flood the daemon's log.
class RefusalLog {
 public:
  void Tell(const char* listener, uid_t user, const std::string& why) {
    const auto now = std::chrono::steady_clock::now();
    auto it = last_.find(user);
    if (it != last_.end() && now - it->second < std::chrono::minutes(1)) return;
    last_[user] = now;
    (void)std::fprintf(stderr, "kxqmd: %s connection refused: %s\n", listener, why.c_str());
  }

 private:
  std::map<uid_t, std::chrono::steady_clock::time_point> last_;
};

void Usage() {
  (void)std::fprintf(stderr,
               "usage: kxqmd --home DIR [--port N] [--qmgr NAME]... [--exit-with-parent]\n"
               "             [--max-connections N] [--max-frame BYTES] [--max-in-flight BYTES]\n"
               "             [--idle-timeout SECONDS] [--request-timeout SECONDS] [--max-per-user N]\n"
               "             [--allow-user USER]... [--allow-group GROUP]...\n");
}

// A whole decimal number in [lo, hi].
bool ParseCount(const char* text, unsigned long long lo, unsigned long long hi, unsigned long long* out) {
  if (!text || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (*end || errno == ERANGE || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string home;
  int port = KX_DEFAULT_PORT;
  std::vector<std::string> qmgrs;
  bool exit_with_parent = false;
  unsigned long long max_connections = 256, max_frame = kx::kMaxFrame, max_in_flight = 1ull << 30;
  unsigned long long idle_timeout = 120, request_timeout = 30, max_per_user = 64;
  const pid_t parent = getppid();
  kx::PeerAccess access(geteuid());
  std::string access_error;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 < argc && a == "--home") {
      home = argv[++i];
    } else if (i + 1 < argc && a == "--port") {
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (*end || v < 0 || v > 65535) return Fail(std::string("bad port: ") + argv[i]);
      port = static_cast<int>(v);
    } else if (i + 1 < argc && a == "--qmgr") {
      qmgrs.push_back(argv[++i]);
    } else if (i + 1 < argc && a == "--max-connections") {
      if (!ParseCount(argv[++i], 1, 100000, &max_connections))
        return Fail(std::string("bad --max-connections (1 to 100000): ") + argv[i]);
    } else if (i + 1 < argc && a == "--max-frame") {
      if (!ParseCount(argv[++i], 1024, kx::kMaxFrame, &max_frame))
        return Fail(std::string("bad --max-frame (1024 to ") + std::to_string(kx::kMaxFrame) + "): " + argv[i]);
    } else if (i + 1 < argc && a == "--max-in-flight") {
      if (!ParseCount(argv[++i], 1024 * 1024, 1ull << 40, &max_in_flight))
        return Fail(std::string("bad --max-in-flight (1048576 to 2^40): ") + argv[i]);
    } else if (i + 1 < argc && a == "--idle-timeout") {
      if (!ParseCount(argv[++i], 0, 86400, &idle_timeout))
        return Fail(std::string("bad --idle-timeout (0 to 86400 seconds): ") + argv[i]);
    } else if (i + 1 < argc && a == "--request-timeout") {
      if (!ParseCount(argv[++i], 0, 86400, &request_timeout))
        return Fail(std::string("bad --request-timeout (0 to 86400 seconds): ") + argv[i]);
    } else if (i + 1 < argc && a == "--max-per-user") {
      if (!ParseCount(argv[++i], 1, 100000, &max_per_user))
        return Fail(std::string("bad --max-per-user (1 to 100000): ") + argv[i]);
    } else if (i + 1 < argc && a == "--allow-user") {
      if (!access.AllowUser(argv[++i], &access_error)) return Fail(access_error);
    } else if (i + 1 < argc && a == "--allow-group") {
      if (!access.AllowGroup(argv[++i], &access_error)) return Fail(access_error);
    } else if (a == "--help") {
      std::printf("usage: kxqmd --home DIR [--port N] [--qmgr NAME]... [--exit-with-parent]\n"
                  "             [--max-connections N] [--max-frame BYTES] [--max-in-flight BYTES]\n"
                  "             [--idle-timeout SECONDS] [--request-timeout SECONDS] [--max-per-user N]\n"
                  "             [--allow-user USER]... [--allow-group GROUP]...\n"
                  "The message-queue manager: queues of each NAME kept under DIR, administered on DIR's\n"
                  "Unix socket (the owner's alone) and served on TCP port N of the loopback address\n"
                  "(see docs/watches-and-cards.md, \"The queue manager\"). Only the daemon's own user,\n"
                  "root and the users and groups of --allow-user and --allow-group are served.\n");
      return 0;
    } else if (a == "--exit-with-parent") {
      exit_with_parent = true;
    } else {
      Usage();
      return 2;
    }
  }
  if (home.empty()) {
    const char* env = std::getenv("KX_HOME");
    home = env && *env ? env : KX_DEFAULT_HOME;
  }
  if (const sysio::PathResult made = sysio::MakeFolder(home, 0700); !made.ok) return Fail(made.error);

  // One daemon per home: the lock lives as long as the process.
  std::string lock_path = home + "/kxqmd.lock";
  sysio::OpenSpec lock_how;
  lock_how.access = O_RDWR;
  lock_how.create = true;
  const sysio::Opened lock = sysio::OpenFile(lock_path, lock_how);
  if (!lock.ok()) return Fail(lock.error);
  const int lock_fd = lock.fd;
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0)
    return Fail("another kxqmd is running on " + home);

  // Request buffers past this size are mapped on their own, so that freeing
  // one gives its memory back to the system at once (glibc would otherwise
  // raise the threshold after the first large free and keep later ones).
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  kx::Engine engine;
  std::string error;
  if (!engine.Start(home, qmgrs, &error)) return Fail(error);

  std::string sock_path = home + "/kxqmd.sock";
  struct sockaddr_un sun = {};
  if (sock_path.size() >= sizeof sun.sun_path) return Fail("home path too long for a socket: " + home);
  int unix_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, sock_path.c_str(), sock_path.size() + 1);
  (void)sysio::RemoveFile(sock_path);  // left by a daemon that was killed; we hold the lock
  if (unix_fd < 0 || bind(unix_fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0)
    return Fail("cannot listen on " + sock_path + ": " + std::strerror(errno));
  if (const sysio::PathResult r = sysio::ChangeMode(sock_path, 0600); !r.ok) return Fail(r.error);
  if (listen(unix_fd, 64) != 0) return Fail("cannot listen on " + sock_path + ": " + std::strerror(errno));

  int tcp_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  (void)setsockopt(tcp_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // without it a quick restart fails in bind, which is reported
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // peers are told apart by the kernel, which sees local ones only
  socklen_t len = sizeof sin;
  if (tcp_fd < 0 || bind(tcp_fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      listen(tcp_fd, 64) != 0 || getsockname(tcp_fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    (void)sysio::RemoveFile(sock_path);  // a socket left by a killed daemon; bind reports what is in the way
    return Fail("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  }
  int bound_port = ntohs(sin.sin_port);

  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return Fail("pipe failed");
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  (void)signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal number
  if (exit_with_parent) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) OnSignal(SIGTERM);  // it ended before the request took hold
  }

  std::string port_path = home + "/kxqmd.port";
  sysio::AtomicWriteSpec shared;
  shared.mode = 0644;  // read by the clients that look for the daemon
  (void)sysio::WriteAtomically(home + "/kxqmd.pid", std::to_string(getpid()) + "\n", shared);
  (void)sysio::WriteAtomically(port_path, std::to_string(bound_port) + "\n", shared);
  (void)std::fprintf(stderr, "kxqmd: serving %s on 127.0.0.1:%d and %s\n", home.c_str(), bound_port,
               sock_path.c_str());

  std::atomic<bool> stop{false};
  std::list<std::unique_ptr<Connection>> conns;
  kx::InFlightBudget budget(static_cast<size_t>(max_in_flight));
  RefusalLog refusals;
  ListenerLimit limits[2] = {{"TCP", kx::UserSlots(max_per_user, geteuid())},
                             {"Unix socket", kx::UserSlots(max_per_user, geteuid())}};
  while (!stop.load()) {
    struct pollfd p[3] = {{tcp_fd, POLLIN, 0}, {unix_fd, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
    int n = poll(p, 3, 500);
    if (n < 0 && errno != EINTR) break;
    if (p[2].revents) break;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      int fd = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ListenerLimit& limit = limits[i];
      const uid_t user = kx::PeerUser(fd, i == 1);
      if (!Admit(limit, user, max_connections)) {
        (void)close(fd);
        continue;
      }
      if (i == 0) (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // latency only: the daemon works without it
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      c->listener = i;
      c->user = user;
      Connection* raw = c.get();
      kx::ServeOptions options;
      options.admin = i == 1;  // the owner's socket only
      options.max_frame = static_cast<uint32_t>(max_frame);
      options.budget = &budget;
      options.peer = i == 0 ? "TCP connection" : "Unix socket connection";
      if (access.Admits(user)) {
        options.identity = kx::AccountName(user);
        options.may_set_context = user == geteuid() || user == 0;
      } else {
        options.refusal = access.Refusal(user);
        refusals.Tell(limit.name, user, options.refusal);
      }
      options.idle = std::chrono::seconds(idle_timeout);
      options.request = std::chrono::seconds(request_timeout);
      try {
        c->thread = std::thread([&engine, raw, &stop, options] {
          kx::ServeConnection(engine, raw->fd, &stop, options);
          raw->done = true;
        });
      } catch (const std::system_error& e) {  // out of threads: refuse this one
        (void)std::fprintf(stderr, "kxqmd: connection refused: %s\n", e.what());
        Release(limit, user);
        (void)close(fd);
        continue;
      }
      conns.push_back(std::move(c));
    }
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        (void)close((*it)->fd);
        Release(limits[(*it)->listener], (*it)->user);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Shut down: no new connections, wake waiters, end every connection (their
  // units of work are backed out), then remove what the daemon published.
  (void)close(tcp_fd);
  (void)close(unix_fd);
  (void)sysio::RemoveFile(sock_path);  // at exit: the next daemon removes what stays
  (void)sysio::RemoveFile(port_path);  // at exit: the next daemon removes what stays
  engine.Stop();
  for (auto& c : conns) shutdown(c->fd, SHUT_RDWR);
  for (auto& c : conns) {
    c->thread.join();
    (void)close(c->fd);
  }
  (void)sysio::RemoveFile(home + "/kxqmd.pid");  // at exit: the next daemon removes what stays
  (void)std::fprintf(stderr, "kxqmd: stopped\n");
  return 0;
}
