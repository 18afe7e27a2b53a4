// The monitor service: a map-start and a map-end packet for every run, sent
// to every connected monitor client, and on request the start packet with
// the list of watches. Card records go out with their masked resource texts
// and without engine pointers. A packet is built once and only queued for
// each client (see clientconn.h): the run that reports it never waits for a
// client, and a client that does not take its packets is dropped while the
// others go on getting them.
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/config/qslfile.h"
#include "launcher/core/globals.h"
#include "launcher/core/support.h"
#include "launcher/monitor/clientconn.h"
#include "launcher/monitor/logthrottle.h"
#include "launcher/monitor/monitoring.h"
#include "launcher/record/stats.h"
#include "launcher/monitor/netio.h"
#include "launcher/dispatch/runinfo.h"
#include "launcher/monitor/servers.h"
#include "launcher/monitor/wire.h"
#include "launcher/dispatch/threadparam.h"
#include "launcher/dispatch/triggers.h"
#include "runtime/cardio/maprun_records.h"
#include "runtime/foundation/msgids.h"

// A run's record is the runs' own (dispatch/runinfo.h).
using qrx::launcher::CaptureInstanceCards;
using qrx::launcher::CaptureRunCards;
using qrx::launcher::RunInfo;
using qrx::launcher::RunInfoDone;
using qrx::launcher::WithRunInfo;

namespace monitor {

namespace {

constexpr uint32_t kMaxCards = 50;
constexpr size_t kCardSize = sizeof(CARDINFO);
static_assert(kCardSize == 8072);

// Under gmtMiscMonitor. Never destroyed: workers may report during exit.
auto& pmonSock = *new std::vector<ClientConn*>;
auto& lpszstartbuf = *new std::string("0");

void AddMonitorSocket(ClientConn* c) {
  pthread_mutex_lock(&gmtMiscMonitor);
  pmonSock.push_back(c);
  pthread_mutex_unlock(&gmtMiscMonitor);
}

void RemoveMonitorSocket(ClientConn* c) {
  pthread_mutex_lock(&gmtMiscMonitor);
  pmonSock.erase(std::remove(pmonSock.begin(), pmonSock.end(), c), pmonSock.end());
  pthread_mutex_unlock(&gmtMiscMonitor);
}

}  // namespace

int SendMonitorInfo(uint8_t type, uint32_t count, const uint8_t* payload, size_t length) {
  if (type != 1 && type != 2) return 0;
  auto packet = std::make_shared<std::string>(10 + length, '\0');
  auto* h = reinterpret_cast<uint8_t*>(packet->data());
  h[0] = type;
  h[1] = 0;
  PutBE32(h + 2, count);
  PutBE32(h + 6, static_cast<uint32_t>(length));
  if (length > 0) memcpy(h + 10, payload, length);
  SendQueue::Packet shared = std::move(packet);
  pthread_mutex_lock(&gmtMiscMonitor);
  for (ClientConn* c : pmonSock) c->Queue(shared);
  pthread_mutex_unlock(&gmtMiscMonitor);
  return 1;
}

namespace {

std::string AuditPathOf(const THREADPARAM* tp) {
  const MAPSTORUN* m = tp->lpRun;
  if (m == nullptr || !m->exeOpts.bAudit) return "";
  if (m->szAuditDir[0] != '\0') return std::string(m->szAuditDir, strnlen(m->szAuditDir, sizeof m->szAuditDir));
  const char* watchPath = ttr[tp->dwWatch].lpszAuditPath;
  return watchPath != nullptr ? watchPath : "";
}

int MapStart(THREADPARAM* tp) {
  uint32_t tick = GetTickCount();
  uint32_t serverRun, watchRun;
  pthread_mutex_lock(&gmtMonitor);
  serverRun = ++dwMapCount;
  watchRun = ++ttr[tp->dwWatch].dwMonitorCount;
  pthread_mutex_unlock(&gmtMonitor);
  std::string audit = AuditPathOf(tp);
  if (tp->lpRun != nullptr) CaptureRunCards(tp, tp->lpRun->optBlock.lpCards, tp->lpRun->optBlock.dwCardCount);
  WithRunInfo(tp, [&](RunInfo& r) {
    r.serverRun = serverRun;
    r.watchRun = watchRun;
    r.startTick = tick;
    r.endTick = 0;
    r.auditOn = !audit.empty();
    r.auditPath = audit;
  });
  uint8_t rec[288] = {};
  PutBE32(rec, static_cast<uint32_t>(tp->tRunStart));
  PutBE32(rec + 4, tp->dwWatch);
  PutBE32(rec + 8, watchRun);
  PutBE32(rec + 12, tp->dwInstance);
  PutBE32(rec + 16, serverRun);
  PutBE32(rec + 20, tick);
  PutBE32(rec + 24, tp->dwWarningMask);
  PutText(rec + 28, 260, audit.c_str());
  return SendMonitorInfo(1, 0, rec, sizeof rec);
}

int MapEnd(THREADPARAM* tp) {
  uint32_t tick = GetTickCount();
  CaptureInstanceCards(tp);  // the finished cards, with their masked names
  std::vector<CARDINFO> cards;
  WithRunInfo(tp, [&](RunInfo& r) {
    r.endTick = tick;
    size_t n = std::min<size_t>(r.cards.size(), kMaxCards);
    cards.assign(r.cards.begin(), r.cards.begin() + static_cast<std::ptrdiff_t>(n));
  });
  if (cards.empty()) {  // the instance failed before its map ran
    cards.resize(1);
    memset(&cards[0], 0, kCardSize);
    cards[0].wCardNumber = 0xFFFF;
  }
  std::vector<uint8_t> payload(cards.size() * kCardSize);
  for (size_t i = 0; i < cards.size(); ++i) {
    uint8_t* r = payload.data() + i * kCardSize;
    memcpy(r, &cards[i], kCardSize);
    memset(r + offsetof(CARDINFO, lpMasked), 0, sizeof(void*));
    PutBE16(r, cards[i].wCardNumber);
    PutBE16(r + 2, cards[i].wAdapterType);
    uint32_t stamp, bytes;
    memcpy(&stamp, r + 2089, 4);
    memcpy(&bytes, r + 2093, 4);
    PutBE32(r + 2089, stamp);
    PutBE32(r + 2093, bytes);
    if (i == 0) {
      PutBE32(r + 2097, tp->dwInstance);
      PutBE32(r + 2101, tick);
      PutBE16(r + 2105, static_cast<uint16_t>(tp->dwWatch));
      PutBE16(r + 2107, static_cast<uint16_t>(tp->wReturnCode));
    }
  }
  int rc = SendMonitorInfo(2, static_cast<uint32_t>(cards.size()), payload.data(), payload.size());
  RunInfoDone(tp, true);
  return rc;
}

// Queues the start packet; false when the client is dropped.
bool SendStartPacket(ClientConn& c) {
  if (auto line = ClientLine(kMsgStartPacketAskedDebug, "")) LauncherLogMsg(kMsgStartPacketAskedDebug, line->c_str());
  pthread_mutex_lock(&gmtMiscMonitor);
  const std::string& text = lpszstartbuf;
  std::string p(14 + text.size() + 1, '\0');
  auto* h = reinterpret_cast<uint8_t*>(p.data());
  h[0] = 3;
  PutBE32(h + 2, dwstarttime);
  PutBE32(h + 6, static_cast<uint32_t>(text.size() + 1));
  PutBE32(h + 10, GetTickCount());
  memcpy(h + 14, text.c_str(), text.size() + 1);
  bool ok = c.Queue(p.data(), p.size());
  pthread_mutex_unlock(&gmtMiscMonitor);
  return ok;
}

}  // namespace

void MonitorSockThread(int fd) {
  ClientConn c(fd, "monitor");
  AddMonitorSocket(&c);
  if (auto line = ClientLine(kMsgClientConnectionStarted, "monitor (" + std::to_string(fd) + ")"))
    LauncherLogMsg(kMsgClientConnectionStarted, line->c_str());
  while (c.AwaitRequest()) {
    char data[4] = {};
    ssize_t n = c.RecvSome(data, sizeof data);
    if (n == -2) continue;
    if (n < 0) {
      if (NetStopping()) break;
      if (auto line = ClientLine(kMsgReceiveFailed, "error " + std::to_string(errno)))
        LauncherLogMsg(kMsgReceiveFailed, line->c_str());
      break;
    }
    if (n == 0) {
      if (auto line = ClientLine(kMsgMonitorClientClosed, "no status-sock " + std::to_string(fd)))
        LauncherLogMsg(kMsgMonitorClientClosed, line->c_str());
      break;
    }
    if (data[0] == '1' && !SendStartPacket(c)) break;
  }
  RemoveMonitorSocket(&c);
}

void FreeMonitorStuff() {
  pthread_mutex_lock(&gmtMiscMonitor);
  pmonSock.clear();
  pthread_mutex_unlock(&gmtMiscMonitor);
}

}  // namespace monitor

// The watch list: "N", then per watch BEL map BEL component BEL card count.
extern "C" int InitStartBuf() {
  std::string text = std::to_string(se.dwCount);
  for (uint32_t w = 0; w < se.dwCount && w < kMaxWatches; ++w) {
    const EVENT_TRIGGER& e = (*se.lpWatches)[w];
    text += "\a";
    text.append(e.szMapFile, strnlen(e.szMapFile, sizeof e.szMapFile));
    text += "\a";
    text.append(e.szMapName, strnlen(e.szMapName, sizeof e.szMapName));
    text += "\a" + std::to_string(e.wInputCount + e.wOutputCount);
  }
  pthread_mutex_lock(&gmtMiscMonitor);
  monitor::lpszstartbuf = text;
  pthread_mutex_unlock(&gmtMiscMonitor);
  return 1;
}

extern "C" int DoMonitor(THREADPARAM* tp, int start) {
  if ((gnStopLauncher && gnStopSocThreadsNow) || tp == nullptr) return 0;
  return start ? monitor::MapStart(tp) : monitor::MapEnd(tp);
}
