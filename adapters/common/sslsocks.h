// The SSL and SOCKS services of the socket layer, from the libraries tavrssl
// and tavrsocks bound by name at the layer's first start. A missing library
// only makes its service unavailable. While a context's sslContext is set,
// the layer's socket, connect, receive, send, close and time-limit calls go
// through the SSL library (the hooks below, called from wsock.cpp).
#pragma once

#include <stdint.h>

#include "qrx_export.h"
#include "wsock.h"

extern "C" {

// The seven settings pass through unchanged to the SSL library's SSLCreate
// (include/platform/tavrssl.h says what they mean).
QRX_EXPORT int WSAEnableSSL(WSInfo* ws, int32_t s1, int32_t s2, const char* s3, const char* s4,
                            const char* s5, const char* s6, const char* s7);
QRX_EXPORT int WSADisableSSL(WSInfo* ws);
// Non-zero parks the SSL context (plain exchanges follow); 0 restores it.
QRX_EXPORT int WSASetSSL(WSInfo* ws, int park);
QRX_EXPORT int SetSSLReuseCleanSocket(WSInfo* ws);
QRX_EXPORT int WSAConnectSSL(WSInfo* ws, const char* hostText, const char* portText);
QRX_EXPORT int WSANegotiateSSLConnection(WSInfo* ws, const char* hostText, const char* portText);
// `targetHost` is "host:port" (the SOCKS library's convention); the server
// text "scheme://host:port" (include/platform/tavrsocks.h).
QRX_EXPORT int WSAConnectSOCKS(WSInfo* ws, const char* targetHost, const char* socksServerText);
QRX_EXPORT int ConnectToServerSOCKS(WSInfo* ws, const char* socksHost, const char* socksPort,
                                    const char* targetHost);
QRX_EXPORT int SSLCatch(WSInfo* ws, int rc, const char* name, int withSocketError);
QRX_EXPORT int SSLDummy(void);
QRX_EXPORT void FreeSSL(void);

}  // extern "C"

// Hooks of the socket layer (wsock.cpp). Loading runs inside the serialized
// first start; 0 when the SSL library's start fails.
int WSALoadBoundLibraries(WSInfo* ws);
int SSLSocketQRX(WSInfo* ws, int type);
int SSLConnectAddress(WSInfo* ws, int family, const void* address, uint16_t port);
int SSLRecvQRX(WSInfo* ws, char* buffer, int size, int* received);
int SSLSendQRX(WSInfo* ws, const char* data, int length, int* sent);
int SSLCloseQRX(WSInfo* ws);
void SSLPassTimeout(WSInfo* ws, long seconds);
