// Socket helpers shared by the status, monitor and control servers: the send
// time-out, the stop test of their waits, and the options put on every
// accepted client. The waits, sends and time-outs of a served client are in
// clientconn.h.
#pragma once

#include "sysio/peer_reader.h"

namespace monitor {

// The send time-out in seconds: 5, or TIMEOUT_SLOWNET when it lies in 30..300
// (read once per process). A client that takes no byte of what waits for it
// for this long is dropped.
int SendTimeoutSeconds();

// True once the server's network side should end: the stop flag and the
// socket shut-down flag both set. A stop alone keeps the clients served while
// the running maps finish, so that they can still ask and see the final
// state; the exit path sets the shut-down flag after that state went out.
bool NetStopping();
// The same as the stop that ends the waits of the peer reader.
sysio::StopSignal PortStop();

// Non-blocking mode and the large send buffer of a client socket.
void SetSocketOptions(int fd);

}  // namespace monitor
