// The listening sockets of the status, monitor and control ports, opened at
// start-up before the server says it is running: a port that cannot be
// opened fails the start, naming the port, the address and the reason, so
// that a server never runs without its ports (or with another program
// answering on them).
// Threads: called from the start-up thread only.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace monitor {

// One address to listen on.
struct ListenAddress {
  sockaddr_storage addr{};
  socklen_t length = 0;
  std::string shown;  // the numeric form, for messages
  // A failure to bind it fails the start even when another address binds
  // (an address the operator named); for the others only "in use" does.
  bool required = false;
};

// The addresses for a ListenAddress value: empty gives the loopback
// addresses 127.0.0.1 and ::1; a numeric address gives itself; a name gives
// every address it resolves to. A name that does not resolve gives the
// loopback addresses and a warning naming it in *warning.
std::vector<ListenAddress> ListenAddressesFor(const std::string& setting, std::string* warning);

struct PortSockets {
  std::vector<int> fds;
  uint16_t port = 0;   // the bound port (the system's choice for 0)
  std::string error;   // why the port could not be opened; empty when it was
};

// Binds and listens on `port` at every address. An address in use is tried
// again every half second, ten times, unless stopping() turns true. On an
// error every socket opened is closed again and only `error` is set.
PortSockets OpenPortSockets(const char* portName, uint16_t port, const std::vector<ListenAddress>& addresses,
                            bool (*stopping)());

}  // namespace monitor
