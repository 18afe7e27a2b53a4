// One client connection of kxqmd: reads requests, runs them on the engine,
// answers. A connection that ends without a disconnect request has its unit
// of work backed out.
#pragma once

#include <atomic>

#include "platform/kx/engine.h"

namespace kx {

// Serves fd until the client disconnects or goes away; does not close fd.
// Sets *stop_daemon when an administration command asks the daemon to end.
void ServeConnection(Engine& engine, int fd, std::atomic<bool>* stop_daemon);

}  // namespace kx
