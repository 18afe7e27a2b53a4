// Client of the status port. Requests are {u32 total length, i32 command,
// parameters} in one write; every packet from the server starts with its u32
// total length, and its second word tells what it is: 0 with length 124 the
// statistics, a list command's number a list reply {length, command, count,
// up time, records}, -1 the answer to a threshold request, 110/111/113 a
// push, anything else a resource-manager details packet.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/netclients/tcpconn.h"

namespace qrx::test::net {

struct StatusPacket {
  std::string bytes;  // the whole packet, length word included
  uint32_t length() const { return BE32(bytes, 0); }
  int32_t word(size_t i) const { return static_cast<int32_t>(BE32(bytes, 4 * i)); }
  bool IsPush() const { return bytes.size() >= 8 && (word(1) == 110 || word(1) == 111 || word(1) == 113); }
};

// Record sizes of the list replies.
constexpr size_t kWatchRecord = 616, kCardRecord = 276, kFailureRecord = 20, kRunningRecord = 320,
                 kPendingRecord = 24, kFunctionFailureRecord = 52, kLimitsRecord = 16;

class StatusClient {
 public:
  bool Connect(int port, const std::string& host = "127.0.0.1") { return conn_.Connect(host, port); }
  TcpConn& conn() { return conn_; }

  // Sends one request with the given 32-bit parameters.
  bool Send(int32_t command, const std::vector<int32_t>& params = {});
  // Sends raw bytes (for malformed requests).
  bool SendRaw(const std::string& bytes) { return conn_.SendAll(bytes); }
  // The next packet, whatever it is.
  std::optional<StatusPacket> Read(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next packet that is not a push; pushes met on the way are kept.
  std::optional<StatusPacket> ReadReply(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next push of the given command: one already kept, or read now.
  std::optional<StatusPacket> ReadPush(int32_t command, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<StatusPacket>& pushes() { return pushes_; }

  // Request 0: the 31 statistics fields, or nothing.
  std::optional<std::vector<int32_t>> Statistics();
  // A list request; the reply packet.
  std::optional<StatusPacket> List(int32_t command) {
    return Send(command) ? ReadReply() : std::nullopt;
  }
  // Request 109: true when "OK" came back.
  bool SetThreshold(int32_t kind, int32_t notify, int32_t low, int32_t high);

 private:
  TcpConn conn_;
  std::vector<StatusPacket> pushes_;
};

}  // namespace qrx::test::net
