// tavrsocks: a SOCKS client (versions 4, 4a and 5), loaded by name by the
// adapters' socket layer, which looks up SOCKSConnect only.
//
// Decisions taken here and kept everywhere
//   The target: "host:port" ("[v6-address]:port" for an IPv6 literal); the
//   port is a decimal number or a TCP service name.
//   The proxy: "scheme://[user:password@]host:port" with the schemes
//     socks    version 5, falling back to 4a when the proxy does not speak 5
//     socks5   version 5 only (user name and password by RFC 1929 when given)
//     socks4a  version 4a (the proxy resolves the target's name)
//     socks4   version 4 (the target's name resolved here, IPv4 only)
//   Version 5 hands names to the proxy to resolve.
//   Results: 0 success; the proxy's refusal as it answered: version 5 replies
//   1-8, version 4 replies 91-93; 255 when the proxy accepts none of the
//   offered authentication methods, 256 when it refuses the user name and
//   password; 257 a malformed reply; 258 a malformed target or proxy text;
//   1000 + errno for a local failure (1110 a time-out).
//   Time limit: 30 seconds for the whole negotiation, from connecting to the
//   proxy to its last reply, however steadily it answers (QRX_SOCKS_TIMEOUT
//   in seconds overrides it).
//   The server actually used is written without user name and password.
//
// Threads: any thread; the call keeps no state between calls.
#pragma once

#include "qrx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Connects a new stream socket to `target` through the proxy `server`.
// On success *descriptor is the connected socket (blocking, close-on-exec),
// owned by the caller, and `usedServer` (512 bytes) names the proxy used.
// On failure *descriptor is -1.
QRX_EXPORT int SOCKSConnect(const char* target, const char* server, char* usedServer,
                            int* descriptor);

#ifdef __cplusplus
}  // extern "C"
#endif
