// Sending message data after a command (SMTP "DATA"): local lines become
// CR LF lines on the wire with dot-stuffing, lines longer than a line buffer
// go out in raw blocks, and the data ends with a line holding only ".".
// Sources are a standard I/O stream, a card buffer, a memory block or a
// platform stream; all are sent from one contiguous copy, and the wire bytes
// are gathered into large sends rather than one send per line.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "adapters/common/wsreply.h"
#include "adapters/common/wsstophold.h"
#include "platform/qrixpi.h"
#include "recvlimits.h"
#include "session.h"

namespace {

constexpr size_t kLineBuffer = 2048;      // characters held before a raw block
constexpr size_t kWireBatch = 64 * 1024;  // bytes gathered before a send

LogInfo* L(WSInfo* ws) { return ws->log != nullptr ? ws->log : ws->ownLog; }

// Gathers wire bytes and traces each piece as the line and block senders do
// (at verbose level: data lines are not commands).
class Wire {
 public:
  explicit Wire(WSInfo* ws) : ws_(ws), verbose_(IsVerboseLog(L(ws)) != 0) {}

  bool Piece(const char* data, size_t n, bool stuff, bool lineEnd, bool traced = true) {
    if (traced && verbose_) vmsg(L(ws_), "<%s%.*s", stuff ? "." : "", static_cast<int>(n), data);
    if (stuff) out_ += '.';
    out_.append(data, n);
    if (lineEnd) out_ += "\r\n";
    return out_.size() < kWireBatch || Flush();
  }

  bool Binary(const char* data, size_t n) {
    if (verbose_) {
      static const char kHex[] = "0123456789ABCDEF";
      for (size_t at = 0; at < n; at += 64) {
        std::string hex = "   .";
        for (size_t i = at; i < n && i < at + 64; ++i) {
          hex += kHex[static_cast<unsigned char>(data[i]) >> 4];
          hex += kHex[static_cast<unsigned char>(data[i]) & 15];
        }
        vmsg(L(ws_), "<%s", hex.c_str());
      }
    }
    out_.append(data, n);
    return out_.size() < kWireBatch || Flush();
  }

  bool Flush() {
    if (out_.empty()) return true;
    int sent = 0;
    const int ok = WSASendQRX(ws_, out_.data(), static_cast<int>(out_.size()), &sent);
    out_.clear();
    return ok != 0;
  }

 private:
  WSInfo* ws_;
  bool verbose_;
  std::string out_;
};

// The end of the line that starts at `from`: the offset of its line end and
// the length of that end (0 at the end of the data without one).
size_t LineEnd(WSInfo* ws, const char* data, size_t n, size_t from, int flags, size_t* endLength) {
  *endLength = 0;
  if ((flags & 0x40) && ws->recordWidth > 0) {
    const size_t w = static_cast<size_t>(ws->recordWidth);
    return n - from > w ? from + w : n;
  }
  const char* text = data + from;
  const size_t rest = n - from;
  if (ws->lineEnd != nullptr && ws->lineEnd[0] != '\0') {
    const size_t k = strlen(ws->lineEnd);
    const void* hit = memmem(text, rest, ws->lineEnd, k);
    if (hit == nullptr) return n;
    *endLength = k;
    return static_cast<size_t>(static_cast<const char*>(hit) - data);
  }
  const void* lf = memchr(text, '\n', rest);
  if (lf == nullptr) return n;
  *endLength = 1;
  return static_cast<size_t>(static_cast<const char*>(lf) - data);
}

// A complete line as it goes out: cut to and stripped of padding at the
// record width when one is set.
size_t Fitted(WSInfo* ws, const char* line, size_t n) {
  if (ws->recordWidth <= 0) return n;
  const size_t w = static_cast<size_t>(ws->recordWidth);
  if (n > w) n = w;
  const char pad = ws->padChar ? ws->padChar : ' ';
  while (n > 0 && line[n - 1] == pad) --n;
  return n;
}

// Puts `n` bytes of data on the wire under `flags` (below), the final "."
// too with bit 1. The whole transfer has the deadline of message data
// (QRX_MAIL_MAX_DATA_SECONDS), known to the socket layer's waits and sends
// while the budget lives: a server that takes a few bytes now and then,
// each wait just within the session's time limit, cannot hold the send for
// ever.
bool SendWire(WSInfo* ws, const char* data, size_t n, int flags) {
  WSReply transfer(ws, MailDataLimits(ws));
  Wire wire(ws);
  const bool stuffing = (flags & 8) != 0;
  bool lastComplete = true;
  long pieces = 0;
  if (flags & 4) {
    for (size_t at = 0; at < n; at += kLineBuffer) {
      const size_t k = n - at < kLineBuffer ? n - at : kLineBuffer;
      if (!wire.Binary(data + at, k)) return false;
      lastComplete = false;
    }
    bmsg(L(ws), "(%ld bytes sent)", static_cast<long>(n));
  } else {
    size_t at = 0;
    while (at < n) {
      size_t endLength = 0;
      const size_t end = LineEnd(ws, data, n, at, flags, &endLength);
      const bool complete = endLength > 0 || ((flags & 0x40) && ws->recordWidth > 0 && end < n);
      size_t length = end - at;
      bool first = true;
      // Held characters beyond the line buffer leave as raw blocks.
      while (length > kLineBuffer || (!complete && length > 0)) {
        const size_t k = length > kLineBuffer ? kLineBuffer : length;
        const bool stuff = stuffing && first && data[at] == '.';
        if (!wire.Piece(data + at, k, stuff, false)) return false;
        at += k;
        length -= k;
        first = false;
        lastComplete = false;
        ++pieces;
      }
      if (complete) {
        if (endLength == 1 && length > 0 && data[at + length - 1] == '\r') --length;
        length = Fitted(ws, data + at, length);
        const bool stuff = stuffing && first && length > 0 && data[at] == '.';
        if (!wire.Piece(data + at, length, stuff, true)) return false;
        lastComplete = true;
        ++pieces;
      }
      at = end + endLength;
    }
    bmsg(L(ws), "(%ld lines sent)", pieces);
  }
  if (!(flags & 1)) return wire.Flush();
  // The final "." leaves with the last data bytes: a separate small send
  // would wait for the acknowledgement of the data (Nagle) before going.
  snprintf(ws->cmdBuffer, sizeof ws->cmdBuffer, "%s", lastComplete ? "." : "\r\n.");
  msg(L(ws), "<.");
  return wire.Piece(ws->cmdBuffer, strlen(ws->cmdBuffer), false, true, false) && wire.Flush();
}

// The limits of the answer to the final ".": a status reply's, and without
// a session time limit the deadline of message data, so that the wait that
// a stop no longer ends is bounded all the same.
sysio::ReplyLimits OutcomeLimits(WSInfo* ws) {
  sysio::ReplyLimits l = MailReplyLimits(ws);
  if (l.deadline.count() == 0) {
    const sysio::ReplyLimits data = MailDataLimits(ws);
    l.deadline = data.deadline;
    l.deadlineSetting = data.deadlineSetting;
  }
  return l;
}

// Sends `n` bytes of data under `flags` (bits: 1 DATA and the final ".", 4
// binary, 8 dot-stuffing, 0x40 fixed records).
int SendBytes(WSInfo* ws, const char* data, size_t n, int flags) {
  if ((flags & 1) && !_SendCmd(ws, ws->dataGoChars, "DATA")) return 0;
  if (!SendWire(ws, data, n, flags)) return 0;
  if (!(flags & 1)) return 1;
  // Once the final "." left, the gateway may have taken the message: its
  // answer says whether it did, so a stop of the server does not cut this
  // wait (its bounds do). A run cut here would report nothing sent of a
  // message that went out, and send it again when its input runs again.
  const WSStopHold outcome;
  WSReply answer(ws, OutcomeLimits(ws));
  return _SendCmd_RecvRespNoErrRDF(ws, nullptr, nullptr, ws->successChars, 0);
}

// Readers of the byte-wise source contract: 0 size, 1 rewind, 2 next byte.
struct MemoryBlock {
  int32_t count;
  const char* bytes;
};

int ReadMemoryBlock(int op, void* source) {
  auto* b = static_cast<MemoryBlock*>(source);
  if (op == 0) return b->count;
  if (op == 1) return 1;
  if (b->count <= 0) return -1;
  --b->count;
  return static_cast<unsigned char>(*b->bytes++);
}

// A whole standard I/O stream into memory from its start; false on failure.
bool SlurpFile(FILE* file, std::string* out) {
  if (file == nullptr || fseek(file, 0, SEEK_END) != 0) return false;
  const long size = ftell(file);
  if (size < 0) return false;
  rewind(file);
  out->resize(static_cast<size_t>(size));
  const size_t got = size > 0 ? fread(&(*out)[0], 1, static_cast<size_t>(size), file) : 0;
  out->resize(got);
  return true;
}

}  // namespace

int SendDataIOProc(WSInfo* ws, SendDataReader reader, void* source, int flags) {
  if (ws == nullptr || reader == nullptr) return 0;
  const int size = reader(0, source);
  if (!(flags & 0x10)) {
    vmsg(L(ws), "Sending %d bytes of message data.", size);
    reader(1, source);
  }
  std::string data;
  if (size > 0) data.reserve(static_cast<size_t>(size));
  for (int c; (c = reader(2, source)) >= 0;) data += static_cast<char>(c);
  return SendBytes(ws, data.data(), data.size(), flags);
}

int _SendData(WSInfo* ws, FILE* file, int flags) {
  if (ws == nullptr) return 0;
  std::string data;
  if (!SlurpFile(file, &data)) {
    emsg(L(ws), "The message data could not be read.");
    return 0;
  }
  if (!(flags & 0x10)) vmsg(L(ws), "Sending %d bytes of message data.", static_cast<int>(data.size()));
  return SendBytes(ws, data.data(), data.size(), flags);
}

int _SendDataVPI(WSInfo* ws, FILE* file, int flags) { return _SendData(ws, file, flags); }

int _SendDataTavrIO(WSInfo* ws, tavriobuf* card, int flags) {
  if (ws == nullptr || card == nullptr) return 0;
  if (!(flags & 0x10)) {
    vmsg(L(ws), "Sending %d bytes of message data.", static_cast<int>(tavriolenr(card)));
    _tavrio_reset(card);
  }
  const auto* data = static_cast<const char*>(tavriogetptrr(card));
  const int32_t n = tavriolenr(card);
  const int ok = SendBytes(ws, data ? data : "", n > 0 ? static_cast<size_t>(n) : 0, flags);
  if (n > 0) tavrread(card, nullptr, n);
  return ok;
}

int _SendDataMemoryBlock(WSInfo* ws, int count, const char* bytes, int flags) {
  if (ws == nullptr) return 0;
  MemoryBlock block{bytes != nullptr ? count : 0, bytes};
  return SendDataIOProc(ws, ReadMemoryBlock, &block, flags);
}

// The second stream of the pair is carried for the caller; only the first
// is read.
int _SendDataStreams(WSInfo* ws, void* source, void*, int flags) {
  auto* stream = static_cast<VPIOBJ>(source);
  if (ws == nullptr || stream == nullptr) return 0;
  uint32_t size = 0;
  vpiStreamGetSize(stream, &size);
  if (!(flags & 0x10)) {
    vmsg(L(ws), "Sending %d bytes of message data.", static_cast<int>(size));
    if (vpiStreamSeek(stream, 0, 0) < 0) return 0;
  }
  std::string data;
  char chunk[8192];
  for (;;) {
    uint32_t got = 0;
    if (vpiStreamRead(stream, chunk, sizeof chunk, &got) < 0 || got == 0) break;
    data.append(chunk, got);
  }
  return SendBytes(ws, data.data(), data.size(), flags);
}
