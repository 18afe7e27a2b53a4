// The SMTP dialogue: delivers the prepared message file to every recipient
// not yet served, one connection per run of consecutive recipients with the
// same host (the gateway, or the recipient's mail domain), with HELO, RSET,
// MAIL FROM, one RCPT TO per recipient and one copy of the data.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "adapters/common/result.h"
#include "base/boundedcopy.h"
#include "outbound.h"
#include "session.h"

namespace {

LogInfo* L(WSInfo* ws) { return ws->log != nullptr ? ws->log : ws->ownLog; }

// A command and its reply, with the failure of an earlier command cleared
// first, so that a failure reported afterwards is this command's.
int Command(WSInfo* ws, const char* format, ...) __attribute__((format(printf, 2, 3)));
int Command(WSInfo* ws, const char* format, ...) {
  ws->lastFailCode = 0;
  ws->lastFailText[0] = '\0';
  va_list a;
  va_start(a, format);
  const int sent = _SendCmd_SendTextV(ws, format, a);
  va_end(a);
  return sent && _SendCmd_RecvRespNoErrRDF(ws, nullptr, nullptr, ws->successChars, 0);
}

// The failed command's reply as a result: its code made negative, its text
// after the code.
struct Refusal {
  int code = 0;
  std::string text;
};

Refusal FailedReply(const WSInfo* ws) {
  Refusal r;
  r.code = ws->lastFailCode > 0 ? -ws->lastFailCode : ws->lastFailCode == 0 ? -1 : ws->lastFailCode;
  const char* text = ws->lastFailText;
  if (strlen(text) > 4) text += 4;
  r.text = text[0] != '\0' ? text : "The mail server gave no reply.";
  return r;
}

// The failed command's reply becomes the thread's result (the first failure
// of the thread wins).
void ErrorResult(WSInfo* ws) {
  const Refusal r = FailedReply(ws);
  SetTavrinexResult(r.code, r.text.c_str());
}

// The addresses of `slots`, joined for a result text.
std::string Addresses(const InetSession* s, const std::vector<int>& slots) {
  std::string out;
  for (int slot : slots) out += (out.empty() ? "" : ", ") + std::string(s->recipientAddresses[slot]);
  return out;
}

// Traces what the resolver knows of a host name. The look-up serves the
// trace alone: without a log that could take its lines it is not made.
void LogHostData(WSInfo* ws, const char* host) {
  const LogInfo* log = L(ws);
  if (log == nullptr || (!IsActiveLog(log) && log->pendingName[0] == '\0')) return;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (host[0] == '\0' || getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) {
    emsg(L(ws), "Couldn't locate host information.");
    return;
  }
  vmsg(L(ws), "Hostname: '%s'.", host);
  int n = 0;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    vmsg(L(ws), "Address #%d: %s.", ++n, text);
  }
  freeaddrinfo(list);
}

// The text after the at sign of an address, whole, or `fallback`: a domain
// cut short would name another host.
std::string HostOf(const char* address, const char* fallback) {
  const char* at = strrchr(address, '@');
  return at != nullptr && at[1] != '\0' ? at + 1 : fallback;
}

// The host the session is connected to, kept in the session so that a
// sharer continues on the same connection. Any domain of an address slot,
// and the gateway, fit the field whole, so the copy never cuts.
static_assert(sizeof(InetSession::currentHost) >= sizeof(InetSession::originatorAddress) &&
                  sizeof(InetSession::currentHost) >= sizeof(InetSession::gateway),
              "a host name must fit the current host whole");
void KeepCurrentHost(InetSession* s, const std::string& host) {
  if (!base::CopyBounded(s->currentHost, sizeof s->currentHost, host)) s->currentHost[0] = '\0';
}

// One delivery: the connection state and the recipients it accepted.
struct Delivery {
  InetSession* s = nullptr;
  WSInfo* ws = nullptr;
  bool connected = false;
  bool failed = false;
  std::vector<int> accepted;   // slots accepted on the current connection
  std::vector<int> notSent;    // slots refused, unreached or whose data failed
  Refusal first;               // the reply of the first failed command

  // A command failed: its reply is the thread's result, and the first is
  // kept for the result that names who has the message.
  void Failure() {
    ErrorResult(ws);
    if (first.code == 0) first = FailedReply(ws);
  }

  void NotSent(int slot) {
    notSent.push_back(slot);
    failed = true;
  }

  // A send that failed for some recipients only: the result says who has
  // the message already, so that the operator does not send it to them
  // again by running the input again. It keeps the first failure's code.
  void NameWhoHasIt() const {
    std::vector<int> sent;
    for (int i = 0; i < SMTP_RECIPIENTS; ++i)
      if (s->served[i] && s->recipientAddresses[i][0] != '\0') sent.push_back(i);
    if (!failed || sent.empty()) return;
    std::string text = "Sent to " + Addresses(s, sent);
    if (!notSent.empty()) text += "; not sent to " + Addresses(s, notSent);
    if (first.code != 0) text += ": " + first.text;
    emsg(L(ws), "%s.", text.c_str());
    SetTavrinexResultEx1(first.code != 0 ? first.code : -1, text.c_str(), 1);
  }

  // Sends the data to the accepted recipients and, when `close`, closes the
  // connection politely.
  void Finish(bool close) {
    if (!accepted.empty() && !_SendData(ws, s->instance->workStream[0], 9)) {
      Failure();
      for (int slot : accepted) {
        s->served[slot] = 0;
        NotSent(slot);
      }
    }
    accepted.clear();
    if (close) {
      _Disconnect(ws, 0, 1);
      connected = false;
    }
  }

  // The greeting and the envelope start on a new connection.
  void Open(const char* client) {
    if (!RecvLinesEx(ws, ws->replyLine, sizeof ws->replyLine, "2", 0)) {
      _Disconnect(ws, 0, 1);
      connected = false;
      return;
    }
    if (!Command(ws, "HELO %s", client) || !Command(ws, "RSET") ||
        !Command(ws, "MAIL FROM:<%s>", s->originatorAddress)) {
      Failure();
      _Disconnect(ws, 0, 1);
      connected = false;
    }
  }
};

}  // namespace

namespace {

// Whether two envelope addresses reach one mailbox: the local part as
// written, the domain in any case.
bool SameMailbox(const char* a, const char* b) {
  const char* atA = strrchr(a, '@');
  const char* atB = strrchr(b, '@');
  const size_t localA = atA != nullptr ? size_t(atA - a) : strlen(a);
  const size_t localB = atB != nullptr ? size_t(atB - b) : strlen(b);
  if (localA != localB || strncmp(a, b, localA) != 0) return false;
  return strcasecmp(a + localA, b + localB) == 0;
}

// The earlier slot that names the same mailbox as slot i, or -1: each
// mailbox gets one RCPT, and so one copy, however often it is named.
int EarlierSlot(const InetSession* s, int i) {
  for (int j = 0; j < i; ++j)
    if (s->recipientAddresses[j][0] != '\0' && SameMailbox(s->recipientAddresses[j], s->recipientAddresses[i]))
      return j;
  return -1;
}

}  // namespace

void MailProlog(LogInfo* log) {
  pmsg(log, "libmail.a version is 1.1.1. Built for LINUX on %s at %s.", __DATE__, __TIME__);
}

int Mail(InetSession* s) {
  AdapterInstance* inst = s->instance;
  WSInfo* ws = inst != nullptr ? inst->session : nullptr;
  if (ws == nullptr) return 0;
  LogInfo* log = L(ws);
  s->keepOpen = inst->hostManaged;
  // A context the logon started (host-managed) is kept; a context already
  // running for a sharer is not started twice.
  bool started = false;
  if (!s->keepOpen && ws->clientId <= 0) {
    if (!WSAStart(ws)) return 0;
    started = true;
  }
  char local[128] = "";
  WSAWhoAmI(ws, local);
  msg(log, "Local host is '%s'.", local);
  LogHostData(ws, local);
  const std::string client = HostOf(s->originatorAddress, local);
  msg(log, "Client host is '%s'.", client.c_str());

  Delivery d;
  d.s = s;
  d.ws = ws;
  if (s->sharedOpen == nullptr) s->sharedOpen = &s->awaitingConnect;
  s->connectionOpen = s->sharedOpen != &s->awaitingConnect && *s->sharedOpen == 0 && ws->sock[0] >= 0;
  if (s->connectionOpen) {
    KeepCurrentHost(s, s->gateway);
    d.connected = true;
    if (!Command(ws, "RSET")) {
      d.Failure();
      _Disconnect(ws, 0, 1);
      d.connected = false;
      emsg(log, "Cannot deliver to any recipients.");
    } else if (!Command(ws, "MAIL FROM:<%s>", s->originatorAddress)) {
      d.Failure();
      d.connected = false;
      emsg(log, "Cannot deliver to any recipients.");
    }
  } else {
    *s->sharedOpen = 0;
    s->currentHost[0] = '\0';
  }

  for (int i = 0; i < SMTP_RECIPIENTS; ++i) {
    const char* address = s->recipientAddresses[i];
    if (address[0] == '\0' || s->served[i]) continue;
    if (const int j = EarlierSlot(s, i); j >= 0) {
      msg(log, "Recipient #%d (%s) is recipient #%d again: it gets one copy.", i + 1, address, j + 1);
      continue;
    }
    const std::string host = s->gateway[0] != '\0' ? std::string(s->gateway) : HostOf(address, local);
    if (strcasecmp(host.c_str(), s->currentHost) != 0) {
      if (d.connected || ws->sock[0] >= 0) d.Finish(true);
      KeepCurrentHost(s, host);
      in_addr ip{};
      const bool resolved = GetServerIP(ws, host.c_str(), &ip) != 0;
      if (!resolved && s->gateway[0] != '\0') emsg(log, "Cannot deliver to any recipients.");
      if (resolved) {
        ws->replyLine[0] = '\0';
        msg(log, "Connecting to '%s'.", host.c_str());
        const uint16_t port = GetPort(ws, "smtp");
        if (port == 0) {
          emsg(log, "Couldn't locate port number.");
        } else if (!WSASocketQRX(ws, 1)) {
          if (started) WSATerm(ws);
          return 0;
        } else {
          msg(log, "Socket Opened.");
          if (WSAConnectQRX(ws, &ip, port)) {
            msg(log, "Connected.");
            // Commands and data leave in whole batches already; a small last
            // piece must not wait for the acknowledgement of the one before.
            const int one = 1;
            (void)setsockopt(ws->sock[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // latency only: the dialogue works without it
            d.connected = true;
            d.Open(client.c_str());
          } else {
            emsg(log, "No connection.");
            if (!_Disconnect(ws, 1, 0)) {
              if (started) WSATerm(ws);
              return 0;
            }
          }
        }
      }
    }
    if (!d.connected) {
      if (s->gateway[0] == '\0') emsg(log, "Cannot deliver to recipient #%d (%s).", i + 1, address);
      d.NotSent(i);
      continue;
    }
    if (s->verifyRecipients) {
      char user[512];
      snprintf(user, sizeof user, "%s", address);
      if (char* at = strrchr(user, '@')) *at = '\0';
      if (!Command(ws, "VRFY %s", user)) {
        d.Failure();
        d.NotSent(i);
        emsg(log, "Could not verify recipient #%d (%s).", i + 1, address);
        continue;
      }
    }
    if (Command(ws, "RCPT TO:<%s>", address)) {
      s->served[i] = 1;
      d.accepted.push_back(i);
    } else {
      d.Failure();
      d.NotSent(i);
      emsg(log, "Cannot deliver to recipient #%d (%s).", i + 1, address);
    }
  }
  if (d.connected || ws->sock[0] >= 0) d.Finish(!s->keepOpen);
  if (started && !WSATerm(ws)) d.failed = true;
  d.NameWhoHasIt();
  return d.failed ? 0 : 1;
}
