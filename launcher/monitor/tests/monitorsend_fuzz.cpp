// libFuzzer entry for the monitor port's send path under slow clients: one
// to three clients are served by the real connection entry over socket
// pairs with small buffers; the input is a script of map packets (type and
// payload size) sent to every client, and of reads of random sizes by each
// client. Whatever the script, sending never waits for a client (a client
// that reads nothing cannot stall it), and each client receives, in order
// and whole, every packet sent while it was connected, after the start
// packet it asked for.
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
#include "launcher/monitor/servers.h"

namespace {

using fuzzscript::Script;
using fuzzscript::BE32;

struct Peer {
  int mine = -1, server = -1;
  std::thread thread;
  std::string received;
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

// Starts a client and waits for its start packet: it is registered then.
void Connect(Peer& p) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  p.mine = sv[0];
  p.server = sv[1];
  int small = 4096;
  setsockopt(p.mine, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval limit{10, 0};  // a start packet that never comes is a failure
  setsockopt(p.mine, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  p.thread = std::thread([fd = p.server] { monitor::MonitorSockThread(fd); });
  Check(send(p.mine, "1", 1, MSG_NOSIGNAL) == 1);
  while (p.received.size() < 14 || p.received.size() < 14 + BE32(p.received, 6)) {
    size_t before = p.received.size();
    ReadSome(p, 1 << 16, true);
    Check(p.received.size() > before);
  }
  Check(p.received[0] == 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script s{data, size};
  std::vector<Peer> peers(1 + s.Byte() % 3);
  for (Peer& p : peers) Connect(p);
  std::string sent;  // every map packet, in order
  uint32_t number = 0;
  while (s.More()) {
    uint32_t op = s.Byte();
    if (op % 2 == 0) {  // a map packet: type 1 or 2, payload up to 64 KB
      uint8_t type = static_cast<uint8_t>(1 + (op >> 1) % 2);
      std::string payload(s.Word() % 16384, '\0');
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((number * 31 + i) & 0xff);
      ++number;
      Check(monitor::SendMonitorInfo(type, number, reinterpret_cast<const uint8_t*>(payload.data()),
                                     payload.size()) == 1);
      std::string header(10, '\0');
      header[0] = static_cast<char>(type);
      for (int i = 0; i < 4; ++i) {
        header[2 + i] = static_cast<char>(number >> (24 - 8 * i));
        header[6 + i] = static_cast<char>(payload.size() >> (24 - 8 * i));
      }
      sent += header + payload;
    } else {  // one client reads a little, or nothing
      ReadSome(peers[(op >> 1) % peers.size()], s.Byte() * 97, false);
    }
  }
  // Each client reads to the end of what was sent, or until the server
  // dropped it (more waited for it than its queue holds), then leaves.
  for (Peer& p : peers) {
    const size_t start = 14 + BE32(p.received, 6);
    bool open = true;
    while (open && p.received.size() < start + sent.size()) {
      size_t before = p.received.size();
      open = ReadSome(p, 1 << 20, true);
      Check(!open || p.received.size() > before);
    }
    Check(p.received.size() <= start + sent.size());
    Check(sent.compare(0, p.received.size() - start, p.received, start) == 0);
    Check(open || sent.size() > (4u << 20));  // dropped only when its queue was full
    shutdown(p.mine, SHUT_WR);
    p.thread.join();
    close(p.server);
    close(p.mine);
  }
  return 0;
}
