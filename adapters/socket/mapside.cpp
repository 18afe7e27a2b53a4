// The entries the mapping engine calls for a socket card: validate the
// command, connect or reuse a socket, get and put framed messages,
// disconnect, validate the connection and free the card's record.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/secrets.h"
#include "exitparam_text.h"
#include "mapcodes.h"
#include "qrx_export.h"
#include "sockt.h"

namespace sockt {
namespace {

// The socket adapter's card type: its -P is the port, never masked.
constexpr int kSocketCardType = 101;

AdapterParms* Parms(EXITPARAM* ep) { return ep ? static_cast<AdapterParms*>(ep->lpAdaptParms) : nullptr; }

// Progress lines: written unless the card traces errors only.
#define PROGRESS(ap, ...) \
  do { if ((ap)->pTrace && !(ap)->bTraceErrorsOnly) TraceLine((ap)->pTrace, __VA_ARGS__); } while (0)

std::string PeerLine(const AdapterParms* ap, const char* v6fmt, const char* v4fmt) {
  char buf[512];
  if (ap->bIPv6) {
    snprintf(buf, sizeof buf, v6fmt, PeerText(ap).c_str(), ap->port, ap->socket());
  } else {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&ap->ipAddr);
    snprintf(buf, sizeof buf, v4fmt, b[0], b[1], b[2], b[3], ap->port, ap->socket());
  }
  return buf;
}

// Runs on every Get and Put: the formats are only put together when the
// line is written.
void HostLine(AdapterParms* ap, const char* prefix) {
  if (!ap->pTrace || ap->bTraceErrorsOnly) return;
  std::string v6 = std::string(prefix) + "%s port %d ...socket number %d\n";
  std::string v4 = std::string(prefix) + "%d.%d.%d.%d port %d ... socket number %d ";
  PROGRESS(ap, "%s", PeerLine(ap, v6.c_str(), v4.c_str()).c_str());
}

// The code of a send that did not go out whole.
int SendFailure() { return errno == ETIMEDOUT ? kTimeout : kSocketError; }

// Zeros that pad short fixed-size messages, sent from here instead of a
// padded copy of each message (never written; not const, so that it stays
// out of the library file).
constexpr uint64_t kZeroBlock = 65536;
constexpr int kZeroParts = 16;
char g_zeros[kZeroBlock];

// Sends a short message and its zero padding to S bytes in one stream; a
// padding too long for the parts at hand goes out from a zeroed copy.
int WritePadded(AdapterParms* ap, const char* data, uint64_t n, uint64_t S) {
  uint64_t pad = S - n;
  if (pad <= kZeroBlock * kZeroParts) {
    struct iovec parts[1 + kZeroParts];
    parts[0] = {const_cast<char*>(data), size_t(n)};
    int count = 1;
    for (; pad > 0; ++count) {
      uint64_t take = pad < kZeroBlock ? pad : kZeroBlock;
      parts[count] = {g_zeros, size_t(take)};
      pad -= take;
    }
    return uint64_t(SendOrHand(ap, parts, count)) == S ? 0 : SendFailure();
  }
  char* padded = static_cast<char*>(std::calloc(1, S));
  if (!padded) {
    TraceLine(ap->pTrace, "Put, malloc failed, appendbuf");
    return kNoMemory;
  }
  memcpy(padded, data, n);
  struct iovec whole = {padded, size_t(S)};
  bool ok = uint64_t(SendOrHand(ap, &whole, 1)) == S;
  std::free(padded);
  return ok ? 0 : SendFailure();
}

// Writes one message in the card's framing. 0, or the code of the failure.
// Each message leaves in one send with its prefix, padding or marker: a
// frame split over two sends lets the kernel hold its tail back (Nagle)
// while the peer waits for the whole frame before it answers.
int WriteFramed(AdapterParms* ap, const char* data, uint64_t n) {
  if (ap->bSized) {
    PROGRESS(ap, ap->bISized ? "Message type:ISIZED" : "Message type:SIZED");
    PROGRESS(ap, "%d bytes passed by the engine", int(n));
    uint64_t announced = n + (ap->bISized ? 4 : 0);
    if (announced > 0xffffffffull) return kBadCommand;
    uint8_t prefix[4] = {uint8_t(announced >> 24), uint8_t(announced >> 16), uint8_t(announced >> 8),
                         uint8_t(announced)};
    struct iovec parts[2] = {{prefix, 4}, {const_cast<char*>(data), size_t(n)}};
    int64_t sent = SendOrHand(ap, parts, 2);
    if (sent < 4) {
      TraceLine(ap->pTrace, "Error sending the 4 bytes size data! %d bytes send\n", int(sent));
      TraceLine(ap->pTrace, "Put, send failed");
      return SendFailure();
    }
    sent -= 4;
    TraceLine(ap->pTrace, "%d bytes send out of %d \n", int(sent), int(n));
    return uint64_t(sent) == n ? 0 : SendFailure();  // the body must go out whole too
  }
  if (ap->nFixedSize) {
    PROGRESS(ap, "Message type:FIXED\n");
    const uint64_t S = uint64_t(ap->nFixedSize);
    // A longer card is cut to the frame: the rest is dropped, never sent as
    // a frame of its own, and the trace says how much went (also with -TE).
    if (n > S)
      TraceLine(ap->pTrace,
                "Put: the card's %llu bytes are over the fixed message size of %llu (-FIXED): the first %llu are "
                "sent, the other %llu are dropped",
                (unsigned long long)n, (unsigned long long)S, (unsigned long long)S, (unsigned long long)(n - S));
    if (n >= S) {
      struct iovec part = {const_cast<char*>(data), size_t(S)};
      return uint64_t(SendOrHand(ap, &part, 1)) == S ? 0 : SendFailure();
    }
    return WritePadded(ap, data, n, S);
  }
  PROGRESS(ap, "Message type: %s\n", ap->fEOF ? "EOF" : "EOM");
  const uint64_t L = ap->fEOF ? 0 : uint64_t(ap->nEOMLen);
  struct iovec parts[2] = {{const_cast<char*>(data), size_t(n)}, {ap->szEOM, size_t(L)}};
  // With end-of-file framing the write side is shut once the last byte is
  // out, by the writer when it writes the rest.
  int64_t sent = SendOrHand(ap, parts, 2, ap->fEOF != 0);
  if (uint64_t(sent) < n) {
    TraceLine(ap->pTrace, "Put:error!=Exit->dwToLen (%i!=%i)", int(sent), int(n));
    return SendFailure();
  }
  if (ap->fEOF) {
    PROGRESS(ap, "Mark the end of the sent message by shutting down the write end of the socket.");
    ap->conn->nShutFlags |= 2;
    return 0;
  }
  return uint64_t(sent) == n + L ? 0 : SendFailure();
}

int PutParms(AdapterParms* ap, EXITPARAM* ep) {
  // An empty card under length-prefixed framing is an empty message, which
  // its prefix alone says (0, or 4 with -ISIZED) and a sized reader reads
  // back as one: it is sent, so that a peer answered once per card is not
  // left waiting. The other framings have no frame that reads back as an
  // empty message (a marker alone reads as one NUL byte): nothing is sent.
  // A card created on content only sends nothing when empty, in any framing.
  if (ep->dwToLen == 0 && (!ap->bSized || (ep->wCleanupAction & EXITPARAM_ACTION_ONCONTENT) != 0)) return 0;
  PROGRESS(ap, "Put:%s", TimeString().c_str());
  HostLine(ap, "Host ");
  if (ap->socket() < 0) {
    CopyErrorMessage(kSocketError, ep);
    ep->nReturn = -1;
    TraceLine(ap->pTrace, "Put, exit:%s, error:%i", TimeString().c_str(), kSocketError);
    return -1;
  }
  ConnPtr conn = ap->conn;  // keeps the lock alive even when a sharer lets go meanwhile
  vpiCriticalSectionEnter(&conn->lock);
  PROGRESS(ap, "Putting message ...");
  // The sends wait for room within nWait seconds; a time-out there is code 2.
  int code = 0;
  code = WriteFramed(ap, static_cast<const char*>(ep->lpDataToApp), ep->dwToLen);
  if (code == 0 && ap->fEOF && (conn->nShutFlags & 3) == 3) {
    PROGRESS(ap, "Close the connection after PUT since socket, %d, has shutdown via the EOF option.", ap->socket());
    DisconnectParms(ap);
  }
  vpiCriticalSectionLeave(&conn->lock);
  if (code != 0) {
    CopyErrorMessage(code, ep);
    ep->nReturn = -1;
    TraceLine(ap->pTrace, "Put, exit:%s", TimeString().c_str());
    return -1;
  }
  ep->nReturn = 0;
  PROGRESS(ap, "Put, exit:%s", TimeString().c_str());
  return 0;
}

// The clean-up of an output card: its held messages go out, in order, when
// the run stands (nReturn 0), and are dropped otherwise. The first that
// cannot be sent fails the clean-up; those after it are dropped.
int SettleHeld(AdapterParms* ap, EXITPARAM* ep) {
  std::vector<std::string> held;
  held.swap(ap->held);
  if (ep->nReturn != 0) {
    PROGRESS(ap, "Put cleanup: %d held message(s) dropped, the run failed", int(held.size()));
    ep->nReturn = 0;
    return 0;
  }
  for (const std::string& message : held) {
    EXITPARAM one = *ep;
    one.bCleanup = 0;
    one.lpDataToApp = const_cast<char*>(message.data());
    one.dwToLen = static_cast<uint32_t>(message.size());
    if (PutParms(ap, &one) != 0) {
      ep->nReturn = one.nReturn;
      ExitParamSetMessage(ep, ExitParamMessageText(one).c_str());
      return -1;
    }
  }
  ep->nReturn = 0;
  return 0;
}

// Takes the first message the listener read ahead.
SocketMessage* ReadMessageFromMemory(AdapterParms* ap) {
  SocketMessageList* node = ap->pMessageList;
  if (!node) return nullptr;
  ap->pMessageList = node->next;
  SocketMessage* m = node->message;
  delete node;
  return m;
}

// The code a failed read reports: what actually went wrong.
int ReadFailureCode(int64_t status) {
  return status == READ_NOMEMORY || status == READ_TOOLARGE || status == READ_OVERBOUND || status == READ_BADPREFIX
             ? kNoMemory
             : kSocketError;
}

void TraceContent(AdapterParms* ap, const ResultBuffer& buf) {
  if (!ap->bTraceVerbose) return;
  int64_t limit = g_nMaxTraceBytes.load();
  const char* data = buf.data ? buf.data : "";
  if (limit < 0 || uint64_t(limit) >= buf.used) {
    TraceLine(ap->pTrace, "Message size: %d, full content:\n\t\t%.*s\n", int(buf.used), int(buf.used), data);
  } else {
    TraceLine(ap->pTrace, "Message size: %d, partial content (up to %d %s):\n\t\t%.*s\n", int(buf.used),
              int(limit), limit == 1 ? "byte" : "bytes", int(limit), data);
  }
}

int GetParms(AdapterParms* ap, EXITPARAM* ep) {
  if (ap->pTrace && !ap->bTraceErrorsOnly)
    TraceLine(ap->pTrace, "Get%s%s", ep->bCleanup ? " cleanup:" : ":", TimeString().c_str());
  HostLine(ap, "Host ");
  // An exclusive server's card ends its connection at its clean-up; a card
  // that took a listener's messages in another mode asks for the clean-up
  // only to hear how its run ended, and lets go at its disconnect.
  const bool endsAtCleanup = ap->nMode == 1 && ap->nConnMode != 3;
  if (ep->bCleanup && ap->bMem && ep->bBurst == 0) ap->runStopped = ep->nReturn == kMapUserAborted;
  if (ep->bCleanup && !endsAtCleanup) return 0;
  if (ep->bCleanup && ap->nConnMode != 3 && ep->bBurst == 0) {
    DisconnectParms(ap);
    PROGRESS(ap, "Get cleanup, exit:%s", TimeString().c_str());
    return 0;
  }
  // A card that took a listener's messages hears how its run ended, in
  // every mode: a run the stop cut short resets their connection.
  if (endsAtCleanup || ap->bMem) ep->bCleanup = 1;
  if (ep->dwToLen > 0 && PutParms(ap, ep) != 0) return -1;  // no answer without the request
  ResultBuffer buf;
  uint64_t step = 0;
  bool stepSet = false;
  int64_t taken = 0, fromMemory = 0, fromSocket = 0;
  int64_t failStatus = -1;
  auto append = [&](SocketMessage* m, int64_t limit) -> bool {
    if (!stepSet) {
      step = (limit >= kNoLimit ? 10 : uint64_t(limit)) * m->length;
      stepSet = true;
    }
    bool ok = GlueMessageToBuffer(&buf, m, step) == 0;
    // The run holds the bytes now: the room keeps them counted until it ends.
    std::free(m->data);
    m->data = nullptr;
    if (m->room != 0) {
      HeldBytes::Server().Keep(ap, m);
      ap->taken.push_back(m);
    } else {
      Delete(m);
    }
    if (!ok) failStatus = READ_NOMEMORY;
    return ok;
  };
  auto deliver = [&]() {
    // The card's data the engine now keeps counts in the room besides the
    // messages it came from, while the run holds the card; only data from
    // peers' messages (the room's own) is counted.
    if (buf.used != 0 && !ap->taken.empty()) {
      if (!ap->runHoldAccount) ap->runHoldAccount = ap->conn->peerAccount ? ap->conn->peerAccount : ap->account;
      HeldBytes::Server().HoldForRun(ap->runHoldAccount, ap->account, buf.used);
      ap->runHold += buf.used;
    }
    ep->lpDataFromApp = buf.used ? buf.data : nullptr;
    if (!buf.used) std::free(buf.data);
    ep->dwFromLen = uint32_t(buf.used);
    ep->nReturn = 0;
    buf = ResultBuffer{};
  };
  bool failed = false;
  if (ap->bMem && ep->bBurst) {
    int64_t limit = ep->uUnitSize ? int64_t(ep->uUnitSize) : kNoLimit;
    if (ap->nQuantity == 0) ap->nQuantity = int32_t(kNoLimit);
    for (;;) {
      if (taken >= limit) {
        ep->dwRecords = uint32_t(limit);
        PROGRESS(ap, "Total messages read %d : %d messages read from memory and %d messages from socket\n",
                 int(limit), int(fromMemory), int(fromSocket));
        deliver();
        break;
      }
      SocketMessage* m = ReadMessageFromMemory(ap);
      if (m) ++fromMemory;
      else if (ap->nConnMode != 3) {
        int64_t budget[2] = {ap->nWait, 0};
        m = ReadMessage(ap, budget);
        if (m) ++fromSocket;
      }
      if (!m) {
        ep->bBurst = 0;
        ep->dwRecords = uint32_t(taken);
        PROGRESS(ap, "%d messages succesfully read. %d messages from memory and %d messages from socket \n",
                 int(taken), int(fromMemory), int(fromSocket));
        deliver();
        break;
      }
      if (!append(m, limit)) { failed = true; break; }
      ++taken;
      if (--ap->nQuantity <= 0) ep->bBurst = 0;
    }
  } else if (ap->bMem) {
    int64_t limit = ep->uUnitSize ? int64_t(ep->uUnitSize) : kNoLimit;
    while (taken < limit) {
      SocketMessage* m = ReadMessageFromMemory(ap);
      if (!m) break;
      if (!append(m, limit)) { failed = true; break; }
      ++taken;
    }
    if (!failed) {
      if (taken >= limit) {
        DeleteList(ap->pMessageList);
        ap->pMessageList = nullptr;
      }
      PROGRESS(ap, "%d messages succesfully read from memory\n", int(taken));
      deliver();
    }
  } else {
    const bool burst = ep->bBurst != 0;
    int64_t limit;
    if (burst) {
      if (ap->nQuantity == 0) ap->nQuantity = int32_t(kNoLimit);
      limit = ep->uUnitSize ? int64_t(ep->uUnitSize) : kNoLimit;
      if (ep->uUnitSize && limit >= ap->nQuantity) {
        limit = ap->nQuantity;
        ep->bBurst = 0;
      }
    } else {
      limit = ep->uUnitSize ? int64_t(ep->uUnitSize) : (ap->nQuantity > 0 ? ap->nQuantity : kNoLimit);
    }
    int64_t budget[2] = {ap->nWait, 0};
    const time_t start = time(nullptr);
    for (;;) {
      if (taken >= limit) {
        if (burst) ep->dwRecords = uint32_t(limit);
        PROGRESS(ap, "%d messages succesfully read from socket\n", int(taken));
        deliver();
        break;
      }
      if (ap->socket() < 0) { failStatus = READ_ERROR; failed = true; break; }
      budget[0] = ap->nWait - int64_t(time(nullptr) - start);
      SocketMessage* m = ReadMessage(ap, budget);
      if (!burst && (ap->conn->nShutFlags & 3) == 3) {
        PROGRESS(ap, "Close the connection after GET since socket, %d, has shutdown via the EOF option.",
                 ap->socket());
        DisconnectParms(ap);
      }
      if (!m) {
        if (budget[1] == READ_TIMEOUT || budget[1] == READ_CLOSED) {
          if (burst) {
            ep->bBurst = 0;
            ep->dwRecords = uint32_t(taken);
          }
          PROGRESS(ap, "%d messages succesfully read from socket\n", int(taken));
          deliver();
          break;
        }
        failStatus = budget[1];
        failed = true;
        break;
      }
      if (!append(m, limit)) { failed = true; break; }
      ++taken;
      if (burst) --ap->nQuantity;
      if (!burst && ap->fEOF) limit = taken;
      // Messages that came with it are taken in one receive, not one by one.
      SocketMessageList* more = nullptr;
      SocketMessageList* tail = nullptr;
      int64_t n = taken < limit ? TakeWaitingMessages(ap, limit - taken, &more, &tail) : 0;
      bool grown = true;
      while (more && grown) {
        SocketMessageList* node = more;
        more = node->next;
        grown = append(node->message, limit);
        delete node;
        if (grown) {
          ++taken;
          if (burst) --ap->nQuantity;
        }
      }
      DeleteList(more);
      if (n < 0) failStatus = -n;
      if (!grown || n < 0) { failed = true; break; }  // a buffer that could not grow, or a failed socket
    }
    // Without a burst the card reads its whole quantity; what is beyond the
    // fetch unit is read off the connection and dropped.
    if (!failed && !burst && !ap->fEOF && ap->nQuantity > taken && ap->socket() >= 0) {
      int64_t total = taken;
      while (total < ap->nQuantity) {
        budget[0] = ap->nWait - int64_t(time(nullptr) - start);
        SocketMessage* m = ReadMessage(ap, budget);
        if (!m) break;
        Delete(m);
        ++total;
        if (budget[0] == 0) break;
      }
    }
  }
  if (failed) {
    std::free(buf.data);
    if (failStatus == READ_TOOLARGE) CopyTooLargeMessage(ep);
    else CopyErrorMessage(ReadFailureCode(failStatus), ep);
    if (failStatus == READ_OVERBOUND) ExitParamSetMessage(ep, OverBoundText().c_str());
    if (failStatus == READ_BADPREFIX) ExitParamSetMessage(ep, BadPrefixText());
    if (ap->pTrace) TraceLine(ap->pTrace, "Get, exit:%s", TimeString().c_str());
    return -1;
  }
  TraceContent(ap, ResultBuffer{static_cast<char*>(ep->lpDataFromApp), ep->dwFromLen, ep->dwFromLen});
  if (ap->pTrace && !ap->bTraceErrorsOnly) TraceLine(ap->pTrace, "Get, exit:%s", TimeString().c_str());
  return 0;
}

int OpenClient(AdapterParms* ap) {
  int fd = socket(ap->bIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -kOpenSocket;
  int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);  // dead peers are then found by the read time-outs instead
  // TCP_NODELAY stays off: every frame leaves in one send, so the kernel's
  // coalescing only joins whole frames queued behind unacknowledged ones;
  // switching it on made one-way 100-byte frames cost 2.5 times as much.
  if (ap->bIPv6) PROGRESS(ap, "Trying to connect to %s port %d ...\n", PeerText(ap).c_str(), ap->port);
  else {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&ap->ipAddr);
    PROGRESS(ap, "Trying to connect to %d.%d.%d.%d port %d ...\n", b[0], b[1], b[2], b[3], ap->port);
  }
  int rc;
  if (ap->bIPv6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(ap->port);
    memcpy(&sa.sin6_addr, ap->ip6Addr, 16);
    do rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa); while (rc < 0 && errno == EINTR);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ap->port);
    sa.sin_addr.s_addr = ap->ipAddr;
    do rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa); while (rc < 0 && errno == EINTR);
  }
  if (rc < 0) {
    int err = errno;
    (void)close(fd);
    TraceLine(ap->pTrace, "Connection failed... Error : %d \n", err);
    return -kConnect;
  }
  return fd;
}

}  // namespace

int ConnectParms(AdapterParms* ap, uint32_t mapInstance, EXITPARAM* ep) {
  if (g_harakiri.load()) return 0;
  ap->nMapInstance = mapInstance;
  PROGRESS(ap, "Connect (Socket = %d, Ref Cnt = %d, Total Conns = %d), entry: %s", ap->socket(),
           GetRefCnt(ap->socket()), GetNumConn(), TimeString().c_str());
  if (ap->nMode == 1 && !ap->bMem) {
    CopyErrorMessage(kServerNotFromEvent, ep);
    TraceLine(ap->pTrace, "Connect, exiting with error (%d):%s", kServerNotFromEvent, TimeString().c_str());
    return -1;
  }
  if (ap->bMem) {
    PROGRESS(ap, "Socket number %d passed by the listener (in %s mode) is being used", ap->socket(),
             ap->nMode == 1 ? "server" : "client");
    PROGRESS(ap, "Connect, exit:%s", TimeString().c_str());
    return 0;
  }
  // A record that was disconnected, or that shared another's socket, starts afresh.
  if (ap->bShared || ap->conn->nSockDisc || ap->socket() >= 0) {
    if (ap->socket() >= 0) DisconnectParms(ap);
    ap->conn = std::make_shared<Conn>();
    ap->bShared = 0;
  }
  int fd = OpenClient(ap);
  if (fd < 0) {
    CopyErrorMessage(-fd, ep);
    PROGRESS(ap, "Connect, exit:%s", TimeString().c_str());
    return -1;
  }
  PROGRESS(ap, "Connection established\n");
  ap->conn->socketnum = fd;
  IncreaseRefCnt(fd);
  HostLine(ap, "Connected, host ");
  PROGRESS(ap, "Connect, exit:%s", TimeString().c_str());
  ap->conn->nSockError = ap->conn->nSockErrorCode = 0;
  return 0;
}

// A card that took messages a listener read lets go of them after the
// server's stop cut its run short: they exist nowhere else now, so the
// connection they came on ends with a reset and the peer knows.
void ResetIfMessagesAreLost(AdapterParms* ap) {
  const int s = ap->socket();
  if (s < 0 || !ap->conn->fromListener || !ap->runStopped) return;
  TraceLine(ap->pTrace, "Socket %d: the server stopped this run before it stood: its messages were not run, and the "
            "connection is reset", s);
  ResetOnClose(s);
}

int DisconnectParms(AdapterParms* ap) {
  ResetIfMessagesAreLost(ap);
  // The run lets go of the card: what it took from peers stops counting.
  ReleaseTaken(ap);
  if (g_harakiri.load()) return 0;
  const int s = ap->socket();
  int n = GetRefCnt(s);
  char aps[32], saps[32];
  snprintf(aps, sizeof aps, "%p", static_cast<void*>(ap));
  snprintf(saps, sizeof saps, "%p", ap->bShared ? static_cast<void*>(ap->conn.get()) : nullptr);
  if (ap->fEOF && (s < 0 || n == 0)) {
    PROGRESS(ap, "Disconnect Warning: (AP = 0x%s, SAP = 0x%s, Socket = %d, Ref Cnt = %d, nSockDisc = %d), entry/exit: %s",
             aps, saps, s, n, ap->conn->nSockDisc, TimeString().c_str());
    return 0;
  }
  PROGRESS(ap, "Disconnect (AP = 0x%s, SAP = 0x%s, Socket = %d, Ref Cnt = %d, nSockDisc = %d), entry: %s", aps,
           saps, s, n, ap->conn->nSockDisc, TimeString().c_str());
  bool already;
  {
    std::lock_guard<std::mutex> lock(RefMutex());
    already = ap->conn->nSockDisc != 0;
    ap->conn->nSockDisc = 1;
  }
  if (already) {
    PROGRESS(ap, "The socket number %d has already disconnected.", s);
  } else if (s >= 0) {
    int m = DecreaseRefCnt(s);
    if (m != 0) {
      HostLine(ap, "");
      PROGRESS(ap, "The socket number %d is still referenced from other connection; ref_num=%d", s, m);
      ap->conn->socketnum = -1;  // this card lets go; the other holders keep the socket
    } else {
      HostLine(ap, "Disconnecting from ");
      (void)close(s);
      if (ap->bTraceErrorsOnly) {
        uint32_t f = ap->conn->nShutFlags;
        if ((f & 2) && !(f & 1)) TraceLine(ap->pTrace, "Warning: socket, %d, closed without any READ", s);
        if ((f & 1) && !(f & 2)) TraceLine(ap->pTrace, "Warning: socket, %d, closed without any WRITE", s);
      }
      ap->conn->socketnum = -1;
    }
  } else {
    HostLine(ap, "Disconnect Warning: Do not disconnect, INVALID_SOCKET ");
  }
  ap->nMode = 0;
  PROGRESS(ap, "Disconnect (Total Conns: %d), exit: %s", GetNumConn(), TimeString().c_str());
  return 0;
}

}  // namespace sockt

using namespace sockt;

extern "C" QRX_EXPORT int ValidateConnection(EXITPARAM* ep);

// The bodies of the exported entries, each called through EntryGuard below.
namespace {

int ValidateCommandBody(EXITPARAM* ep) {
  auto* ap = new (std::nothrow) AdapterParms;
  if (!ap) {
    ep->nReturn = -1;
    return -1;
  }
  int mode = ExitParamIsExtended(ep) ? ep->wTraceMode : 0;
  const char* file = ExitParamIsExtended(ep) ? ep->szTraceFile : nullptr;
  if (ExitParamIsExtended(ep) && ep->lpszMapDirectory != nullptr) {
    // The map's file: its folder holds the card's relative trace.
    const std::string map = ep->lpszMapDirectory;
    const size_t slash = map.rfind('/');
    if (slash != std::string::npos) ap->traceDir = map.substr(0, slash == 0 ? 1 : slash);
  }
  int rc = ParseCommandLine(ep->lpszCmdLine, ap, mode, file);
  if (rc == 0 && ap->bMem) {
    // Only a list and socket a listener handed out may be taken over; any
    // other address or descriptor on a command line is refused.
    auto* list = static_cast<SocketMessageList*>(ap->memRequested);
    if (list && ap->socketRequested >= 0 && ClaimHandout(list, ap->socketRequested)) {
      ap->pMessageList = list;
      ap->conn->socketnum = ap->socketRequested;
      ap->conn->fromListener = true;
      if (list->message != nullptr) ap->conn->peerAccount = list->message->account;
    } else {
      TraceLine(ap->pTrace, "ValidateCommand: -MEM and -SOC do not name an event of this adapter's listeners");
      rc = kBadCommand;
    }
  } else if (rc == 0 && ap->socketRequested >= 0) {
    PROGRESS(ap, "ValidateCommand: socket number %d ignored; only a listener's event hands over a socket",
             ap->socketRequested);
  }
  if (rc != 0) {
    TraceLine(ap->pTrace, "ValidateCommand error/failure (cmd line = %s), entry/exit:%s",
              base::MaskCardSecrets(ep->lpszCmdLine ? ep->lpszCmdLine : "", kSocketCardType).c_str(), TimeString().c_str());
    CopyRefusal(rc, *ap, ep);
    delete ap;
    return -1;
  }
  if (ap->bTraceVerbose)
    TraceLine(ap->pTrace, "ValidateCommand (AP = 0x%p, mutex = 0x%p), entry/exit:%s", static_cast<void*>(ap),
              static_cast<void*>(&ap->conn->lock), TimeString().c_str());
  ep->lpAdaptParms = ap;
  return 0;
}

int ConnectBody(EXITPARAM* ep) {
  AdapterParms* ap = Parms(ep);
  if (!ap) return -1;
  return ConnectParms(ap, ep->dwMapInstance, ep);
}

int CompareConnectionsBody(EXITPARAM* ep) {
  auto* N = static_cast<AdapterParms*>(ep->lpv);
  AdapterParms* O = Parms(ep);
  if (!N || !O) {
    ep->nReturn = 0;
    return 0;
  }
  PROGRESS(N, "Compare, entry: %s", TimeString().c_str());
  int verdict = 0;
  const uint32_t flags = O->conn->nShutFlags;
  if (O->socket() < 0) {
    PROGRESS(N, "Compare: no reuse of a disconnected socket (fEOF = %d)", O->fEOF);
  } else if ((flags & 1) && ep->bSource == 1) {
    PROGRESS(N, "Compare: new source adapter cannot re-use the READ-shutdown socket, %d.", O->socket());
  } else if ((flags & 2) && ep->bSource == 0) {
    PROGRESS(N, "Compare: new target adapter cannot re-use the WRITE-shutdown socket, %d.", O->socket());
  } else if (N->bMem) {
    // a card started by a listener keeps the listener's socket
  } else if (N->bIPv6 != O->bIPv6) {
    PROGRESS(N, "Compare: IPv4-IPv6 conflict, old=%d new=%d", O->bIPv6, N->bIPv6);
  } else {
    PROGRESS(N, "old, reference number %i for socket %d", GetRefCnt(O->socket()), O->socket());
    PROGRESS(N, "%s", PeerLine(O, "Compare, old %s port %d ...socket number %d\n",
                               "Compare, old %d.%d.%d.%d port %d ... socket number %d ").c_str());
    PROGRESS(N, "new, reference number %i for socket %d", GetRefCnt(N->socket()), N->socket());
    PROGRESS(N, "%s", PeerLine(N, "Compare, new %s port %d ...socket number %d\n",
                               "Compare, new %d.%d.%d.%d port %d ... socket number %d ").c_str());
    bool same = N->bIPv6 ? memcmp(N->ip6Addr, O->ip6Addr, 16) == 0 : N->ipAddr == O->ipAddr;
    bool match = same && N->port == O->port &&
                 (N->nMode == 0 || (N->nConnMode == 3 && O->socket() == N->socket()));
    if (O->conn->nSockDisc) {
      PROGRESS(N, "Compare Warning: new target adapter should not re-use a previously disconnected socket, %d.",
               O->socket());
    } else if (!match) {
    } else if (ValidateConnection(ep) != 0) {
      DisconnectParms(O);
    } else if (N->nReuseOldConn != 0 || ep->dwMapInstance == O->nMapInstance) {
      PROGRESS(N, "Reusing socket number %d", O->socket());
      if (N->bTraceVerbose)
        TraceLine(N->pTrace, "Destroy mutex address, 0x%p (shared ptr = 0x%p).", static_cast<void*>(&N->conn->lock),
                  static_cast<void*>(O));
      N->conn = O->conn;
      N->bShared = 1;
      verdict = 1;
    }
  }
  ep->nReturn = verdict;
  PROGRESS(N, "Compare (Total Conns = %d), exit: %s", GetNumConn(), TimeString().c_str());
  return verdict;
}

int GetBody(EXITPARAM* ep) {
  AdapterParms* ap = Parms(ep);
  if (!ap) return -1;
  return GetParms(ap, ep);
}

int PutBody(EXITPARAM* ep) {
  AdapterParms* ap = Parms(ep);
  if (!ap) return -1;
  if (ep->bCleanup) return SettleHeld(ap, ep);
  // An empty card sends nothing, except under sized framing, where it is a
  // message like any other and waits for the run's end as they do.
  if (!ep->bRollback || (ep->dwToLen == 0 && (!ap->bSized || (ep->wCleanupAction & EXITPARAM_ACTION_ONCONTENT))))
    return PutParms(ap, ep);
  // A message sent cannot be taken back: with OnFailure Rollback it waits
  // for the run's end, as a mail does, and goes only once the run stands
  // (after its files are in place).
  ap->held.emplace_back(static_cast<const char*>(ep->lpDataToApp), ep->dwToLen);
  PROGRESS(ap, "Put: message of %d bytes held until the run ends", int(ep->dwToLen));
  ep->bCleanup = 1;
  ep->nReturn = 0;
  return 0;
}

int DisconnectBody(EXITPARAM* ep) {
  AdapterParms* ap = Parms(ep);
  return ap ? DisconnectParms(ap) : 0;
}

int ValidateConnectionBody(EXITPARAM* ep) {
  AdapterParms* ap = Parms(ep);
  if (!ap || ap->socket() < 0) return -1;
  const int s = ap->socket();
  PROGRESS(ap, "Validate Connection (Socket = %d, Status = %d, Code = %d)", s, ap->conn->nSockError,
           ap->conn->nSockErrorCode);
  char byte;
  errno = 0;
  ssize_t r = recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT);  // leaves the socket blocking
  int value;
  if (r > 0) value = 1;
  else if (r == 0) value = 0;
  else if (errno != 0) value = errno;
  else value = ap->conn->nSockError ? -ap->conn->nSockError : errno;
  if (value == 1 || value == EAGAIN) {
    PROGRESS(ap, "Validate Connection (Socket %d is connected), exit.", s);
    return 0;
  }
  if (value == 0 && (ap->bMem || ap->fEOF)) {
    PROGRESS(ap, "Validate Connection (Socket %d is half closed), exit.", s);
    return 0;
  }
  TraceLine(ap->pTrace, "Peeking 1 byte on socket number %d failed. ", s);
  TraceLine(ap->pTrace, "errno = %d, error = %d, nSockError = %d, nSockErrorCode = %d ", errno, value,
            ap->conn->nSockError, ap->conn->nSockErrorCode);
  TraceLine(ap->pTrace, "Validate Connection (Socket %d is disconnected), exit.", s);
  return -1;
}

int FreeAdapterParmsBody(EXITPARAM* ep) {
  AdapterParms* ap = Parms(ep);
  if (!ap) return 0;
  if (ap->bTraceVerbose) {
    TraceLine(ap->pTrace, "FreeAdapterParms (AP = 0x%p), entry:%s", static_cast<void*>(ap), TimeString().c_str());
    TraceLine(ap->pTrace, "FreeAdapterParms, exit:%s", TimeString().c_str());
  }
  delete ap;  // messages a run never took are freed with it
  ep->lpAdaptParms = nullptr;
  return 0;
}

}  // namespace

// What the runtime calls: an exception in a body fails the card with its
// reason and never leaves the library.
extern "C" {

QRX_EXPORT int ValidateCommand(EXITPARAM* ep) { return EntryGuard(ep, "ValidateCommand", [ep] { return ValidateCommandBody(ep); }); }
QRX_EXPORT int Connect(EXITPARAM* ep) { return EntryGuard(ep, "Connect", [ep] { return ConnectBody(ep); }); }
QRX_EXPORT int CompareConnections(EXITPARAM* ep) { return EntryGuard(ep, "CompareConnections", [ep] { return CompareConnectionsBody(ep); }); }
QRX_EXPORT int Get(EXITPARAM* ep) { return EntryGuard(ep, "Get", [ep] { return GetBody(ep); }); }
QRX_EXPORT int Put(EXITPARAM* ep) { return EntryGuard(ep, "Put", [ep] { return PutBody(ep); }); }
QRX_EXPORT int Disconnect(EXITPARAM* ep) { return EntryGuard(ep, "Disconnect", [ep] { return DisconnectBody(ep); }); }
QRX_EXPORT int ValidateConnection(EXITPARAM* ep) { return EntryGuard(ep, "ValidateConnection", [ep] { return ValidateConnectionBody(ep); }); }
QRX_EXPORT int FreeAdapterParms(EXITPARAM* ep) { return EntryGuard(ep, "FreeAdapterParms", [ep] { return FreeAdapterParmsBody(ep); }); }

}  // extern "C"
