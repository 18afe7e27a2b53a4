// The SSL and SOCKS services of the socket layer: binding tavrssl (19
// entries, slot order fixed) and tavrsocks by name at the first start,
// switching SSL on, off and parked, connecting through a SOCKS proxy, and
// turning the SSL library's failures into trace lines.
#include "sslsocks.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/qrixpi.h"
#include "platform/tavrssl.h"
#include "platform/tavrsocks.h"
#include "wscallbound.h"
#include "wsreply.h"

namespace {

// The SSL library's entries in their slot order.
struct TavrSSL {
  int (*InitLib)();
  int (*TermLib)();
  int (*Create)(TavrSslContext**, int32_t, int32_t, const char*, const char*, const char*,
                const char*, const char*);
  void* CreateEx;  // looked up, never called
  int (*Destroy)(TavrSslContext*);
  int (*Socket)(TavrSslSocket**, TavrSslContext*);
  // Puts the SSL socket on a descriptor that is already open; SetSSLReuseCleanSocket makes the
  // call.
  int (*SocketSD)(TavrSslSocket*, int);
  int (*CloseSocket)(TavrSslSocket*, int);
  void* Accept;    // looked up, never called
  int (*Connect)(TavrSslSocket*, const char*, const char*);
  // A result of 0 is success. On failure the count carries the reason instead of a length:
  // IoFailed compares it with TAVRSSL_TIMEOUT. Send works the same way.
  int (*Recv)(TavrSslSocket*, char*, int, int*);
  int (*Send)(TavrSslSocket*, const char*, int, int*);
  void* Pending;   // looked up, never called
  // Hands out one reason per call and returns 0 while it has one, so SSLCatch calls it in a loop.
  int (*LastError)(int*, char*, int);
  int (*LastSocketError)(TavrSslSocket*, int*, char*, int);
  int (*GetPeerCertInfo)(TavrSslSocket*, char*, int);
  int (*GetMethodInfo)(TavrSslSocket*, char*, int);
  int (*GetCipherInfo)(TavrSslSocket*, char*, int);
  int (*SelectMaxTimeout)(TavrSslSocket*, long);
};
// The loader fills the struct as a plain array of 19 pointers, so a member of another size or a
// forgotten slot must stop the build.
static_assert(sizeof(TavrSSL) == 19 * sizeof(void*), "19 slots");

// The name at index i fills the i-th pointer of TavrSSL. Both lists must change together, or a
// call would go through a pointer of the wrong signature.
const char* const SSLFUNCNAMES[19] = {
    "SSLInitLib", "SSLTermLib", "SSLCreate", "SSLCreateEx", "SSLDestroy", "SSLSocket",
    "SSLSocketSD", "SSLCloseSocket", "SSLAccept", "SSLConnect", "SSLRecv", "SSLSend",
    "SSLPending", "SSLLastError", "SSLLastSocketError", "SSLGetPeerCertInfo",
    "SSLGetMethodInfo", "SSLGetCipherInfo", "SSLSelectMaxTimeout"};

// Filled inside the serialized first start of the layer, read afterwards.
VPILIB hSSL = nullptr;
// Starts with null entries, and they stay null when the library is not there. Code that calls an
// entry therefore tests it first.
TavrSSL gSSL{};
VPILIB hSOCKS = nullptr;
int (*gSOCKSConnect)(const char*, const char*, char*, int*) = nullptr;

LogInfo* L(WSInfo* ws) { return ws->log != nullptr ? ws->log : ws->ownLog; }
// One index serves the parallel arrays sock, sslSock, unread, readPos and data of the session.
int Slot(WSInfo* ws) { return WSASocketIndex(ws); }
TavrSslSocket* SslSock(WSInfo* ws) { return static_cast<TavrSslSocket*>(ws->sslSock[Slot(ws)]); }
TavrSslContext* SslCtx(WSInfo* ws) { return static_cast<TavrSslContext*>(ws->sslContext); }

int NotAvailable(WSInfo* ws, const char* name) {
  emsg(L(ws), "%s: %s", name, "SSL services not available.");
  return 0;
}

// Forgets the slot's sockets without closing them, so the caller must have closed or handed on the
// old ones. Unread bytes are dropped too, since they belong to the connection that is gone.
void ResetSlot(WSInfo* ws, int slot) {
  ws->sock[slot] = -1;
  ws->sslSock[slot] = nullptr;
  ws->unread[slot] = 0;
  ws->readPos[slot] = ws->data[slot];
}

// Host part of "host:port" or "[v6]:port".
std::string HostOf(const char* target) {
  std::string t = target ? target : "";
  // "[::1]:443" gives close = 4 and so the three characters "::1". Without a closing bracket the
  // text is returned whole.
  if (!t.empty() && t[0] == '[') {
    const size_t close = t.find(']');
    return close == std::string::npos ? t : t.substr(1, close - 1);
  }
  // "host:443" has one colon and gives "host". A bare "::1" has its first colon at 0 and its last
  // at 1, so it is taken as an address without a port and kept whole.
  const size_t colon = t.rfind(':');
  return colon == std::string::npos || t.find(':') != colon ? t : t.substr(0, colon);
}

// The SSL library waits by its socket's own limit alone, which knows
// neither the deadline of the reply being read nor the bound of the call
// under way (wscallbound.h). For one call into it the limit is cut to what
// is left of either (in whole seconds, at least one), as a plain socket's
// wait is, and the session's own limit is given back after.
class SslWaitBound {
 public:
  explicit SslWaitBound(WSInfo* ws) : ws_(ws) {
    // The time point's maximum stands for "no deadline"; if neither a reply nor a call sets one,
    // the socket's limit is left as it is.
    auto deadline = sysio::Clock::time_point::max();
    if (WSReply* reply = WSReply::Of(ws)) deadline = std::min(deadline, reply->Budget().Deadline());
    if (const WSCallBound* call = WSCallBound::Current()) deadline = std::min(deadline, call->Deadline());
    if (deadline == sysio::Clock::time_point::max()) return;
    // Rounded up: 2.3 seconds left become 3. A deadline already passed gives 0 or less and is
    // raised to 1, because 0 is the value passed for a session without a limit.
    const long left = std::max<long>(
        1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(deadline - sysio::Clock::now()).count()));
    const long own = Own();
    // With 12 seconds left, an own limit of 5 stays and one of 30 is cut to 12. An own limit of 0
    // means none is set, so it is cut as well.
    if (own > 0 && own <= left) return;
    SSLPassTimeout(ws, left);
    cut_ = true;
  }
  // The session's limit is read anew here and not remembered from the constructor. Nothing is
  // passed when nothing was cut.
  ~SslWaitBound() {
    if (cut_) SSLPassTimeout(ws_, Own());
  }
  SslWaitBound(const SslWaitBound&) = delete;
  SslWaitBound& operator=(const SslWaitBound&) = delete;

 private:
  long Own() const { return ws_->selectTimeoutPtr != nullptr ? static_cast<long>(ws_->selectTimeout.tv_sec) : 0; }
  WSInfo* ws_;
  bool cut_ = false;
};

// A failed SSL receive or send: a time-out or a socket error, then the
// library's reasons.
int IoFailed(WSInfo* ws, int rc, int count, const char* what, const char* name) {
  if (count == TAVRSSL_TIMEOUT) {
    ws->timedOut = 1;
    emsg(L(ws), "When testing SSL socket for %s, a timeout occurred.", what);
    if (WSCallBoundEnded()) emsg(L(ws), "   %s.", WSCallBound::Current()->Reason().c_str());
  } else {
    emsg(L(ws), "When testing SSL socket for %s, a socket error occurred.", what);
  }
  // SSLCatch gets a nonzero rc here and so returns 0, which the receive or send passes on as its
  // own failure.
  return SSLCatch(ws, rc, name, 1);
}

}  // namespace

// Returns 0 just when the SSL library loads but cannot be initialized. A library that fails to
// load is no error at this point: its entries stay null, and the functions needing them report
// that later. Handles are kept between calls, so a repeated call loads what is still absent but
// runs InitLib again.
int WSALoadBoundLibraries(WSInfo* ws) {
  if (hSSL == nullptr) hSSL = vpiLoadLibrary("tavrssl", 2, 19, SSLFUNCNAMES, reinterpret_cast<void**>(&gSSL));
  if (hSSL != nullptr) {
    pmsg(L(ws), "[WSAStart: SSL library load succeeded.]");
    if (gSSL.InitLib == nullptr || gSSL.InitLib() != 0) {
      emsg(L(ws), "[WSAStart: SSL library init failed.]");
      return 0;
    }
  }
  if (hSOCKS == nullptr) {
    hSOCKS = vpiLoadLibrary("tavrsocks", 2, 0, nullptr, nullptr);
    if (hSOCKS != nullptr) {
      gSOCKSConnect = reinterpret_cast<decltype(gSOCKSConnect)>(vpiGetProcAddress(hSOCKS, "SOCKSConnect"));
    } else {
      emsg(L(ws), "[WSAStart: Tavrsocks library load failed!!!.]");
      pmsg(L(ws), "[WSAStart: %s]", vpiLibraryError());
    }
  }
  return 1;
}

// Brings the current slot to a state ready for SSLConnect: a descriptor, an SSL socket, its time
// limit, and the two joined. Parts already present are reused, so it may be called again on the
// same slot.
int SSLSocketQRX(WSInfo* ws, int type) {
  if (gSSL.Socket == nullptr || gSSL.SocketSD == nullptr) return NotAvailable(ws, "WSASocketQRX");
  const int slot = Slot(ws);
  if (ws->sock[slot] < 0) {  // the plain descriptor the SSL socket will own
    // WSASocketQRX has to see a session without SSL to make a plain socket. The context is put
    // back before the result is tested, so a failure does not lose it.
    void* ctx = ws->sslContext;
    ws->sslContext = nullptr;
    const int ok = WSASocketQRX(ws, type);
    ws->sslContext = ctx;
    if (!ok) return 0;
  }
  if (ws->sslSock[slot] != nullptr) return 1;
  TavrSslSocket* s = nullptr;
  if (!SSLCatch(ws, gSSL.Socket(&s, SslCtx(ws)), "WSASocketQRX", 0)) return 0;
  // Must be stored before the last step, since SetSSLReuseCleanSocket finds the SSL socket through
  // the slot.
  ws->sslSock[slot] = s;
  if (ws->selectTimeoutPtr != nullptr && gSSL.SelectMaxTimeout != nullptr)
    gSSL.SelectMaxTimeout(s, ws->selectTimeout.tv_sec);
  return SetSSLReuseCleanSocket(ws);
}

// Turns a binary address into the texts the SSL library takes. `port` is in network byte order,
// hence ntohs; five digits and the NUL fit into portText.
int SSLConnectAddress(WSInfo* ws, int family, const void* address, uint16_t port) {
  char host[INET6_ADDRSTRLEN] = "";
  inet_ntop(family, address, host, sizeof host);
  char portText[8];
  snprintf(portText, sizeof portText, "%u", static_cast<unsigned>(ntohs(port)));
  if (SslSock(ws) == nullptr && !SSLSocketQRX(ws, 1)) return 0;
  return WSAConnectSSL(ws, host, portText);
}

int SSLRecvQRX(WSInfo* ws, char* buffer, int size, int* received) {
  *received = 0;
  if (gSSL.Recv == nullptr) return NotAvailable(ws, "WSARecvQRX");
  int count = 0;
  int rc = 0;
  {
    // The inner block ends the bound right after the library call, so the session's own limit is
    // back before a failure is looked into.
    const SslWaitBound bound(ws);
    rc = gSSL.Recv(SslSock(ws), buffer, size, &count);
  }
  if (rc != 0) return IoFailed(ws, rc, count, "receive", "WSARecvQRX");
  *received = count;
  pmsg(L(ws), "[recv(): %d bytes]", count);
  // A successful receive of 0 bytes marks the end of the data; one with bytes clears the mark.
  ws->endOfData = count == 0;
  return 1;
}

// Makes one library call and does not loop: `*sent` holds the count the library reported, and the
// caller has to compare it with `length`.
int SSLSendQRX(WSInfo* ws, const char* data, int length, int* sent) {
  *sent = 0;
  if (gSSL.Send == nullptr) return NotAvailable(ws, "WSASendQRX");
  int count = 0;
  int rc = 0;
  {
    const SslWaitBound bound(ws);
    rc = gSSL.Send(SslSock(ws), data, length, &count);
  }
  if (rc != 0) return IoFailed(ws, rc, count, "send", "WSASendQRX");
  *sent = count;
  return 1;
}

// The SSL socket owns the slot's descriptor: closing it closes both.
int SSLCloseQRX(WSInfo* ws) {
  const int slot = Slot(ws);
  TavrSslSocket* s = SslSock(ws);
  const int rc = gSSL.CloseSocket != nullptr ? gSSL.CloseSocket(s, ws->sslCloseArg) : 0;
  // The slot is emptied whatever the close returned, so a failed close is logged but leaves no
  // stale pointer behind.
  ResetSlot(ws, slot);
  return SSLCatch(ws, rc, "WSACloseSocket", 0);
}

void SSLPassTimeout(WSInfo* ws, long seconds) {
  // While SSL is off or parked the context is null, and the call does nothing.
  if (ws->sslContext != nullptr && SslSock(ws) != nullptr && gSSL.SelectMaxTimeout != nullptr)
    gSSL.SelectMaxTimeout(SslSock(ws), seconds);
}

extern "C" {

// Turns a library result into this layer's convention, 1 for success and 0 for failure, so callers
// can return it directly. `withSocketError` is for calls made on an existing SSL socket; creating
// or destroying something passes 0.
QRX_EXPORT int SSLCatch(WSInfo* ws, int rc, const char* name, int withSocketError) {
  if (rc == 0) return 1;
  int code = 0;
  char text[256];
  if (withSocketError) {
    if (gSSL.LastSocketError != nullptr && gSSL.LastSocketError(SslSock(ws), &code, text, sizeof text) == 0)
      emsg(L(ws), "%s: %s", name, text);
    else
      emsg(L(ws), "%s: no LastSocketError information available.", name);
  }
  bool any = false;
  // Empties the library's list of reasons, one trace line each. It ends when no reason is handed
  // out or after one with code 0, whose text is still logged.
  while (gSSL.LastError != nullptr && gSSL.LastError(&code, text, sizeof text) == 0) {
    any = true;
    emsg(L(ws), "%s: %s", name, text);
    if (code == 0) break;
  }
  if (!any) emsg(L(ws), "%s: no LastError information available.", name);
  return 0;
}

QRX_EXPORT int WSAEnableSSL(WSInfo* ws, int32_t s1, int32_t s2, const char* s3, const char* s4,
                            const char* s5, const char* s6, const char* s7) {
  ws->reconnectOn = 0;
  if (gSSL.Create == nullptr) return NotAvailable(ws, "WSAEnableSSL");
  TavrSslContext* ctx = nullptr;
  // The new context is made before the old one is destroyed, so a failure here leaves the session
  // with the context it had.
  if (!SSLCatch(ws, gSSL.Create(&ctx, s1, s2, s3, s4, s5, s6, s7), "WSAEnableSSL", 0)) return 0;
  if (ws->sslContext != nullptr && gSSL.Destroy != nullptr) gSSL.Destroy(SslCtx(ws));
  ws->sslContext = ctx;
  return 1;
}

QRX_EXPORT int WSADisableSSL(WSInfo* ws) {
  if (gSSL.Destroy == nullptr) return NotAvailable(ws, "WSADisableSSL");
  // A parked context is destroyed too when no active one exists. With neither, there is nothing to
  // do and the call succeeds.
  void* ctx = ws->sslContext != nullptr ? ws->sslContext : ws->sslSaved;
  ws->sslContext = ws->sslSaved = nullptr;
  if (ctx == nullptr) return 1;
  return SSLCatch(ws, gSSL.Destroy(static_cast<TavrSslContext*>(ctx)), "WSADisableSSL", 0);
}

// Moves the context between its active and its parked place without destroying it. Repeating a
// call changes nothing: a second park finds no active context and so does not overwrite the saved
// one with null.
QRX_EXPORT int WSASetSSL(WSInfo* ws, int park) {
  if (park && ws->sslContext != nullptr) {
    ws->sslSaved = ws->sslContext;
    ws->sslContext = nullptr;
  } else if (!park && ws->sslSaved != nullptr) {
    ws->sslContext = ws->sslSaved;
    ws->sslSaved = nullptr;
  }
  return 1;
}

QRX_EXPORT int SetSSLReuseCleanSocket(WSInfo* ws) {
  if (gSSL.SocketSD == nullptr) return NotAvailable(ws, "SetSSLReuseCleanSocket");
  return SSLCatch(ws, gSSL.SocketSD(SslSock(ws), _wsock(ws)), "SetSSLReuseCleanSocket", 0);
}

QRX_EXPORT int WSAConnectSSL(WSInfo* ws, const char* hostText, const char* portText) {
  if (gSSL.Connect == nullptr) return NotAvailable(ws, "WSAConnectSSL");
  int rc = 0;
  {
    const SslWaitBound bound(ws);
    rc = gSSL.Connect(SslSock(ws), hostText, portText);
  }
  if (!SSLCatch(ws, rc, "WSAConnectSSL", 1)) return 0;
  // The three descriptions go to the log alone; one that cannot be had does not fail the
  // connection.
  char info[1024];
  if (gSSL.GetPeerCertInfo && gSSL.GetPeerCertInfo(SslSock(ws), info, sizeof info) == 0)
    vmsg(L(ws), "Certificate: %s", info);
  if (gSSL.GetMethodInfo && gSSL.GetMethodInfo(SslSock(ws), info, sizeof info) == 0)
    vmsg(L(ws), "Method: %s", info);
  if (gSSL.GetCipherInfo && gSSL.GetCipherInfo(SslSock(ws), info, sizeof info) == 0)
    vmsg(L(ws), "Cipher: %s", info);
  return 1;
}

QRX_EXPORT int WSANegotiateSSLConnection(WSInfo* ws, const char* hostText, const char* portText) {
  if (!SSLSocketQRX(ws, 1)) return 0;
  // Without a host or port the SSL socket is prepared and the caller connects later.
  if (hostText == nullptr || portText == nullptr) return 1;
  if (gSSL.SelectMaxTimeout != nullptr)
    gSSL.SelectMaxTimeout(SslSock(ws), ws->selectTimeoutPtr ? ws->selectTimeout.tv_sec : 0);
  if (WSAConnectSSL(ws, hostText, portText)) return 1;
  // After a failed negotiation the socket is closed with argument 0; the session's own close
  // argument is put back for later closes.
  const int arg = ws->sslCloseArg;
  ws->sslCloseArg = 0;
  SSLCloseQRX(ws);
  ws->sslCloseArg = arg;
  return 0;
}

// The descriptor comes from the SOCKS library; with SSL on, the session is
// negotiated over it, the server's identity checked against the target's
// host (the connection is made, so the SSL library only negotiates).
QRX_EXPORT int WSAConnectSOCKS(WSInfo* ws, const char* targetHost, const char* socksServerText) {
  if (gSOCKSConnect == nullptr) {
    emsg(L(ws), "Connect failed:  SOCKS support not available.");
    return 0;
  }
  char used[512] = "";
  int fd = -1;
  const int n = gSOCKSConnect(targetHost, socksServerText, used, &fd);
  if (n != 0) {
    // The code is shown in decimal and in hex of at least two digits: 91 appears as "91 (0x5b)".
    emsg(L(ws), "Connect failed:  SOCKS error %d (0x%2.2x) has occurred.", n, n);
    return 0;
  }
  const int slot = Slot(ws);
  // The old connection is closed after the proxy has delivered a new descriptor, so a failed
  // attempt leaves it in place.
  if (ws->sock[slot] >= 0) WSACloseSocket(ws);
  ResetSlot(ws, slot);
  ws->sock[slot] = fd;
  vmsg(L(ws), "SOCKS connection at %s established.", used);
  if (ws->sslContext == nullptr) return 1;
  const std::string host = HostOf(targetHost);
  // The slot already holds the descriptor, so SSLSocketQRX builds on it and opens none of its own.
  if (SSLSocketQRX(ws, 1) && WSAConnectSSL(ws, host.c_str(), nullptr)) return 1;
  WSACloseSocket(ws);
  return 0;
}

QRX_EXPORT int ConnectToServerSOCKS(WSInfo* ws, const char* socksHost, const char* socksPort,
                                    const char* targetHost) {
  char server[600];
  snprintf(server, sizeof server, "socks://%s:%s", socksHost ? socksHost : "", socksPort ? socksPort : "");
  msg(L(ws), "Using port '%s' for the connection.", socksPort ? socksPort : "");
  msg(L(ws), "Connecting to '%s'.", socksHost ? socksHost : "");
  if (WSAConnectSOCKS(ws, targetHost, server)) {
    msg(L(ws), "Connected.");
    return 1;
  }
  emsg(L(ws), "No connection.");
  return 0;
}

QRX_EXPORT int SSLDummy(void) { return 1; }

// The libraries stay loaded until the process ends.
QRX_EXPORT void FreeSSL(void) {}

}  // extern "C"
