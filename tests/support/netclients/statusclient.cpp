// Status port client (see statusclient.h).
#include "tests/support/netclients/statusclient.h"

namespace qrx::test::net {

// Sends requests to the status port and sorts what comes back. Pushes may arrive between a request
// and its reply, so ReadReply sets them aside in pushes_, where ReadPush looks before it reads the
// socket. The length word counts itself and the command: two parameters make 16.
bool StatusClient::Send(int32_t command, const std::vector<int32_t>& params) {
  std::string req;
  AppendBE32(req, static_cast<uint32_t>(8 + 4 * params.size()));
  AppendBE32(req, static_cast<uint32_t>(command));
  for (int32_t p : params) AppendBE32(req, static_cast<uint32_t>(p));
  return conn_.SendAll(req);
}

std::optional<StatusPacket> StatusClient::Read(std::chrono::milliseconds limit) {
  auto head = conn_.Recv(4, limit);
  if (!head) return std::nullopt;
  uint32_t n = BE32(*head, 0);
  // n includes its own 4 bytes; a smaller value would wrap around in n - 4.
  if (n < 4 || n > (64u << 20)) return std::nullopt;
  auto rest = conn_.Recv(n - 4, limit);
  if (!rest) return std::nullopt;
  return StatusPacket{*head + *rest};
}

// The limit starts afresh with each packet, so a run of pushes can stretch the wait.
std::optional<StatusPacket> StatusClient::ReadReply(std::chrono::milliseconds limit) {
  for (;;) {
    auto p = Read(limit);
    if (!p || !p->IsPush()) return p;
    pushes_.push_back(*p);
  }
}

std::optional<StatusPacket> StatusClient::ReadPush(int32_t command, std::chrono::milliseconds limit) {
  for (;;) {
    for (auto it = pushes_.begin(); it != pushes_.end(); ++it) {
      if (it->word(1) == command) {
        StatusPacket p = *it;
        pushes_.erase(it);
        return p;
      }
    }
    auto p = Read(limit);
    if (!p) return std::nullopt;
    // Whatever was read is stored, and the scan above then tests it. A reply lands in pushes_ too,
    // so take an outstanding one with ReadReply first.
    pushes_.push_back(*p);
  }
}

std::optional<std::vector<int32_t>> StatusClient::Statistics() {
  if (!Send(0)) return std::nullopt;
  auto p = ReadReply();
  // 31 words of 4 bytes each make 124.
  if (!p || p->bytes.size() != 124) return std::nullopt;
  std::vector<int32_t> fields(31);
  for (size_t i = 0; i < 31; ++i) fields[i] = p->word(i);
  return fields;
}

bool StatusClient::SetThreshold(int32_t kind, int32_t notify, int32_t low, int32_t high) {
  if (!Send(109, {kind, notify, low, high})) return false;
  auto p = ReadReply();
  // Four words and the two letters make 18; word 2 repeats the request's number.
  return p && p->bytes.size() == 18 && p->word(1) == -1 && p->word(2) == 109 && p->bytes.substr(16) == "OK";
}

}  // namespace qrx::test::net
