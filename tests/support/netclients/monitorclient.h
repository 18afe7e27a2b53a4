// Client of the monitor port. The server sends map-start packets (type 1:
// {u8 1, u8 0, i32 0, i32 288} and a 288-byte record), map-end packets
// (type 2: {u8 2, u8 0, i32 n, i32 n*8072} and n card records) and, when
// the client sends the character '1', the start packet {u8 3, u8 0, u32
// start tick, i32 L, u32 current tick} and L bytes of watch-list text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/netclients/tcpconn.h"

namespace qrx::test::net {

struct MonitorPacket {
  uint8_t type = 0;
  uint32_t count = 0;       // card records (type 2)
  uint32_t startTick = 0;   // type 3
  uint32_t nowTick = 0;     // type 3
  std::string payload;

  // Map-start record fields (type 1).
  int32_t StartField(size_t i) const { return static_cast<int32_t>(BE32(payload, 4 * i)); }
  std::string AuditPath() const { return FieldText(payload, 28, 260); }
  // Map-end card record fields (type 2).
  std::string Card(size_t i) const { return payload.substr(i * 8072, 8072); }
};

constexpr size_t kCardInfoSize = 8072;

class MonitorClient {
 public:
  bool Connect(int port, const std::string& host = "127.0.0.1") { return conn_.Connect(host, port); }
  // Connects and waits until the server counts this client among those it
  // sends run packets to: the server answers the start request only after
  // that. A run that ends before then sends this client nothing, so a test
  // that starts a run after connecting connects with this.
  bool ConnectRegistered(int port, std::chrono::milliseconds limit = std::chrono::seconds(60));
  TcpConn& conn() { return conn_; }
  bool AskStart() { return conn_.SendAll("1"); }
  std::optional<MonitorPacket> Read(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  TcpConn conn_;
};

}  // namespace qrx::test::net
