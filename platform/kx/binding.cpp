// The queue product calls (kx.h) as a thin client of kxqmd. Built twice: as
// libkxic_r over loopback TCP and, with KX_BINDING_LOCAL, as libkxm_r over
// the daemon's Unix socket. A connection handle names one socket; calls on
// it are serialised, and a failed exchange marks it broken for good.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kx.h"
#include "platform/kx/daemon_owner.h"
#include "platform/kx/wire.h"
#include "sysio/peer_reader.h"

namespace {

struct Conn {
  int fd = -1;
  std::mutex mu;
  bool broken = false;
  ~Conn() {
    if (fd >= 0) (void)close(fd);
  }
};

// The largest message any queue accepts (a queue's maximum length is at most this).
constexpr KXLONG kMaxMessage = 104857600;

std::mutex g_table_mu;
std::map<KXHCONN, std::shared_ptr<Conn>> g_table;
KXHCONN g_next_handle = 1;

// The daemon's words on the calling thread's last failed call (KXREASONTEXT).
thread_local std::string t_reason_text;

// A failed reply may end with the daemon's reason as one text: taken only
// where exactly that remains, so that no other reply's bytes pass for it.
void TakeReasonText(const kx::Reader& r, KXLONG cc) {
  if (cc != KXCC_FAILED || r.at_end()) return;
  kx::Reader rest = r;
  std::string text = rest.Blob(64 * 1024);
  if (rest.ok() && rest.at_end()) t_reason_text = std::move(text);
}

void SetCodes(KXLONG* cc, KXLONG* reason, KXLONG c, KXLONG r) {
  if (cc) *cc = c;
  if (reason) *reason = r;
}

std::shared_ptr<Conn> Lookup(KXHCONN h) {
  std::lock_guard<std::mutex> lock(g_table_mu);
  auto it = g_table.find(h);
  return it == g_table.end() ? nullptr : it->second;
}

using std::chrono::milliseconds;

// The longest any one wait for the daemon lasts: a connect, taking a
// request, a reply (a get's own wait comes on top), KX_TIMEOUT_SECONDS.
constexpr int64_t kDefaultBoundSeconds = 20;
milliseconds Bound() {
  return std::chrono::seconds(std::min<int64_t>(sysio::Setting("KX_TIMEOUT_SECONDS", kDefaultBoundSeconds), 86400));
}

bool HostStopping() {
  const sysio::StopSignal stop = sysio::HostStop();
  return stop.stopping && stop.stopping();
}

std::string BoundText() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Bound()).count()) +
         " s (KX_TIMEOUT_SECONDS)";
}

// Why a wait for the daemon ended without its reply; empty when the daemon
// closed the connection or the system failed it (the reason code says that).
std::string WaitText(sysio::ReadStatus status, bool sent, milliseconds beyond) {
  if (status == sysio::ReadStatus::kStopped) return "the wait for the queue manager daemon ended: the server is stopping";
  if (status != sysio::ReadStatus::kTimeout) return {};
  if (!sent) return "the queue manager daemon took no request within " + BoundText();
  std::string text = "the queue manager daemon did not answer within " + BoundText();
  if (beyond.count() > 0) text += " after the get's own wait of " + std::to_string(beyond.count()) + " ms";
  return text;
}

// Sends one request and reads the reply, each within the bound (the reply's
// `beyond` longer; negative: without bound, for a get that waits without
// limit); the reply's codes are taken from the front of *frame by ReadCodes.
// False (codes set, the reason's words kept) when the exchange failed.
bool Exchange(Conn& c, const kx::Writer& w, std::string* frame, KXLONG* cc, KXLONG* reason,
              milliseconds beyond = milliseconds(0)) {
  if (!c.broken) {
    bool late = false;
    const milliseconds bound = Bound();
    const bool sent = kx::SendFrameBy(c.fd, w.data(), sysio::Clock::now() + bound, &late);
    sysio::ReadStatus status = late ? sysio::ReadStatus::kTimeout : sysio::ReadStatus::kFailed;
    if (!sent && !late && HostStopping()) status = sysio::ReadStatus::kStopped;
    if (sent) status = kx::RecvFrameWithin(c.fd, frame, beyond.count() < 0 ? milliseconds(0) : bound + beyond);
    if (status == sysio::ReadStatus::kOk) return true;
    t_reason_text = WaitText(status, sent, beyond);
  }
  c.broken = true;
  SetCodes(cc, reason, KXCC_FAILED, KXRC_CONNECTION_BROKEN);
  return false;
}

void ReadCodes(kx::Reader& r, KXLONG* cc, KXLONG* reason) {
  KXLONG c = r.I32();
  KXLONG why = r.I32();
  SetCodes(cc, reason, c, why);
}

// Runs a request on a handle: fill writes the request, read takes the reply
// after the codes (called only when a reply came).
template <typename Fill, typename Read>
void Call(KXHCONN h, KXLONG* cc, KXLONG* reason, Fill fill, Read read, milliseconds beyond = milliseconds(0)) {
  t_reason_text.clear();
  std::shared_ptr<Conn> c = Lookup(h);
  if (!c) {
    SetCodes(cc, reason, KXCC_FAILED, KXRC_HCONN_ERROR);
    return;
  }
  kx::Writer w;
  fill(w);
  std::lock_guard<std::mutex> lock(c->mu);
  std::string frame;
  if (!Exchange(*c, w, &frame, cc, reason, beyond)) return;
  kx::Reader r(frame);
  ReadCodes(r, cc, reason);
  read(r);
  if (r.ok() && cc != nullptr) TakeReasonText(r, *cc);
  if (!r.ok()) {
    c->broken = true;
    SetCodes(cc, reason, KXCC_FAILED, KXRC_CONNECTION_BROKEN);
  }
}

// Hands the connected socket on only when its daemon runs as a user the
// bindings may trust; else closes it, nothing sent, and says why.
int Judged(int fd, bool unix_socket) {
  const kx::DaemonOwner owner = kx::JudgeDaemon(fd, unix_socket);
  if (owner.trusted) return fd;
  t_reason_text = owner.why;
  (void)close(fd);  // nothing was written on it
  return -1;
}

#ifdef KX_BINDING_LOCAL
// A full listen queue refuses a Unix connect at once (EAGAIN): it is tried
// again every few milliseconds until the bound or the server's stop.
bool ConnectLocal(int fd, const sockaddr_un& sun, sysio::Clock::time_point deadline) {
  const int flags = fcntl(fd, F_GETFL);
  (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = -1, error = 0;
  while ((rc = connect(fd, reinterpret_cast<const sockaddr*>(&sun), sizeof sun)) != 0 &&
         ((error = errno) == EAGAIN || error == EINTR) && sysio::Clock::now() < deadline && !HostStopping())
    (void)poll(nullptr, 0, 20);
  if (rc != 0 && error == EAGAIN) t_reason_text = "the queue manager daemon took no connection within " + BoundText();
  (void)fcntl(fd, F_SETFL, flags);
  return rc == 0;
}

int OpenTransport(const KXCD* cd, KXLONG* reason) {
  if (cd) {  // these bindings make no client connections
    *reason = KXRC_CHANNEL_ERROR;
    return -1;
  }
  const char* home = std::getenv("KX_HOME");
  std::string path = std::string(home && *home ? home : KX_DEFAULT_HOME) + "/kxqmd.sock";
  struct sockaddr_un sun = {};
  *reason = KXRC_QMGR_NOT_AVAILABLE;
  if (path.size() >= sizeof sun.sun_path) return -1;
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ConnectLocal(fd, sun, sysio::Clock::now() + Bound())) return Judged(fd, true);
  if (fd >= 0) (void)close(fd);
  return -1;
}
#else
// A connect that ends at the bound or the server's stop.
int ConnectWithin(int fd, const sockaddr* addr, socklen_t len, sysio::Clock::time_point deadline) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = connect(fd, addr, len);
  if (rc != 0 && errno == EINPROGRESS) {
    int err = 0;
    socklen_t el = sizeof err;
    const sysio::ReadStatus status = sysio::WaitWritable(fd, deadline, sysio::HostStop());
    if (status == sysio::ReadStatus::kTimeout)
      t_reason_text = "the connect to the queue manager daemon took over " + BoundText();
    rc = status == sysio::ReadStatus::kOk && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0 ? 0 : -1;
  }
  fcntl(fd, F_SETFL, flags);
  return rc;
}

// "host(port)" or "host"; the port defaults to KX_DEFAULT_PORT.
bool ParseConnectionName(const std::string& text, std::string* host, std::string* port) {
  size_t open = text.find('(');
  *host = text.substr(0, open);
  *port = std::to_string(KX_DEFAULT_PORT);
  if (open != std::string::npos) {
    size_t close = text.find(')', open);
    if (close == std::string::npos || close + 1 != text.size()) return false;
    *port = text.substr(open + 1, close - open - 1);
    if (port->empty() || port->find_first_not_of("0123456789") != std::string::npos) return false;
  }
  while (!host->empty() && host->back() == ' ') host->pop_back();
  return !host->empty();
}

int OpenTransport(const KXCD* cd, KXLONG* reason) {
  std::string name;
  if (cd) {
    if (cd->TransportType != KXXPT_TCP) {
      *reason = KXRC_CHANNEL_ERROR;
      return -1;
    }
    name.assign(cd->ConnectionName, strnlen(cd->ConnectionName, sizeof cd->ConnectionName));
  } else {
    const char* env = std::getenv("KX_SERVER");
    name = env && *env ? env : "127.0.0.1(" + std::to_string(KX_DEFAULT_PORT) + ")";
  }
  std::string host, port;
  if (!ParseConnectionName(name, &host, &port)) {
    *reason = KXRC_CHANNEL_ERROR;
    return -1;
  }
  *reason = KXRC_QMGR_NOT_AVAILABLE;
  struct addrinfo hints = {}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  const sysio::Clock::time_point deadline = sysio::Clock::now() + Bound();
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ConnectWithin(fd, a->ai_addr, a->ai_addrlen, deadline) == 0) break;
    if (fd >= 0) (void)close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd >= 0) fd = Judged(fd, false);  // the first daemon that answered, or none
  if (fd >= 0) {
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // latency only: the binding works without it
  }
  return fd;
}
#endif

std::string UserName() {
  char buf[1024];
  struct passwd pw, *out = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &out) == 0 && out) return out->pw_name;
  return std::to_string(geteuid());
}

// What a get asks the daemon to wait for a message, beyond the bound of
// every reply; negative: without limit (only the server's stop ends it).
milliseconds GetsOwnWait(const KXGMO& gmo) {
  if (!(gmo.Options & KXGMO_WAIT)) return milliseconds(0);
  if (gmo.WaitInterval == KXWI_UNLIMITED) return milliseconds(-1);
  return milliseconds(std::max<KXLONG>(gmo.WaitInterval, 0));
}

// A version-1 descriptor is 324 bytes: only those are read or written.
size_t MdLength(const KXMD* md) {
  return md->Version == KXMD_VERSION_1 ? KXMD_LENGTH_1 : KXMD_LENGTH_2;
}

}  // namespace

extern "C" {

QRX_EXPORT void KXCONNX(const char* qmgrName, const KXCNO* options, KXHCONN* hconn,
                        KXLONG* compCode, KXLONG* reason) {
  t_reason_text.clear();
  if (!hconn || !compCode || !reason) {
    SetCodes(compCode, reason, KXCC_FAILED, KXRC_BAD_ARGUMENT);
    return;
  }
  *hconn = 0;
  const KXCD* cd = nullptr;
  if (options) {
    if (std::memcmp(options->StrucId, KXCNO_STRUC_ID, 4) != 0) {
      SetCodes(compCode, reason, KXCC_FAILED, KXRC_BAD_STRUCTURE);
      return;
    }
    if (options->Version >= KXCNO_VERSION_5) cd = options->ClientConnPtr;
  }
  auto c = std::make_shared<Conn>();
  KXLONG why = KXRC_QMGR_NOT_AVAILABLE;
  c->fd = OpenTransport(cd, &why);
  if (c->fd < 0) {
    SetCodes(compCode, reason, KXCC_FAILED, why);
    return;
  }
  char name[KX_NAME_LENGTH] = {};
  if (qmgrName) std::memcpy(name, qmgrName, strnlen(qmgrName, sizeof name));
  kx::Writer w;
  w.U8(static_cast<uint8_t>(kx::Op::kConnect));
  w.Raw(name, sizeof name);
  w.Blob(UserName());
  w.Blob(std::string(program_invocation_short_name));
  std::string frame;
  if (!Exchange(*c, w, &frame, compCode, reason)) {
    // The daemon did not answer: for the caller it is not available.
    SetCodes(compCode, reason, KXCC_FAILED, KXRC_QMGR_NOT_AVAILABLE);
    return;
  }
  kx::Reader r(frame);
  ReadCodes(r, compCode, reason);
  if (!r.ok()) SetCodes(compCode, reason, KXCC_FAILED, KXRC_QMGR_NOT_AVAILABLE);
  // A refused connection is answered with the reason in place of the name.
  if (r.ok()) TakeReasonText(r, *compCode);
  if (*compCode == KXCC_FAILED) return;
  std::lock_guard<std::mutex> lock(g_table_mu);
  *hconn = g_next_handle++;
  if (g_next_handle <= 0) g_next_handle = 1;
  g_table[*hconn] = std::move(c);
}

QRX_EXPORT void KXCONN(const char* qmgrName, KXHCONN* hconn, KXLONG* compCode, KXLONG* reason) {
  KXCONNX(qmgrName, nullptr, hconn, compCode, reason);
}

QRX_EXPORT void KXDISC(KXHCONN* hconn, KXLONG* compCode, KXLONG* reason) {
  if (!hconn) {
    SetCodes(compCode, reason, KXCC_FAILED, KXRC_BAD_ARGUMENT);
    return;
  }
  Call(*hconn, compCode, reason, [](kx::Writer& w) { w.U8(static_cast<uint8_t>(kx::Op::kDisconnect)); },
       [](kx::Reader&) {});
  if (compCode && *compCode == KXCC_FAILED && reason && *reason == KXRC_HCONN_ERROR) return;
  std::lock_guard<std::mutex> lock(g_table_mu);
  g_table.erase(*hconn);
  *hconn = 0;
}

QRX_EXPORT void KXOPEN(KXHCONN hconn, const KXOD* od, KXLONG options, KXHOBJ* hobj,
                       KXLONG* compCode, KXLONG* reason) {
  if (!od || !hobj) {
    SetCodes(compCode, reason, KXCC_FAILED, KXRC_BAD_ARGUMENT);
    return;
  }
  *hobj = 0;
  Call(
      hconn, compCode, reason,
      [&](kx::Writer& w) {
        w.U8(static_cast<uint8_t>(kx::Op::kOpen));
        w.Raw(od, sizeof *od);
        w.I32(options);
      },
      [&](kx::Reader& r) { *hobj = r.I32(); });
}

QRX_EXPORT void KXCLOSE(KXHCONN hconn, KXHOBJ* hobj, KXLONG options, KXLONG* compCode,
                        KXLONG* reason) {
  (void)options;
  if (!hobj) {
    SetCodes(compCode, reason, KXCC_FAILED, KXRC_BAD_ARGUMENT);
    return;
  }
  Call(
      hconn, compCode, reason,
      [&](kx::Writer& w) {
        w.U8(static_cast<uint8_t>(kx::Op::kClose));
        w.I32(*hobj);
      },
      [](kx::Reader&) {});
  if (compCode && *compCode != KXCC_FAILED) *hobj = 0;
}

QRX_EXPORT void KXPUT(KXHCONN hconn, KXHOBJ hobj, KXMD* md, KXPMO* pmo, KXLONG bufferLength,
                      const void* buffer, KXLONG* compCode, KXLONG* reason) {
  if (!md || bufferLength < 0 || (bufferLength > 0 && !buffer)) {
    SetCodes(compCode, reason, KXCC_FAILED, KXRC_BAD_ARGUMENT);
    return;
  }
  if (bufferLength > kMaxMessage) {  // no queue takes it; the link stays usable
    SetCodes(compCode, reason, KXCC_FAILED, KXRC_MSG_TOO_BIG);
    return;
  }
  KXMD full = KXMD_DEFAULT;
  std::memcpy(&full, md, MdLength(md));
  KXPMO defaults = KXPMO_DEFAULT;
  KXPMO* p = pmo ? pmo : &defaults;
  Call(
      hconn, compCode, reason,
      [&](kx::Writer& w) {
        w.U8(static_cast<uint8_t>(kx::Op::kPut));
        w.I32(hobj);
        w.Raw(&full, sizeof full);
        w.Raw(p, sizeof *p);
        w.Blob(buffer, static_cast<size_t>(bufferLength));
      },
      [&](kx::Reader& r) {
        KXMD back;
        KXPMO pback;
        r.Raw(&back, sizeof back);
        r.Raw(&pback, sizeof pback);
        if (r.ok() && compCode && *compCode != KXCC_FAILED) {
          std::memcpy(md, &back, MdLength(md));
          *p = pback;
        }
      });
}

QRX_EXPORT void KXGET(KXHCONN hconn, KXHOBJ hobj, KXMD* md, KXGMO* gmo, KXLONG bufferLength,
                      void* buffer, KXLONG* dataLength, KXLONG* compCode, KXLONG* reason) {
  if (!md || !gmo || !dataLength || bufferLength < 0 || (bufferLength > 0 && !buffer)) {
    SetCodes(compCode, reason, KXCC_FAILED, KXRC_BAD_ARGUMENT);
    return;
  }
  KXMD full = KXMD_DEFAULT;
  std::memcpy(&full, md, MdLength(md));
  Call(
      hconn, compCode, reason,
      [&](kx::Writer& w) {
        w.U8(static_cast<uint8_t>(kx::Op::kGet));
        w.I32(hobj);
        w.Raw(&full, sizeof full);
        w.Raw(gmo, sizeof *gmo);
        w.I32(bufferLength);
      },
      [&](kx::Reader& r) {
        KXMD back;
        KXGMO gback;
        r.Raw(&back, sizeof back);
        r.Raw(&gback, sizeof gback);
        KXLONG length = r.I32();
        std::string data = r.Blob();
        if (!r.ok() || data.size() > static_cast<size_t>(bufferLength)) return;
        std::memcpy(md, &back, MdLength(md));
        *gmo = gback;
        *dataLength = length;
        if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
      },
      GetsOwnWait(*gmo));
}

QRX_EXPORT void KXINQ(KXHCONN hconn, KXHOBJ hobj, KXLONG selectorCount, const KXLONG* selectors,
                      KXLONG intCount, KXLONG* intAttrs, KXLONG charLength, char* charAttrs,
                      KXLONG* compCode, KXLONG* reason) {
  if (selectorCount < 0 || selectorCount > 256 || (selectorCount > 0 && !selectors) ||
      intCount < 0 || (intCount > 0 && !intAttrs) || charLength < 0 ||
      (charLength > 0 && !charAttrs)) {
    SetCodes(compCode, reason, KXCC_FAILED, KXRC_BAD_ARGUMENT);
    return;
  }
  Call(
      hconn, compCode, reason,
      [&](kx::Writer& w) {
        w.U8(static_cast<uint8_t>(kx::Op::kInquire));
        w.I32(hobj);
        w.I32(selectorCount);
        for (KXLONG i = 0; i < selectorCount; ++i) w.I32(selectors[i]);
        w.I32(intCount);
        w.I32(charLength);
      },
      [&](kx::Reader& r) {
        KXLONG n = r.I32();
        for (KXLONG i = 0; r.ok() && i < n; ++i) {
          KXLONG v = r.I32();
          if (i < intCount) intAttrs[i] = v;
        }
        std::string chars = r.Blob();
        if (r.ok() && compCode && *compCode != KXCC_FAILED && !chars.empty())
          std::memcpy(charAttrs, chars.data(), std::min<size_t>(chars.size(), charLength));
      });
}

QRX_EXPORT void KXCMIT(KXHCONN hconn, KXLONG* compCode, KXLONG* reason) {
  Call(hconn, compCode, reason, [](kx::Writer& w) { w.U8(static_cast<uint8_t>(kx::Op::kCommit)); },
       [](kx::Reader&) {});
}

QRX_EXPORT void KXBACK(KXHCONN hconn, KXLONG* compCode, KXLONG* reason) {
  Call(hconn, compCode, reason, [](kx::Writer& w) { w.U8(static_cast<uint8_t>(kx::Op::kBackout)); },
       [](kx::Reader&) {});
}

QRX_EXPORT KXLONG KXREASONTEXT(char* buffer, KXLONG size) {
  if (buffer != nullptr && size > 0) {
    const size_t n = std::min(t_reason_text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, t_reason_text.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<KXLONG>(t_reason_text.size());
}

}  // extern "C"
