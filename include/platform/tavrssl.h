// tavrssl: TLS client (and a small server side) over OpenSSL 3, loaded by
// name by the adapters' socket layer, which binds the 19 entries below into a
// table at its first start. The layer never links this library.
//
// Decisions taken here and kept everywhere
//   Results: every entry returns 0 for success and a non-zero code for
//   failure; the reason goes into the socket's last error (SSLLastSocketError)
//   and, for library failures, into the calling thread's error queue
//   (SSLLastError).
//   The seven settings of SSLCreate:
//     verify (i32)    0 verifies the server: its chain against the trusted
//                     certificates and its identity (host name or address)
//                     against the certificate; 1 verifies the chain only;
//                     2 verifies nothing. Identity checking is the default.
//     minVersion(i32) lowest protocol version as on the wire (0x0303 TLS 1.2,
//                     0x0304 TLS 1.3); 0 means TLS 1.2.
//     caFile, caDir   trusted certificates (PEM file, hashed directory); both
//                     null uses the system's default trust store.
//     certFile, keyFile  the client's certificate and key (PEM), or null.
//     serverName      the name the server's certificate must carry; null
//                     takes the host text given to SSLConnect (an address
//                     text is checked as an address, the all-zero address
//                     gives no identity and fails while verify is 0).
//   The five 64-bit settings travel as pointers to NUL-terminated texts that
//   the caller keeps until SSLCreate returns (they are copied or read there).
//   Time limits: each socket has one (SSLSelectMaxTimeout), in seconds, used
//   for connecting and for every wait of a handshake, receive or send; 0 waits
//   without limit. A new socket has no limit.
//   Descriptors: a socket owns its descriptor, whether it made it in
//   SSLConnect or was given it by SSLSocketSD; SSLCloseSocket closes it.
//
// Threads: contexts may be shared by threads; a socket is used by one thread
// at a time. SSLLastError reads the calling thread's queue.
#pragma once

#include <stdint.h>

#include "qrx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavrSslContext TavrSslContext;
typedef struct TavrSslSocket TavrSslSocket;

// Counts reported in SSLRecv/SSLSend on failure.
enum { TAVRSSL_TIMEOUT = -9999, TAVRSSL_SOCKET_ERROR = -9998 };

// Starts the library (idempotent). 0 on success.
QRX_EXPORT int SSLInitLib(void);
// Nothing to release with OpenSSL 3; kept for the table. Always 0.
QRX_EXPORT int SSLTermLib(void);

// Makes a client context from the seven settings above into *context
// (release with SSLDestroy). Fails when a certificate, key or trust file
// cannot be read.
QRX_EXPORT int SSLCreate(TavrSslContext** context, int32_t verify, int32_t minVersion,
                         const char* caFile, const char* caDir, const char* certFile,
                         const char* keyFile, const char* serverName);
// As SSLCreate; with `server` non-zero a server context whose certFile and
// keyFile are the server's certificate and key (SSLAccept uses it).
QRX_EXPORT int SSLCreateEx(TavrSslContext** context, int32_t server, int32_t verify,
                           int32_t minVersion, const char* caFile, const char* caDir,
                           const char* certFile, const char* keyFile, const char* serverName);
// Releases a context; sockets made from it keep what they need.
QRX_EXPORT int SSLDestroy(TavrSslContext* context);

// A new socket of a context into *socket, with no descriptor yet.
QRX_EXPORT int SSLSocket(TavrSslSocket** socket, TavrSslContext* context);
// Gives the socket an open descriptor (connected, or to be connected by
// SSLConnect); the socket owns it from now on.
QRX_EXPORT int SSLSocketSD(TavrSslSocket* socket, int descriptor);
// Ends the session (a close notice is sent when `notify` is non-zero), closes
// the descriptor and frees the socket. Accepts null.
QRX_EXPORT int SSLCloseSocket(TavrSslSocket* socket, int notify);
// Negotiates the server side on the socket's (accepted) descriptor.
QRX_EXPORT int SSLAccept(TavrSslSocket* socket);
// Connects to host:port when the socket has no descriptor or an unconnected
// one, then negotiates; on a connected descriptor it only negotiates. `host`
// is a name or an address text, `port` a decimal text or a service name.
QRX_EXPORT int SSLConnect(TavrSslSocket* socket, const char* host, const char* port);
// Receives up to `size` bytes once (*count; 0 at the end of the session).
// On failure *count is TAVRSSL_TIMEOUT or TAVRSSL_SOCKET_ERROR.
QRX_EXPORT int SSLRecv(TavrSslSocket* socket, char* buffer, int size, int* count);
// Sends all `length` bytes (*count on success, as SSLRecv on failure).
QRX_EXPORT int SSLSend(TavrSslSocket* socket, const char* data, int length, int* count);
// Bytes received and decrypted but not yet read, into *count.
QRX_EXPORT int SSLPending(TavrSslSocket* socket, int* count);

// Takes the oldest queued error text of the calling thread into `text`
// (`size` bytes, cut to fit); *code gets how many texts are still queued
// after it. Returns 0 while a text was given, 1 when the queue was empty.
QRX_EXPORT int SSLLastError(int* code, char* text, int size);
// The socket's last failure: *code a reason number, `text` its description.
// Returns 0 when there is one, 1 when none is recorded.
QRX_EXPORT int SSLLastSocketError(TavrSslSocket* socket, int* code, char* text, int size);

// Texts about the negotiated session, cut to `size` bytes: the server's
// certificate (subject, issuer, verification result), the protocol version,
// the cipher suite and its strength. 1 when there is no session.
QRX_EXPORT int SSLGetPeerCertInfo(TavrSslSocket* socket, char* text, int size);
QRX_EXPORT int SSLGetMethodInfo(TavrSslSocket* socket, char* text, int size);
QRX_EXPORT int SSLGetCipherInfo(TavrSslSocket* socket, char* text, int size);
// The socket's time limit in seconds (0: none).
QRX_EXPORT int SSLSelectMaxTimeout(TavrSslSocket* socket, long seconds);

#ifdef __cplusplus
}  // extern "C"
#endif
