// Control port client (see controlclient.h).
#include "tests/support/netclients/controlclient.h"

namespace qrx::test::net {

// Builds the control port's binary requests and unpacks the replies, all over one TcpConn. Replies
// share no common frame, so each method reads the byte count its own command calls for, and bytes
// left unread would be taken for the start of the next reply. An empty optional means a failed
// send, a time-out, a closed connection or, for GetTraces and GetMasks, a reply of the wrong
// shape.
std::string Echo(int32_t cmd) {
  std::string s;
  AppendBE32(s, static_cast<uint32_t>(cmd));
  return s;
}

std::optional<std::string> ControlClient::Command(int32_t cmd) {
  if (!conn_.SendAll(Echo(cmd))) return std::nullopt;
  return conn_.Recv(4);
}

std::optional<int32_t> ControlClient::State() {
  auto r = Command(4);
  if (!r) return std::nullopt;
  return static_cast<int32_t>(BE32(*r, 0));
}

std::optional<std::string> ControlClient::SetTraces(const std::vector<TraceRecord>& records) {
  std::string req = Echo(5);
  // The length covers the whole request: 12 bytes of command, length and count, then 268 a record
  // (4 + 1 + 1 + 262). Two records announce 548.
  AppendBE32(req, static_cast<uint32_t>(12 + 268 * records.size()));
  AppendBE32(req, static_cast<uint32_t>(records.size()));
  for (const TraceRecord& r : records) {
    AppendBE32(req, static_cast<uint32_t>(r.watch));
    req.push_back(static_cast<char>(r.mode));
    req.push_back(static_cast<char>(r.append));
    // Cut to 261 characters so that the 262-byte field ends in at least one NUL.
    std::string name = r.file.substr(0, 261);
    name.resize(262, '\0');
    req += name;
  }
  if (!conn_.SendAll(req)) return std::nullopt;
  return conn_.Recv(4);
}

std::optional<std::vector<TraceRecord>> ControlClient::GetTraces() {
  if (!conn_.SendAll(Echo(6))) return std::nullopt;
  auto head = conn_.Recv(12);
  if (!head || head->substr(0, 4) != Echo(6)) return std::nullopt;
  uint32_t count = BE32(*head, 8);
  // The announced length must agree with the count before the count sizes the next read: 3 records
  // go with 816.
  if (BE32(*head, 4) != 12 + 268 * count) return std::nullopt;
  auto body = conn_.Recv(268 * count);
  if (!body) return std::nullopt;
  std::vector<TraceRecord> out;
  for (uint32_t i = 0; i < count; ++i) {
    size_t at = 268 * i;
    out.push_back({static_cast<int32_t>(BE32(*body, at)), static_cast<uint8_t>((*body)[at + 4]),
                   static_cast<uint8_t>((*body)[at + 5]), FieldText(*body, at + 6, 262)});
  }
  return out;
}

std::optional<std::string> ControlClient::SetMasks(uint16_t launcher, uint16_t rm, uint16_t cm, uint32_t length) {
  std::string req = Echo(7);
  AppendBE32(req, length);
  AppendBE16(req, launcher);
  AppendBE16(req, rm);
  AppendBE16(req, cm);
  req.append(6, '\0');
  // 20 bytes are built by now (4 + 4 + 6 + 6). A larger announced length is filled up with zeros
  // to match; a smaller one still sends 20.
  if (length > 20) req.append(length - 20, '\0');
  if (!conn_.SendAll(req)) return std::nullopt;
  return conn_.Recv(4);
}

std::optional<std::vector<uint16_t>> ControlClient::GetMasks() {
  if (!conn_.SendAll(Echo(8))) return std::nullopt;
  auto r = conn_.Recv(20);
  if (!r || r->substr(0, 4) != Echo(8) || BE32(*r, 4) != 20) return std::nullopt;
  return std::vector<uint16_t>{BE16(*r, 8), BE16(*r, 10), BE16(*r, 12)};
}

}  // namespace qrx::test::net
