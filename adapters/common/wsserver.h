// The socket layer's server side: bind a port (or the first free one of a
// range), read the bound name back, listen, and accept within the time limit.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "wsock.h"

extern "C" {

// Server side, on the current slot (usually the listening slot, selected
// with lsnSelected). WSABind binds the wildcard address of the context's
// family, trying the ports (host order) from `firstPort` towards `lastPort`
// while they are in use; the port bound comes back in `port` (host order),
// the system's choice when `firstPort` is 0.
QRX_EXPORT int WSABind(WSInfo* ws, uint16_t firstPort, uint16_t lastPort, uint16_t* port);
// The bound address and port (network order); for IPv6 the 16 address bytes
// go to `ipv6` (may be null) and `ipv4` is cleared.
QRX_EXPORT int WSASockName(WSInfo* ws, struct in_addr* ipv4, uint16_t* port, unsigned char* ipv6);
QRX_EXPORT int WSAListen(WSInfo* ws, int backlog);
// Waits for a connection within the time limit (as WSARecvQRX waits for
// data) and accepts it into `newSocket`, close-on-exec.
QRX_EXPORT int WSAAcceptQRX(WSInfo* ws, int* newSocket);

}  // extern "C"
