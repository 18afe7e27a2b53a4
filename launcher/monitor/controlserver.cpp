// The control service: unframed commands (shut down, pause, resume, state,
// adapter trace records, message-log masks). Every announced length is
// checked before use and a request that cannot be used is drained, so that
// its bytes are never read as further commands; replies go out whole
// through the client's send queue.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "launcher/config/qslfile.h"
#include "launcher/config/settings.h"
#include "launcher/core/globals.h"
#include "launcher/core/pausegate.h"
#include "launcher/core/shownname.h"
#include "launcher/core/support.h"
#include "launcher/core/thread.h"
#include "launcher/monitor/clientconn.h"
#include "launcher/monitor/logthrottle.h"
#include "launcher/monitor/monitoring.h"
#include "launcher/record/stats.h"
#include "launcher/record/reportlog.h"
#include "launcher/monitor/netio.h"
#include "launcher/monitor/servers.h"
#include "launcher/dispatch/tracename.h"
#include "launcher/monitor/wire.h"
#include "launcher/dispatch/triggerpause.h"
#include "launcher/dispatch/triggers.h"
#include "runtime/foundation/msglog.h"
#include "runtime/foundation/msgids.h"

// Trace file names are the runs' (dispatch/tracename.h).
using qrx::launcher::TraceFolder;
using qrx::launcher::TraceNameProblem;
using qrx::launcher::MakeTraceFolder;

namespace monitor {

namespace {

constexpr uint32_t kTraceRecord = 268;
constexpr uint32_t kMaxUnusedRequest = 64 * 1024;  // drained; larger ones end the connection

uint32_t WatchCount() { return se.dwCount < kMaxWatches ? se.dwCount : kMaxWatches; }

bool SendZero(ClientConn& c) {
  const uint8_t zero[4] = {0, 0, 0, 0};
  return c.Queue(zero, 4);
}

void RemoveStartEndSpaces(char* text) {
  size_t n = strlen(text);
  while (n > 0 && isspace(static_cast<unsigned char>(text[n - 1]))) text[--n] = '\0';
  size_t skip = 0;
  while (skip < n && isspace(static_cast<unsigned char>(text[skip]))) ++skip;
  memmove(text, text + skip, n - skip + 1);
}

// A trace file may be named only as a plain name in the home's trace folder
// (where the run then writes it); a name is kept only in that form, so every
// stored record is usable.
bool TraceRecordUsable(const WatchTraceRecord& t, std::string* why) {
  if (t.szFile[0] == '\0' && t.byMode != 3) return true;
  *why = TraceNameProblem(t.szFile);
  if (!why->empty()) return false;
  return t.byMode != 3 || MakeTraceFolder(why);
}

// Refused: four zero bytes, and the reason in the message log (within the
// port's budget there) and the report log (a few per client and interval),
// with the name's control characters escaped so that it cannot break or
// forge a log line. The connection goes on.
int RefuseTraceRequest(ClientConn& c, const std::string& text) {
  LauncherLogMsg(kMsgRequestRefused, text.c_str());
  if (auto line = ClientNote(c.Peer(), kMsgRequestRefused, text)) LLogNote(line->c_str());
  return SendZero(c) ? 1 : 0;
}

int RefuseTraceRecord(ClientConn& c, const WatchTraceRecord& t, const std::string& why) {
  return RefuseTraceRequest(c, "Control client's trace file refused for watch " + std::to_string(t.dwWatch) +
                                   " (\"" + qrx::launcher::ShownName(t.szFile) + "\"): " + why +
                                   "; only a plain file name in " + TraceFolder() + " is taken");
}

// Command 5. 1 served, 0 the connection ends.
int SetTraceRecords(ClientConn& c, const uint8_t echo[4]) {
  uint8_t word[4];
  if (c.RecvExact(word, 4) != 1) return 0;
  uint32_t total = GetBE32(word);
  // Never more records than the trigger table can hold are read.
  uint64_t limit = 12 + uint64_t{kTraceRecord} * kMaxWatches;
  if (total < 12 || total > limit) {
    // Too short for the count word, or more records than watches.
    if (auto line = ClientLine(kMsgControlLengthWrong, std::to_string(total) + " vs " + std::to_string(limit)))
      LauncherLogMsg(kMsgControlLengthWrong, line->c_str());
    if (total < 8 || total - 8 > kMaxUnusedRequest) return 0;
    if (c.Drain(total - 8) != 1) return 0;
    return SendZero(c) ? 1 : 0;
  }
  std::vector<uint8_t> body(total - 8);
  if (c.RecvExact(body.data(), body.size()) != 1) return 0;
  uint32_t count = GetBE32(body.data());
  uint32_t fit = static_cast<uint32_t>((body.size() - 4) / kTraceRecord);
  if (count != fit || (body.size() - 4) % kTraceRecord != 0) {
    // The length and the record count disagree, so where this request ends
    // is unknown: the bytes after it could be read as a command of their own
    // (a record's watch number taken for "stop"). Refused, and the
    // connection ends rather than guess.
    if (auto line = ClientLine(kMsgControlLengthWrong,
                               std::to_string(total) + " holds " + std::to_string(fit) + " trace records, not " +
                                   std::to_string(count) + "; the connection is closed"))
      LauncherLogMsg(kMsgControlLengthWrong, line->c_str());
    (void)SendZero(c);
    return 0;
  }
  // Every record is checked before any is stored: a request naming one
  // unusable file, or a watch the server does not have, changes nothing and
  // is answered as refused, never echoed as if it had been taken.
  std::vector<WatchTraceRecord> records;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* r = body.data() + 4 + i * kTraceRecord;
    WatchTraceRecord t{};
    t.dwWatch = GetBE32(r);
    if (t.dwWatch >= WatchCount())
      return RefuseTraceRequest(c, "Control client's trace record refused: watch " + std::to_string(t.dwWatch) +
                                       " does not exist (the server has " + std::to_string(WatchCount()) +
                                       " watches, numbered from 0)");
    t.byMode = r[4];
    t.bySwitch = r[5];
    memcpy(t.szFile, r + 6, sizeof t.szFile);
    t.szFile[sizeof t.szFile - 1] = '\0';
    RemoveStartEndSpaces(t.szFile);
    std::string why;
    if (!TraceRecordUsable(t, &why)) return RefuseTraceRecord(c, t, why);
    records.push_back(t);
  }
  pthread_mutex_lock(&gmtMonitor);
  for (const WatchTraceRecord& t : records) ttr[t.dwWatch].trace = t;
  pthread_mutex_unlock(&gmtMonitor);
  return c.Queue(echo, 4) ? 1 : 0;
}

int GetTraceRecords(ClientConn& c, const uint8_t echo[4]) {
  uint32_t n = WatchCount();
  WireBuffer b(12 + n * kTraceRecord);
  memcpy(b.Grow(4), echo, 4);
  b.Add32(12 + n * kTraceRecord);
  b.Add32(n);
  pthread_mutex_lock(&gmtMonitor);
  for (uint32_t w = 0; w < n; ++w) {
    const WatchTraceRecord& t = ttr[w].trace;
    uint8_t* r = b.Grow(kTraceRecord);
    PutBE32(r, w);
    r[4] = t.byMode;
    r[5] = t.bySwitch;
    PutText(r + 6, sizeof t.szFile, t.szFile);
  }
  pthread_mutex_unlock(&gmtMonitor);
  return c.Queue(b.data(), b.size()) ? 1 : 0;
}

int SetMasks(ClientConn& c, const uint8_t echo[4]) {
  uint8_t word[4];
  if (c.RecvExact(word, 4) != 1) return 0;
  uint32_t length = GetBE32(word);
  if (length != 20) {
    if (auto line = ClientLine(kMsgControlLengthWrong, std::to_string(length) + " vs 20"))
      LauncherLogMsg(kMsgControlLengthWrong, line->c_str());
    if (length < 8 || length - 8 > kMaxUnusedRequest) return 0;
    if (c.Drain(length - 8) != 1) return 0;
    return SendZero(c) ? 1 : 0;
  }
  uint8_t block[12];
  if (c.RecvExact(block, sizeof block) != 1) return 0;
  if (!c.Queue(echo, 4)) return 0;
  // The masks are read by every thread that logs: words are loaded and
  // stored whole.
  LoggingFlags old = {};
  for (int i = 0; i < 3; ++i) old.wMask[i] = __atomic_load_n(&loggingFlags.wMask[i], __ATOMIC_RELAXED);
  LoggingFlags now = old;
  for (int i = 0; i < 3; ++i) now.wMask[i] = GetBE16(block + 2 * i);
  // Before the change the "off" messages pass the old masks, after it the
  // "on" messages pass the new ones.
  LogLoggingFlags(&old, &now);
  for (int i = 0; i < 3; ++i) __atomic_store_n(&loggingFlags.wMask[i], now.wMask[i], __ATOMIC_RELAXED);
  LogLoggingFlags(&old, &now);
  return 1;
}

int GetMasks(ClientConn& c, const uint8_t echo[4]) {
  uint8_t out[20] = {};
  memcpy(out, echo, 4);
  PutBE32(out + 4, 20);
  for (int i = 0; i < 3; ++i) PutBE16(out + 8 + 2 * i, __atomic_load_n(&loggingFlags.wMask[i], __ATOMIC_RELAXED));
  return c.Queue(out, sizeof out) ? 1 : 0;
}

// One command; 1 served, 0 the connection ends.
int Command(ClientConn& c, const uint8_t echo[4]) {
  auto cmd = static_cast<int32_t>(GetBE32(echo));
  int32_t raw;
  memcpy(&raw, echo, 4);
  char detail[60];
  snprintf(detail, sizeof detail, "control command %d (%d)", cmd, raw);
  if (auto line = ClientLine(kMsgControlCommandReceived, detail))
    LauncherLogMsg(kMsgControlCommandReceived, line->c_str());
  switch (cmd) {
    case 1: case 2: case 3:
      if (!c.Queue(echo, 4)) return 0;
      ServiceHandler(cmd - 1);
      return 1;
    case 4: {
      uint8_t state[4];
      pthread_mutex_lock(&gmtStatus);
      PutBE32(state, static_cast<uint32_t>(tavrStat.nState));
      pthread_mutex_unlock(&gmtStatus);
      return c.Queue(state, 4) ? 1 : 0;
    }
    case 5: return SetTraceRecords(c, echo);
    case 6: return GetTraceRecords(c, echo);
    case 7: return SetMasks(c, echo);
    case 8: return GetMasks(c, echo);
    default: return 1;
  }
}

}  // namespace

void ControlSockThread(int fd) {
  ClientConn c(fd, "control");
  if (auto line = ClientLine(kMsgClientConnectionStarted, "control (" + std::to_string(fd) + ")"))
    LauncherLogMsg(kMsgClientConnectionStarted, line->c_str());
  while (c.AwaitRequest()) {
    uint8_t echo[4];
    int rc = c.RecvExact(echo, 4);
    if (rc == 0) {
      if (auto line = ClientLine(kMsgControlClientClosed, "no status-sock " + std::to_string(fd)))
        LauncherLogMsg(kMsgControlClientClosed, line->c_str());
      break;
    }
    if (rc < 0) break;
    if (Command(c, echo) == 0) break;
  }
  c.FlushBeforeClose();
}

}  // namespace monitor

extern "C" void ServiceHandler(int request) {
  switch (request) {
    case 0:
      gnStopLauncher = 1;
      gnPauseLauncher = 0;
      WakePauseWaiters();
      LauncherDebug("Info- ServiceHandler(): Received Shutdown Command.");
      break;
    case 1:
      gnPauseLauncher = 1;
      LauncherDebug("Info- ServiceHandler(): Received Pause Command.");
      break;
    case 2:
      LiftPause();
      LauncherDebug("Info- ServiceHandler(): Received Resume Command.");
      break;
    default: break;
  }
}

// The trace records are copied into each new instance by the event threads,
// which may already run: they are written under gmtMonitor, which the copy
// takes too.
extern "C" void InitMapAdapterTraceFlags() {
  pthread_mutex_lock(&gmtMonitor);
  for (uint32_t w = 0; w < se.dwCount && w < kMaxWatches; ++w) {
    WatchTraceRecord& r = ttr[w].trace;
    r.dwWatch = w;
    r.byMode = bMapAdapterTraceOff ? 2 : 1;
    r.bySwitch = 1;
    r.szFile[0] = '\0';
  }
  pthread_mutex_unlock(&gmtMonitor);
}
