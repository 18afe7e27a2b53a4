// Socket helpers shared by the status, monitor and control servers: waits
// on one descriptor, the full send with a deadline, exact receives that end
// when the server stops, and the options put on every accepted client.
#pragma once

#include <cstddef>
#include <cstdint>

namespace monitor {

// The send time-out in seconds: 5, or TIMEOUT_SLOWNET when it lies in 30..300
// (read once per process).
int SendTimeoutSeconds();

// One wait for reading (kind 1) or writing (kind 2); 1 ready, 0 time-out,
// -1 error. An interrupted wait is repeated with the full time-out.
int tavrSocketReady(int fd, int kind, int seconds, int microseconds);

// Sends every byte (MSG_NOSIGNAL), waiting for the socket to become
// writable at most the send time-out each time no byte could go. 0 when all
// were sent, -1 otherwise. tag names the call site in the log records.
int Send_Packet(int fd, const void* data, size_t length, int flags, int tag);

// True once the server's network side should end (stop flag or shut-down).
bool NetStopping();

// Receives exactly n bytes, waiting in short slices so that a stop is seen
// promptly. 1 when all arrived, 0 when the peer closed (before or inside the
// data), -1 on a receive error or a stop.
int RecvExact(int fd, void* buffer, size_t n);

// Reads and drops n bytes (a request body that is not used); as RecvExact.
int Drain(int fd, size_t n);

// Waits until fd is readable or the time-out (ms) passes, in slices that
// notice a stop: 1 readable, 0 time-out, -1 error or stop.
int WaitReadable(int fd, int timeoutMs);

// Waits for a client's next request in rounds of timeoutMs (an idle client
// stays connected; the first five idle rounds in a row are logged): 1 when
// data is there, -1 when the connection is to end.
int WaitForRequest(int fd, int timeoutMs);

// Non-blocking mode and the large send buffer of a client socket.
void SetSocketOptions(int fd);

}  // namespace monitor
