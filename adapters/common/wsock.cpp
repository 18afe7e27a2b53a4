// The socket layer: client count, name and service lookups, connect, timed
// receive and send, and the error texts every failure is logged with.
#include "wsock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "sslsocks.h"
#include "wscallbound.h"
#include "wsreply.h"
#include "wsstophold.h"

namespace {

std::mutex gStateLock;     // WSAStart and WSATerm run one at a time
long long gClients = 0;
bool gStarted = false;

std::mutex gCounterLock;   // the interlocked helpers' one lock
long long gStartToken = 0; // the token WSAStart and WSATerm hold the state with
std::mutex gOwnerLock;     // guards gOwner
std::condition_variable gOwnerFree;
long long* gOwner = nullptr;

LogInfo* L(WSInfo* ws) { return ws->log != nullptr ? ws->log : ws->ownLog; }

const char* TableText(int error) {
  switch (error) {
    case 3: return "%s: An unrecoverable Sockets error occurred.";
    case 4: return "%s: Blocking function call was canceled.";
    case 11: return "%s: Non-blocking sockets are not supported (yet).";
    case 24: return "%s: No more file descriptors are available.";
    case 88: return "%s: Invalid socket descriptor.";
    case 95: return "%s: Operation not supported.";
    case 97: return "%s: The specified address family is not supported.";
    case 100: return "%s: Network is unavailable.";
    case 103: return "%s: Connection aborted due to timeout or error.";
    case 104: return "%s: Connection reset by remote host.";
    case 105: return "%s: No buffer space available.";
    case 107: return "%s: Not Connected.";
    case 108: return "%s: Socket has been shut down.";
    default: return nullptr;
  }
}

const char* ConnectText(int error) {
  switch (error) {
    case 99: return "%s: The specified address is not available from the local computer.";
    case 110: return "%s: Operation has timed out.";
    case 111: return "%s: Connect refused.";
    case 101: return "%s: Host is unreachable.";
    case 106: return "%s: The socket is already connected.";
    case 22: return "%s: The socket is not already bound to an address.";
    case 89: case 14: return "%s: Invalid destination address.";
    case 98: return "%s: The specified address is already in use.";
    default: return nullptr;
  }
}

// Milliseconds for poll: -1 waits without limit.
int WaitMs(WSInfo* ws) {
  if (ws->selectTimeoutPtr == nullptr) return -1;
  return static_cast<int>(ws->selectTimeout.tv_sec * 1000 + ws->selectTimeout.tv_usec / 1000);
}

int LimitSeconds(WSInfo* ws) {
  return ws->selectTimeoutPtr == nullptr ? -1 : static_cast<int>(ws->selectTimeout.tv_sec);
}

// Waits for `events` on the current socket within the session's time limit,
// the deadline of the reply being read (wsreply.h) and that of the whole
// call (wscallbound.h), through the peer reader's wait, so that a stop of
// the server ends it too, unless the thread holds its waits through a stop
// (wsstophold.h). 1 ready, 0 timed out, -1 failed, -2 the server is
// stopping.
int WaitFor(WSInfo* ws, short events) {
  static const sysio::StopSignal hostStop = sysio::HostStop();
  static const sysio::StopSignal noStop;
  const sysio::StopSignal& stop = WSStopHold::Active() ? noStop : hostStop;
  const int ms = WaitMs(ws);
  auto deadline = ms < 0 ? sysio::Clock::time_point::max() : sysio::Clock::now() + std::chrono::milliseconds(ms);
  if (WSReply* reply = WSReply::Of(ws)) deadline = std::min(deadline, reply->Budget().Deadline());
  if (const WSCallBound* call = WSCallBound::Current()) deadline = std::min(deadline, call->Deadline());
  const sysio::ReadStatus s = events == POLLIN ? sysio::WaitReadable(_wsock(ws), deadline, stop)
                                               : sysio::WaitWritable(_wsock(ws), deadline, stop);
  switch (s) {
    case sysio::ReadStatus::kOk: return 1;
    case sysio::ReadStatus::kTimeout: return 0;
    case sysio::ReadStatus::kStopped: return -2;
    default: ws->lastError = errno; return -1;
  }
}

// Waits for `events` within the time limit: 1 when ready, else 0 with the
// time-out (named after the operation), the stop or the error logged.
int AwaitReady(WSInfo* ws, short events, const char* name) {
  const int ready = WaitFor(ws, events);
  if (ready == -1) return WSACatch(ws, ws->lastError, "WSASelect");
  if (ready == -2) {
    emsg(L(ws), "%s: Ended: the server is stopping.", name);
    ws->timedOut = 1;
    return 0;
  }
  if (ready == 0) {
    emsg(L(ws), "%s: Operation has timed out.", name);
    if (WSCallBoundEnded()) emsg(L(ws), "   %s.", WSCallBound::Current()->Reason().c_str());
    else emsg(L(ws), "   Timeout in seconds: %d.", LimitSeconds(ws));
    ws->timedOut = 1;
    return 0;
  }
  return 1;
}

int ConnectWith(WSInfo* ws, const sockaddr* addr, socklen_t len) {
  static const char kName[] = "WSAConnectQRX";
  const int fd = _wsock(ws);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    emsg(L(ws), "Failure when setting connection socket to non-blocking mode (rc = %d, errno = %d, socket = %d).\n", -1, errno, fd);
  int rc = connect(fd, addr, len);
  int error = rc == 0 ? 0 : errno;
  if (flags >= 0 && fcntl(fd, F_SETFL, flags) < 0)
    emsg(L(ws), "Failure when re-setting connection socket back to blocking mode (rc = %d, errno = %d, socket = %d).\n", -1, errno, fd);
  ws->lastError = error;
  if (error == 0) return 1;
  if (error == EINPROGRESS || error == EAGAIN) {
    // A stop, the time limit or a failed wait is said as what it is: only
    // the socket's own error is the peer's answer.
    if (!AwaitReady(ws, POLLOUT, kName)) return 0;
    int pending = 0;
    socklen_t size = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending == 0) return 1;
    ws->lastError = pending;
    if (const char* t = ConnectText(pending)) {
      emsg(L(ws), t, kName);
      return 0;
    }
    emsg(L(ws), "%s: Connect refused.", kName);
    return 0;
  }
  if (const char* t = ConnectText(error)) {
    emsg(L(ws), t, kName);
    return 0;
  }
  return WSACatch(ws, error, kName);
}

// A transfer under way (message data, wsreply.h) has a deadline of its own:
// past it, no more bytes go, and the log says which bound ended it.
bool TransferOverdue(WSInfo* ws, const char* name) {
  WSReply* transfer = WSReply::Of(ws);
  if (transfer == nullptr || transfer->Budget().CheckTime() == sysio::ReadStatus::kOk) return false;
  const sysio::ReplyLimits& limits = transfer->Budget().Limits();
  emsg(L(ws), "%s: Ended: the transfer took over %lld s (%s).", name,
       static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limits.deadline).count()),
       limits.deadlineSetting);
  ws->timedOut = 1;
  return true;
}

}  // namespace

long WSAClientCount() {
  std::lock_guard<std::mutex> hold(gStateLock);
  return static_cast<long>(gClients);
}

// Holds the layer's state with the start token for a scope.
class StateHold {
 public:
  StateHold() { AcquireState(&gStartToken); }
  ~StateHold() { ReleaseState(&gStartToken); }
  StateHold(const StateHold&) = delete;
  StateHold& operator=(const StateHold&) = delete;
};

extern "C" {

QRX_EXPORT WSInfo* WSANewContext(LogInfo* log) {
  auto* ws = static_cast<WSInfo*>(calloc(1, sizeof(WSInfo)));
  if (ws == nullptr) return nullptr;
  ws->clientId = -1;
  ws->log = ws->ownLog = log;
  for (int i = 0; i < WS_SLOTS; ++i) {
    ws->sock[i] = -1;
    ws->readPos[i] = ws->data[i];
  }
  return ws;
}

QRX_EXPORT int WSAStart(WSInfo* ws) {
  StateHold state;
  std::lock_guard<std::mutex> hold(gStateLock);
  pmsg(L(ws), "[WSAStart: Entering]");
  pmsg(L(ws), "[WSAStart: bWSStarted = %d, nWSClients = %lld]", gStarted ? 1 : 0, gClients);
  ws->clientId = -1;
  if (!gStarted) {
    if (gClients < 0) {
      emsg(L(ws), "Internal Error:  Negative Client Count (%lld)? in WSAStart!", gClients);
      return 0;
    }
    if (!WSALoadBoundLibraries(ws)) {
      pmsg(L(ws), "[WSAStart: Exiting (rc = %d)]", 0);
      return 0;
    }
    gStarted = true;
  }
  ws->clientId = InterlockedIncrement(&gClients);
  pmsg(L(ws), "Sockets Client ID %ld enabled.", static_cast<long>(ws->clientId));
  pmsg(L(ws), "[WSAStart: Exiting (rc = %d)]", 1);
  return 1;
}

QRX_EXPORT int WSATerm(WSInfo* ws) {
  StateHold state;
  std::lock_guard<std::mutex> hold(gStateLock);
  pmsg(L(ws), "[WSATerm: Entering]");
  pmsg(L(ws), "[WSATerm: bWSStarted = %d, nWSClients = %lld]", gStarted ? 1 : 0, gClients);
  if (gStarted && ws->clientId > 0) {
    pmsg(L(ws), "Sockets Client ID %ld disabled.", static_cast<long>(ws->clientId));
    ws->clientId = -1;
    InterlockedDecrement(&gClients);
    pmsg(L(ws), "[WSATerm: nWSClients remaining = %lld]", gClients);
    if (gClients == 0) {
      gStarted = false;
      pmsg(L(ws), "[WSATerm: Exiting]");
    } else {
      pmsg(L(ws), "[WSATerm: Exiting --]");
    }
  } else {
    pmsg(L(ws), "[WSATerm: Exiting -]");
  }
  return 1;
}

// A context whose block is about to be freed may still hold a connection:
// a failed call ends its instance's message state without a logoff, and the
// logoff that would close it later has nothing to log off. Whatever is still
// open is closed here, without a word to the peer (a POP3 server then keeps
// every message), and the client start is ended, so that neither a socket
// nor a client of the layer outlives the block. Nothing is logged: the log
// the context names may belong to an instance that has ended.
QRX_EXPORT void WSAEndContext(WSInfo* ws) {
  if (ws == nullptr) return;
  ws->log = ws->ownLog = nullptr;
  for (int slot = 0; slot < WS_SLOTS; ++slot) {
    if (ws->sock[slot] < 0 && ws->sslSock[slot] == nullptr) continue;
    ws->altSelected = slot == 1 ? 1 : 0;
    ws->lsnSelected = slot == 2 ? 1 : 0;
    WSACloseSocket(ws);
  }
  ws->altSelected = ws->lsnSelected = 0;
  WSATerm(ws);
}

// The host name is asked once per process: every mail sent names it.
QRX_EXPORT int WSAWhoAmI(WSInfo* ws, char* buffer) {
  struct Name {
    char text[128] = "";
    bool ok = false;
    Name() {
      ok = gethostname(text, sizeof text) == 0;
      text[ok ? sizeof text - 1 : 0] = '\0';
    }
  };
  static const Name name;
  if (!name.ok) emsg(L(ws), "%s: Local hostname exceeds internal buffer size (sorry).", "WSAWhoAmI");
  memcpy(buffer, name.text, sizeof name.text);
  return 1;
}

// A dotted IPv4 literal at the start of the text ("[a.b.c.d]" or digits and
// dots followed by the end or white space); a longer candidate than an
// address can be is not numeric.
QRX_EXPORT uint32_t WSAHostIP(const char* text) {
  if (text == nullptr) return 0;
  char candidate[16];
  size_t n = 0;
  if (text[0] == '[') {
    const char* end = strchr(text + 1, ']');
    if (end == nullptr || end == text + 1) return 0;
    n = static_cast<size_t>(end - text - 1);
    if (n >= sizeof candidate) return 0;
    memcpy(candidate, text + 1, n);
  } else {
    n = strspn(text, "0123456789.");
    if (n == 0 || n >= sizeof candidate) return 0;
    if (text[n] != '\0' && text[n] != ' ' && text[n] != '\t' && text[n] != '\r' && text[n] != '\n')
      return 0;
    memcpy(candidate, text, n);
  }
  candidate[n] = '\0';
  in_addr a{};
  return inet_pton(AF_INET, candidate, &a) == 1 ? a.s_addr : 0;
}

QRX_EXPORT int WSAIPversion(const char* text) {
  const char* first = text ? strchr(text, ':') : nullptr;
  return first != nullptr && strchr(first + 1, ':') != nullptr;
}

QRX_EXPORT int WSADetermineIPtype(WSInfo* ws, const char* host, const char* service) {
  if (WSAIPversion(host)) {
    ws->ipv6 = 1;
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // The name whole (a cut name would name another host); of a bracketed
  // literal, the address inside.
  std::string bare = host ? host : "";
  if (!bare.empty() && bare[0] == '[') {
    bare.erase(0, 1);
    if (const size_t end = bare.find(']'); end != std::string::npos) bare.resize(end);
  }
  const int rc = getaddrinfo(bare.c_str(), service, &hints, &list);
  if (rc != 0) {
    emsg(L(ws), "%s: %.100s: %s", host, service, gai_strerror(rc));
    return 1;
  }
  int result = 1;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET6 || a->ai_family == AF_INET) {
      ws->ipv6 = a->ai_family == AF_INET6;
      result = 0;
      break;
    }
  }
  freeaddrinfo(list);
  return result;
}

// GetPort lives with the service look-ups (wsnames.cpp).

QRX_EXPORT int WSASocketIndex(WSInfo* ws) { return ws->lsnSelected ? 2 : ws->altSelected ? 1 : 0; }
QRX_EXPORT int _wsock(WSInfo* ws) { return ws->sock[WSASocketIndex(ws)]; }

QRX_EXPORT int WSASocketQRX(WSInfo* ws, int type) {
  if (ws->sslContext != nullptr) return SSLSocketQRX(ws, type);
  const int fd = socket(ws->ipv6 ? AF_INET6 : AF_INET, type == 1 ? SOCK_STREAM : type, 0);
  pmsg(L(ws), "socket(): %d", fd);
  if (fd < 0) {
    ws->lastError = errno;
    static const char kName[] = "WSASocketQRX";
    if (errno == ESOCKTNOSUPPORT) emsg(L(ws), "%s: The specified socket type is not supported in this address family.", kName);
    else if (errno == EPROTOTYPE) emsg(L(ws), "%s: The specified protocol is the wrong type for this socket.", kName);
    else if (errno == EPROTONOSUPPORT) emsg(L(ws), "%s: The specified protocol is not supported.", kName);
    else WSACatch(ws, errno, kName);
    return 0;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  const int slot = WSASocketIndex(ws);
  ws->sock[slot] = fd;
  ws->unread[slot] = 0;
  ws->readPos[slot] = ws->data[slot];
  return 1;
}

QRX_EXPORT int WSAConnectQRX(WSInfo* ws, const struct in_addr* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = port;
  a.sin_addr = *address;
  if (ws->sslContext != nullptr) return SSLConnectAddress(ws, AF_INET, address, port);
  return ConnectWith(ws, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

QRX_EXPORT int WSAConnectQRXIPv6(WSInfo* ws, const struct in6_addr* address, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = port;
  a.sin6_addr = *address;
  if (ws->sslContext != nullptr) return SSLConnectAddress(ws, AF_INET6, address, port);
  return ConnectWith(ws, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

QRX_EXPORT int WSARecvQRX(WSInfo* ws, char* buffer, int size, int* received) {
  static const char kName[] = "WSARecvQRX";
  ws->timedOut = 0;
  *received = 0;
  if (ws->sslContext != nullptr) return SSLRecvQRX(ws, buffer, size, received);
  if (_wsock(ws) < 0) {
    emsg(L(ws), "%s: One or more of the descriptor sets contains an invalid socket.", "WSASelect");
    return 0;
  }
  if (!AwaitReady(ws, POLLIN, kName)) return 0;
  ssize_t n;
  int retried = 0;
  for (;;) {
    n = recv(_wsock(ws), buffer, static_cast<size_t>(size), 0);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EINPROGRESS) break;
    if (!WSARetry(ws, &retried, kName)) {
      ws->lastError = EINPROGRESS;
      return 0;
    }
  }
  if (n < 0) {
    ws->lastError = errno;
    if (errno == 22) emsg(L(ws), "%s: The socket is not already bound to an address.", kName);
    else WSACatch(ws, errno, kName);
    return 0;
  }
  ws->lastError = 0;
  *received = static_cast<int>(n);
  pmsg(L(ws), "[recv(): %d bytes]", *received);
  ws->endOfData = n == 0;
  return 1;
}

// Sends every byte: the system may take a block in parts, and each part
// waits for writability within the time limit and the deadline of the
// transfer under way (a partial send would corrupt the message on the wire).
QRX_EXPORT int WSASendQRX(WSInfo* ws, const char* data, int length, int* sent) {
  static const char kName[] = "WSASendQRX";
  *sent = 0;
  if (TransferOverdue(ws, kName)) return 0;
  if (ws->sslContext != nullptr) return SSLSendQRX(ws, data, length, sent);
  int retried = 0;
  // The send is tried first and the wait comes only when the socket's buffer
  // is full: a wait before every send costs a system call per command, and
  // a full buffer still waits under the session's time limit.
  while (*sent < length) {
    const ssize_t n =
        send(_wsock(ws), data + *sent, static_cast<size_t>(length - *sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!AwaitReady(ws, POLLOUT, kName)) {
        (void)TransferOverdue(ws, kName);  // says so when the transfer's deadline was the bound
        return 0;
      }
      continue;
    }
    if (n < 0 && errno == EINPROGRESS) {
      if (WSARetry(ws, &retried, kName)) continue;
      ws->lastError = EINPROGRESS;
      return 0;
    }
    if (n < 0) {
      ws->lastError = errno;
      switch (errno) {
        case 90: emsg(L(ws), "%s: Send buffer overflow.", kName); break;
        case 102: emsg(L(ws), "%s: The connection must be reset because the Sockets implementation dropped it.", kName); break;
        case 13: emsg(L(ws), "%s: The requested address is a broadcast address; broadcasting is not supported.", kName); break;
        default: WSACatch(ws, errno, kName);
      }
      return 0;
    }
    *sent += static_cast<int>(n);
  }
  return 1;
}

QRX_EXPORT int WSACloseSocket(WSInfo* ws) {
  const int slot = WSASocketIndex(ws);
  if (ws->sslSock[slot] != nullptr) return SSLCloseQRX(ws);
  if (ws->sock[slot] < 0) return 1;
  const int rc = close(ws->sock[slot]);
  ws->sock[slot] = -1;
  ws->unread[slot] = 0;
  ws->readPos[slot] = ws->data[slot];
  if (rc != 0) return WSACatch(ws, errno, "WSACloseSocket");
  return 1;
}

QRX_EXPORT int WSASelect(WSInfo* ws, int* readMask, int* writeMask, int* exceptMask) {
  if (_wsock(ws) < 0) {
    emsg(L(ws), "%s: One or more of the descriptor sets contains an invalid socket.", "WSASelect");
    return 0;
  }
  pollfd p[WS_SLOTS];
  int slotOf[WS_SLOTS], n = 0;
  int* masks[3] = {readMask, writeMask, exceptMask};
  const short events[3] = {POLLIN, POLLOUT, POLLPRI};
  int wanted[3] = {0, 0, 0};
  for (int m = 0; m < 3; ++m) {
    if (masks[m]) {
      wanted[m] = *masks[m];
      *masks[m] = 0;
    }
  }
  for (int s = 0; s < WS_SLOTS; ++s) {
    short ev = 0;
    for (int m = 0; m < 3; ++m)
      if (wanted[m] & (1 << s)) ev |= events[m];
    if (ev != 0 && ws->sock[s] >= 0) {
      p[n] = {ws->sock[s], ev, 0};
      slotOf[n++] = s;
    }
  }
  if (n == 0) return 1;
  int rc;
  do rc = poll(p, static_cast<nfds_t>(n), WaitMs(ws));
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return WSACatch(ws, errno, "WSASelect");
  for (int i = 0; i < n; ++i) {
    for (int m = 0; m < 3; ++m) {
      const short hit = static_cast<short>(p[i].revents & (events[m] | (m == 0 ? POLLHUP | POLLERR : 0) | (m == 2 ? POLLERR : 0)));
      if (masks[m] && (wanted[m] & (1 << slotOf[i])) && hit) *masks[m] |= 1 << slotOf[i];
    }
  }
  return 1;
}

QRX_EXPORT int WSASetSelectMaxTimeout(WSInfo* ws, long seconds) {
  ws->maxTimeout = seconds > 0 ? seconds : 0;
  SSLPassTimeout(ws, ws->maxTimeout);
  return 1;
}

QRX_EXPORT int WSASetSelectTimeout(WSInfo* ws, long seconds) {
  if (ws->maxTimeout > 0 && (seconds <= 0 || seconds > ws->maxTimeout)) seconds = ws->maxTimeout;
  if (seconds > 0) {
    ws->selectTimeout.tv_sec = seconds;
    ws->selectTimeout.tv_usec = 0;
    ws->selectTimeoutPtr = &ws->selectTimeout;
  } else {
    ws->selectTimeoutPtr = nullptr;
  }
  SSLPassTimeout(ws, seconds > 0 ? seconds : 0);
  return 1;
}

QRX_EXPORT int WSASetSelectTimeoutMS(WSInfo* ws, long ms) {
  if (ws->maxTimeout > 0 && (ms <= 0 || ms > ws->maxTimeout * 1000)) ms = ws->maxTimeout * 1000;
  if (ms > 0) {
    ws->selectTimeout.tv_sec = ms / 1000;
    ws->selectTimeout.tv_usec = (ms % 1000) * 1000;
    ws->selectTimeoutPtr = &ws->selectTimeout;
  } else {
    ws->selectTimeoutPtr = nullptr;
  }
  return 1;
}

QRX_EXPORT int WSACatch(WSInfo* ws, int error, const char* name) {
  if (error == 0) return 1;
  ws->lastError = error;
  if (const char* t = TableText(error)) {
    emsg(L(ws), t, name);
    return 0;
  }
  return WSACatchDefault(ws, name, error);
}

QRX_EXPORT int WSACatchDefault(WSInfo* ws, const char* name, int error) {
  char text[256];
  const char* s = strerror_r(error, text, sizeof text);
  emsg(L(ws), "%s: Socket error %d occurred (%s).", name, error, s);
  return 0;
}

QRX_EXPORT int WSACancel(WSInfo* ws, const char* name) {
  emsg(L(ws), "%s: Blocking call canceled.", name);
  ws->lastError = 0;
  return 1;
}

QRX_EXPORT int WSARetry(WSInfo* ws, int* retried, const char* name) {
  if (*retried == 0) {
    *retried = 1;
    return WSACancel(ws, name);
  }
  emsg(L(ws), "%s: Couldn't cancel blocking call.", name);
  return 0;
}

QRX_EXPORT long long InterlockedIncrement(long long* counter) {
  std::lock_guard<std::mutex> hold(gCounterLock);
  return ++*counter;
}

QRX_EXPORT long long InterlockedDecrement(long long* counter) {
  std::lock_guard<std::mutex> hold(gCounterLock);
  return --*counter;
}

QRX_EXPORT long long myInterlockedCompareExchange(long long* target, long long value, long long expected) {
  std::lock_guard<std::mutex> hold(gCounterLock);
  const long long old = *target;
  if (old == expected) *target = value;
  return old;
}

// Another token's holder is waited for on a condition rather than by
// sleeping a second at a time: the state is taken as soon as it is free.
QRX_EXPORT void AcquireState(long long* token) {
  std::unique_lock<std::mutex> hold(gOwnerLock);
  gOwnerFree.wait(hold, [token] { return gOwner == nullptr || gOwner == token; });
  gOwner = token;
  ++*token;
}

QRX_EXPORT void ReleaseState(long long* token) {
  std::lock_guard<std::mutex> hold(gOwnerLock);
  if (gOwner != token || *token <= 0) return;  // not held by this token
  if (--*token == 0) {
    gOwner = nullptr;
    gOwnerFree.notify_all();
  }
}

}  // extern "C"

void WSProlog(LogInfo* log) {
  vmsg(log, "libsock.a version is 1.7a. Built for LINUX on Feb 14 2008 at 03:06:17.");
}
