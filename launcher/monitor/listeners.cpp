// The three TCP listeners (status, monitor, control) and the connection
// threads they start. Each listener binds the loopback addresses 127.0.0.1
// and ::1 unless [Launcher] ListenAddress names another address ("::" gives
// one dual-stack socket for every interface). Connection threads are joined
// at shut-down: TavrStatTerminate shuts their sockets down, so none of them
// outlives the tables it uses, and a socket is closed only after its thread
// has left every table, so a reused descriptor number never receives another
// client's data.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/config/settings.h"
#include "launcher/core/globals.h"
#include "launcher/core/support.h"
#include "runtime/foundation/fatalsignal.h"
#include "launcher/monitor/monitoring.h"
#include "launcher/monitor/netio.h"
#include "launcher/monitor/servers.h"
#include "runtime/foundation/threaddata.h"

namespace {

using monitor::NetStopping;

uint16_t gStatusPort = 2225, gMonitorPort = 2226, gControlPort = 2224;
std::atomic<int> gListenersAlive{0};
char szHNbuff[80];

// Each port has its own limit on clients at once, so that a flood of
// connections can neither exhaust threads or descriptors nor shut the
// clients of another port out (the control port above all).
struct Port {
  const char* name;
  const int* limit;  // the setting
  const char* setting;
};
const Port kStatus{"status", &gnStatusMaxClients, "StatusMaxClients"};
const Port kMonitor{"monitor", &gnMonitorMaxClients, "MonitorMaxClients"};
const Port kControl{"control", &gnControlMaxClients, "ControlMaxClients"};

struct Client {
  int fd;
  const Port* port;
  std::thread thread;
  std::atomic<bool> done{false};
};

std::mutex gClientsLock;
// Never destroyed: detached worker threads may still report while the
// process exits.
std::list<std::unique_ptr<Client>>& gClients = *new std::list<std::unique_ptr<Client>>;
bool gClientsClosed = false;

void ReapFinished() {  // REQUIRES gClientsLock
  for (auto it = gClients.begin(); it != gClients.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = gClients.erase(it);
    } else {
      ++it;
    }
  }
}

size_t ClientsOf(const Port& port) {  // REQUIRES gClientsLock
  size_t n = 0;
  for (const auto& c : gClients) n += c->port == &port ? 1 : 0;
  return n;
}

void StartClient(int fd, const Port& port, void (*entry)(int), const char* failText) {
  std::lock_guard<std::mutex> g(gClientsLock);
  ReapFinished();
  if (gClientsClosed) {
    (void)close(fd);
    return;
  }
  if (ClientsOf(port) >= static_cast<size_t>(*port.limit)) {
    char detail[160];
    snprintf(detail, sizeof detail, "%d %s clients are connected (%s), connection refused", *port.limit,
             port.name, port.setting);
    LauncherLogMsg(4105, detail);
    (void)close(fd);
    return;
  }
  auto c = std::make_unique<Client>();
  Client* raw = c.get();
  raw->fd = fd;
  raw->port = &port;
  AdjustAdminThreads(1);
  try {
    raw->thread = std::thread([raw, entry] {
      initThreadSpecificData(&gpnTsd);
      entry(raw->fd);
      {
        std::lock_guard<std::mutex> g2(gClientsLock);
        (void)close(raw->fd);
        raw->fd = -1;
      }
      AdjustAdminThreads(-1);
      raw->done = true;
    });
  } catch (const std::system_error&) {
    AdjustAdminThreads(-1);
    LauncherDebug(failText);
    (void)close(fd);
    return;
  }
  gClients.push_back(std::move(c));
}

// The addresses to listen on for one port.
std::vector<std::string> ListenHosts() {
  if (gszListenAddress[0] != '\0') return {gszListenAddress};
  return {"127.0.0.1", "::1"};
}

// Binds one address; the socket, or -1 after logging why.
int BindOne(const addrinfo* ai, const char* name) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    LauncherLogMsg(4105, ("error " + std::to_string(errno)).c_str());
    return -1;
  }
  if (ai->ai_family == AF_INET6) {
    // The wildcard "::" serves IPv4 clients too; ::1 is IPv6 only anyway.
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
    int v6only = IN6_IS_ADDR_UNSPECIFIED(&a6->sin6_addr) ? 0 : 1;
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);  // where it fails, a clash shows up in bind, which is reported
  }
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    LauncherDebug((std::string("Error- ") + name + "(): Unable To Set Port Addr. Reuse Option.").c_str());
  for (int attempt = 0;; ++attempt) {
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    if (errno == EADDRINUSE && attempt < 10 && !gnStopLauncher) {
      SleepMs(500);
      continue;
    }
    int err = errno;
    LauncherDebug((std::string("SOCKET: ") + name + "(); bind failed").c_str(), nullptr, err);
    LauncherLogMsg(4105, ("error " + std::to_string(err)).c_str());
    (void)close(fd);
    return -1;
  }
  if (listen(fd, 10) != 0) {
    LauncherLogMsg(4105, ("error " + std::to_string(errno)).c_str());
    (void)close(fd);
    return -1;
  }
  return fd;
}

std::vector<int> OpenListeners(uint16_t port, const char* name) {
  std::vector<int> fds;
  for (const std::string& host : ListenHosts()) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) {
      LauncherDebug((std::string("SOCKET: ") + name + "(); cannot resolve the address ").c_str(), host.c_str());
      continue;
    }
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      int fd = BindOne(ai, name);
      if (fd < 0) continue;
      fds.push_back(fd);
      if (port == 0) {  // the second address gets the port the system chose
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      }
      break;
    }
    freeaddrinfo(list);
  }
  return fds;
}

void* Listen(uint16_t port, const Port& kind, const char* name, void (*entry)(int), const char* failText,
             bool monitorReady) {
  ++gListenersAlive;
  tavrRegSigHandlers();
  initThreadSpecificData(&gpnTsd);
  std::vector<int> fds = OpenListeners(port, name);
  if (monitorReady) gbTavrMonProcIsReady = 1;
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  while (!polls.empty() && !NetStopping()) {
    int rc = poll(polls.data(), polls.size(), 200);
    if (rc < 0 && errno != EINTR) {
      LauncherLogMsg(4105, ("error " + std::to_string(errno)).c_str());
      LauncherDebug((std::string("Error: ") + name + "()- Failed Select.").c_str());
      break;
    }
    for (pollfd& p : polls) {
      if (rc <= 0 || !(p.revents & POLLIN)) continue;
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int client = accept4(p.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        LauncherLogMsg(4105, ("error " + std::to_string(errno)).c_str());
        continue;
      }
      LauncherLogMsg(2130, ("socket " + std::to_string(client)).c_str());
      StartClient(client, kind, entry, failText);
    }
  }
  for (int fd : fds) (void)close(fd);
  if (monitorReady) gbTavrMonProcIsReady = 1;
  AdjustAdminThreads(-1);
  --gListenersAlive;
  return nullptr;
}

}  // namespace

extern "C" uint32_t GetTickCount() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + tv.tv_usec / 1000);
}

// The control port: the third -S number, else 2224. -S with only two numbers
// keeps 2224: a port chosen by the system could not be found by any client.
extern "C" int InitSocketStuff() {
  LauncherLogMsg(129, "");
  gStatusPort = static_cast<uint16_t>(gdwStatusPortArg ? gdwStatusPortArg : 2225);
  gMonitorPort = static_cast<uint16_t>(gdwMonitorPortArg ? gdwMonitorPortArg : 2226);
  gControlPort = static_cast<uint16_t>(gdwControlPortArg ? gdwControlPortArg : 2224);
  if (gethostname(szHNbuff, sizeof szHNbuff) != 0) szHNbuff[0] = '\0';
  szHNbuff[sizeof szHNbuff - 1] = '\0';
  LauncherLogMsg(2107, szHNbuff);
  char line[100];
  snprintf(line, sizeof line, "status %u, monitor %u, control %u", gStatusPort, gMonitorPort, gControlPort);
  LauncherLogMsg(2106, line);
  {
    std::lock_guard<std::mutex> g(gClientsLock);
    gClientsClosed = false;
  }
  monitor::InitEventLogStuff();
  LauncherLogMsg(130, "");
  return 1;
}

extern "C" void* TavrStatProcThread(void*) {
  return Listen(gStatusPort, kStatus, "TavrStatProcThread", monitor::StatSockThread,
                "Error: In Creating StatSock Thread.",
                false);
}

extern "C" void* TavrMonProcThread(void*) {
  return Listen(gMonitorPort, kMonitor, "TavrMonProcThread", monitor::MonitorSockThread,
                "Error: In Creating MonitorSockThread.", true);
}

extern "C" void* TavrControlProcThread(void*) {
  InitMapAdapterTraceFlags();
  return Listen(gControlPort, kControl, "TavrControlProcThread", monitor::ControlSockThread,
                "Error: In Creating ControlSockThread.", false);
}

// Called once at exit after gnStopSocThreadsNow is set: every connection is
// shut down and its thread joined before the tables go.
extern "C" void TavrStatTerminate() {
  std::list<std::unique_ptr<Client>> clients;
  {
    std::lock_guard<std::mutex> g(gClientsLock);
    gClientsClosed = true;
    for (auto& c : gClients)
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    clients.swap(gClients);
  }
  for (auto& c : clients) c->thread.join();
  for (int i = 0; i < 100 && gListenersAlive > 0; ++i) SleepMs(20);
  monitor::FreeMonitorStuff();
  monitor::FreeEventLogStuff();
}
