// Limits on the peers of a server-mode socket watch: how many connections
// one watch holds at once, how long a connection may stay silent, and how
// many bytes of messages not yet whole all connections of the process hold
// together. They come from the environment at adapter start, so that peers
// cannot use up the event server's threads, descriptors and memory by
// connecting and waiting, or by sending large messages slowly.
#include <cstdlib>

#include "base/wholenumber.h"
#include "sockt.h"

namespace sockt {
namespace {

// A whole number in [0, max] from the environment, or fallback when the
// variable is unset or holds anything else.
int64_t Setting(const char* name, int64_t fallback, int64_t max) {
  const char* v = getenv(name);
  int64_t n = 0;
  return v != nullptr && base::ParseWholeNumber(v, 0, max, &n) ? n : fallback;
}

}  // namespace

PeerLimits ReadPeerLimits() {
  PeerLimits l;
  l.maxConnections = Setting("ZN_SOCKET_MAX_CONNECTIONS", kDefaultMaxConnections, 1000000);
  if (l.maxConnections == 0) l.maxConnections = kDefaultMaxConnections;
  l.idleSeconds = Setting("ZN_SOCKET_IDLE_SECONDS", kDefaultIdleSeconds, kNoLimit);
  l.maxHeldBytes = Setting("ZN_SOCKET_MAX_HELD_BYTES", kDefaultMaxHeldBytes, int64_t(1) << 40);
  if (l.maxHeldBytes == 0) l.maxHeldBytes = kDefaultMaxHeldBytes;
  return l;
}

}  // namespace sockt
