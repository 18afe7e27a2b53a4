// The status service: one connection thread per client answers length-framed
// requests (statistics, lists, thresholds, resource-manager details), and
// other threads push state changes, map failures, threshold crossings and
// resource-manager packets to the clients in the table. Every request is
// read whole (an unusable one is drained, so the stream never loses its
// framing). Replies and pushes are whole packets in the client's one send
// queue, so they never interleave, and a push only queues: a client that
// does not read never holds up the thread that reports to it (it is dropped
// instead, see clientconn.h). A client's table slot is released only by its
// own thread, so two clients never share one.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "launcher/core/globals.h"
#include "launcher/core/support.h"
#include "launcher/record/runlines.h"
#include "launcher/monitor/clientconn.h"
#include "launcher/monitor/eventlists.h"
#include "launcher/monitor/logthrottle.h"
#include "launcher/monitor/monitoring.h"
#include "launcher/record/stats.h"
#include "launcher/monitor/netio.h"
#include "launcher/monitor/servers.h"
#include "launcher/monitor/wire.h"
#include "platform/tavrrmgr.h"
#include "runtime/foundation/msgids.h"

namespace monitor {

namespace {

constexpr uint32_t kMaxRequest = 516;

struct Threshold {
  uint32_t low = 0, high = 0;
  int32_t notify = 0;
  bool lowMet = false, highMet = false;
};

struct StatusClient {
  explicit StatusClient(ClientConn& c) : conn(c) {}
  ClientConn& conn;
  int slot = -1;             // index + 1
  Threshold thresholds[4];   // kinds 1 to 4
  bool pushState = true, pushFailures = true;
};

// The table (gmtPTI). Never destroyed: pushes may run while the process exits.
auto& pti = *new std::vector<StatusClient*>;

// A reply: false when the client is dropped.
bool SendWhole(StatusClient& c, const void* data, size_t n) { return c.conn.Queue(data, n); }

// REQUIRES gmtPTI. Only queues; a client that is dropped gets nothing more.
void Push(StatusClient& c, const void* data, size_t n) { c.conn.Queue(data, n); }

uint32_t UpTime() { return UpSeconds(); }

void TakeSlot(StatusClient* c) {
  pthread_mutex_lock(&gmtPTI);
  size_t i = 0;
  while (i < pti.size() && pti[i] != nullptr) ++i;
  if (i == pti.size()) pti.push_back(nullptr);
  pti[i] = c;
  c->slot = static_cast<int>(i) + 1;
  pthread_mutex_unlock(&gmtPTI);
}

void ReleaseSlot(StatusClient* c) {
  pthread_mutex_lock(&gmtPTI);
  if (c->slot > 0 && static_cast<size_t>(c->slot) <= pti.size()) pti[c->slot - 1] = nullptr;
  char detail[60];
  snprintf(detail, sizeof detail, "SSSOCKET: %s sock=%d", c->conn.Dropped() ? "dropped" : "closed", c->conn.fd());
  if (auto line = ClientLine(kMsgStatusClientEnded, detail)) LauncherLogMsg(kMsgStatusClientEnded, line->c_str());
  pthread_mutex_unlock(&gmtPTI);
}

bool ReplyStatistics(StatusClient& c) {
  uint8_t out[sizeof(TAVRSTAT)];
  pthread_mutex_lock(&gmtStatus);
  RMGetStats(hpt, reinterpret_cast<int32_t*>(&tavrStat));
  RM_RMGetStats(hrm, reinterpret_cast<int32_t*>(&tavrStat));
  tavrStat.dwUpTime = static_cast<int32_t>(UpTime());
  tavrStat.dwCpu = tavrStat.dwMemory = 0;
  const auto* fields = reinterpret_cast<const int32_t*>(&tavrStat);
  for (size_t i = 0; i < sizeof(TAVRSTAT) / 4; ++i) PutBE32(out + 4 * i, static_cast<uint32_t>(fields[i]));
  pthread_mutex_unlock(&gmtStatus);
  return SendWhole(c, out, sizeof out);
}

// List replies are built under their lock and sent after it is left, so a
// slow client never holds up the statistics.
bool ReplyList(StatusClient& c, int32_t cmd) {
  ListReply reply;
  pthread_mutex_t* lock = cmd == 7 ? &gmtStatInfo : &gmtStatus;
  pthread_mutex_lock(lock);
  switch (cmd) {
    case 1: BuildWatchList(reply); break;
    case 2: BuildFailureList(reply); break;
    case 3: BuildRunningMapList(reply); break;
    case 7: BuildPendingList(reply); break;
    case 12: BuildFunctionFailureList(reply); break;
    default: BuildLimitsList(reply); break;
  }
  pthread_mutex_unlock(lock);
  uint8_t* h = reply.buffer.data();
  PutBE32(h, static_cast<uint32_t>(reply.buffer.size()));
  PutBE32(h + 4, static_cast<uint32_t>(cmd));
  PutBE32(h + 8, reply.count);
  PutBE32(h + 12, UpTime());
  return SendWhole(c, reply.buffer.data(), reply.buffer.size());
}

bool SetThreshold(StatusClient& c, const uint8_t* body, uint32_t size) {
  if (size < 20) {
    if (auto line = ClientLine(kMsgSocketError, "threshold request too short, ignored"))
      LauncherLogMsg(kMsgSocketError, line->c_str());
    return true;
  }
  uint32_t kind = GetBE32(body + 4);
  pthread_mutex_lock(&gmtPTI);
  if (kind >= 1 && kind <= 4) {
    Threshold& t = c.thresholds[kind - 1];
    t.notify = static_cast<int32_t>(GetBE32(body + 8));
    t.low = GetBE32(body + 12);
    t.high = GetBE32(body + 16);
    t.lowMet = t.highMet = false;
  }
  pthread_mutex_unlock(&gmtPTI);
  uint8_t ok[18];
  PutBE32(ok, 18);
  PutBE32(ok + 4, static_cast<uint32_t>(-1));
  PutBE32(ok + 8, 109);
  PutBE32(ok + 12, 0);
  ok[16] = 'O';
  ok[17] = 'K';
  return SendWhole(c, ok, sizeof ok);
}

bool ReplyDetails(StatusClient& c, int32_t cmd) {
  uint32_t length = 0;
  uint32_t up = UpTime();
  void* packet = cmd == 8 ? RM_RMGetDetails(hrm, gpid, 8, up, &length, 0) : RMGetDetails(hpt, cmd, up, &length, 0);
  if (packet == nullptr) return true;
  bool sent = SendWhole(c, packet, length);
  if (cmd == 8) RM_RMFreeDetails(packet);
  else RMFreeDetails(packet);
  return sent;
}

// Carries out one request; false when a reply could not be sent.
bool Serve(StatusClient& c, const uint8_t* body, uint32_t size) {
  if (size < 4) return true;  // no command word
  auto cmd = static_cast<int32_t>(GetBE32(body));
  switch (cmd) {
    case 0: return ReplyStatistics(c);
    case 1: case 2: case 3: case 7: case 12: case 13: return ReplyList(c, cmd);
    case 109: return SetThreshold(c, body, size);
    case 16: case 100: case 101: case 102: case 103: case 104: case 105: case 106: case 107: case 108:
    case 110: return true;
    default: return ReplyDetails(c, cmd);
  }
}

// One request: 1 served (or skipped), 0 the connection ends.
int ReadRequest(StatusClient& c) {
  uint8_t word[4];
  int rc = c.conn.RecvExact(word, 4);
  if (rc != 1) {
    if (rc < 0 && !NetStopping()) {
      if (auto line = ClientLine(kMsgReceiveFailed, "error " + std::to_string(errno)))
        LauncherLogMsg(kMsgReceiveFailed, line->c_str());
    }
    return 0;
  }
  uint32_t length = GetBE32(word);
  // A length outside 4..516 is ignored, the word alone: nothing is read for
  // it, so a request sent after it is still answered (reading the bytes it
  // claims would swallow the client's next requests while it waits).
  if (length < 4 || length > kMaxRequest) {
    if (auto line = ClientLine(kMsgSocketError,
                               "status request length out of range (4 to 516), ignored: " + std::to_string(length)))
      LauncherLogMsg(kMsgSocketError, line->c_str());
    return 1;
  }
  uint32_t size = length - 4;
  uint8_t body[kMaxRequest];
  if (size > 0 && c.conn.RecvExact(body, size) != 1) return 0;
  return Serve(c, body, size) ? 1 : 0;  // false: dropped, and logged so
}

}  // namespace

void StatSockThread(int fd) {
  ClientConn conn(fd, "status");
  if (auto line = ClientLine(kMsgClientConnectionStarted, "status (" + std::to_string(fd) + ")"))
    LauncherLogMsg(kMsgClientConnectionStarted, line->c_str());
  auto c = std::make_unique<StatusClient>(conn);
  TakeSlot(c.get());
  while (conn.AwaitRequest())
    if (ReadRequest(*c) == 0) break;
  ReleaseSlot(c.get());
  conn.FlushBeforeClose();
}

void SendStateChange(int state) {
  uint8_t p[12];
  PutBE32(p, 12);
  PutBE32(p + 4, 111);
  PutBE32(p + 8, static_cast<uint32_t>(state));
  pthread_mutex_lock(&gmtPTI);
  for (StatusClient* c : pti)
    if (c != nullptr && c->pushState) Push(*c, p, sizeof p);
  pthread_mutex_unlock(&gmtPTI);
}

void SendMapFailure(const uint8_t record[20]) {
  uint8_t p[36];
  PutBE32(p, 36);
  PutBE32(p + 4, 113);
  PutBE32(p + 8, 1);
  PutBE32(p + 12, 0);
  memcpy(p + 16, record, 20);
  pthread_mutex_lock(&gmtPTI);
  for (StatusClient* c : pti)
    if (c != nullptr && c->pushFailures) Push(*c, p, sizeof p);
  pthread_mutex_unlock(&gmtPTI);
}

// The four rules, the first that matches applies; marks of 0 are off.
void SendThresholdInfo(uint16_t kind, int32_t value) {
  if (kind < 1 || kind > 4) return;
  const auto v = static_cast<uint32_t>(value);
  pthread_mutex_lock(&gmtPTI);
  for (StatusClient* c : pti) {
    if (c == nullptr || c->conn.Dropped()) continue;
    Threshold& t = c->thresholds[kind - 1];
    bool push = false;
    if (t.low != 0 && v <= t.low && !t.lowMet) {
      t.lowMet = true;
      push = t.notify == 3 || t.notify == 4;
    } else if (t.low != 0 && v > t.low && t.lowMet) {
      t.lowMet = false;
      push = t.notify == 4;
    } else if (t.high != 0 && v >= t.high && !t.highMet) {
      t.highMet = true;
      push = t.notify >= 1 && t.notify <= 4;
    } else if (t.high != 0 && v < t.high && t.highMet) {
      t.highMet = false;
      push = t.notify == 2 || t.notify == 4;
    }
    if (!push) continue;
    char detail[120];
    snprintf(detail, sizeof detail, "val = %d, low = %d, high = %d, notify = %d, pbhmet = %d", value,
             static_cast<int>(t.low), static_cast<int>(t.high), t.notify, t.highMet ? 1 : 0);
    {
      // A line a status client's thresholds cause counts in that port's
      // budget, whichever thread crossed the mark (a run's, most often).
      const record::RunLinesOfPort lines("status");
      LauncherLogMsg(kMsgThresholdSent, detail);
    }
    uint8_t p[16];
    PutBE32(p, 16);
    PutBE32(p + 4, 110);
    PutBE32(p + 8, kind);
    PutBE32(p + 12, v);
    Push(*c, p, sizeof p);
  }
  pthread_mutex_unlock(&gmtPTI);
}

}  // namespace monitor

extern "C" int SNMPThreshChangedEx(uint16_t kind, int32_t value) {
  monitor::SendThresholdInfo(kind, value);
  return 1;
}

extern "C" int SNMPSendDetailsEx(void* packet, uint16_t, uint32_t length) {
  if (packet == nullptr || length == 0) return 0;
  pthread_mutex_lock(&gmtPTI);
  for (monitor::StatusClient* c : monitor::pti)
    if (c != nullptr) monitor::Push(*c, packet, length);
  pthread_mutex_unlock(&gmtPTI);
  return 1;
}
