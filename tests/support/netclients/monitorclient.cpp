// Monitor port client (see monitorclient.h).
#include "tests/support/netclients/monitorclient.h"

namespace qrx::test::net {

// Reads the monitor port's packets one at a time: the type byte fixes the size of the rest of the
// header, whose length word sizes the payload. ConnectRegistered takes the first packet as the
// answer, so a run packet arriving ahead of it gives false.
bool MonitorClient::ConnectRegistered(int port, std::chrono::milliseconds limit) {
  if (!Connect(port) || !AskStart()) return false;
  auto start = Read(limit);
  return start && start->type == 3;
}

// The limit holds for each of the up to three receives, not for their sum.
std::optional<MonitorPacket> MonitorClient::Read(std::chrono::milliseconds limit) {
  auto type = conn_.Recv(1, limit);
  if (!type) return std::nullopt;
  MonitorPacket p;
  p.type = static_cast<uint8_t>((*type)[0]);
  if (p.type == 1 || p.type == 2) {
    auto head = conn_.Recv(9, limit);
    if (!head) return std::nullopt;
    p.count = BE32(*head, 1);
    uint32_t length = BE32(*head, 5);
    // A length above 8 MiB is refused before Recv reserves memory for it.
    if (length > (8u << 20)) return std::nullopt;
    auto body = conn_.Recv(length, limit);
    if (!body) return std::nullopt;
    p.payload = *body;
    return p;
  }
  if (p.type == 3) {
    auto head = conn_.Recv(13, limit);
    if (!head) return std::nullopt;
    p.startTick = BE32(*head, 1);
    uint32_t length = BE32(*head, 5);
    p.nowTick = BE32(*head, 9);
    if (length > (8u << 20)) return std::nullopt;
    auto body = conn_.Recv(length, limit);
    if (!body) return std::nullopt;
    p.payload = *body;
    return p;
  }
  // An unknown type has no known length, so the next packet's start cannot be found.
  return std::nullopt;
}

}  // namespace qrx::test::net
