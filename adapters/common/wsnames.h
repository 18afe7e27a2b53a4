// The socket layer's host and service look-ups and socket-address helpers,
// beside the client operations of wsock.h. Look-ups are thread-safe: an IPv4 host entry or a service entry lives in
// storage of the calling thread until that thread's next look-up of the
// same kind; an IPv6 address list belongs to the caller (freeaddrinfo).
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>

#include "wsock.h"

extern "C" {

// The IPv4 address (network order) of a dotted literal at the start of the
// text is WSAHostIP (wsock.h); this is the IPv6 one: a new 28-byte socket
// address of family AF_INET6 (free it with free()), or null.
QRX_EXPORT struct sockaddr_in6* WSAHostIPv6(const char* text);

// Resolves an IPv4 host, by address when it is a literal, else by name.
// 1 when the look-up ran (`entry` set only when found), 0 on a socket error.
QRX_EXPORT int WSAHostData(WSInfo* ws, const char* host, struct hostent** entry);
// Resolves host and service (any family, stream sockets). 1 when the
// look-up ran (`list` set only when found), 0 on a socket error.
QRX_EXPORT int WSAHostDataIPv6(WSInfo* ws, const char* host, struct addrinfo** list,
                               const char* service);
// Looks a TCP service up by its name; with a null or empty name the port
// (network byte order) is used instead. Returns 1 once the look-up has run
// (`entry` set only on a hit), and 0 straight away for an empty name and port 0.
QRX_EXPORT int WSAServiceData(WSInfo* ws, const char* name, uint16_t port, struct servent** entry);
// 1 when the TCP service of `port` (network order) is called `name` or has
// it among its aliases.
QRX_EXPORT int CheckPort(WSInfo* ws, uint16_t port, const char* name);

// Verbose-level dumps of look-up results.
QRX_EXPORT void WriteHostData(WSInfo* ws, const struct hostent* entry);
QRX_EXPORT void WriteHostDataIPv6(WSInfo* ws, const struct addrinfo* list);
QRX_EXPORT void WriteServiceData(WSInfo* ws, const struct servent* entry);

// Socket addresses from an address and a port, both in network order.
QRX_EXPORT void WSAFillSockAddr(struct sockaddr_in* address, const struct in_addr* ipv4, uint16_t port);
QRX_EXPORT void WSAFillSockAddrIPv6(struct sockaddr_in6* address, const struct in6_addr* ipv6,
                                    uint16_t port);

}  // extern "C"
