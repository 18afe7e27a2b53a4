// The server side of the socket layer: bind the wildcard address of the
// context's family to a port or the first free port of a range, read the
// bound name back, listen, and accept a connection within the time limit.
// Each works on the current slot; the e-mail adapter itself never serves.
#include "wsserver.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

LogInfo* L(WSInfo* ws) { return ws->log != nullptr ? ws->log : ws->ownLog; }

const char kBufferText[] = "%s: Internal Error: Buffer is too small (less than the size of a struct sockaddr).";

// Records and logs a failure, and returns 0 so that callers can return it directly. `error` must
// be non-zero, because without a text it goes to WSACatch, which treats 0 as success and returns
// 1. `text` is a format taking one string, the operation's name. Callers pass errno as an
// argument, so its value is taken before logging can change it.
int Fail(WSInfo* ws, const char* name, int error, const char* text) {
  ws->lastError = error;
  if (text != nullptr) {
    emsg(L(ws), text, name);
    return 0;
  }
  return WSACatch(ws, error, name);
}

// Binds the wildcard address to `port` (host order) and returns 0 or the errno. It logs nothing,
// so that WSABind can pass over a busy port silently. The ipv6 flag must be as it was when
// WSASocketQRX created the socket, since it chose the socket's family too.
int BindOne(WSInfo* ws, uint16_t port) {
  sockaddr_storage a{};
  socklen_t len;
  if (ws->ipv6) {
    auto* six = reinterpret_cast<sockaddr_in6*>(&a);
    six->sin6_family = AF_INET6;
    six->sin6_addr = in6addr_any;
    six->sin6_port = htons(port);
    len = sizeof *six;
  } else {
    auto* four = reinterpret_cast<sockaddr_in*>(&a);
    four->sin_family = AF_INET;
    four->sin_addr.s_addr = htonl(INADDR_ANY);
    four->sin_port = htons(port);
    len = sizeof *four;
  }
  return bind(_wsock(ws), reinterpret_cast<sockaddr*>(&a), len) == 0 ? 0 : errno;
}

}  // namespace

extern "C" {

// Takes both ends of the range, and gives `*port`, in host order. The range is inclusive and may
// run downwards: 5000 to 4998 tries 5000, 4999, 4998. A first port of 0 leaves the choice to the
// system, whatever the last port is.
QRX_EXPORT int WSABind(WSInfo* ws, uint16_t firstPort, uint16_t lastPort, uint16_t* port) {
  static const char kName[] = "WSABind";
  *port = 0;
  const int fd = _wsock(ws);
  if (fd < 0) return Fail(ws, kName, EBADF, "%s: Invalid socket descriptor.");
  // A listener restarted while its old connections linger in TIME_WAIT
  // gets its port back; a port another socket listens on stays refused.
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // without it a quick restart fails in bind, which is reported
  const int step = firstPort <= lastPort ? 1 : -1;
  int error = 0;
  for (int p = firstPort;; p += step) {
    error = BindOne(ws, static_cast<uint16_t>(p));
    if (error == 0) {
      ws->lastError = 0;
      // Bound to port 0, the socket has a number picked by the system, which only getsockname can
      // tell.
      if (p != 0) {
        *port = static_cast<uint16_t>(p);
        return 1;
      }
      in_addr ignored{};
      uint16_t bound = 0;
      if (!WSASockName(ws, &ignored, &bound, nullptr)) return 0;
      *port = ntohs(bound);
      return 1;
    }
    // Only a busy port moves the search on. The test for a first port of 0 keeps a failed system
    // choice from turning into a scan of 1, 2 and so on. When the whole range is busy, the last
    // port's error is the one reported.
    if (error != EADDRINUSE || p == lastPort || firstPort == 0) break;
  }
  if (error == EINVAL) return Fail(ws, kName, error, "%s: The socket is already bound to an address.");
  if (error == EFAULT) return Fail(ws, kName, error, kBufferText);
  return Fail(ws, kName, error, nullptr);
}

// Unlike WSABind, this gives the port in network order. `ipv4` and `ipv6` may be null, `port` may
// not; `ipv6` needs room for 16 bytes and is left untouched for an IPv4 socket. On failure no
// output is written.
QRX_EXPORT int WSASockName(WSInfo* ws, struct in_addr* ipv4, uint16_t* port, unsigned char* ipv6) {
  static const char kName[] = "WSASockName";
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(_wsock(ws), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (errno == EFAULT) return Fail(ws, kName, errno, kBufferText);
    if (errno == EINVAL) return Fail(ws, kName, errno, "%s: The socket has not been bound to an address.");
    return Fail(ws, kName, errno, nullptr);
  }
  ws->lastError = 0;
  // The family comes from the address the system returned, not from the context's ipv6 flag.
  if (a.ss_family == AF_INET6) {
    const auto* six = reinterpret_cast<const sockaddr_in6*>(&a);
    if (ipv4 != nullptr) ipv4->s_addr = 0;
    if (ipv6 != nullptr) memcpy(ipv6, &six->sin6_addr, sizeof six->sin6_addr);
    *port = six->sin6_port;
  } else {
    const auto* four = reinterpret_cast<const sockaddr_in*>(&a);
    if (ipv4 != nullptr) *ipv4 = four->sin_addr;
    *port = four->sin_port;
  }
  return 1;
}

// On a closed slot the descriptor is -1 and listen fails with EBADF, which ends in the default
// case and is logged with the system's error text.
QRX_EXPORT int WSAListen(WSInfo* ws, int backlog) {
  static const char kName[] = "WSAListen";
  if (listen(_wsock(ws), backlog) == 0) {
    ws->lastError = 0;
    return 1;
  }
  switch (errno) {
    case EADDRINUSE: return Fail(ws, kName, errno, "%s: The specified address is already in use.");
    case EISCONN: return Fail(ws, kName, errno, "%s: The socket is already connected.");
    case EFAULT: return Fail(ws, kName, errno, "%s: An invalid argument was given.");
    case EINVAL: return Fail(ws, kName, errno, "%s: The socket is not already bound to an address.");
    default: return Fail(ws, kName, errno, nullptr);
  }
}

// The accepted descriptor goes to the caller, who must close it; the context's slots keep the
// listener. On failure `*newSocket` is -1, and timedOut tells a time-out from an error.
QRX_EXPORT int WSAAcceptQRX(WSInfo* ws, int* newSocket) {
  static const char kName[] = "WSAAcceptQRX";
  ws->timedOut = 0;
  *newSocket = -1;
  if (_wsock(ws) < 0) {
    emsg(L(ws), "%s: One or more of the descriptor sets contains an invalid socket.", "WSASelect");
    return 0;
  }
  // One bit per slot: slot 2 gives mask 4. WSASelect clears the mask and sets the bit again only
  // when the listener is ready, so success with a mask of 0 means the time ran out.
  int ready = 1 << WSASocketIndex(ws);
  if (!WSASelect(ws, &ready, nullptr, nullptr)) return 0;
  if (ready == 0) {
    emsg(L(ws), "%s: Operation has timed out.", kName);
    emsg(L(ws), "   Timeout in seconds: %d.",
         ws->selectTimeoutPtr == nullptr ? -1 : static_cast<int>(ws->selectTimeout.tv_sec));
    ws->timedOut = 1;
    return 0;
  }
  int fd;
  // The close-on-exec flag is set in the same call, so a child process started by another thread
  // cannot inherit the connection in between.
  do fd = accept4(_wsock(ws), nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    switch (errno) {
      case EINVAL: return Fail(ws, kName, errno, "%s: Internal Error: listen() was not invoked prior to accept().");
      case EFAULT: return Fail(ws, kName, errno, kBufferText);
      case EMFILE: case ENFILE:
        return Fail(ws, kName, errno, "%s: The queue is empty upon entry to accept() and there are no descriptors available.");
      default: return Fail(ws, kName, errno, nullptr);
    }
  }
  ws->lastError = 0;
  *newSocket = fd;
  return 1;
}

}  // extern "C"
