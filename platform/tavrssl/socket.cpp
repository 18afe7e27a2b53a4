// Sockets of the TLS library: connecting (or taking a descriptor), the
// handshake with the server's identity checked, and timed receive and send.
// The descriptor is non-blocking while the socket owns it; every wait is a
// poll through the peer reader. The socket's time limit bounds each call as
// a whole (the connect and handshake together, one receive, one send), not
// only each wait: a peer that sends or takes a byte now and then, each just
// within the limit, cannot hold a call for ever.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "internal.h"
#include "sysio/peer_reader.h"

namespace {

using tavrssl::Fail;

// Carries TLS sessions over non-blocking descriptors. SSLConnect connects if needed, starts a
// session, sets the identity the certificate must carry and runs the handshake, in that order;
// SSLAccept does the server's part on a given descriptor. Handshakes, receives and sends go
// through Drive, which repeats an OpenSSL call and waits between tries until a deadline fixed when
// the exported call began. Failures are recorded in the socket and in the thread's error queue
// through Fail.
enum { kTimedOut = 0, kReady = 1, kWaitFailed = -1 };

// When a call that begins now must be over: the socket's time limit from
// now, or never without one.
sysio::Clock::time_point CallDeadline(const TavrSslSocket* s) {
  // The largest time point stands for no limit, so Wait needs no separate case for it.
  return s->timeout > 0 ? sysio::Clock::now() + std::chrono::seconds(s->timeout) : sysio::Clock::time_point::max();
}

// Through the peer reader's wait, until the call's deadline: a stop of the
// hosting server ends it too (as a failed wait, errno ECANCELED).
int Wait(TavrSslSocket* s, short events, sysio::Clock::time_point deadline) {
  static const sysio::StopSignal stop = sysio::HostStop();
  const sysio::ReadStatus r = events == POLLIN ? sysio::WaitReadable(s->fd, deadline, stop)
                                               : sysio::WaitWritable(s->fd, deadline, stop);
  if (r == sysio::ReadStatus::kOk) return kReady;
  if (r == sysio::ReadStatus::kTimeout) return kTimedOut;
  if (r == sysio::ReadStatus::kStopped) errno = ECANCELED;
  return kWaitFailed;
}

// Tells a literal address from a name; `family` is left as it was when the text is neither IPv4
// nor IPv6.
bool IsAddress(const std::string& text, int* family) {
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

bool IsAllZeroAddress(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)] = {};
  int family = 0;
  if (!IsAddress(text, &family)) return false;
  inet_pton(family, text.c_str(), buf);
  const size_t n = family == AF_INET ? 4 : 16;
  for (size_t i = 0; i < n; ++i)
    if (buf[i] != 0) return false;
  return true;
}

// Turns "[::1]" into "::1", because getaddrinfo and inet_pton take no brackets. A null host
// becomes an empty text.
std::string Bare(const char* host) {
  std::string h = host ? host : "";
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// Connects the socket's descriptor (made here when it has none) to host:port.
int ConnectTo(TavrSslSocket* s, const std::string& host, const char* port, sysio::Clock::time_point deadline) {
  int family = AF_UNSPEC;
  if (s->fd >= 0) {
    sockaddr_storage own{};
    socklen_t len = sizeof own;
    // A given descriptor already has an address family, so only addresses of that family are asked
    // for.
    if (getsockname(s->fd, reinterpret_cast<sockaddr*>(&own), &len) == 0) family = own.ss_family;
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), port, &hints, &list);
  if (rc != 0) return Fail(s, 10, "cannot resolve " + host + ":" + (port ? port : "") + ": " + gai_strerror(rc));
  int error = ECONNREFUSED;
  bool connected = false;
  for (addrinfo* a = list; a != nullptr && !connected; a = a->ai_next) {
    // True while the descriptor is made here. After a failed attempt it is closed and set back to
    // -1, so the next address gets a new socket.
    const bool own = s->fd < 0;
    if (own) {
      s->fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s->fd < 0) {
        error = errno;
        continue;
      }
    }
    fcntl(s->fd, F_SETFL, fcntl(s->fd, F_GETFL) | O_NONBLOCK);
    if (connect(s->fd, a->ai_addr, a->ai_addrlen) == 0) {
      connected = true;
      break;
    }
    error = errno;
    if (error == EINPROGRESS) {
      const int w = Wait(s, POLLOUT, deadline);
      int pending = 0;
      socklen_t size = sizeof pending;
      // A ready descriptor only means that the attempt is over; SO_ERROR says how it went.
      if (w == kReady && getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending == 0) {
        connected = true;
        break;
      }
      error = w == kTimedOut ? ETIMEDOUT : pending;
    }
    if (own) {
      (void)close(s->fd);
      s->fd = -1;
    } else {
      break;  // a given descriptor is tried once
    }
  }
  freeaddrinfo(list);
  if (!connected) return Fail(s, 11, "cannot connect to " + host + ":" + port + ": " + strerror(error));
  return 0;
}

// Runs an OpenSSL call until it completes, waiting as it asks until the
// deadline of the call. 0 done, else the failure is recorded.
template <typename Call>
int Drive(TavrSslSocket* s, const char* what, sysio::Clock::time_point deadline, Call call, int* count = nullptr) {
  // `call` must return 1 on success, as SSL_connect, SSL_accept, SSL_read_ex and SSL_write_ex do.
  // With `count`, the end of the session is a success with *count 0, and failures put a TAVRSSL_
  // code there.
  for (;;) {
    // SSL_get_error also looks at this thread's OpenSSL queue, so a leftover entry could make a
    // mere request to wait look like a failure.
    ERR_clear_error();
    const int rc = call();
    if (rc == 1) return 0;
    const int e = SSL_get_error(s->ssl, rc);
    // The context ignores an unexpected end of the connection, so a peer that closes without a
    // notice ends up here too. A handshake passes no `count`, and for it this is a failure.
    if (e == SSL_ERROR_ZERO_RETURN && count != nullptr) {
      *count = 0;
      return 0;
    }
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // The direction comes from OpenSSL, not from the kind of call: a read may have to send
      // first, and a write may have to receive.
      const int w = Wait(s, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (w == kReady) continue;
      if (count) *count = w == kTimedOut ? TAVRSSL_TIMEOUT : TAVRSSL_SOCKET_ERROR;
      return Fail(s, w == kTimedOut ? 110 : errno,
                  std::string(what) + (w == kTimedOut ? ": timed out after " + std::to_string(s->timeout) + " seconds"
                                                        : std::string(": waiting failed: ") + strerror(errno)));
    }
    if (count) *count = TAVRSSL_SOCKET_ERROR;
    std::string text = what;
    const long verify = SSL_get_verify_result(s->ssl);
    // Tested before the general texts so that a rejected certificate gets its own code, 20, and
    // the reason for the rejection.
    if (e == SSL_ERROR_SSL && verify != X509_V_OK) {
      text += ": certificate verify failed (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      return Fail(s, 20, text);
    }
    if (e == SSL_ERROR_SYSCALL) {
      text += errno != 0 ? std::string(": ") + strerror(errno) : ": the connection ended";
      return Fail(s, errno != 0 ? errno : 104, text);
    }
    // Only peeked at, because Fail moves OpenSSL's queue into ours and this entry should appear
    // there too.
    const unsigned long first = ERR_peek_error();
    if (first != 0) {
      char reason[256];
      ERR_error_string_n(first, reason, sizeof reason);
      text += std::string(": ") + reason;
    } else {
      text += ": protocol failure " + std::to_string(e);
    }
    return Fail(s, 21, text);
  }
}

int NewSession(TavrSslSocket* s) {
  // A repeated connect or accept starts with a fresh session; SSL_free accepts null on the first
  // one.
  SSL_free(s->ssl);
  s->ssl = SSL_new(s->ctx);
  if (s->ssl == nullptr || SSL_set_fd(s->ssl, s->fd) != 1) return Fail(s, 3, "cannot start a TLS session");
  // A descriptor given through SSLSocketSD may be blocking. Drive needs OpenSSL to return and ask
  // for a wait, or the deadline would not hold.
  fcntl(s->fd, F_SETFL, fcntl(s->fd, F_GETFL) | O_NONBLOCK);
  return 0;
}

// The name or address the server's certificate must carry.
int SetIdentity(TavrSslSocket* s, const std::string& host) {
  const std::string name = !s->serverName.empty() ? s->serverName : IsAllZeroAddress(host) ? "" : host;
  int family = 0;
  const bool address = IsAddress(name, &family);
  // The name is announced to the server whatever `verify` says. Server name indication carries
  // names only, so an address is not sent.
  if (!name.empty() && !address) SSL_set_tlsext_host_name(s->ssl, name.c_str());
  if (s->verify != 0) return 0;
  // With full verification an unknown identity is an error; going on would check the chain without
  // tying it to a server.
  if (name.empty())
    return Fail(s, 22, "no server identity to verify: the server name is not known");
  // Addresses are matched against the certificate's IP entries and names against its host names,
  // so the two need different calls.
  const int ok = address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), name.c_str())
                         : SSL_set1_host(s->ssl, name.c_str());
  return ok == 1 ? 0 : Fail(s, 22, "cannot check the server identity " + name);
}

bool IsConnected(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

}  // namespace

extern "C" {

// The socket takes ownership: it closes the descriptor it held before, unless it is the same one,
// and SSLCloseSocket closes the new one. Call it before SSLConnect or SSLAccept, which bind the
// session to the descriptor.
QRX_EXPORT int SSLSocketSD(TavrSslSocket* s, int descriptor) {
  if (s == nullptr || descriptor < 0) return 1;
  if (s->fd >= 0 && s->fd != descriptor) (void)close(s->fd);
  s->fd = descriptor;
  return 0;
}

QRX_EXPORT int SSLCloseSocket(TavrSslSocket* s, int notify) {
  if (s == nullptr) return 0;
  // The notice needs the session and the open descriptor, so it goes first. SSL_free leaves the
  // descriptor open, as SSL_set_fd does not hand over ownership, hence the separate close below.
  if (s->ssl != nullptr && s->established && notify) SSL_shutdown(s->ssl);  // one try, no wait
  SSL_free(s->ssl);
  int rc = 0;
  if (s->fd >= 0 && close(s->fd) != 0) rc = errno;
  SSL_CTX_free(s->ctx);
  delete s;
  return rc;
}

QRX_EXPORT int SSLAccept(TavrSslSocket* s) {
  if (s == nullptr || s->fd < 0) return 1;
  if (!s->server) return Fail(s, 2, "SSLAccept needs a server context");
  if (const int rc = NewSession(s)) return rc;
  if (const int rc = Drive(s, "SSL_accept", CallDeadline(s), [s] { return SSL_accept(s->ssl); })) return rc;
  s->established = true;
  return 0;
}

QRX_EXPORT int SSLConnect(TavrSslSocket* s, const char* host, const char* port) {
  if (s == nullptr) return 1;
  const std::string h = Bare(host);
  const sysio::Clock::time_point deadline = CallDeadline(s);  // the connect and the handshake together
  // A descriptor that is already connected is used as it is; the host then serves only as the
  // identity to check, and the port is not used.
  if (s->fd < 0 || !IsConnected(s->fd)) {
    if (h.empty() || IsAllZeroAddress(h) || port == nullptr)
      return Fail(s, 11, "no server to connect to");
    if (const int rc = ConnectTo(s, h, port, deadline)) return rc;
  }
  if (const int rc = NewSession(s)) return rc;
  if (const int rc = SetIdentity(s, h)) return rc;
  if (const int rc = Drive(s, "SSL_connect", deadline, [s] { return SSL_connect(s->ssl); })) return rc;
  s->established = true;
  return 0;
}

QRX_EXPORT int SSLRecv(TavrSslSocket* s, char* buffer, int size, int* count) {
  if (count) *count = TAVRSSL_SOCKET_ERROR;
  if (s == nullptr || s->ssl == nullptr || buffer == nullptr || size <= 0 || count == nullptr) return 1;
  size_t n = 0;
  *count = -1;
  const int rc = Drive(
      s, "SSL_read", CallDeadline(s), [&] { return SSL_read_ex(s->ssl, buffer, static_cast<size_t>(size), &n); },
      count);
  if (rc != 0) return rc;
  // The count was set to -1 before Drive, so a 0 here can only come from the end of the session;
  // otherwise `n` holds the bytes read, at most `size`.
  if (*count != 0) *count = static_cast<int>(n);  // 0 stays: the end of the session
  return 0;
}

QRX_EXPORT int SSLSend(TavrSslSocket* s, const char* data, int length, int* count) {
  if (count) *count = TAVRSSL_SOCKET_ERROR;
  if (s == nullptr || s->ssl == nullptr || count == nullptr || length < 0) return 1;
  size_t done = 0;
  const sysio::Clock::time_point deadline = CallDeadline(s);  // the whole send
  // One write may take only part of the data. If each takes a full record of 16384 bytes, 40000
  // bytes go out as 16384, 16384 and 7232. A length of 0 writes nothing and succeeds.
  while (done < static_cast<size_t>(length)) {
    size_t n = 0;
    int marker = -1;
    const int rc = Drive(
        s, "SSL_write", deadline,
        [&] { return SSL_write_ex(s->ssl, data + done, static_cast<size_t>(length) - done, &n); }, &marker);
    if (rc != 0) {
      *count = marker;
      return rc;
    }
    // Drive reports the end of the session as success with a marker of 0, which for a send means
    // that data is left over.
    if (marker == 0) {
      *count = TAVRSSL_SOCKET_ERROR;
      return Fail(s, 104, "SSL_write: the session was closed by the server");
    }
    done += n;
  }
  *count = length;
  return 0;
}

// Counts bytes already decrypted inside OpenSSL. Polling the descriptor does not show them, so a
// caller should ask here before waiting for input.
QRX_EXPORT int SSLPending(TavrSslSocket* s, int* count) {
  if (s == nullptr || count == nullptr) return 1;
  *count = s->ssl ? SSL_pending(s->ssl) : 0;
  return 0;
}

QRX_EXPORT int SSLGetPeerCertInfo(TavrSslSocket* s, char* text, int size) {
  if (s == nullptr || s->ssl == nullptr || !s->established) return 1;
  X509* cert = SSL_get1_peer_certificate(s->ssl);
  if (cert == nullptr) {
    tavrssl::CopyOut("no certificate", text, size);
    return 0;
  }
  char subject[256], issuer[256];
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
  // SSL_get1_peer_certificate returned a reference of our own. It can go now because both names
  // have been copied into the local buffers.
  X509_free(cert);
  const long verify = SSL_get_verify_result(s->ssl);
  tavrssl::CopyOut(std::string("subject=") + subject + "; issuer=" + issuer + "; verification: " +
                       (s->verify == 2 ? "not requested" : X509_verify_cert_error_string(verify)),
                   text, size);
  return 0;
}

QRX_EXPORT int SSLGetMethodInfo(TavrSslSocket* s, char* text, int size) {
  if (s == nullptr || s->ssl == nullptr || !s->established) return 1;
  tavrssl::CopyOut(SSL_get_version(s->ssl), text, size);
  return 0;
}

QRX_EXPORT int SSLGetCipherInfo(TavrSslSocket* s, char* text, int size) {
  if (s == nullptr || s->ssl == nullptr || !s->established) return 1;
  const SSL_CIPHER* c = SSL_get_current_cipher(s->ssl);
  if (c == nullptr) return 1;
  tavrssl::CopyOut(std::string(SSL_CIPHER_get_name(c)) + ", " + std::to_string(SSL_CIPHER_get_bits(c, nullptr)) + " bits",
                   text, size);
  return 0;
}

QRX_EXPORT int SSLSelectMaxTimeout(TavrSslSocket* s, long seconds) {
  if (s == nullptr) return 1;
  // Negative values mean no limit, like 0. Calls work out their deadline when they begin, so the
  // new limit counts from the next one.
  s->timeout = seconds > 0 ? seconds : 0;
  return 0;
}

}  // extern "C"
