// Client of the control port: unframed commands (one big-endian word each),
// whose replies the client must know the shape of: an echo of the command
// for 1, 2, 3, 5 and 7; the state word for 4; {echo, length, count,
// 268-byte trace records} for 6; {echo, 20, three 16-bit masks, 6 bytes}
// for 8; four zero bytes for a refused 5 or 7.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/netclients/tcpconn.h"

namespace qrx::test::net {

struct TraceRecord {
  int32_t watch = 0;
  uint8_t mode = 1;    // 1 on, 2 off, 3 into the file
  uint8_t append = 1;  // 2 appends
  std::string file;
};

class ControlClient {
 public:
  bool Connect(int port, const std::string& host = "127.0.0.1") { return conn_.Connect(host, port); }
  TcpConn& conn() { return conn_; }

  // Sends a command word; the 4-byte reply (echo or state), if any came.
  std::optional<std::string> Command(int32_t cmd);
  std::optional<int32_t> State();
  // Command 5 with records; the 4-byte reply.
  std::optional<std::string> SetTraces(const std::vector<TraceRecord>& records);
  std::optional<std::vector<TraceRecord>> GetTraces();
  // Command 7 with the given announced length (20 is right); the reply.
  std::optional<std::string> SetMasks(uint16_t launcher, uint16_t rm, uint16_t cm, uint32_t length = 20);
  // Command 8: the three masks.
  std::optional<std::vector<uint16_t>> GetMasks();

 private:
  TcpConn conn_;
};

std::string Echo(int32_t cmd);

}  // namespace qrx::test::net
