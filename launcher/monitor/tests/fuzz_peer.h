// What the port fuzz targets share: a connection entry of the server is run
// on one end of a socket pair holding the fuzz input (then end of data), and
// everything it answered is read back from the other end.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "launcher/core/globals.h"

namespace fuzzpeer {

// Runs serve(fd) over the input; the bytes it sent back. Aborts when the
// pair cannot be made (the run would prove nothing).
template <typename Serve>
std::string RunConnection(const uint8_t* data, size_t size, Serve serve) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  int big = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = write(sv[0], data + sent, size - sent);
    if (n <= 0) abort();
    sent += static_cast<size_t>(n);
  }
  shutdown(sv[0], SHUT_WR);
  serve(sv[1]);
  close(sv[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(sv[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  close(sv[0]);
  // A shut-down or pause command leaves its flag: the next input starts anew.
  gnStopLauncher = 0;
  gnPauseLauncher = 0;
  return out;
}

inline uint32_t BE32(const std::string& s, size_t at) {
  return (uint32_t{static_cast<uint8_t>(s[at])} << 24) | (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(s[at + 3])};
}

}  // namespace fuzzpeer
