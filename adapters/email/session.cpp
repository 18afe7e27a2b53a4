// The mail session over the socket layer: connection, replies, commands.
#include "session.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "adapters/common/wscallbound.h"
#include "adapters/common/wsreply.h"
#include "base/secrets.h"
#include "linesafe.h"
#include "recvlimits.h"

namespace {

LogInfo* L(WSInfo* ws) { return ws->log != nullptr ? ws->log : ws->ownLog; }

// Resolves the host into the family WSADetermineIPtype chose.
bool Resolve(WSInfo* ws, const char* host, in_addr* v4, in6_addr* v6) {
  msg(L(ws), "Server host is '%s'.", host);
  if (!ws->ipv6) {
    if (const uint32_t a = WSAHostIP(host)) {
      v4->s_addr = a;
      return true;
    }
  }
  // The name whole, without the brackets of an address literal: a name cut
  // short would resolve to another host.
  std::string bare(host[0] == '[' ? host + 1 : host);
  if (const size_t end = bare.find(']'); end != std::string::npos) bare.resize(end);
  addrinfo hints{};
  hints.ai_family = ws->ipv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(bare.c_str(), nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    emsg(L(ws), "%s: No host data available for '%s' (authoritative host not found).", "WSAHostData", host);
    emsg(L(ws), "Couldn't locate host information.");
    return false;
  }
  char text[INET6_ADDRSTRLEN] = "";
  if (ws->ipv6) {
    *v6 = reinterpret_cast<sockaddr_in6*>(list->ai_addr)->sin6_addr;
    inet_ntop(AF_INET6, v6, text, sizeof text);
  } else {
    *v4 = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
    inet_ntop(AF_INET, v4, text, sizeof text);
  }
  vmsg(L(ws), "Hostname: '%s'.", bare.c_str());
  vmsg(L(ws), "Address #%d: %s.", 1, text);
  freeaddrinfo(list);
  return true;
}

void TraceReply(WSInfo* ws, const char* line, char kind) {
  if (kind == 'F' || kind == 'E') emsg(L(ws), ">%s%s (%c)", ws->tag, line, kind);
  else msg(L(ws), ">%s%s (%c)", ws->tag, line, kind);
}

// Slot 0 for a command or its reply; the selection comes back afterwards.
struct MainSlot {
  WSInfo* ws;
  int alt, lsn;
  explicit MainSlot(WSInfo* w) : ws(w), alt(w->altSelected), lsn(w->lsnSelected) {
    ws->altSelected = ws->lsnSelected = 0;
  }
  ~MainSlot() {
    ws->altSelected = alt;
    ws->lsnSelected = lsn;
  }
};

int Writer(tavriobuf* card, const char* data, int length) {
  return tavrwrite(card, data, length) == length ? 0 : -1;
}

}  // namespace

int ConnectToServer(WSInfo* ws, const char* host, const char* service) {
  // The host whole: a name cut short would name another host.
  const std::string whole = host ? host : "";
  const char* name = whole.c_str();
  if (WSADetermineIPtype(ws, name, service) != 0)
    msg(L(ws), "Warning: Unable to determine IP type, continuing assuming IPv4");
  in_addr v4{};
  in6_addr v6{};
  if (!Resolve(ws, name, &v4, &v6)) {
    emsg(L(ws), "No connection.");
    return 0;
  }
  msg(L(ws), "Using port '%s' for the connection.", service);
  msg(L(ws), "Connecting to '%s'.", base::MaskSecrets(name).c_str());
  const uint16_t port = GetPort(ws, service);
  if (port == 0) {
    emsg(L(ws), "Couldn't locate port number.");
    return 0;
  }
  if (!WSASocketQRX(ws, 1)) return 0;
  msg(L(ws), "Socket Opened.");
  const int ok = ws->ipv6 ? WSAConnectQRXIPv6(ws, &v6, port) : WSAConnectQRX(ws, &v4, port);
  if (ok) {
    msg(L(ws), "Connected.");
    return 1;
  }
  emsg(L(ws), "No connection.");
  _Disconnect2(ws, 1, 0, 0);
  return 0;
}

// SMTP connections are IPv4 whatever the context was used for before.
int GetServerIP(WSInfo* ws, const char* host, in_addr* address) {
  const int32_t family = ws->ipv6;
  ws->ipv6 = 0;
  in6_addr unused{};
  const bool found = Resolve(ws, host ? host : "", address, &unused);
  ws->ipv6 = family;
  return found ? 1 : 0;
}

int _Disconnect(WSInfo* ws, int abort, int reset) { return _Disconnect2(ws, abort, reset, 1); }

int _Disconnect2(WSInfo* ws, int abort, int reset, int stopOnFailure) {
  if (!abort && ws->sock[0] >= 0) {
    // The closing exchange commits a POP3 session's deletions: once QUIT is
    // out, its answer is waited for on its own 30 s even past the call's
    // time bound, since a cut there would fail the call after the server may
    // have removed the messages it took.
    const WSCallBound::Lift lift;
    WSASetSelectTimeout(ws, 30);
    if (reset && !(ws->sessionFlags & 1))
      _SendCmdNoErr(ws, ws->successChars, 1, "%s", ws->resetCmd[0] ? ws->resetCmd : "RSET");
    if (!(ws->sessionFlags & 2)) _SendCmdNoErr(ws, ws->successChars, 1, "QUIT");
    WSASetSelectTimeout(ws, 0);
  }
  ws->altSelected = ws->lsnSelected = 0;
  if (ws->sock[0] < 0) return 1;
  if (WSACloseSocket(ws)) {
    msg(L(ws), "Socket Closed.");
    msg(L(ws), "Connection closed.");
    return 1;
  }
  if (stopOnFailure) WSATerm(ws);
  return 0;
}

int RecvBlockEx(WSInfo* ws, char* buffer, int size, unsigned flags, int* complete) {
  if (complete) *complete = 0;
  if (size <= 0) return -1;
  const bool binary = (flags & RECV_BINARY) != 0;
  const int slot = WSASocketIndex(ws);
  int delivered = 0;
  for (;;) {
    if (ws->unread[slot] == 0) {
      // Each read is charged to the reply being read, whose deadline holds
      // however steadily the server keeps sending.
      WSReply* reply = WSReply::Of(ws);
      if (reply != nullptr) {
        const sysio::ReadStatus late = reply->Budget().CheckTime();
        if (late != sysio::ReadStatus::kOk) return ReplyEnded(ws, late, reply->Budget()) - 1;
      }
      int got = 0;
      if (!WSARecvQRX(ws, ws->data[slot], WS_BUFFER, &got)) return -1;
      if (got == 0) break;
      if (reply != nullptr) {
        const sysio::ReadStatus over = reply->Budget().ChargeBytes(static_cast<size_t>(got));
        if (over != sysio::ReadStatus::kOk) return ReplyEnded(ws, over, reply->Budget()) - 1;
      }
      ws->readPos[slot] = ws->data[slot];
      ws->unread[slot] = got;
    }
    const int room = size - delivered;
    const int take = room < ws->unread[slot] ? room : ws->unread[slot];
    char* from = ws->readPos[slot];
    const char* lf = binary ? nullptr : static_cast<const char*>(memchr(from, '\n', static_cast<size_t>(take)));
    if (lf != nullptr) {
      const int k = static_cast<int>(lf - from);
      if (buffer) memcpy(buffer + delivered, from, static_cast<size_t>(k));
      delivered += k;
      if (buffer && delivered > 0 && buffer[delivered - 1] == '\r') --delivered;
      ws->readPos[slot] += k + 1;
      ws->unread[slot] -= k + 1;
      if (complete) *complete = 1;
      break;
    }
    if (buffer) memcpy(buffer + delivered, from, static_cast<size_t>(take));
    delivered += take;
    ws->readPos[slot] += take;
    ws->unread[slot] -= take;
    if (binary || delivered == size) break;
  }
  // A full delivery never ends in a carriage return that may belong to the
  // line end in the next bytes: it stays buffered for the next read.
  if (!binary && buffer && delivered == size && (complete == nullptr || !*complete) &&
      buffer[delivered - 1] == '\r' && ws->readPos[slot] > ws->data[slot]) {
    --delivered;
    --ws->readPos[slot];
    ++ws->unread[slot];
  }
  pmsg(L(ws), "[RecvBlock(): cnt = %d, blklen = %d, buflen = %d]", delivered, size - delivered,
       ws->unread[slot]);
  if (!binary && buffer && delivered < size) buffer[delivered] = '\0';
  return delivered;
}

int RecvBlock(WSInfo* ws, char* buffer, int size, unsigned flags) {
  return RecvBlockEx(ws, buffer, size, flags, nullptr);
}

int RecvLineEx(WSInfo* ws, char* line, int size, const char* successChars, int flags) {
  WSReply reply(ws, MailReplyLimits(ws));  // joins the reply this line belongs to
  int complete = 0;
  const int n = RecvBlockEx(ws, line, size - 1, 0, &complete);
  if (n < 0) {
    line[0] = '\0';  // no line: nothing of an earlier one is read again
    return 0;
  }
  if (n == 0 && !complete && ws->endOfData) {
    line[0] = '\0';
    emsg(L(ws), "%s: Connection closed by the server.", "RecvLine");
    return 0;
  }
  if (!complete && size > 4) {
    memcpy(line + size - 4, "...", 4);
    // The rest of the line is dropped, up to the line bound: a server that
    // never ends its line is cut off instead of being read for ever.
    const int64_t cap = MailMaxLineBytes();
    int64_t length = n;
    int done = 0;
    for (int k; !done && (k = RecvBlockEx(ws, nullptr, size, 0, &done)) > 0;) {
      length += k;
      if (length > cap) {
        line[0] = '\0';
        return LineTooLong(ws);
      }
    }
  }
  char* text = line;
  ws->tag[0] = '\0';
  if (ws->tagSeparator) {
    if (char* sep = strchr(line, ws->tagSeparator)) {
      snprintf(ws->tag, sizeof ws->tag, "%.*s", static_cast<int>(sep - line + 1), line);
      text = sep + 1;
    }
  }
  if (flags & 2) {
    TraceReply(ws, text, text[0] ? 'S' : 'I');
    return text[0] != '\0';
  }
  ws->replyClass = text[0];
  ws->replyCode = atoi(text);
  if (text[0] == '\0') {
    TraceReply(ws, text, 'I');
    return 0;
  }
  bool ok = strchr(successChars ? successChars : "", text[0]) != nullptr;
  if (!ok && ws->successValuesOn) {
    char code[16];
    snprintf(code, sizeof code, ":%d:", ws->replyCode);
    ok = strstr(ws->successValues, code) != nullptr;
  }
  if (ok) {
    TraceReply(ws, text, 'S');
    return 1;
  }
  TraceReply(ws, text, strchr(ws->failChars, text[0]) ? 'F' : 'E');
  if (flags & 1) return 1;
  ws->lastFailCode = ws->replyCode;
  snprintf(ws->lastFailText, sizeof ws->lastFailText, "%s", line);
  pmsg(L(ws), "RecvLineNoErr: lastfailerr=%d, lastfailbuf=%s", ws->lastFailCode, ws->lastFailText);
  return 0;
}

int RecvLine(WSInfo* ws, char* line, int size, const char* successChars) {
  return RecvLineEx(ws, line, size, successChars, 0);
}

int RecvLinesEx(WSInfo* ws, char* line, int size, const char* successChars, int flags) {
  flags &= ~4;
  // One reply, however many lines it has, is bounded as a whole: lines,
  // bytes and the session's time limit.
  WSReply reply(ws, MailReplyLimits(ws));
  int result = 0;
  bool first = true, multi = false;
  for (;;) {
    const int ok = RecvLineEx(ws, line, size, successChars, flags);
    if (line[0] != '\0') {
      const sysio::ReadStatus s = reply.Budget().ChargeLine(strlen(line));
      if (s != sysio::ReadStatus::kOk) return ReplyEnded(ws, s, reply.Budget());
    }
    const bool final = isdigit(static_cast<unsigned char>(line[0])) && strlen(line) > 3 && line[3] == ' ';
    if (first) {
      first = false;
      multi = ok && strlen(line) > 3 && isdigit(static_cast<unsigned char>(line[0])) && line[3] == '-';
      result = ok;
    } else if (multi) {
      if (line[0] == '\0') return 0;
    } else {
      result = ok;
      if (!ok && (line[0] == '\0' || final)) return 0;
    }
    if (line[0] == '\0' && !ok && !multi) return 0;
    if (final) return result;
    if (ws->timedOut || (line[0] == '\0' && ws->endOfData)) return 0;
  }
}

namespace {

void HexLine(void* user, const char* text) { msg(static_cast<LogInfo*>(user), "<%s", text); }

// Blanks, in the traced copy of a command, what a secret went into: the
// password of PASS, and the digest of APOP (with the server's time stamp,
// which the greeting shows, it would let a reader of the trace guess the
// secret offline). `words` is the number of words kept after the command.
void BlankAfter(std::string& line, size_t words) {
  size_t at = 4;
  for (;;) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (words-- == 0) break;
    while (at < line.size() && line[at] != ' ') ++at;
  }
  for (; at < line.size(); ++at) line[at] = ' ';
}

void MaskSecretsOfCommand(std::string& line) {
  if (strncasecmp(line.c_str(), "PASS", 4) == 0) BlankAfter(line, 0);
  else if (strncasecmp(line.c_str(), "APOP", 4) == 0) BlankAfter(line, 1);
}

}  // namespace

int SendBlock(WSInfo* ws, const char* data, int length, int flags) {
  if (data == nullptr || length <= 0) return 0;
  int sent = 0;
  const int ok = WSASendQRX(ws, data, length, &sent);
  if (ok && sent < length) emsg(L(ws), "Sockets implementation truncated the send buffer.");
  if ((flags & 2) || IsVerboseLog(L(ws))) {
    if (flags & 4) {
      std::string hex;
      static const char kHex[] = "0123456789ABCDEF";
      for (int at = 0; at < length; at += 64) {
        hex = "   .";
        for (int i = at; i < length && i < at + 64; ++i) {
          hex += kHex[static_cast<unsigned char>(data[i]) >> 4];
          hex += kHex[static_cast<unsigned char>(data[i]) & 15];
        }
        HexLine(L(ws), hex.c_str());
      }
    } else {
      std::string copy(data, static_cast<size_t>(length));
      while (!copy.empty() && (copy.back() == '\n' || copy.back() == '\r')) copy.pop_back();
      MaskSecretsOfCommand(copy);
      postmsg(L(ws), (flags & 2) ? MSG_ALWAYS : MSG_VERBOSE, "<%s", copy.c_str());
    }
  }
  return ok;
}

int SendLine(WSInfo* ws, const char* text, int flags) {
  std::string line;
  if ((flags & 8) && text[0] == '.') line += '.';
  line += text;
  const size_t n = line.size();
  if (n < 2 || line[n - 2] != '\r' || line[n - 1] != '\n') line += "\r\n";
  return SendBlock(ws, line.data(), static_cast<int>(line.size()), flags);
}

int _SendCmd_SendTextV(WSInfo* ws, const char* format, va_list args) {
  const int n = vsnprintf(ws->cmdBuffer, sizeof ws->cmdBuffer, format, args);
  if (n < 0 || n >= static_cast<int>(sizeof ws->cmdBuffer)) {
    emsg(L(ws), "Command too long for the command buffer (%d characters).", n);
    return 0;
  }
  // A line break inside would send a second command the dialogue does not
  // expect; nothing of such a command is sent (it may hold a password, so
  // it is not shown either).
  if (HasLineBreak(ws->cmdBuffer)) {
    const size_t word = strcspn(ws->cmdBuffer, " \r\n");
    rmsg(L(ws), MAIL_VALUE_REFUSED, "%.*s command refused: a value in it holds a line break.",
         static_cast<int>(word < 8 ? word : 8), ws->cmdBuffer);
    ws->cmdBuffer[0] = '\0';
    return 0;
  }
  MainSlot main(ws);
  return SendLine(ws, ws->cmdBuffer, 2);
}

int _SendCmd_SendText(WSInfo* ws, const char* format, ...) {
  va_list a;
  va_start(a, format);
  const int ok = _SendCmd_SendTextV(ws, format, a);
  va_end(a);
  return ok;
}

int _SendCmd_RecvRespNoErrRDF(WSInfo* ws, RecvDataFn dataFn, void* user, const char* successChars,
                              int noErr) {
  int result = 0;
  {
    MainSlot main(ws);
    ws->replyLine[0] = '\0';
    if (!ws->timedOut) {
      result = ws->multiLineReplies
                   ? RecvLinesEx(ws, ws->replyLine, sizeof ws->replyLine, successChars, noErr ? 1 : 0)
                   : RecvLineEx(ws, ws->replyLine, sizeof ws->replyLine, successChars, noErr ? 1 : 0);
    }
  }
  if (dataFn == nullptr || (result == 0 && !ws->dataOnFailure) || ws->timedOut) return result;
  return result && dataFn(ws, ws->replyLine, sizeof ws->replyLine, user);
}

int _SendCmd(WSInfo* ws, const char* successChars, const char* format, ...) {
  va_list a;
  va_start(a, format);
  const int sent = _SendCmd_SendTextV(ws, format, a);
  va_end(a);
  return sent && _SendCmd_RecvRespNoErrRDF(ws, nullptr, nullptr, successChars, 0);
}

int _SendCmdNoErr(WSInfo* ws, const char* successChars, int noErr, const char* format, ...) {
  va_list a;
  va_start(a, format);
  const int sent = _SendCmd_SendTextV(ws, format, a);
  va_end(a);
  return sent && _SendCmd_RecvRespNoErrRDF(ws, nullptr, nullptr, successChars, noErr);
}

int _SendCmdMLmio(WSInfo* ws, tavriobuf* card, const char* format, ...) {
  va_list a;
  va_start(a, format);
  const int sent = _SendCmd_SendTextV(ws, format, a);
  va_end(a);
  return sent && _SendCmd_RecvRespNoErrRDF(ws, rdfRecvDataTavrIO, card, ws->successChars, 0);
}

int rdfRecvDataTavrIO(WSInfo* ws, char* buffer, int size, void* card) {
  return RecvDataTavrIO(ws, buffer, size, static_cast<tavriobuf*>(card));
}

// Dot-terminated (or otherwise ended) data into a card buffer. A connection
// that ends before the end of the data fails the receive: a message cut off
// mid-way is never passed on as complete.
int RecvDataTavrIO(WSInfo* ws, char* buffer, int size, tavriobuf* card) {
  const unsigned mode = ws->recvMode ? ws->recvMode : 9;
  unsigned rule = mode & RECV_END_MASK;
  if (rule == 0) rule = 1;
  const bool binary = (mode & RECV_BINARY) != 0;
  const char* eol = (mode & RECV_CRLF) ? "\r\n" : (ws->lineEnd ? ws->lineEnd : "\n");
  const int eolLen = (mode & RECV_NOEOL) ? 0 : static_cast<int>(strlen(eol));
  bool atLineStart = true;
  long lines = 0, bytes = 0;
  bool inLine = false;
  // Bounds: the line being read and everything read for this command.
  // For a header look only the lines up to the first empty one are kept;
  // the rest is read (so the session stays in step) and dropped.
  const int64_t lineCap = MailMaxLineBytes(), dataCap = MailMaxMessageBytes();
  sysio::ReplyLimits limits = MailDataLimits(ws);
  limits.maxBytes = 0;  // counted below, with line ends as the data has them
  WSReply reply(ws, limits);
  int64_t lineBytes = 0, readBytes = 0;
  const bool headerOnly = (mode & RECV_HEADER_ONLY) != 0;
  const bool keepStep = (mode & RECV_KEEP_STEP) != 0;
  bool dropping = false;
  unsigned over = 0;  // the bound passed, when the data is read on to its end
  for (;;) {
    pmsg(L(ws), "RecvData(): Calling RecvBlock()...");
    int want = size;
    if (rule == 128) {
      if (bytes >= ws->recvExpected) break;
      if (ws->recvExpected - bytes < want) want = static_cast<int>(ws->recvExpected - bytes);
    }
    int complete = 0;
    const int n = RecvBlockEx(ws, buffer, want, binary ? static_cast<unsigned>(RECV_BINARY) : 0u, &complete);
    pmsg(L(ws), "[RecvData(): %d bytes]", n);
    if (n < 0) {
      if (rule == 3 && ws->lastError == 104) break;
      return 0;
    }
    if (n == 0 && !complete) {
      if (rule == 3) break;
      emsg(L(ws), "RecvData(): The connection ended before the end of the data.");
      return 0;
    }
    readBytes += n + (complete ? 2 : 0);
    lineBytes = (atLineStart ? 0 : lineBytes) + n;
    if (over == 0 && !binary && lineBytes > lineCap) {
      if (!keepStep) return LineTooLong(ws);
      over = RECV_OVER_LINE;
    }
    // The rest of a message with an over-long line is read on only within
    // the message bound: a server that never ends it is cut off as before.
    if (readBytes > dataCap) return over != 0 ? LineTooLong(ws) : DataTooLarge(ws);
    const bool lineStart = atLineStart;
    const int skip = ((mode & RECV_DOTS) && lineStart && n > 0 && buffer[0] == '.') ? 1 : 0;
    const char* text = buffer + skip;
    const int len = n - skip;
    atLineStart = binary || complete;
    if (lineStart && complete && !binary) {
      if (rule == 1 && len == 0 && ((mode & RECV_DOTS) ? skip == 1 : true)) break;
      if (rule == 2 && len > 3 && text[3] == ' ') break;
    }
    if (dropping || over != 0) continue;
    if (headerOnly && lineStart && complete && len == 0) dropping = true;
    if (IsVerboseLog(L(ws)) && !binary) vmsg(L(ws), ">%.*s", len, text);
    int rc = 0;
    if (binary || !complete) {
      rc = Writer(card, text, len);
      bytes += len;
      inLine = !binary;
    } else {
      ++lines;
      inLine = false;
      if (len > 0) rc = Writer(card, text, len);
      if (rc == 0 && eolLen > 0) rc = Writer(card, eol, eolLen);
      bytes += len;
    }
    if (rc != 0) {
      emsg(L(ws), "I/O error occurred. (%d)", rc);
      return 0;
    }
  }
  if (over != 0) {
    // Nothing of it is held: the line or the data went by piece by piece.
    ws->recvMode |= over;
    emsg(L(ws), "RecvData(): data with %s read to its end and dropped.", OverBoundReason(over).c_str());
    return 0;
  }
  if (binary) bmsg(L(ws), "(%ld bytes received)", bytes);
  else bmsg(L(ws), "(%ld lines received)", lines + (inLine ? 1 : 0));
  return 1;
}
