// Event listeners: one thread per watch that accepts connections (server
// mode) or keeps one to a remote host (client mode), reads messages into a
// list and raises an event whose command line hands the list and the socket
// to the map run the event starts. Stopping goes through a pipe that every
// wait of the adapter watches.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <malloc.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/qrixpi.h"
#include "platform/tavrrmgr.h"
#include "qrx_export.h"
#include "sockt.h"

namespace sockt {

std::atomic<int> g_harakiri{0};
// Read at load, so that a verbose trace before any listener start has its limit.
// Set at adapter start, before any listener runs.
static PeerLimits g_peerLimits;
std::atomic<int64_t> g_nMaxTraceBytes{[] {
  const char* v = getenv("ZN_SOCKET_MAX_BYTES_IN_TRACE_MESSAGE");
  return v ? int64_t(atoll(v)) : int64_t(256);
}()};

namespace {

// An event's line is the listener's command and " -MEM <address> -SOC
// <socket>"; the command is refused at the start when the longest such line
// would pass what the event callback takes.
constexpr size_t kEventSuffixMax = sizeof " -MEM 0x" - 1 + 16 + sizeof " -SOC " - 1 + 10;
constexpr size_t kEventLineMax = RM_EVENT_SOURCE_MAX;

// The shutdown pipe: made once per process and kept, so that no wait can ever
// watch a descriptor number that was closed and reused meanwhile.
struct ShutdownPipe {
  int fds[2] = {-1, -1};
  ShutdownPipe() {
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  void Drain() {
    char buf[64];
    if (fds[0] >= 0)
      while (read(fds[0], buf, sizeof buf) > 0) {
      }
  }
  void Raise() {
    if (fds[1] >= 0) (void)!write(fds[1], "time to close", 14);
  }
};
ShutdownPipe& Pipe() {
  static ShutdownPipe p;
  return p;
}

// Thread counts: listener threads, and client request threads.
std::mutex g_mutex;
std::condition_variable g_cv;
int g_threadsnum = 0;
int g_serverthreadsnum = 0;

std::mutex& HandoutMutex() {
  static std::mutex mu;
  return mu;
}
std::map<SocketMessageList*, int>& Handouts() {
  static std::map<SocketMessageList*, int> m;
  return m;
}

struct ListenerThreadParms {
  TriggerCombo* record = nullptr;
  AdapterParms* parms = nullptr;
  uint32_t notifyCount = 0;
};

#define PROGRESS(ap, ...) \
  do { if ((ap)->pTrace && !(ap)->bTraceErrorsOnly) TraceLine((ap)->pTrace, __VA_ARGS__); } while (0)

void NotifyEventToLauncher(ListenerThreadParms* t, SocketMessageList* list) {
  TriggerCombo* r = t->record;
  AdapterParms* p = t->parms;
  char suffix[64];  // room beyond kEventSuffixMax
  const int n = snprintf(suffix, sizeof suffix, " -MEM %p -SOC %u", static_cast<void*>(list), unsigned(p->socket()));
  std::string line = r->lpszSource;
  if (n > 0 && size_t(n) < sizeof suffix) line += suffix;
  TriggerCombo copy = *r;
  copy.lpszSource = line.data();
  EXITPARAM ep;
  ExitParamInit(&ep);
  ep.dwToLen = 1;
  ep.lpv = &copy;
  PROGRESS(p, "Notifying the Launcher \n");
  if (list) {
    // Runs take these now, not this reader: it may wait for them to go.
    HeldBytes::Server().HandOut(list);
    RegisterHandout(list, p->socket());
  }
  // A notification that throws took no event: its messages (and their room)
  // go back at once, and the exception ends this connection's thread.
  try {
    reinterpret_cast<void (*)(EXITPARAM*)>(r->lpfnNotify)(&ep);
  } catch (...) {
    if (list && ClaimHandout(list, p->socket())) DeleteList(list);
    throw;
  }
  ++t->notifyCount;
}

// Returns 1 when enough messages came, 2 on time-out, 3 when the peer closed,
// 4 when the connection stayed idle too long, 0 on shutdown and -1 on error.
int WaitReadAndNotifyMessages(ListenerThreadParms* t) {
  AdapterParms* p = t->parms;
  int64_t target;
  if (p->nQuantity == 0) target = p->nNem ? p->nNem : kNoLimit;
  else target = p->nNem ? std::min<int64_t>(p->nQuantity, p->nNem) : p->nQuantity;
  PROGRESS(p, "Waiting for %d messages timeout=%d \n", int(target), int(p->nWait));
  const time_t start = time(nullptr);
  SocketMessageList* list = nullptr;
  SocketMessageList* tail = nullptr;
  int count = 0;
  while (target > 0) {
    int64_t budget[2] = {p->nWait - int64_t(time(nullptr) - start), 0};
    SocketMessage* m = ReadMessage(p, budget);
    if (m) {
      list = AddNodeToList(list, m, &tail);
      ++count;
      --target;
      if (p->fEOF) break;
      // Messages that came with it are taken in one receive, not one by one.
      int64_t more = TakeWaitingMessages(p, target, &list, &tail);
      if (more > 0) {
        count += int(more);
        target -= more;
        continue;
      }
      if (more == 0) continue;
      budget[1] = -more;
    }
    switch (budget[1]) {
      case READ_TIMEOUT:
        PROGRESS(p, "Listener Timeout: %d messages read into memory\n", count);
        if (count) NotifyEventToLauncher(t, list);
        return 2;
      case READ_SHUTDOWN:
        PROGRESS(p, "Listener Shutdown: %d messages will be discarded\n", count);
        DeleteList(list);
        return 0;
      case READ_CLOSED:
        PROGRESS(p, "Listener Connection closed: %d messages read into memory\n", count);
        if (count) NotifyEventToLauncher(t, list);
        return 3;
      case READ_IDLE:
        // Whole messages that came before are passed on; a message cut short
        // by the silence was dropped by the reader.
        TraceLine(p->pTrace,
                  "Listener closes socket connection (%d): nothing came for %lld s (ZN_SOCKET_IDLE_SECONDS); %d "
                  "messages read into memory\n",
                  p->socket(), (long long)p->nIdleSeconds, count);
        if (count) NotifyEventToLauncher(t, list);
        return 4;
      case READ_OVERBOUND: {
        // Whole messages that came before are passed on; the one that needed
        // more room than was free was dropped by the reader. Closing with
        // unread bytes resets the connection, so its peer sees a failure;
        // the run of the event may still answer on it first.
        ResetOnClose(p->socket());
        (void)shutdown(p->socket(), SHUT_RD);
        if (count) NotifyEventToLauncher(t, list);
        return -1;
      }
      case READ_NOMEMORY:
        TraceLine(p->pTrace, "Listener: Error allocating memory for the incoming message on socket %d\n", p->socket());
        break;
      case READ_TOOLARGE:
        TraceLine(p->pTrace, "Listener: Message refused on socket %d: %s\n", p->socket(), TooLargeText().c_str());
        break;
      case READ_BADPREFIX:
        TraceLine(p->pTrace, "Listener: Message refused on socket %d: %s\n", p->socket(), BadPrefixText());
        break;
      default:
        TraceLine(p->pTrace, "Listener: Error when reading from socket, %d (error = %d, errno = %d)\n", p->socket(),
                  int(budget[1]), p->conn->nSockErrorCode);
    }
    TraceLine(p->pTrace, "Listener: An error on the socket connection (%d) occurred!\n", p->socket());
    DeleteList(list);
    return -1;
  }
  PROGRESS(p, "Quantity reached: %d messages read into memory\n", count);
  NotifyEventToLauncher(t, list);
  return 1;
}

int ReadCycle(ListenerThreadParms* t) {
  const int s = t->parms->socket();
  t->notifyCount = 0;
  IncreaseRefCnt(s);
  // The cycle's reference goes unless an event took it over, however the
  // cycle ends (a notification that throws, too).
  struct Release {
    ListenerThreadParms* t;
    int s;
    ~Release() {
      if (t->notifyCount == 0) DecreaseRefCnt(s);
    }
  } release{t, s};
  return WaitReadAndNotifyMessages(t);
}

// The thread holds its own reference to the socket for its whole life (the
// listener took it at accept), as each raised event holds one for its run:
// whoever lets go last closes it, exactly once.
void ClientRequestThread(ListenerThreadParms* t) {
  AdapterParms* q = t->parms;
  const int s = q->socket();
  const bool shared = q->nConnMode == 3;
  const char* mode = shared ? "SHARED" : "EXCLUSIVE";
  int r = 0;
  uint32_t notified = 0;
  // An exception ends this connection's thread only, with its reason in the
  // trace; the socket is let go below as at any other end.
  base::GuardEntry(
      "socket connection",
      [&] {
        do {
          r = ReadCycle(t);
          notified += t->notifyCount;
        } while (shared && (r == 1 || r == 2) && !q->fEOF);
      },
      [q](const std::string& reason) { TraceLine(q->pTrace, "Connection thread ended by an error: %s", reason.c_str()); });
  int n = DecreaseRefCnt(s);
  PROGRESS(q, "Listener is exiting socket connection (%d) when running in %s mode (notify count = %d, ref count = %d).\n",
           s, mode, int(notified), n);
  if (n == 0) {
    (void)close(s);
    PROGRESS(q, "Listener has closed socket connection (%d) when running in %s mode (notify count = %d, ref count = %d).\n",
             s, mode, int(notified), n);
  } else {
    PROGRESS(q, "Listener has NOT closed socket connection (%d) when running in %s mode (notify count = %d, ref count = %d).\n",
             s, mode, int(notified), n);
  }
  delete q;
  delete t;
  std::lock_guard<std::mutex> lock(g_mutex);
  --g_serverthreadsnum;
  g_cv.notify_all();
}

// Waits up to ms for the shutdown pipe; true when the adapter is stopping.
bool SleepOrStop(int ms) {
  struct pollfd pfd = {ShutdownFd(), POLLIN, 0};
  return poll(&pfd, 1, ms) > 0 || g_harakiri.load();
}

// Tells the event server that the watch's listener cannot listen (a port
// taken, a peer that cannot be reached), or listens again after that: a
// notification with no source and a non-zero result, which raises no event.
void ReportListening(const TriggerCombo* r, bool listening, const std::string& what) {
  TriggerCombo copy = *r;
  copy.lpszSource = nullptr;
  EXITPARAM ep;
  ExitParamInit(&ep);
  ep.dwToLen = 1;
  ep.lpv = &copy;
  ep.nReturn = listening ? 1 : -1;
  ExitParamSetMessage(&ep, what.c_str());
  reinterpret_cast<void (*)(EXITPARAM*)>(r->lpfnNotify)(&ep);
}

// The watch's report for the spells of the room (HeldBytes). A spell may
// start or end with any message of the watch, also one whose run ends after
// the listener: once the listener is gone its report says nothing more.
class WatchReport {
 public:
  explicit WatchReport(const TriggerCombo* r) : r_(r) {}
  void Say(bool roomAgain, const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    if (r_ != nullptr) ReportListening(r_, roomAgain, what);
  }
  void End() {
    std::lock_guard<std::mutex> lock(mu_);
    r_ = nullptr;
  }
 private:
  std::mutex mu_;
  const TriggerCombo* r_;
};
using WatchReportPtr = std::shared_ptr<WatchReport>;

std::string Address(const AdapterParms* p) {
  return (p->bIPv6 ? "[" + PeerText(p) + "]" : PeerText(p)) + ":" + std::to_string(p->port);
}

// The listening socket of a server-mode watch, or -1 with *why filled.
int OpenListeningSocket(AdapterParms* p, std::string* why) {
  int fd = socket(p->bIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("no socket: ") + strerror(errno);
    TraceLine(p->pTrace, "Listener startup error when making socket: errno = %d, time =%s", errno, TimeString().c_str());
    return -1;
  }
  int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // without it a quick restart fails in bind, which is reported
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);  // dead peers are then found by the read time-outs instead
  sockaddr_storage ss{};
  socklen_t len;
  if (p->bIPv6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(p->port);
    memcpy(&sa->sin6_addr, p->ip6Addr, 16);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(p->port);
    sa->sin_addr.s_addr = p->ipAddr;
    len = sizeof *sa;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    *why = "cannot listen on " + Address(p) + ": " + strerror(errno);
    TraceLine(p->pTrace, "Listener startup error when binding socket %d:  errno = %d, time =%s", fd, errno,
              TimeString().c_str());
    (void)close(fd);
    return -1;
  }
  if (listen(fd, 128) != 0) {
    *why = "cannot listen on " + Address(p) + ": " + strerror(errno);
    TraceLine(p->pTrace, "Listener startup error when listening to socket %d: errno = %d, time =%s", fd, errno,
              TimeString().c_str());
    (void)close(fd);
    return -1;
  }
  return fd;
}

// Closes a connection over the watch's bound with a reset, so that its peer
// sees a refusal (ECONNRESET) rather than an orderly end it could take for
// a served session, and nothing it sent is read.
void Refuse(int s) {
  ResetOnClose(s);
  (void)close(s);
}

// Says once per spell of full slots that the watch refuses connections
// over its bound, and once that it closes idle ones to take new ones; and
// once, when a free slot takes a connection again, how many of each the
// spell saw.
class RefusalSpell {
 public:
  RefusalSpell(TriggerCombo* r, AdapterParms* p) : r_(r), p_(p) {}
  void Refused(int64_t max) {
    if (refused_++ > 0) return;
    Say(false, "holds " + std::to_string(max) +
                   " connections at once (ZN_SOCKET_MAX_CONNECTIONS), none of them idle between messages: new ones "
                   "are refused until some end");
  }
  void Closed(int64_t max, int fd, uint32_t idleMs) {
    if (closed_++ > 0) return;
    Say(false, "holds " + std::to_string(max) +
                   " connections at once (ZN_SOCKET_MAX_CONNECTIONS): the connection idle the longest between "
                   "messages (socket " + std::to_string(fd) + ", idle for " + std::to_string(idleMs) +
                   " ms) is closed to take a new one, and so on while all are taken");
  }
  void Taken() {
    if (refused_ == 0 && closed_ == 0) return;
    Say(true, "takes new connections again; " + std::to_string(refused_) + " were refused and " +
                  std::to_string(closed_) + " idle ones closed to make room");
    refused_ = closed_ = 0;
  }
 private:
  void Say(bool again, const std::string& what) {
    TraceLine(p_->pTrace, "Listener %s: time =%s", what.c_str(), TimeString().c_str());
    ReportListening(r_, again, what);
  }
  TriggerCombo* r_;
  AdapterParms* p_;
  int64_t refused_ = 0;
  int64_t closed_ = 0;
};

void ServerLoop(TriggerCombo* r, AdapterParms* p, const WatchReportPtr& report) {
  // A port that another program holds may be freed later: the listener
  // tries again each second, and says so when it fails and once it listens.
  int fd = -1;
  bool failing = false;
  for (;;) {
    std::string why;
    fd = OpenListeningSocket(p, &why);
    if (fd >= 0) break;
    if (!failing) ReportListening(r, false, why + "; tried again each second");
    failing = true;
    if (SleepOrStop(1000)) return;
  }
  if (failing) ReportListening(r, true, "listening on " + Address(p) + " now; its messages are taken");
  PROGRESS(p, "Starting to wait for clients: time =%s", TimeString().c_str());
  const PeerLimits limits = g_peerLimits;
  ConnectionSlots slots(limits.maxConnections);
  RefusalSpell spell(r, p);
  bool starved = false;  // accept is failing for want of descriptors
  for (;;) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {ShutdownFd(), POLLIN, 0}};
    int rc = poll(fds, 2, 1000);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      TraceLine(p->pTrace, "Listener exiting because select returned error: rc = %d, errno = %d, time =%s", rc, errno,
                TimeString().c_str());
      break;
    }
    if ((fds[1].revents & POLLIN) || g_harakiri.load()) {
      PROGRESS(p, "Listener exiting because shutdown request has been received: time =%s", TimeString().c_str());
      break;
    }
    if (rc == 0) continue;
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int s = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (s >= 0) starved = false;
    if (s < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      // Out of descriptors or memory (peers holding many connections can
      // cause it): the connection waits in the backlog until some come back.
      // Leaving here would close the watch's port for good.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (!starved)
          TraceLine(p->pTrace, "Listener cannot accept a connection now, tries again each 100 ms: errno=%d, time=%s",
                    errno, TimeString().c_str());
        starved = true;
        if (SleepOrStop(100)) break;
        continue;
      }
      TraceLine(p->pTrace, "Listener exiting because accept returned error:  errno=%d, time=%s", errno,
                TimeString().c_str());
      break;
    }
    // The connection's account of the room, made here so that its slot can
    // tell whether it holds anything.
    auto account = std::make_shared<RoomAccount>();
    ConnectionSlots::Taken taken = slots.Take(s, account);
    if (!taken.slot) {
      Refuse(s);
      spell.Refused(slots.Max());
      continue;
    }
    if (taken.closedFd >= 0) spell.Closed(slots.Max(), taken.closedFd, taken.closedIdleMs);
    else spell.Taken();
    char host[64] = "";
    int port = 0;
    if (peer.ss_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&peer);
      inet_ntop(AF_INET6, &sa->sin6_addr, host, sizeof host);
      port = ntohs(sa->sin6_port);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&peer);
      inet_ntop(AF_INET, &sa->sin_addr, host, sizeof host);
      port = ntohs(sa->sin_port);
    }
    PROGRESS(p, "Listener is accepting connection from host %s port %d socket number %d: time =%s", host, port, s,
             TimeString().c_str());
    // The copy takes the watch's settings and a state of its own.
    auto* q = new AdapterParms;
    AdapterParms& src = *p;
    memcpy(q->szHeader, src.szHeader, sizeof q->szHeader);
    memcpy(q->szEOM, src.szEOM, sizeof q->szEOM);
    q->ipAddr = src.ipAddr; memcpy(q->ip6Addr, src.ip6Addr, 16); q->bIPv6 = src.bIPv6; q->port = src.port;
    q->nWait = src.nWait; q->nQuantity = src.nQuantity; q->nHeaderLen = src.nHeaderLen; q->bSized = src.bSized;
    q->nFixedSize = src.nFixedSize; q->nEOMLen = src.nEOMLen; q->nWindowSize = src.nWindowSize;
    q->nMode = src.nMode; q->pTrace = src.pTrace; q->nNem = src.nNem; q->bISized = src.bISized;
    q->nConnMode = src.nConnMode; q->fEOF = src.fEOF; q->bTraceVerbose = src.bTraceVerbose;
    q->bTraceErrorsOnly = src.bTraceErrorsOnly; q->bTrace = src.bTrace; q->nTraceMode = src.nTraceMode;
    q->conn->socketnum = s;
    q->account = account;
    q->slot = taken.slot;
    q->nIdleSeconds = limits.idleSeconds;
    q->account->report = [report](bool roomAgain, const std::string& what) { report->Say(roomAgain, what); };
    q->lastHeard = std::chrono::steady_clock::now();
    // The connection's reference, which its thread lets go; the slot goes
    // back when the last holder of the socket closes it.
    IncreaseRefCnt(s);
    KeepWithSocket(s, std::move(taken.slot));
    auto* t = new ListenerThreadParms{r, q, 0};
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      ++g_serverthreadsnum;
    }
    if (vpiThreadCreate(nullptr, [](void* a) { ClientRequestThread(static_cast<ListenerThreadParms*>(a)); }, t) != 0) {
      TraceLine(p->pTrace, "Listener could not start a thread for socket connection (%d): time =%s", s,
                TimeString().c_str());
      if (DecreaseRefCnt(s) == 0) (void)close(s);
      delete q;
      delete t;
      std::lock_guard<std::mutex> lock(g_mutex);
      --g_serverthreadsnum;
      g_cv.notify_all();
    }
  }
  (void)close(fd);
}

void ClientLoop(TriggerCombo* r, AdapterParms* p, const WatchReportPtr& report) {
  ListenerThreadParms t{r, p, 0};
  p->account->report = [report](bool roomAgain, const std::string& what) { report->Say(roomAgain, what); };
  EXITPARAM ep;
  ExitParamInit(&ep);
  ep.lpAdaptParms = p;
  TracePtr aside;
  bool failing = false;
  while (!g_harakiri.load()) {
    p->conn = std::make_shared<Conn>();
    if (ConnectParms(p, 0, &ep) != 0) {
      if (!failing && !g_harakiri.load())
        ReportListening(r, false, "cannot connect to " + Address(p) + "; tried again each second");
      failing = true;
      if (!aside && p->pTrace) {
        TraceLine(p->pTrace, "Listener cannot connect to remote site.  Polling will continue at 1 second intervals: time =%s",
                  TimeString().c_str());
        aside = p->pTrace;
        p->pTrace.reset();
      }
      if (SleepOrStop(1000)) break;
      continue;
    }
    if (p->socket() < 0) break;  // stopping
    if (failing) ReportListening(r, true, "connected to " + Address(p) + " now; its messages are taken");
    failing = false;
    if (aside) {
      p->pTrace = aside;
      aside.reset();
      TraceLine(p->pTrace, "Listener connected in client-mode: host = %s, port = %d, socket number = %d, time =%s",
                PeerText(p).c_str(), p->port, p->socket(), TimeString().c_str());
    }
    // Connect took the listener's own reference; each event takes one more.
    const int s = p->socket();
    int r2;
    do r2 = ReadCycle(&t); while ((r2 == 1 || r2 == 2) && !p->fEOF);
    int n = DecreaseRefCnt(s);
    if (n == 0) (void)close(s);
    if (r2 == 0) break;
    if (n == 0) {
      PROGRESS(p, "Listener has closed socket connection (%d) when running in CLIENT mode: time =%s", s,
               TimeString().c_str());
    }
    PROGRESS(p, "Listener reconnecting with the socket number %d having a ref_num, %d, and notify_count, %d, in CLIENT mode: time =%s",
             s, n, int(t.notifyCount), TimeString().c_str());
  }
  if (aside) p->pTrace = aside;
}

void ListenerThread(TriggerCombo* r) {
  auto* p = static_cast<AdapterParms*>(r->lpAdapterData);
  if (p->pTrace) {
    if (p->bIPv6) {
      TraceLine(p->pTrace, "Listener startup (MODE = %s, IP = %s, PORT = %d), entry:%s", p->nMode ? "SERVER" : "CLIENT",
                PeerText(p).c_str(), p->port, TimeString().c_str());
    } else {
      const uint8_t* b = reinterpret_cast<const uint8_t*>(&p->ipAddr);
      TraceLine(p->pTrace, "Listener startup (MODE = %s, IP = %d.%d.%d.%d, PORT = %d), entry:%s",
                p->nMode ? "SERVER" : "CLIENT", b[0], b[1], b[2], b[3], p->port, TimeString().c_str());
    }
  }
  const auto report = std::make_shared<WatchReport>(r);
  // An exception in a loop ends this listener only: the watch is told it
  // stopped and why, and the clean-up below still runs.
  base::GuardEntry(
      "socket listener",
      [r, p, report] {
        if (p->nMode == 1) ServerLoop(r, p, report);
        else ClientLoop(r, p, report);
      },
      [r, p](const std::string& reason) {
        TraceLine(p->pTrace, "Listener ended by an error: %s", reason.c_str());
        ReportListening(r, false, reason);
      });
  std::unique_lock<std::mutex> lock(g_mutex);
  g_cv.wait(lock, [] { return g_serverthreadsnum == 0; });  // request threads refer to r
  report->End();
  std::free(r->lpszSource);
  delete p;
  delete r;
  --g_threadsnum;
  g_cv.notify_all();
}

void StopAndWait() {
  g_harakiri = 1;
  Pipe().Raise();
  HeldBytes::Server().WakeAll();
  std::unique_lock<std::mutex> lock(g_mutex);
  g_cv.wait(lock, [] { return g_threadsnum == 0; });
}

int StartListenerThreads(EXITPARAM* ep) {
  int mode = ep->wTraceMode;
  if (mode != 1 && mode != 2 && mode != 3) mode = 1;
  auto* watches = static_cast<const TriggerCombo*>(ep->lpDataToApp);
  for (uint32_t i = 0; i < ep->dwToLen; ++i) {
    const TriggerCombo& w = watches[i];
    auto* p = new (std::nothrow) AdapterParms;
    auto* r = new (std::nothrow) TriggerCombo{};
    char* cmd = w.lpszSource ? strdup(w.lpszSource) : nullptr;
    if (!p || !r || !cmd) {
      delete p;
      delete r;
      std::free(cmd);
      return kNoMemory;
    }
    r->lpfnNotify = ep->lpv;
    r->lpszSource = cmd;
    r->lpAdapterData = p;
    r->wWatch = w.wWatch;
    r->wCard = w.wCard;
    // The listener's events carry no wildcard text, so they announce none.
    r->dwWildcardLen = 0;
    int rc = ParseCommandLine(cmd, p, mode, ep->szTraceFile);
    // The event line (command, " -MEM <address> -SOC <socket>") must reach the run whole.
    if (rc == 0 && strlen(cmd) + kEventSuffixMax > kEventLineMax) {
      TraceLine(p->pTrace, "StartListenerThreads: the command line is too long for the event line");
      p->refusedWhy = "the command line is over " + std::to_string(kEventLineMax - kEventSuffixMax) +
                      " characters, which its events' lines must carry whole";
      rc = kBadCommand;
    }
    if (rc == 0 && (p->bMem || p->socketRequested >= 0)) {
      p->refusedWhy = "-MEM and -SOC are handed out by a listener, never given to one";
      rc = kBadCommand;
    }
    if (rc != 0) {
      // The watch's refusal says why, as a card's does.
      if (rc == kBadCommand) CopyRefusal(rc, *p, ep);
      else CopyErrorMessage(rc, ep);
      if (p->pTrace) {
        TraceLine(p->pTrace, "StartListenerThreads (cmd line = '%s'), entry:%s", cmd, TimeString().c_str());
        TraceLine(p->pTrace, "StartListenerThreads error (rc = %d, reason = '%s')", rc, CodeText(rc));
      }
      StopAndWait();
      // A failed start leaves the adapter usable for map cards.
      g_harakiri = 0;
      Pipe().Drain();
      TraceLine(p->pTrace, "StartListenerThreads, exit:%s", TimeString().c_str());
      delete p;
      delete r;
      std::free(cmd);
      return rc;
    }
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      ++g_threadsnum;
    }
    if (vpiThreadCreate(nullptr, [](void* a) { ListenerThread(static_cast<TriggerCombo*>(a)); }, r) != 0) {
      TraceLine(p->pTrace, "StartListenerThreads: no thread could be started for the listener");
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        --g_threadsnum;
      }
      StopAndWait();
      g_harakiri = 0;
      Pipe().Drain();
      std::free(r->lpszSource);
      delete p;
      delete r;
      return kNoMemory;
    }
  }
  return 0;
}

}  // namespace

int ShutdownFd() { return Pipe().fds[0]; }

void RegisterHandout(SocketMessageList* list, int socket) {
  std::lock_guard<std::mutex> lock(HandoutMutex());
  Handouts()[list] = socket;
}

bool ClaimHandout(SocketMessageList* list, int socket) {
  std::lock_guard<std::mutex> lock(HandoutMutex());
  auto it = Handouts().find(list);
  if (it == Handouts().end() || it->second != socket) return false;
  Handouts().erase(it);
  return true;
}

void ReleaseUnclaimed() {
  std::map<SocketMessageList*, int> left;
  {
    std::lock_guard<std::mutex> lock(HandoutMutex());
    left.swap(Handouts());
  }
  // Events no run took: their messages go with the process, so their
  // connections end with a reset and their peers know.
  for (auto& [list, s] : left) {
    DeleteList(list);
    ResetOnClose(s);
    if (DecreaseRefCnt(s) == 0) (void)close(s);
  }
}

}  // namespace sockt

using namespace sockt;

namespace {

int InitializeAdapterBody(EXITPARAM* ep) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_threadsnum > 0) {  // listeners already run: a second start would orphan them
      if (ep) CopyErrorMessage(kSocketError, ep);
      return -kSocketError;
    }
  }
  g_harakiri = 0;
  Pipe().Drain();
  const char* v = getenv("ZN_SOCKET_MAX_BYTES_IN_TRACE_MESSAGE");
  g_nMaxTraceBytes = v ? atoll(v) : 256;
  g_peerLimits = ReadPeerLimits();
  HeldBytes::Server().SetLimit(uint64_t(g_peerLimits.maxHeldBytes));
  // Blocks of a mebibyte and more (peers' messages, the runs' copies of
  // them, answers) are mapped for themselves and go back to the system when
  // freed: the room bounds what the server holds for peers, and without this
  // the allocator would keep every freed block for reuse, as much again.
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
  if (!ep) return 0;
  if (ShutdownFd() < 0) {
    CopyErrorMessage(kSocketError, ep);
    return ep->nReturn;
  }
  // A refusal's text is the start's own (it names the option); the code
  // alone gives the others'.
  int rc = StartListenerThreads(ep);
  if (rc != 0) {
    if (ep->nReturn != -rc) CopyErrorMessage(rc, ep);
    return ep->nReturn;
  }
  return 0;
}

}  // namespace

extern "C" {

QRX_EXPORT int InitializeAdapter(EXITPARAM* ep) {
  return EntryGuard(ep, "InitializeAdapter", [ep] { return InitializeAdapterBody(ep); });
}

QRX_EXPORT int ShutdownAdapter(EXITPARAM* ep) {
  return EntryGuard(ep, "ShutdownAdapter", [] {
    StopAndWait();
    StopHandedAnswers();
    ReleaseUnclaimed();
    return 0;
  });
}

QRX_EXPORT int PauseAdapter(EXITPARAM*) { return 0; }
QRX_EXPORT int ContinueAdapter(EXITPARAM*) { return 0; }

}  // extern "C"
