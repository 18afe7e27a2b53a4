// The three TCP listeners (status, monitor, control) and the connection
// threads they start. The ports are opened at start-up (portsockets.h) on
// the loopback addresses 127.0.0.1 and ::1 unless [Launcher] ListenAddress
// names another address or a name ("::" gives one dual-stack socket for
// every interface); a port that cannot be opened fails the start. When a
// port has as many clients as its setting allows, a new one is taken in
// place of the idlest client of the user holding the most (portshare.h).
// The control port serves only the users portusers.h names: another user's
// client is closed as it is accepted, before any byte of it is read. Connection threads are joined
// at shut-down: TavrStatTerminate shuts their sockets down, so none of them
// outlives the tables it uses, and a socket is closed only after its thread
// has left every table, so a reused descriptor number never receives another
// client's data.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/config/settings.h"
#include "launcher/core/globals.h"
#include "launcher/core/support.h"
#include "runtime/foundation/fatalsignal.h"
#include "launcher/monitor/logthrottle.h"
#include "launcher/monitor/monitoring.h"
#include "launcher/record/reportlog.h"
#include "launcher/record/runlines.h"
#include "launcher/monitor/netio.h"
#include "launcher/monitor/peeruser.h"
#include "launcher/monitor/portshare.h"
#include "launcher/monitor/portsockets.h"
#include "launcher/monitor/portusers.h"
#include "sysio/idle_order.h"
#include "launcher/monitor/servers.h"
#include "runtime/foundation/threaddata.h"
#include "runtime/foundation/msgids.h"

extern "C" {
std::atomic<int> gbTavrMonProcIsReady;
}

namespace {

using monitor::NetStopping;

uint16_t gStatusPort = 2225, gMonitorPort = 2226, gControlPort = 2224;
std::atomic<int> gListenersAlive{0};
char szHNbuff[80];

// Each port has its own limit on clients at once, so that a flood of
// connections can neither exhaust threads or descriptors nor shut the
// clients of another port out (the control port above all). A port whose
// requests change the server or make it write serves only the users
// portusers.h names; its other clients are turned away before they take a
// place, so that they never push a served client out.
struct Port {
  const char* name;
  const int* limit;  // the setting
  const char* setting;
  bool usersChecked;
};
const Port kStatus{"status", &gnStatusMaxClients, "StatusMaxClients", false};
const Port kMonitor{"monitor", &gnMonitorMaxClients, "MonitorMaxClients", false};
const Port kControl{"control", &gnControlMaxClients, "ControlMaxClients", true};

struct Client {
  int fd;
  const Port* port;
  monitor::PortHolder holder;  // whose connection it is, for the port's shares
  std::thread thread;
  std::atomic<bool> done{false};
  bool evicted = false;  // shut down to make room; its thread is ending (under gClientsLock)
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

// Room for one more client of a full port: like servers that keep
// connections alive, an idle client is closed, so that a flood of clients,
// idle or asking now and then, keeps no newcomer (the operator) out: the
// idlest of the user who holds the most (portshare.h), so that one user's
// busy clients push out only her own, and never root's or the server's
// user's for another user. False when none can be closed now: clients
// closed before are still leaving, as many as the port's limit, or every
// place is held by root or the server's user and the newcomer is another's.
bool MakeRoom(const Port& port, int newcomer, const monitor::PortHolder& holder) {  // REQUIRES gClientsLock
  size_t leaving = 0;
  std::vector<Client*> live;  // in the order taken
  std::vector<monitor::PortHolder> holders;
  for (const auto& c : gClients) {
    if (c->port != &port || c->done) continue;
    if (c->evicted || c->fd < 0) {
      ++leaving;
      continue;
    }
    live.push_back(c.get());
    holders.push_back(c->holder);
  }
  if (live.size() < static_cast<size_t>(*port.limit)) return true;
  const std::vector<size_t> closable = monitor::ClosableFor(holder, holders);
  std::vector<int> fds;
  for (const size_t i : closable) fds.push_back(live[i]->fd);
  sysio::IdleOrder order(fds);
  const long k = order.Next();
  Client* idlest = k < 0 ? nullptr : live[closable[static_cast<size_t>(k)]];
  const uint32_t idlestMs = k < 0 ? 0 : order.IdleMs(static_cast<size_t>(k));
  const std::string peer = monitor::PeerAddress(newcomer);
  char detail[400];
  if (idlest == nullptr || leaving >= static_cast<size_t>(*port.limit)) {
    snprintf(detail, sizeof detail, "%d %s clients are connected (%s)%s, connection from %s refused", *port.limit,
             port.name, port.setting,
             idlest == nullptr && leaving < static_cast<size_t>(*port.limit)
                 ? ", each of root or of the server's user, which another user's connection never replaces"
                 : "",
             peer.c_str());
    if (auto line = monitor::ClientLine(kMsgSocketError, detail)) LauncherLogMsg(kMsgSocketError, line->c_str());
    return false;
  }
  snprintf(detail, sizeof detail,
           "%d %s clients are connected (%s): the client at %s (socket %d), idle for %u ms, is closed to take "
           "a new one from %s",
           *port.limit, port.name, port.setting, monitor::PeerAddress(idlest->fd).c_str(), idlest->fd, idlestMs,
           peer.c_str());
  if (auto line = monitor::ClientLine(kMsgSocketError, detail)) LauncherLogMsg(kMsgSocketError, line->c_str());
  idlest->evicted = true;
  shutdown(idlest->fd, SHUT_RDWR);  // its thread sees the end of data and leaves
  return true;
}

void StartClient(int fd, const Port& port, void (*entry)(int), const char* failText, const monitor::PortHolder& holder) {
  std::lock_guard<std::mutex> g(gClientsLock);
  ReapFinished();
  if (gClientsClosed) {
    (void)close(fd);
    return;
  }
  if (!MakeRoom(port, fd, holder)) {
    (void)close(fd);  // a socket nothing was sent on
    return;
  }
  auto c = std::make_unique<Client>();
  Client* raw = c.get();
  raw->fd = fd;
  raw->port = &port;
  raw->holder = holder;
  AdjustAdminThreads(1);
  try {
    raw->thread = std::thread([raw, entry] {
      initThreadSpecificData(&gpnTsd);
      {
        // What serving the client writes counts in its port's budget.
        const record::RunLinesOfPort lines(raw->port->name);
        entry(raw->fd);
      }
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

// The sockets each listener serves, opened at start-up (OpenListeningPorts).
std::vector<int> gStatusFds, gMonitorFds, gControlFds;

void* Listen(std::vector<int>& opened, const Port& kind, const char* name, void (*entry)(int), const char* failText,
             bool monitorReady) {
  ++gListenersAlive;
  // Taking or turning away a client, and failing to, counts in the port's
  // budget of message-log lines.
  const record::RunLinesOfPort lines(kind.name);
  tavrRegSigHandlers();
  initThreadSpecificData(&gpnTsd);
  std::vector<int> fds;
  fds.swap(opened);
  if (monitorReady) gbTavrMonProcIsReady = 1;
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  bool starved = false;  // accept is failing for want of descriptors
  while (!polls.empty() && !NetStopping()) {
    bool waitNow = false;
    int rc = poll(polls.data(), polls.size(), 200);
    if (rc < 0 && errno != EINTR) {
      LauncherLogMsg(kMsgSocketError, ("error " + std::to_string(errno)).c_str());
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
        // Out of descriptors or memory, the connection stays in the backlog:
        // retrying at once would spin and log a line each time. The spell
        // is logged once, and the port waits a little before the next try.
        const bool scarce = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        if (!scarce || !starved) LauncherLogMsg(kMsgSocketError, ("error " + std::to_string(errno)).c_str());
        starved = starved || scarce;
        waitNow = waitNow || scarce;
        continue;
      }
      starved = false;
      // Whose connection it is: the control port serves only some users,
      // and every port shares its places among them.
      const monitor::PeerUser who = monitor::FindPeerUser(client);
      if (kind.usersChecked && !monitor::AdmitClient(who, kind.name, peer, len)) {
        (void)close(client);  // not a byte of it was read
        continue;
      }
      if (auto line = monitor::ClientLine(kMsgClientConnectionAccepted, std::string(kind.name) + " port: socket " +
                                                                          std::to_string(client) + " from " +
                                                                          monitor::PeerAddress(client)))
        LauncherLogMsg(kMsgClientConnectionAccepted, line->c_str());
      StartClient(client, kind, entry, failText, monitor::HolderOf(who));
    }
    if (waitNow) (void)poll(nullptr, 0, 100);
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

// The control port: 2224 without -S, else the third -S number; 0 (-S with
// fewer numbers) has the system choose it, and the report of the ports,
// written once they are open, names the one it chose.
extern "C" int InitSocketStuff() {
  LauncherLogMsg(kMsgSettingUpServersTrace, "");
  gStatusPort = static_cast<uint16_t>(gdwStatusPortArg ? gdwStatusPortArg : 2225);
  gMonitorPort = static_cast<uint16_t>(gdwMonitorPortArg ? gdwMonitorPortArg : 2226);
  gControlPort = static_cast<uint16_t>(gdwControlPortArg);
  if (gethostname(szHNbuff, sizeof szHNbuff) != 0) szHNbuff[0] = '\0';
  szHNbuff[sizeof szHNbuff - 1] = '\0';
  LauncherLogMsg(kMsgHostName, szHNbuff);
  {
    std::lock_guard<std::mutex> g(gClientsLock);
    gClientsClosed = false;
  }
  monitor::InitEventLogStuff();
  LauncherLogMsg(kMsgServersSetUpTrace, "");
  return 1;
}

// Opens the three ports before the listeners start, so that a port that
// cannot be opened fails the start instead of leaving a server without it.
// Empty when all three are open; else why one is not (nothing stays open).
std::string OpenListeningPorts() {
  std::string warning;
  std::vector<monitor::ListenAddress> addresses = monitor::ListenAddressesFor(gszListenAddress, &warning);
  if (!warning.empty()) {
    (void)fprintf(stderr, "warning: %s\n", warning.c_str());
    (void)fflush(stderr);
    LLogAddWarningToStartup(warning.c_str());
    LauncherLogMsg(kMsgSocketError, warning.c_str());
  }
  std::vector<std::string> userWarnings;
  monitor::SetPortUsers(gsControlUsers, &userWarnings);
  for (const std::string& w : userWarnings) {
    (void)fprintf(stderr, "warning: %s\n", w.c_str());
    (void)fflush(stderr);
    LLogAddWarningToStartup(w.c_str());
    LauncherLogMsg(kMsgSocketError, w.c_str());
  }
  struct Wanted {
    const char* name;
    uint16_t* port;
    std::vector<int>* fds;
  };
  const bool controlChosen = gControlPort == 0;
  const Wanted wanted[] = {{"control", &gControlPort, &gControlFds},
                           {"status", &gStatusPort, &gStatusFds},
                           {"monitor", &gMonitorPort, &gMonitorFds}};
  for (const Wanted& w : wanted) {
    monitor::PortSockets opened = monitor::OpenPortSockets(w.name, *w.port, addresses, NetStopping);
    if (!opened.error.empty()) {
      for (const Wanted& v : wanted) {
        for (int fd : *v.fds) (void)close(fd);
        v.fds->clear();
      }
      return opened.error;
    }
    *w.port = opened.port;
    *w.fds = std::move(opened.fds);
  }
  char line[100];
  snprintf(line, sizeof line, "status %u, monitor %u, control %u", gStatusPort, gMonitorPort, gControlPort);
  LauncherLogMsg(kMsgServerPorts, line);
  // The start-up block names them too: a port the system chose is found
  // nowhere else, and the message log may be off.
  std::string ports = std::string("ports: ") + line;
  if (controlChosen) ports += " (the control port chosen by the system: -S named none)";
  LLogAddNoteToStartup(ports.c_str());
  return "";
}

extern "C" void* TavrStatProcThread(void*) {
  return Listen(gStatusFds, kStatus, "TavrStatProcThread", monitor::StatSockThread,
                "Error: In Creating StatSock Thread.",
                false);
}

extern "C" void* TavrMonProcThread(void*) {
  return Listen(gMonitorFds, kMonitor, "TavrMonProcThread", monitor::MonitorSockThread,
                "Error: In Creating MonitorSockThread.", true);
}

extern "C" void* TavrControlProcThread(void*) {
  InitMapAdapterTraceFlags();
  return Listen(gControlFds, kControl, "TavrControlProcThread", monitor::ControlSockThread,
                "Error: In Creating ControlSockThread.", false);
}

// Called once at exit after gnStopSocThreadsNow is set: every connection is
// shut down and its thread joined before the tables go.
extern "C" void TavrStatTerminate() {
  {
    std::lock_guard<std::mutex> g(gClientsLock);
    gClientsClosed = true;
  }
  // Told to stop, each client ends by itself once it has sent what waits for
  // it (the final state among it). Two seconds bound that wait; whoever is
  // still there then is cut off.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard<std::mutex> g(gClientsLock);
      bool all = true;
      for (auto& c : gClients) all = all && c->done;
      if (all) break;
    }
    SleepMs(20);
  }
  std::list<std::unique_ptr<Client>> clients;
  {
    std::lock_guard<std::mutex> g(gClientsLock);
    for (auto& c : gClients)
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    clients.swap(gClients);
  }
  for (auto& c : clients) c->thread.join();
  for (int i = 0; i < 100 && gListenersAlive > 0; ++i) SleepMs(20);
  monitor::FreeMonitorStuff();
  monitor::FreeEventLogStuff();
}
