// Message framing: the four readers (length prefix, fixed size, end of file,
// end-of-message marker) that take one message off a socket within a budget
// of whole seconds, the header discard, and the helpers that collect bytes.
// Every wait also watches the shutdown pipe, so stopping the adapter wakes
// every blocked reader.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "sockt.h"
#include "sysio/peer_reader.h"

namespace sockt {

uint64_t MaxMessageBytes() {
  static const uint64_t kMax = [] {
    const char* v = getenv("ZN_SOCKET_MAX_MESSAGE_BYTES");
    long long n = v ? atoll(v) : 0;
    return n > 0 ? uint64_t(n) : uint64_t(256) << 20;
  }();
  return kMax;
}

void Delete(SocketMessage* m) {
  if (!m) return;
  HeldBytes::Server().Release(m);
  std::free(m->data);
  delete m;
}

SocketMessageList* AddNodeToList(SocketMessageList* head, SocketMessage* m, SocketMessageList** tail) {
  auto* node = new SocketMessageList{m, nullptr};
  SocketMessageList* last = tail && *tail ? *tail : head;
  if (tail) *tail = node;
  if (!head) return node;
  while (last->next) last = last->next;
  last->next = node;
  return head;
}

void DeleteList(SocketMessageList* head) {
  while (head) {
    SocketMessageList* next = head->next;
    Delete(head->message);
    delete head;
    head = next;
  }
}

// The size m's block grows to for count more bytes: doubled, so that a
// message read in pieces is not copied over and over, but never past the
// message limit when what it needs is within it.
static uint64_t GrownCapacity(const SocketMessage* m, uint64_t count) {
  const uint64_t need = m->length + count;
  if (need <= m->capacity) return m->capacity;
  uint64_t cap = m->capacity ? m->capacity : 64;
  while (cap < need) cap *= 2;
  if (cap > MaxMessageBytes() && need <= MaxMessageBytes()) cap = MaxMessageBytes();
  return cap;
}

int CopyBufToMessage(const char* bytes, SocketMessage* m, uint64_t count) {
  if (count == 0) return 0;
  if (m->length + count > m->capacity) {
    const uint64_t cap = GrownCapacity(m, count);
    char* data = static_cast<char*>(std::realloc(m->data, cap));
    if (!data) return -1;
    m->data = data;
    m->capacity = cap;
  }
  memcpy(m->data + m->length, bytes, count);
  m->length += count;
  return 0;
}

int GlueMessageToBuffer(ResultBuffer* b, const SocketMessage* m, uint64_t step) {
  if (b->capacity - b->used < m->length) {
    uint64_t missing = m->length + b->used - b->capacity;
    if (step < missing) step = missing;
    if (step < b->capacity) step = b->capacity;  // at least double: no quadratic copying
    char* data = static_cast<char*>(std::realloc(b->data, b->capacity + step));
    if (!data) return -1;
    b->data = data;
    b->capacity += step;
  }
  if (m->length) memcpy(b->data + b->used, m->data, m->length);
  b->used += m->length;
  return 0;
}

namespace {

struct Budget {
  int64_t* words;
  time_t start = time(nullptr);
  int64_t Remaining() const {
    int64_t left = words[0] - int64_t(time(nullptr) - start);
    return left < 0 ? 0 : left;
  }
};

void SetStatus(AdapterParms* ap, int64_t* budget, ReadStatus s) {
  budget[1] = s;
  if (s == READ_TIMEOUT || s == READ_SHUTDOWN || s == READ_IDLE) budget[0] = 0;
  if (s == READ_CLOSED || s == READ_ERROR) {
    ap->conn->nSockError = s == READ_CLOSED ? 1 : 2;
    ap->conn->nSockErrorCode = errno;
  }
}

// Waits until the socket is readable, the budget runs out or the adapter is
// shut down (the shutdown pipe wakes the peer reader's wait). READ_OK when
// there is something to receive.
// A connection with an idle time limit ends the wait when that limit, counted
// from the last byte it brought, comes first: READ_IDLE.
ReadStatus WaitReadable(AdapterParms* ap, const Budget& b) {
  sysio::StopSignal stop;
  stop.wakeFd = ShutdownFd();
  // A connection that holds a message under way may be asked to yield it
  // (HeldBytes) while it waits for its peer: the wait then looks at that
  // request each slice. One that holds none is never asked.
  const RoomAccountPtr account = ap->account;
  const bool mayYield = account->partial.load() > 0;
  if (mayYield) stop.stopping = [account] { return account->yield.load(); };
  for (;;) {
    auto deadline = sysio::Clock::now() + std::chrono::seconds(b.Remaining());
    bool idleFirst = false;
    if (ap->nIdleSeconds > 0) {
      const auto idleEnd = ap->lastHeard + std::chrono::seconds(ap->nIdleSeconds);
      idleFirst = idleEnd < deadline;
      if (idleFirst) deadline = idleEnd;
    }
    switch (sysio::WaitReadable(ap->socket(), deadline, stop)) {
      case sysio::ReadStatus::kOk: return READ_OK;
      case sysio::ReadStatus::kStopped:
        if (mayYield && account->yield.load() && !g_harakiri.load()) {
          TraceLine(ap->pTrace,
                    "Socket %d holds more than its share of the room for messages held from peers "
                    "(ZN_SOCKET_MAX_HELD_BYTES) while another connection within its share waits: the connection "
                    "is reset and its incomplete message dropped",
                    ap->socket());
          return READ_OVERBOUND;
        }
        return READ_SHUTDOWN;
      case sysio::ReadStatus::kFailed: return READ_ERROR;
      default:
        if (idleFirst && sysio::Clock::now() >= deadline) return READ_IDLE;
        if (b.Remaining() == 0) return READ_TIMEOUT;  // whole seconds: the next may still be open
    }
  }
}

// One receive after a wait: bytes, or the status that ends the read.
ReadStatus Receive(AdapterParms* ap, void* into, size_t n, int flags, ssize_t* got) {
  for (;;) {
    ssize_t r = recv(ap->socket(), into, n, flags);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) { *got = 0; return READ_OK; }
    if (r < 0) return READ_ERROR;
    if (r == 0) return READ_CLOSED;
    *got = r;
    ap->lastHeard = std::chrono::steady_clock::now();
    return READ_OK;
  }
}

// Receives what is there; waits (watching the budget and the shutdown pipe)
// only when nothing is, so a busy connection costs one call per receive.
ReadStatus ReceiveSome(AdapterParms* ap, const Budget& b, void* into, size_t n, ssize_t* got) {
  *got = 0;
  if (!g_harakiri.load(std::memory_order_relaxed)) {
    ReadStatus s = Receive(ap, into, n, MSG_DONTWAIT, got);
    if (s != READ_OK || *got > 0) return s;
  }
  ReadStatus s = WaitReadable(ap, b);
  if (s != READ_OK) return s;
  return Receive(ap, into, n, 0, got);
}

// Takes room for n more bytes of ap's message from the room all connections
// share (ZN_SOCKET_MAX_HELD_BYTES; HeldBytes::Take says when it waits). A wait
// reads nothing and lasts as long as the read's budget, the idle time and the
// adapter's run allow; READ_OVERBOUND when the message under way must be
// given up, which ends the connection.
ReadStatus TakeRoom(AdapterParms* ap, const Budget& b, uint64_t n) {
  using Clock = std::chrono::steady_clock;
  if (n == 0) return READ_OK;
  for (;;) {
    auto deadline = Clock::now() + std::chrono::seconds(b.Remaining());
    bool idleFirst = false;
    if (ap->nIdleSeconds > 0) {
      const auto idleEnd = ap->lastHeard + std::chrono::seconds(ap->nIdleSeconds);
      idleFirst = idleEnd < deadline;
      if (idleFirst) deadline = idleEnd;
    }
    switch (HeldBytes::Server().Take(ap, n, deadline, g_harakiri)) {
      case HeldBytes::Took::kYes: return READ_OK;
      case HeldBytes::Took::kStopped: return READ_SHUTDOWN;
      case HeldBytes::Took::kOver:
        TraceLine(ap->pTrace,
                  "Socket %d needs %llu more bytes for its message than its share of the room for messages held "
                  "from peers has free (ZN_SOCKET_MAX_HELD_BYTES): the connection is reset and its incomplete "
                  "message dropped",
                  ap->socket(), (unsigned long long)n);
        return READ_OVERBOUND;
      case HeldBytes::Took::kTimeout:
        if (idleFirst && Clock::now() >= deadline) {
          TraceLine(ap->pTrace,
                    "Socket %d waited for room for its message (ZN_SOCKET_MAX_HELD_BYTES) until its idle time ran "
                    "out (ZN_SOCKET_IDLE_SECONDS): the incomplete message is dropped",
                    ap->socket());
          return READ_IDLE;
        }
        if (b.Remaining() == 0) return READ_TIMEOUT;
    }
  }
}

// Gives back the room of ap's message under way: it is dropped, or what of
// it did not go to the whole message (a window).
void GiveRoomBack(AdapterParms* ap) { HeldBytes::Server().GiveBack(ap); }

// m is whole: the room its block took stays counted with it until its run
// takes it; what else the read held is given back.
SocketMessage* Whole(AdapterParms* ap, SocketMessage* m) {
  HeldBytes::Server().MakeWhole(ap, m, m->capacity + kRoomPerMessage);
  GiveRoomBack(ap);
  return m;
}

// Grows m's block to take count more bytes, taking the growth from the room first.
ReadStatus Reserve(AdapterParms* ap, const Budget& b, SocketMessage* m, uint64_t count) {
  const uint64_t cap = GrownCapacity(m, count);
  if (cap == m->capacity) return READ_OK;
  ReadStatus s = TakeRoom(ap, b, cap - m->capacity);
  if (s != READ_OK) return s;
  char* data = static_cast<char*>(std::realloc(m->data, cap));
  if (!data) return READ_NOMEMORY;
  m->data = data;
  m->capacity = cap;
  return READ_OK;
}

ReadStatus Append(AdapterParms* ap, const Budget& b, SocketMessage* m, const char* bytes, uint64_t count) {
  ReadStatus s = Reserve(ap, b, m, count);
  if (s != READ_OK) return s;
  return CopyBufToMessage(bytes, m, count) == 0 ? READ_OK : READ_NOMEMORY;
}

SocketMessage* NewMessage(char* data, uint64_t length) {
  auto* m = new SocketMessage;
  m->data = data;
  m->length = length;
  m->capacity = length;
  return m;
}

// A body of known size (length-prefixed or fixed). Its room is taken as its
// bytes come, in pieces that double from the first, so that a peer holds room
// only for what it sent, never for what it merely announced. The block is
// allocated whole at the first piece: its pages are touched only as bytes
// arrive, and it is never copied to grow.
struct Body {
  char* buf = nullptr;
  int64_t room = 0, have = 0, size = 0;  // room: bytes of it taken from the room
};
constexpr int64_t kFirstPiece = 65536;

// Reads until the body is whole. The first piece may wait for room, a later
// one never does.
ReadStatus FillBody(AdapterParms* ap, const Budget& b, Body* body) {
  while (body->have < body->size) {
    if (body->have == body->room) {
      const int64_t room = std::min(body->size, std::max(kFirstPiece, body->room * 2));
      ReadStatus s = TakeRoom(ap, b, uint64_t(room - body->room));
      if (s != READ_OK) return s;
      body->room = room;
      if (!body->buf) body->buf = static_cast<char*>(std::malloc(size_t(body->size)));
      if (!body->buf) return READ_NOMEMORY;
    }
    ssize_t got = 0;
    ReadStatus s = ReceiveSome(ap, b, body->buf + body->have, size_t(body->room - body->have), &got);
    if (s != READ_OK) return s;
    body->have += got;
  }
  return READ_OK;
}

bool Shared(const AdapterParms* ap) { return ap->nConnMode == 3; }

// Takes over the message a time-out interrupted on a shared connection.
bool TakePartial(AdapterParms* ap, Body* body) {
  if (!Shared(ap) || !ap->bPartial) return false;
  body->buf = ap->pPartialBuf;
  body->have = ap->nPartialLen;
  body->size = ap->nPartialSize;
  body->room = ap->nPartialRoom;
  ap->pPartialBuf = nullptr;
  ap->nPartialLen = ap->nPartialSize = ap->nPartialRoom = 0;
  ap->bPartial = 0;
  return true;
}

// A peer that closes inside a message: the bytes that came are dropped, as
// for every failed read, but never without a word in the trace (also with
// -TE: it is an error).
void TraceCutShort(AdapterParms* ap, const char* what, int64_t have, int64_t size) {
  TraceLine(ap->pTrace,
            "Connection closed by the peer on socket %d after %lld of the %lld bytes of %s: the incomplete "
            "message is dropped",
            ap->socket(), (long long)have, (long long)size, what);
}

// A connection closed for idleness inside a message: what came of it is
// dropped, never passed on as a message, and the trace says so.
void TraceIdleDrop(AdapterParms* ap, int64_t have) {
  TraceLine(ap->pTrace,
            "Nothing came for %lld s on socket %d inside a message (ZN_SOCKET_IDLE_SECONDS): the incomplete "
            "message of %lld bytes is dropped",
            (long long)ap->nIdleSeconds, ap->socket(), (long long)have);
}

// Reads the rest of a body of known size (prefixed: its length prefix came,
// so even no byte of it is a message cut short). A time-out on a shared
// connection holds what came (for a prefixed body also nothing) for the next
// read, with the room it took.
SocketMessage* FinishBody(AdapterParms* ap, int64_t* budget, const Budget& b, Body body, bool prefixed) {
  ReadStatus s = FillBody(ap, b, &body);
  if (s == READ_OK) return Whole(ap, NewMessage(body.buf, uint64_t(body.size)));
  if (s == READ_CLOSED && (body.have > 0 || prefixed))
    TraceCutShort(ap, prefixed ? "a length-prefixed message" : "a fixed-size message", body.have, body.size);
  if (s == READ_IDLE && (body.have > 0 || prefixed)) TraceIdleDrop(ap, body.have);
  if (s == READ_TIMEOUT && Shared(ap) && (prefixed || body.have > 0)) {
    ap->pPartialBuf = body.buf;
    ap->nPartialLen = body.have;
    ap->nPartialSize = body.size;
    ap->nPartialRoom = body.room;
    ap->bPartial = 1;
  } else {
    std::free(body.buf);
    GiveRoomBack(ap);
  }
  SetStatus(ap, budget, s);
  return nullptr;
}

SocketMessage* ReadSizedMessage(AdapterParms* ap, int64_t* budget) {
  Budget b{budget};
  Body body;
  if (!TakePartial(ap, &body)) {
    // The prefix bytes are taken as they come (a stalled prefix is waited for,
    // never polled by repeated peeks); a shared connection keeps what it has.
    while (ap->nPrefixHave < 4) {
      ssize_t got = 0;
      ReadStatus s = ReceiveSome(ap, b, ap->prefix + ap->nPrefixHave, size_t(4 - ap->nPrefixHave), &got);
      if (s == READ_CLOSED && ap->nPrefixHave > 0) TraceCutShort(ap, "a length prefix", ap->nPrefixHave, 4);
      if (s == READ_IDLE && ap->nPrefixHave > 0) TraceIdleDrop(ap, ap->nPrefixHave);
      if (s != READ_OK) {
        if (!(s == READ_TIMEOUT && Shared(ap))) ap->nPrefixHave = 0;
        SetStatus(ap, budget, s);
        return nullptr;
      }
      ap->nPrefixHave += int(got);
    }
    ap->nPrefixHave = 0;
    uint64_t n = (uint64_t(ap->prefix[0]) << 24) | (uint64_t(ap->prefix[1]) << 16) |
                 (uint64_t(ap->prefix[2]) << 8) | uint64_t(ap->prefix[3]);
    if (ap->bISized) {
      if (n < 4) {
        // It cannot count its own four bytes: no message has that size.
        TraceLine(ap->pTrace, "Length prefix %llu on socket %d is below the 4 bytes it counts itself (-ISIZED)",
                  (unsigned long long)n, ap->socket());
        SetStatus(ap, budget, READ_BADPREFIX);
        return nullptr;
      }
      n -= 4;
    }
    if (n > MaxMessageBytes()) {
      TraceLine(ap->pTrace, "Announced message size %llu exceeds the maximum of %llu bytes",
                (unsigned long long)n, (unsigned long long)MaxMessageBytes());
      SetStatus(ap, budget, READ_TOOLARGE);
      return nullptr;
    }
    body.size = int64_t(n);
    if (body.size == 0) return Whole(ap, NewMessage(nullptr, 0));
  }
  return FinishBody(ap, budget, b, body, true);
}

SocketMessage* ReadFixedSizeMessage(AdapterParms* ap, int64_t* budget) {
  Budget b{budget};
  Body body;
  if (!TakePartial(ap, &body)) {
    body.size = ap->nFixedSize;
    if (uint64_t(body.size) > MaxMessageBytes()) { SetStatus(ap, budget, READ_TOOLARGE); return nullptr; }
  }
  return FinishBody(ap, budget, b, body, false);
}

SocketMessage* ReadEOFMessage(AdapterParms* ap, int64_t* budget) {
  Budget b{budget};
  auto* m = NewMessage(nullptr, 0);
  for (;;) {
    char window[16384];
    size_t room = size_t(ap->nWindowSize) < sizeof window ? size_t(ap->nWindowSize) : sizeof window;
    ssize_t got = 0;
    // A connection that holds no room yet gets it before it reads, so that
    // one waiting for room leaves its bytes with its peer.
    ReadStatus s = ap->account->partial.load() == 0 ? Reserve(ap, b, m, room) : READ_OK;
    if (s == READ_OK) s = ReceiveSome(ap, b, window, room, &got);
    if (s == READ_CLOSED) {
      ap->conn->nShutFlags |= 1;
      SetStatus(ap, budget, READ_CLOSED);
      return Whole(ap, m);
    }
    if (s == READ_OK && m->length + uint64_t(got) > MaxMessageBytes()) s = READ_TOOLARGE;
    if (s == READ_OK) s = Append(ap, b, m, window, uint64_t(got));
    if (s != READ_OK) {
      if (s == READ_IDLE && m->length > 0) TraceIdleDrop(ap, int64_t(m->length));
      Delete(m);
      GiveRoomBack(ap);
      SetStatus(ap, budget, s);
      return nullptr;
    }
  }
}

SocketMessage* ReadEOMMessage(AdapterParms* ap, int64_t* budget) {
  Budget b{budget};
  const int64_t W = ap->nWindowSize, L = ap->nEOMLen;
  char* window;
  SocketMessage* m;
  int64_t fill = 0;
  if (Shared(ap) && ap->bPartial) {
    window = ap->pPartialBuf;
    m = ap->pPartialMsg;
    fill = ap->nPartialLen;
    ap->pPartialBuf = nullptr;
    ap->pPartialMsg = nullptr;
    ap->nPartialLen = 0;
    ap->bPartial = 0;
  } else {
    ReadStatus s = TakeRoom(ap, b, uint64_t(W));
    if (s != READ_OK) { SetStatus(ap, budget, s); return nullptr; }
    window = static_cast<char*>(std::malloc(size_t(W)));
    if (!window) { GiveRoomBack(ap); SetStatus(ap, budget, READ_NOMEMORY); return nullptr; }
    m = NewMessage(nullptr, 0);
  }
  auto fail = [&](ReadStatus s) -> SocketMessage* {
    if (s == READ_CLOSED && (fill > 0 || m->length > 0)) {
      TraceLine(ap->pTrace,
                "Connection closed by the peer on socket %d before the end-of-message marker: the incomplete "
                "message of %lld bytes is dropped",
                ap->socket(), (long long)(int64_t(m->length) + fill));
    }
    if (s == READ_IDLE && (fill > 0 || m->length > 0)) TraceIdleDrop(ap, int64_t(m->length) + fill);
    if (s == READ_TIMEOUT && Shared(ap) && fill > 0) {
      ap->pPartialBuf = window;
      ap->pPartialMsg = m;
      ap->nPartialLen = fill;
      ap->bPartial = 1;
    } else {
      std::free(window);
      Delete(m);
      GiveRoomBack(ap);
    }
    SetStatus(ap, budget, s);
    return nullptr;
  };
  for (;;) {
    int64_t pos = 0;
    while (fill < W) {
      ReadStatus s = WaitReadable(ap, b);
      ssize_t got = 0;
      if (s == READ_OK) s = Receive(ap, window + fill, size_t(W - fill), MSG_PEEK, &got);
      if (s != READ_OK) return fail(s);
      if (got == 0) continue;
      int64_t c = CheckForEOM(ap, window, fill + got, &pos);
      if (c >= 0) {
        ssize_t take = 0;
        Receive(ap, window + fill, size_t(c + L - fill), 0, &take);
        const char zero = 0;
        ReadStatus a = c == 0 && m->length == 0 ? Append(ap, b, m, &zero, 1) : Append(ap, b, m, window, uint64_t(c));
        if (a != READ_OK) return fail(a);
        std::free(window);
        return Whole(ap, m);
      }
      ssize_t took = 0;
      ReadStatus r = Receive(ap, window + fill, size_t(got), 0, &took);
      if (r != READ_OK) return fail(r);
      fill += took;
    }
    // Window full without the marker: keep its last L-1 bytes, which may begin one.
    if (m->length + uint64_t(W - L + 1) > MaxMessageBytes()) return fail(READ_TOOLARGE);
    if (ReadStatus a = Append(ap, b, m, window, uint64_t(W - L + 1)); a != READ_OK) return fail(a);
    memmove(window, window + W - L + 1, size_t(L - 1));
    fill = L - 1;
  }
}

}  // namespace

int64_t CheckForEOM(const AdapterParms* ap, const char* window, int64_t n, int64_t* pos) {
  const int64_t L = ap->nEOMLen;
  if (n - *pos < L) return -1;
  for (int64_t i = *pos; i <= n - L; ++i)
    if (memcmp(window + i, ap->szEOM, size_t(L)) == 0) return i;
  *pos = n - L;
  return -1;
}

SocketMessage* DiscardMessageHeader(AdapterParms* ap, SocketMessage* m) {
  const uint64_t H = ap->nHeaderLen;
  if (!m || H == 0 || m->length <= H) return m;
  for (uint64_t i = 0; i + H < m->length; ++i) {
    if (memcmp(m->data + i, ap->szHeader, H) != 0) continue;
    uint64_t rest = m->length - i - H;
    char* data = static_cast<char*>(std::malloc(rest ? rest : 1));
    if (!data) return m;
    memcpy(data, m->data + i + H, rest);
    std::free(m->data);
    m->data = data;
    m->length = m->capacity = rest;
    return m;
  }
  return m;
}

namespace {

// Waits for a new message's first byte. Meanwhile a listener's connection
// is parked in its watch's slot and may be closed to let a newcomer in
// (ConnectionSlots); one closed so ends as one its peer closed, reading
// nothing of what came.
ReadStatus WaitForNewMessage(AdapterParms* ap, const Budget& b) {
  const ConnectionSlotPtr slot = ap->slot.lock();
  if (!slot) return WaitReadable(ap, b);
  slot->Park();
  const ReadStatus s = WaitReadable(ap, b);
  return slot->Wake() ? s : READ_CLOSED;
}

}  // namespace

SocketMessage* ReadMessage(AdapterParms* ap, int64_t* budget) {
  budget[1] = READ_OK;
  if (budget[0] < 0) budget[0] = 0;
  if (ap->socket() < 0) {
    budget[1] = READ_ERROR;
    return nullptr;
  }
  const bool progress = !ap->bTraceErrorsOnly;
  if (progress) TraceLine(ap->pTrace, "Reading message from socket number %d", ap->socket());
  SocketMessage* m;
  const char* kind;
  if (ap->bSized) { kind = "sized"; }
  else if (ap->nFixedSize) { kind = "fixed"; }
  else if (ap->fEOF) { kind = "EOF"; }
  else { kind = "EOM"; }
  if (progress) TraceLine(ap->pTrace, "Reading message from socket number %d (message type = %s)", ap->socket(), kind);
  // A new message, once its first byte is there, takes the room for its
  // records: a connection over its share waits here before it reads any of
  // it, and an idle one holds none.
  if (ap->account->partial.load() == 0) {
    const Budget b{budget};
    ReadStatus s = ap->nPrefixHave == 0 ? WaitForNewMessage(ap, b) : READ_OK;
    if (s == READ_OK) s = TakeRoom(ap, b, kRoomPerMessage);
    if (s != READ_OK) {
      SetStatus(ap, budget, s);
      return nullptr;
    }
    budget[0] = b.Remaining();  // the reader's budget goes on from here
  }
  if (ap->bSized) m = ReadSizedMessage(ap, budget);
  else if (ap->nFixedSize) m = ReadFixedSizeMessage(ap, budget);
  else if (ap->fEOF) m = ReadEOFMessage(ap, budget);
  else m = ReadEOMMessage(ap, budget);
  // A failed read gives back all it held, but for a message a shared
  // connection keeps for its next read.
  if (!m && !ap->bPartial && ap->nPrefixHave == 0) GiveRoomBack(ap);
  return DiscardMessageHeader(ap, m);
}

int64_t TakeWaitingMessages(AdapterParms* ap, int64_t max, SocketMessageList** head, SocketMessageList** tail) {
  if (!ap->bSized || ap->nPrefixHave != 0 || ap->bPartial || max <= 0 || ap->socket() < 0) return 0;
  char window[32768];
  ssize_t seen = recv(ap->socket(), window, sizeof window, MSG_PEEK | MSG_DONTWAIT);
  if (seen <= 0) return 0;
  // Whole frames only, and only those the plain reader would take: anything
  // else (a cut frame, a size it refuses) stays on the socket for it.
  size_t whole = 0;
  int64_t count = 0;
  while (count < max && size_t(seen) - whole >= 4) {
    const auto* p = reinterpret_cast<const uint8_t*>(window + whole);
    uint64_t n = (uint64_t(p[0]) << 24) | (uint64_t(p[1]) << 16) | (uint64_t(p[2]) << 8) | uint64_t(p[3]);
    if (ap->bISized) {
      if (n < 4) break;
      n -= 4;
    }
    if (n > MaxMessageBytes() || size_t(seen) - whole - 4 < n) break;
    whole += 4 + size_t(n);
    ++count;
  }
  if (count == 0) return 0;
  // They count in the room as every message does; when that needs a wait,
  // they stay on the socket for the plain reader, which waits.
  if (!HeldBytes::Server().TryTake(ap, whole + uint64_t(count) * kRoomPerMessage)) return 0;
  // The frames are on the socket already, so this takes exactly them; a
  // shortfall means another reader took bytes and the framing is lost.
  for (size_t taken = 0; taken < whole;) {
    ssize_t got = recv(ap->socket(), window + taken, whole - taken, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      GiveRoomBack(ap);
      ap->conn->nSockError = 2;
      ap->conn->nSockErrorCode = got < 0 ? errno : EPROTO;
      return -READ_ERROR;
    }
    taken += size_t(got);
  }
  const bool progress = !ap->bTraceErrorsOnly;
  size_t at = 0;
  for (int64_t i = 0; i < count; ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(window + at);
    uint64_t n = (uint64_t(p[0]) << 24) | (uint64_t(p[1]) << 16) | (uint64_t(p[2]) << 8) | uint64_t(p[3]);
    if (ap->bISized) n -= 4;
    at += 4;
    if (progress) {
      TraceLine(ap->pTrace, "Reading message from socket number %d", ap->socket());
      TraceLine(ap->pTrace, "Reading message from socket number %d (message type = sized)", ap->socket());
    }
    char* data = n ? static_cast<char*>(std::malloc(size_t(n))) : nullptr;
    if (n && !data) {  // the read fails, as the plain reader's would
      GiveRoomBack(ap);
      return -READ_NOMEMORY;
    }
    if (n) memcpy(data, window + at, size_t(n));
    at += size_t(n);
    SocketMessage* m = NewMessage(data, n);
    HeldBytes::Server().MakeWhole(ap, m, n + kRoomPerMessage);
    *head = AddNodeToList(*head, DiscardMessageHeader(ap, m), tail);
  }
  GiveRoomBack(ap);  // the prefixes
  return count;
}

int64_t SendParts(int fd, struct iovec* parts, int count, int64_t seconds) {
  // A small frame is copied together first: the kernel's cost per part of a
  // send (measured about 0.3 us on loopback) is more than the copy's.
  char joined[4096];
  struct iovec one;
  if (count > 1) {
    size_t total = 0;
    for (int i = 0; i < count && total <= sizeof joined; ++i) total += parts[i].iov_len;
    if (total <= sizeof joined) {
      size_t at = 0;
      for (int i = 0; i < count; ++i) {
        if (parts[i].iov_len) memcpy(joined + at, parts[i].iov_base, parts[i].iov_len);
        at += parts[i].iov_len;
      }
      one = {joined, total};
      parts = &one;
      count = 1;
    }
  }
  uint64_t sent = 0;
  time_t deadline = 0;  // set at the first wait: a send with room never needs it
  while (count > 0 && parts->iov_len == 0) ++parts, --count;
  while (count > 0) {
    // Send first; wait for room only when the socket has none.
    struct msghdr mh {};
    mh.msg_iov = parts;
    mh.msg_iovlen = size_t(count < IOV_MAX ? count : IOV_MAX);
    ssize_t w = sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      sent += uint64_t(w);
      // Step over what went out; a part sent in part goes on from its rest.
      size_t left = size_t(w);
      while (count > 0 && left >= parts->iov_len) left -= parts->iov_len, ++parts, --count;
      if (count > 0) {
        parts->iov_base = static_cast<char*>(parts->iov_base) + left;
        parts->iov_len -= left;
      }
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      if (w == 0) errno = EPIPE;
      break;
    }
    if (deadline == 0) deadline = time(nullptr) + (seconds < 0 ? 0 : seconds);
    int64_t left = int64_t(deadline - time(nullptr));
    if (left < 0) left = 0;
    struct pollfd pfd = {fd, POLLOUT, 0};
    int ms = left > INT_MAX / 1000 ? INT_MAX : int(left * 1000);
    int r = poll(&pfd, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;  // errno tells why
    if (r == 0 && left == 0) {  // the send time-out holds
      errno = ETIMEDOUT;
      break;
    }
  }
  return int64_t(sent);
}

int64_t SendAll(int fd, const void* data, uint64_t n, int64_t seconds) {
  struct iovec part = {const_cast<void*>(data), size_t(n)};
  return SendParts(fd, &part, 1, seconds);
}

}  // namespace sockt
