// One client connection of kxqmd: reads requests, runs them on the engine,
// answers. A connection that ends without a disconnect request has its unit
// of work backed out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/kx/engine.h"
#include "platform/kx/frame_inbox.h"
#include "platform/kx/wire.h"

namespace kx {

// What one connection may do and hold.
struct ServeOptions {
  // Administration (define, alter, delete, stop) is served only where the
  // peer is known to be the daemon's owner: its Unix socket, mode 0600. The
  // TCP port also serves the users the operator allowed, so there it is
  // refused.
  bool admin = false;
  // The peer's login name as the daemon learned it: the sender every message
  // it puts carries. A different name claimed at connect is ignored (and
  // logged).
  std::string identity;
  // Whether the peer may set a message's identity itself (see Session).
  bool may_set_context = false;
  // Not empty: the peer may not use the daemon; its first request is answered
  // with "not authorized" and this text, and the connection ends.
  std::string refusal;
  uint32_t max_frame = kMaxFrame;       // larger requests end the connection
  InFlightBudget* budget = nullptr;     // shared by all connections; none: unbounded
  const char* peer = "connection";      // how refusals name the connection
  // A connection that sends nothing for this long between requests is
  // closed (0: never).
  std::chrono::seconds idle{0};
  // One request must be whole this long after its first byte, else the
  // connection is closed (0: never).
  std::chrono::seconds request{0};
};

// Serves fd until the client disconnects or goes away; does not close fd.
// Sets *stop_daemon when an administration command asks the daemon to end.
// A request larger than the cap, one that would pass the budget, and an idle
// or slow connection end the connection with a line on standard error.
void ServeConnection(Engine& engine, int fd, std::atomic<bool>* stop_daemon, const ServeOptions& options);

}  // namespace kx
