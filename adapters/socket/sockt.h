// The socket adapter's internal records and functions: the per-connection
// parameter record, messages and their lists, read status, the socket
// reference table and the process-wide state shared by the map-side entries
// and the listeners. Nothing here crosses the library boundary except through
// the exported entries (the QRX_EXPORT functions of listener.cpp, mapside.cpp,
// cmdline.cpp and errors.cpp).
#pragma once

#include <stdint.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/entryguard.h"
#include "exitparam.h"
#include "platform/qrixpi.h"
#include "platform/qrixpi_classes.h"

namespace sockt {

// Error codes of the adapter; entries report them negated.
enum Code {
  kWsa = 1, kTimeout = 2, kSocketError = 3, kOpenSocket = 4, kConnect = 5,
  kNoMemory = 6, kServerStart = 7, kServerNotFromEvent = 8, kBadCommand = 9,
  kBadHost = 10, kBadService = 11
};

enum ReadStatus { READ_OK = 0, READ_TIMEOUT = 1, READ_SHUTDOWN = 2, READ_CLOSED = 3,
                  READ_ERROR = 4, READ_NOMEMORY = 5, READ_TOOLARGE = 6,
                  READ_IDLE = 7 /* nothing came for the connection's idle time */,
                  READ_OVERBOUND = 8 /* the message needs more room than all connections may hold */,
                  READ_BADPREFIX = 9 /* an -ISIZED length prefix below its own four bytes */ };

constexpr int64_t kNoLimit = 2147483647;

struct TraceFile;
struct RoomAccount;
using RoomAccountPtr = std::shared_ptr<RoomAccount>;
class ConnectionSlot;

// A trace file of one card or listener; shared by the copies a listener makes
// for its accepted connections. Traces of one process that name the same
// file share one writer (tracefile.cpp): a card's run opening the file of a
// running listener neither truncates it nor writes over its lines.
class Trace {
 public:
  // Opens path for writing. Without append the file starts empty, unless
  // another trace of this process has it open: then this one joins it.
  // Returns false when it did not open.
  bool Open(const char* path, bool append);
  void Line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Writes text as whole lines (a line feed is added when it has none).
  void Write(const std::string& text);
 private:
  std::shared_ptr<TraceFile> file_;
};
using TracePtr = std::shared_ptr<Trace>;

// Writes a line when the trace exists (a null trace is ignored, as the platform does).
void TraceLine(const TracePtr& t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// One message: a heap block and its length. A message read from a peer
// keeps its bytes counted in the room (HeldBytes) under the account of the
// connection that brought it until it is deleted, which gives them back.
struct SocketMessage {
  char* data = nullptr;
  uint64_t length = 0;
  uint64_t capacity = 0;  // bytes allocated at data; grows geometrically
  RoomAccountPtr account;  // who holds its room; null when it holds none
  uint64_t room = 0;       // bytes of the room it holds
  // The reader that alone can let it go: the connection whose list holds it
  // until the list is handed out as an event, or the card whose run took it.
  // Null while it waits for a run that is not its reader's (HeldBytes::Take).
  RoomAccountPtr keeper;
};
// Frees m and gives back the room it holds: every message, whoever ends it
// (a run's Get, a dropped event, a stop), ends here.
void Delete(SocketMessage* m);

struct SocketMessageList {
  SocketMessage* message = nullptr;
  SocketMessageList* next = nullptr;
};
// Appends m and returns the head. With tail (the last node, or null) the
// walk to the end starts there, and tail is moved to the new node.
SocketMessageList* AddNodeToList(SocketMessageList* head, SocketMessage* m, SocketMessageList** tail = nullptr);
void DeleteList(SocketMessageList* head);

// The state of one socket as the cards that share it see it: a card that
// reuses another's socket holds the same Conn, so a sharer never writes into
// a record that its owner has freed.
struct Conn {
  Conn();
  ~Conn();
  VPICRITSECT lock;           // serialises writes on the socket
  int socketnum = -1;
  uint32_t nShutFlags = 0;    // bit 0 read side saw EOF, bit 1 write side shut
  int nSockDisc = 0;
  int nSockError = 0;         // 1 closed by the peer, 2 error
  int nSockErrorCode = 0;
  // A listener accepted it (or connected it for its watch): the peer is not
  // one a map chose, and answers to it never hold a worker (outbox.cpp).
  bool fromListener = false;
  // The room's account of that peer's connection: what the runs hold for
  // it (their cards, their answers not yet read) counts there, so that its
  // share bounds them together.
  RoomAccountPtr peerAccount;
};
using ConnPtr = std::shared_ptr<Conn>;

// The parameters of one card, watch or accepted connection.
struct AdapterParms {
  uint32_t ipAddr = 0;                // network order
  uint8_t ip6Addr[16] = {};
  int bIPv6 = 0;
  uint16_t port = 0;
  int64_t nWait = 10000000;
  int32_t nQuantity = 1;
  char szHeader[200] = {};
  uint32_t nHeaderLen = 0;
  int64_t bSized = 0;
  int64_t nFixedSize = 0;
  char szEOM[200] = {};
  int32_t nEOMLen = 0;
  SocketMessageList* pMessageList = nullptr;
  int bMem = 0;
  int64_t nWindowSize = 10000;
  int32_t nMode = 0;                  // 1 server, 0 client
  TracePtr pTrace;
  int32_t nNem = 0;
  int bISized = 0;
  uint32_t nMapInstance = 0;
  int32_t nReuseOldConn = 1;
  int32_t nConnMode = 2;              // 2 exclusive, 3 shared
  // A message a time-out interrupted on a shared connection.
  int bPartial = 0;
  char* pPartialBuf = nullptr;
  SocketMessage* pPartialMsg = nullptr;
  int64_t nPartialLen = 0;
  int64_t nPartialSize = 0;
  int64_t nPartialRoom = 0;            // bytes of that body taken from the room (HeldBytes)
  uint8_t prefix[4] = {};             // length-prefix bytes taken so far
  int nPrefixHave = 0;
  int bTraceVerbose = 0;
  int fEOF = 0;
  int bShared = 0;                    // the socket was taken over from another card
  // The clean-up of the run that took a listener's messages on this card
  // said the server's stop cut it short (they were not run).
  bool runStopped = false;
  int bTraceErrorsOnly = 0;
  std::string missingOption;  // an option the command line left without its value
  std::string refusedWhy;     // why the command line was refused, when a limit refused it
  int bTrace = 0;
  uint32_t nTraceMode = 0;
  std::string traceDir;   // the folder of the running map's file: where a relative trace goes
  int socketRequested = -1;           // -SOC as written on the line
  void* memRequested = nullptr;       // -MEM as written; taken only when a listener handed it out
  ConnPtr conn = std::make_shared<Conn>();
  // A connection a server-mode listener accepted is closed when no byte
  // came for this many seconds (0: never); cards leave it at 0.
  int64_t nIdleSeconds = 0;
  std::chrono::steady_clock::time_point lastHeard = std::chrono::steady_clock::now();
  // The watch's slot of a connection a server-mode listener accepted (none
  // for cards): its reader says there when it waits for a new message.
  std::weak_ptr<ConnectionSlot> slot;
  // Messages of an output card with OnFailure Rollback, held until the
  // run's clean-up: sent once the run stands, dropped when it failed.
  std::vector<std::string> held;
  // What this connection holds of the process's room (HeldBytes): its
  // message under way, and its whole messages until their runs take them.
  RoomAccountPtr account;
  // Messages this card's run took (Get): their bytes went to the run, which
  // holds them (and what it makes of them) until it ends, so their room
  // stays counted until the card is freed.
  std::vector<SocketMessage*> taken;
  uint64_t runHold = 0;  // the data handed to the run, counted too (HoldForRun)
  RoomAccountPtr runHoldAccount;  // where runHold counts

  int socket() const { return conn->socketnum; }
  AdapterParms();
  // One owner: the room and buffers it holds are given back once.
  AdapterParms(const AdapterParms&) = delete;
  AdapterParms& operator=(const AdapterParms&) = delete;
  ~AdapterParms();
};

// Command line (cmdline.cpp).
int ParseCommandLine(const char* line, AdapterParms* ap, int traceMode, const char* traceFile);
int FindSwitchType(const char* word);

// Framing (framing.cpp). budget[0] seconds in, budget[1] the status out.
SocketMessage* ReadMessage(AdapterParms* ap, int64_t* budget);
SocketMessage* DiscardMessageHeader(AdapterParms* ap, SocketMessage* m);
// Takes up to max length-prefixed messages that are already whole on the
// socket, without waiting, in one receive, onto the list at head and tail.
// Returns how many (0 when none or another framing), or the negated status
// (READ_ERROR, READ_NOMEMORY) of a read that failed.
int64_t TakeWaitingMessages(AdapterParms* ap, int64_t max, SocketMessageList** head, SocketMessageList** tail);
int64_t CheckForEOM(const AdapterParms* ap, const char* window, int64_t n, int64_t* pos);
int CopyBufToMessage(const char* bytes, SocketMessage* m, uint64_t count);
struct ResultBuffer {
  char* data = nullptr;
  uint64_t used = 0, capacity = 0;
};
int GlueMessageToBuffer(ResultBuffer* b, const SocketMessage* m, uint64_t step);
// Sends all of data within the deadline (seconds from now). Returns bytes sent.
int64_t SendAll(int fd, const void* data, uint64_t n, int64_t seconds);
// The same for parts sent as one stream, in as few sends as the socket's room
// allows (one, when it has room); parts is consumed. Returns bytes sent.
int64_t SendParts(int fd, struct iovec* parts, int count, int64_t seconds);
// Sends the parts on ap's socket as far as it takes them now, and hands the
// rest to the writer of answers (outbox.cpp), which writes it as the peer
// reads within ap's wait; with shutWrite the write side is shut after the
// last byte. Returns the bytes sent or handed (all of them), or fewer when
// the connection failed. Parts are consumed.
int64_t SendOrHand(AdapterParms* ap, struct iovec* parts, int count, bool shutWrite = false);
// Drops every handed answer and ends the writer (the adapter stops).
void StopHandedAnswers();
// Largest message a reader accepts (ZN_SOCKET_MAX_MESSAGE_BYTES, default 256 MiB).
uint64_t MaxMessageBytes();

// Reference table (refcount.cpp).
int IncreaseRefCnt(int s);
// Keeps token with the socket's entry (which must exist) until its last
// reference goes: a listener's connection slot stays taken while any card or
// run holds the socket.
void KeepWithSocket(int s, std::shared_ptr<void> token);
// Shuts socket s both ways when its entry still keeps token and at most refs
// holders hold it (its reader and the reader's cycle: no run has it). Under
// the table's lock, so that s is still the socket token was kept with.
bool ShutIfHeldOnlyBy(int s, const void* token, int refs);
int DecreaseRefCnt(int s);
// Makes the last close of socket s a reset, not an orderly end: the peer's
// next read fails, so it knows that what it sent was not all taken care of.
void ResetOnClose(int s);
int GetRefCnt(int s);
int GetNumConn();
std::mutex& RefMutex();

// Process-wide state (listener.cpp).
extern std::atomic<int> g_harakiri;
extern std::atomic<int64_t> g_nMaxTraceBytes;
// Read end of the shutdown pipe; readable once the adapter is shut down.
int ShutdownFd();
// Registry of the message lists and sockets the listeners handed out.
void RegisterHandout(SocketMessageList* list, int socket);
bool ClaimHandout(SocketMessageList* list, int socket);
// Frees every hand-out no run claimed (their events were dropped).
void ReleaseUnclaimed();

// Peer limits of server-mode watches (peerlimits.cpp).
constexpr int64_t kDefaultMaxConnections = 256;
constexpr int64_t kDefaultIdleSeconds = 600;
constexpr int64_t kDefaultMaxHeldBytes = int64_t(1) << 30;
struct PeerLimits {
  int64_t maxConnections = kDefaultMaxConnections;  // ZN_SOCKET_MAX_CONNECTIONS, per watch
  int64_t idleSeconds = kDefaultIdleSeconds;        // ZN_SOCKET_IDLE_SECONDS, 0: never
  int64_t maxHeldBytes = kDefaultMaxHeldBytes;      // ZN_SOCKET_MAX_HELD_BYTES, the whole process
};
PeerLimits ReadPeerLimits();
// One taken slot of a listening watch (connslots.cpp): the socket of its
// connection, and whether the connection's reader waits for the first byte
// of a new message, the one moment at which the connection may be closed to
// let a newcomer in. The slot stays with the socket (KeepWithSocket) and
// goes back when its last holder closes it.
class ConnectionSlot {
 public:
  ConnectionSlot(int fd, RoomAccountPtr account) : fd_(fd), account_(std::move(account)) {}
  // The reader starts waiting for a new message.
  void Park();
  // The reader's wait ended. False when the slot was given to a newcomer
  // meanwhile: the connection is shut and what came on it is not read.
  bool Wake();
 private:
  friend class ConnectionSlots;
  std::mutex mu_;
  bool parked_ = false;
  bool woken_ = false;   // the reader has begun reading at least once
  bool closed_ = false;  // given to a newcomer; its reader is leaving
  const int fd_;
  const RoomAccountPtr account_;
};
using ConnectionSlotPtr = std::shared_ptr<ConnectionSlot>;

// The connection slots of one listening watch. When all are taken, a new
// connection takes the slot of the connection idle the longest that is
// between messages: none under way, none of its messages or answers held,
// no run holding its socket. Those closed so are leaving until their
// readers end; while as many as the slots are leaving, or no connection is
// between messages, a new connection is refused.
class ConnectionSlots {
 public:
  explicit ConnectionSlots(int64_t max);
  struct Taken {
    ConnectionSlotPtr slot;  // null: refused
    int closedFd = -1;       // the connection closed to make room, or -1
    uint32_t closedIdleMs = 0;
  };
  Taken Take(int fd, const RoomAccountPtr& account);
  int64_t Held() const;
  int64_t Max() const { return max_; }
 private:
  bool CloseIdlest(Taken* t);
  int64_t max_;
  std::shared_ptr<std::atomic<int64_t>> held_;
  std::mutex mu_;
  std::vector<std::weak_ptr<ConnectionSlot>> live_;
};

// What a message holds besides its bytes (its records, and the event and run
// entry that carry it): taken from the room before its first byte is read and
// counted with it, so that many empty or tiny messages are bounded as large
// ones are.
constexpr uint64_t kRoomPerMessage = 256;

// What one connection (a listener's connection or a card) holds of the room.
// The counts change under the room's lock; the atomics let the connection's
// own reader look at them without it.
struct RoomAccount {
  std::atomic<uint64_t> partial{0};  // the message under way (its buffers)
  std::atomic<uint64_t> whole{0};    // whole messages not yet taken by their runs, and those its runs hold
  std::atomic<uint64_t> answers{0};  // answers handed to the writer, not yet written (outbox.cpp)
  std::atomic<bool> yield{false};    // asked to drop its message under way
  // Bytes of whole messages (of any account) and of run data that only this
  // account's reader lets go: its list not yet handed out, what its card's
  // run took. Its reader never waits for them. Under the room's lock.
  uint64_t kept = 0;
  int waiting = 0;                   // its reader waits for room
  bool active = false;               // counted among the connections that share the room
  uint64_t waitedInSpell = 0;        // the spell it last waited in (counted once per spell)
  // Where a spell of the room is said when this account ends or starts it:
  // the connection's trace while its owner keeps it, socket and, for a
  // watch's listener, the report (false: the room is full, true: it has room
  // again).
  std::weak_ptr<Trace> trace;
  int socket = -1;
  std::function<void(bool roomAgain, const std::string& what)> report;
};

// The one room of the process for bytes held from peers
// (ZN_SOCKET_MAX_HELD_BYTES): every message a connection reads counts from its
// first buffered byte until its run takes it (Delete), whole or not. Each
// connection that holds or wants room has a fair share of it: the room
// divided by the number of such connections (heldbytes.cpp says why a
// connection within its share is never kept waiting by one that is not).
class HeldBytes {
 public:
  enum class Took { kYes, kOver, kTimeout, kStopped };
  // The one room of the process, first sized by the environment.
  static HeldBytes& Server();
  explicit HeldBytes(uint64_t limit);
  void SetLimit(uint64_t limit);
  uint64_t Limit() const;
  uint64_t Held() const;
  // Takes n more bytes for ap's message (its first piece starts it). A
  // message starts only within the connection's share; a message under way
  // may grow past it while the room has free bytes. kOver: a message under
  // way over its share finds no free bytes and no whole message that can go
  // while it waits (every one is its own reader's to let go), was asked to
  // yield, or n is more than the whole room. Otherwise the
  // reader waits, without reading, until the room fits, the deadline passes
  // or stop is set; while it waits within its share, connections over theirs
  // are asked to yield their message under way.
  Took Take(AdapterParms* ap, uint64_t n, std::chrono::steady_clock::time_point deadline,
            const std::atomic<int>& stop);
  // Takes n bytes for ap's message only when that needs no wait.
  bool TryTake(AdapterParms* ap, uint64_t n);
  // m is whole: bytes of ap's message under way now belong to m, which ap's
  // reader keeps until it hands m out or its run takes it.
  void MakeWhole(AdapterParms* ap, SocketMessage* m, uint64_t bytes);
  // The messages of list go out as an event: runs other than their reader's
  // take them, so the reader may wait for them to go.
  void HandOut(SocketMessageList* list);
  // ap's run took m (a card's Get): it goes only when that card lets go.
  void Keep(AdapterParms* ap, SocketMessage* m);
  // Gives back what ap's message under way holds (it is whole or dropped).
  void GiveBack(AdapterParms* ap);
  // Gives back what the whole message m holds (Delete calls it).
  void Release(SocketMessage* m);
  // An answer of n bytes handed to the writer counts under a until it is
  // written or dropped; it never waits (its run has made it already), and
  // one over its share yields (is dropped) when a connection within its
  // share waits.
  void HoldAnswer(const RoomAccountPtr& a, uint64_t n);
  // What a run makes of the messages it took (the card's data the engine
  // keeps) counts under a until the run lets go of the card, kept by the
  // card's own account (keeper); it never waits, and it is not yielded: the
  // run ends it.
  void HoldForRun(const RoomAccountPtr& a, const RoomAccountPtr& keeper, uint64_t n);
  void ReleaseForRun(const RoomAccountPtr& a, const RoomAccountPtr& keeper, uint64_t n);
  void ReleaseAnswer(const RoomAccountPtr& a, uint64_t n);
  // Wakes every waiter, so that each looks at its stop flag again.
  void WakeAll();
 private:
  uint64_t ShareLocked() const;
  bool FitsLocked(uint64_t n) const;
  void UpdateActiveLocked(RoomAccount* a);
  static void SetKeeperLocked(SocketMessage* m, const RoomAccountPtr& keeper);
  void AskToYieldLocked(const RoomAccount* asker, uint64_t need);
  std::string StartSpellLocked();
  std::string EndSpellLocked();
  // Where and how a spell is said, taken under the lock.
  struct Voice {
    TracePtr trace;
    int socket = -1;
    std::function<void(bool roomAgain, const std::string& what)> report;
    uint64_t limit = 0;
  };
  Voice VoiceLocked(const RoomAccount& a) const;
  static void Say(const Voice& a, bool roomAgain, const std::string& what);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t limit_;
  uint64_t held_ = 0;
  uint64_t whole_ = 0;                // of held_, in whole messages
  std::vector<RoomAccount*> active_;  // accounts that hold or want room
  int64_t waiting_ = 0;
  bool spell_ = false;
  int64_t waited_ = 0, reset_ = 0;  // connections, in the spell under way
  uint64_t spellNo_ = 0;            // numbers the spells, from 1
  // The report of the watch whose connection began the spell under way.
  std::function<void(bool roomAgain, const std::string& what)> spellReport_;
};
// The text of a read refused for want of room,
// "Messages_held_from_peers_over_<n>_bytes_(ZN_SOCKET_MAX_HELD_BYTES)".
std::string OverBoundText();

// Gives back the room of the messages ap's run took (its Disconnect, or
// the card's end, whichever comes first).
void ReleaseTaken(AdapterParms* ap);

// Entries used inside the library (mapside.cpp).
int DisconnectParms(AdapterParms* ap);
int ConnectParms(AdapterParms* ap, uint32_t mapInstance, EXITPARAM* ep);

// Helpers (errors.cpp).
void CopyErrorMessage(int code, EXITPARAM* ep);
// A command line refused (a card's or a listening watch's): the code's text
// and, where the parse said why, the option and its limit with it.
void CopyRefusal(int code, const AdapterParms& ap, EXITPARAM* ep);
// A read refused for a message over the cap: the no-memory code, with a text
// that names the cap and its setting instead of a lack of memory.
void CopyTooLargeMessage(EXITPARAM* ep);
// The cap's text, "Message_over_<n>_bytes_(ZN_SOCKET_MAX_MESSAGE_BYTES)".
std::string TooLargeText();
// The text of a read refused for an -ISIZED prefix below 4: the no-memory
// code stays (callers know it), the text says what was wrong.
const char* BadPrefixText();
std::string TimeString();
std::string PeerText(const AdapterParms* ap);
const char* CodeText(int code);

// Runs the body of an exported entry: an exception becomes the card's
// failure (-1) with what was thrown as its message, as any refused call is
// reported, and never leaves the library for the runtime that called it.
template <class Body>
int EntryGuard(EXITPARAM* ep, const char* entry, Body&& body) noexcept {
  return base::GuardEntry(entry, std::forward<Body>(body), [ep](const std::string& reason) {
    if (ep != nullptr) {
      ep->nReturn = -1;
      ExitParamSetMessage(ep, reason.c_str());
    }
    return -1;
  });
}

}  // namespace sockt
