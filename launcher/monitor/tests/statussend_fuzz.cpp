// libFuzzer entry for the status port's send path under slow clients: one
// to three clients are served by the real connection entry over socket
// pairs; the input is a script of pushes (state changes, map failures,
// resource-manager packets of random sizes) to every client, statistics
// requests by one client, and reads of random sizes. Whatever the script, a
// push never waits for a client, and each client's stream is whole
// length-framed packets: its pushes in the order they were made, and one
// statistics answer per request.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "launcher/monitor/tests/fuzzscript.h"
#include "launcher/monitor/monitoring.h"
#include "launcher/record/stats.h"
#include "launcher/monitor/servers.h"

namespace {

using fuzzscript::Script;
using fuzzscript::BE32;

void PutBE32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

struct Peer {
  int mine = -1, server = -1;
  std::thread thread;
  std::string received;
  size_t requests = 0;
};

// Reads what is there (at most n bytes), or waits for the first bytes
// (bounded by the receive time-out). False once the server closed.
bool ReadSome(Peer& p, size_t n, bool wait) {
  char buffer[8192];
  while (n > 0) {
    ssize_t got = recv(p.mine, buffer, n < sizeof buffer ? n : sizeof buffer, wait ? 0 : MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0 && errno == EINTR) continue;  // the fuzzer's timer
    if (got < 0) return true;
    p.received.append(buffer, static_cast<size_t>(got));
    n -= static_cast<size_t>(got);
    wait = false;
  }
  return true;
}

void AskStatistics(Peer& p) {
  const char request[8] = {0, 0, 0, 8, 0, 0, 0, 0};
  Check(send(p.mine, request, sizeof request, MSG_NOSIGNAL) == 8);
  ++p.requests;
}

// Starts a client and waits for its first statistics answer: it has its
// place in the table then.
void Connect(Peer& p) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  p.mine = sv[0];
  p.server = sv[1];
  int small = 4096;
  setsockopt(p.mine, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval limit{10, 0};  // an answer that never comes is a failure
  setsockopt(p.mine, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  p.thread = std::thread([fd = p.server] { monitor::StatSockThread(fd); });
  AskStatistics(p);
  while (p.received.size() < 124) {
    size_t before = p.received.size();
    ReadSome(p, 124 - p.received.size(), true);
    Check(p.received.size() > before);
  }
}

// The pushes of one step, as the client must see them.
std::string Push(Script& s, uint32_t op) {
  std::string p;
  switch ((op >> 2) % 3) {
    case 0: {
      int state = static_cast<int>(s.Byte() % 8);
      monitor::SendStateChange(state);
      p.assign(12, '\0');
      PutBE32(p, 0, 12);
      PutBE32(p, 4, 111);
      PutBE32(p, 8, static_cast<uint32_t>(state));
      break;
    }
    case 1: {
      uint8_t record[20];
      for (uint8_t& b : record) b = static_cast<uint8_t>(s.Byte());
      monitor::SendMapFailure(record);
      p.assign(16, '\0');
      PutBE32(p, 0, 36);
      PutBE32(p, 4, 113);
      PutBE32(p, 8, 1);
      p.append(reinterpret_cast<const char*>(record), 20);
      break;
    }
    default: {  // a resource-manager packet: {length, command, filler}
      p.assign(8 + s.Word() % 16384, '\x5a');
      PutBE32(p, 0, static_cast<uint32_t>(p.size()));
      PutBE32(p, 4, 200 + op);
      SNMPSendDetailsEx(p.data(), 0, static_cast<uint32_t>(p.size()));
      break;
    }
  }
  return p;
}

// Splits a client's stream after its first answer into packets: the
// pushes in order, and the count of statistics answers. The last packet may
// be cut only when the client was dropped.
void Verify(const Peer& p, const std::string& pushes, bool open) {
  std::string seen;
  size_t answers = 0;
  for (size_t at = 124; at < p.received.size();) {
    Check(p.received.size() - at >= 8 || !open);
    if (p.received.size() - at < 8) break;
    uint32_t length = BE32(p.received, at);
    Check(length >= 8);
    if (length > p.received.size() - at) {
      Check(!open);
      break;
    }
    if (length == 124 && BE32(p.received, at + 4) == 0) ++answers;
    else seen.append(p.received, at, length);
    at += length;
  }
  Check(seen.size() <= pushes.size() && pushes.compare(0, seen.size(), seen) == 0);
  if (open) Check(seen == pushes && answers + 1 == p.requests);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The lists and the statistics as a started server has them.
  static bool ready = (monitor::InitEventLogStuff(), DoStat(kStatReset, 0, nullptr), true);
  (void)ready;
  Script s{data, size};
  std::vector<Peer> peers(1 + s.Byte() % 3);
  for (Peer& p : peers) Connect(p);
  std::string pushes;
  while (s.More()) {
    uint32_t op = s.Byte();
    Peer& peer = peers[(op >> 2) % peers.size()];
    switch (op % 4) {
      case 0:
      case 1: pushes += Push(s, op); break;
      case 2: AskStatistics(peer); break;
      default: ReadSome(peer, s.Byte() * 97, false); break;
    }
  }
  // Each client reads until every answer and push is in, or until the
  // server dropped it (more waited for it than its queue holds), then leaves.
  for (Peer& p : peers) {
    const size_t whole = 124 * p.requests + pushes.size();
    bool open = true;
    while (open && p.received.size() < whole) {
      size_t before = p.received.size();
      open = ReadSome(p, 1 << 20, true);
      Check(!open || p.received.size() > before);
    }
    Check(open || whole > (4u << 20));  // dropped only when its queue was full
    Verify(p, pushes, open);
    shutdown(p.mine, SHUT_WR);
    p.thread.join();
    close(p.server);
    close(p.mine);
  }
  return 0;
}
