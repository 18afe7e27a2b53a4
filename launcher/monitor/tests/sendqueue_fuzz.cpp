// libFuzzer entry for a client's send queue under a slow reader: the input
// is a script of packets queued (random sizes), sends from the queue, reads
// of random sizes by the client over a socket pair with small buffers, and
// closes. Whatever the script, the client receives a prefix of the queued
// packets, byte for byte and in order; the queue never holds more than its
// bound (but for one packet alone); a refused packet closes it for good; and
// an open queue, drained at the end, delivers every packet it took.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "launcher/monitor/tests/fuzzscript.h"
#include "launcher/monitor/sendqueue.h"

namespace {

using fuzzscript::Script;

using monitor::SendQueue;

// A packet whose bytes tell its number and position, so that any loss,
// repetition or reordering shows in the received stream.
SendQueue::Packet MakePacket(uint32_t number, size_t size) {
  auto p = std::make_shared<std::string>(size, '\0');
  for (size_t i = 0; i < size; ++i) (*p)[i] = static_cast<char>((number * 131 + i * 7) & 0xff);
  return p;
}

// Reads what is there (at most n bytes) without waiting.
void ReadSome(int fd, size_t n, std::string& into) {
  char buffer[8192];
  while (n > 0) {
    ssize_t got = recv(fd, buffer, n < sizeof buffer ? n : sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) return;
    into.append(buffer, static_cast<size_t>(got));
    n -= static_cast<size_t>(got);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script s{data, size};
  const size_t limit = 256 + s.Word() % 65536;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  int small = 4096;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  SendQueue q(limit);
  std::string expected, received;
  size_t queued = 0;  // bytes taken and not yet sent
  bool closed = false;
  uint32_t number = 0;
  while (s.More()) {
    uint32_t op = s.Byte();
    switch (op % 5) {
      case 0:
      case 1: {  // queue a packet of 1 to 16384 bytes
        size_t n = 1 + (s.Word() % 16384);
        SendQueue::Packet p = MakePacket(number++, n);
        bool wasEmpty = q.Bytes() == 0;
        bool taken = q.Push(p);
        Check(!(closed && taken));
        if (taken) {
          expected += *p;
          queued += n;
          Check(queued <= limit || (wasEmpty && queued == n));
        } else {
          closed = true;
        }
        break;
      }
      case 2: {  // the server side sends what the socket takes
        size_t sent = 0;
        SendQueue::Sent rc = q.SendSome(sv[0], &sent);
        Check(rc != SendQueue::Sent::kFailed);
        Check(sent <= queued);
        queued -= sent;
        Check((rc == SendQueue::Sent::kEmpty) == (queued == 0));
        break;
      }
      case 3:  // the client reads a little, or not at all
        ReadSome(sv[1], s.Byte() * 64, received);
        break;
      default:
        if (op == 255) {  // the client is dropped
          q.Close();
          closed = true;
          queued = 0;
        }
        break;
    }
    Check(q.Bytes() == queued);
    Check(q.Closed() == closed);
    Check(received.size() <= expected.size() && expected.compare(0, received.size(), received) == 0);
  }
  // Drained to the end: an open queue has delivered all it took.
  for (int round = 0; round < 100000 && q.Bytes() > 0; ++round) {
    size_t sent = 0;
    Check(q.SendSome(sv[0], &sent) != SendQueue::Sent::kFailed);
    ReadSome(sv[1], 1 << 20, received);
  }
  ReadSome(sv[1], 1 << 20, received);
  Check(q.Bytes() == 0);
  Check(received.size() <= expected.size() && expected.compare(0, received.size(), received) == 0);
  if (!closed) Check(received == expected);
  close(sv[0]);
  close(sv[1]);
  return 0;
}
