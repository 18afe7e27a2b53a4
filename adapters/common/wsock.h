// WSInfo and the socket layer: a blocking, time-limited TCP client over IPv4
// and IPv6 for one mail session. Every operation logs its failures into the
// context's log and returns 1 for success, 0 for failure. Waits use poll, so
// descriptors above 1023 work. While sslContext is set, socket, connect,
// receive, send, close and the time limits go through the SSL library bound
// at run time (sslsocks.h); otherwise every operation uses the system sockets.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/time.h>

#include "log.h"
#include "qrx_export.h"

enum { WS_SLOTS = 3, WS_BUFFER = 4096 };

struct WSInfo {
  int64_t clientId;
  LogInfo* log;
  LogInfo* ownLog;
  int32_t sock[WS_SLOTS];
  char replyLine[1024];
  char data[WS_SLOTS][WS_BUFFER];
  char* readPos[WS_SLOTS];
  int32_t unread[WS_SLOTS];
  char sendScratch[1024];
  char successChars[6];
  char failChars[6];
  char dataGoChars[8];
  int32_t multiLineReplies;
  int32_t dataOnFailure;
  int32_t moreNoErr;
  char tagSeparator;
  char tag[32];
  char cmdFormat[32];
  char resetCmd[7];
  uint32_t sessionFlags;
  char replyClass;
  int32_t replyCode;
  int32_t altSelected;
  int32_t lsnSelected;
  int32_t lastError;
  uint32_t recvMode;
  int32_t recvExpected;
  int32_t endOfData;
  char cmdBuffer[2048];
  char lastFailText[1024];
  int32_t lastFailCode;
  struct timeval selectTimeout;
  struct timeval* selectTimeoutPtr;
  int64_t maxTimeout;
  int32_t timedOut;
  char successValues[1024];
  int32_t successValuesOn;
  char failValues[1024];
  int32_t failValuesOn;
  int32_t captureLine;
  char* capturedLine;
  char* lineEnd;
  int32_t recordWidth;
  char padChar;
  void* sslContext;
  void* sslSaved;
  void* sslSock[WS_SLOTS];
  struct in_addr reconnectAddr;
  uint16_t reconnectPort;
  int32_t reconnectOn;
  int32_t reconnectArmed;
  int32_t sslCloseArg;
  int32_t ipv6;
};

extern "C" {

// A new zero-filled context with every slot closed; freed with free().
QRX_EXPORT WSInfo* WSANewContext(LogInfo* log);

QRX_EXPORT int WSAStart(WSInfo* ws);
QRX_EXPORT int WSATerm(WSInfo* ws);
// Before a context's block is freed: closes what it still holds open and
// ends its client start (see wsock.cpp).
QRX_EXPORT void WSAEndContext(WSInfo* ws);
QRX_EXPORT int WSAWhoAmI(WSInfo* ws, char* buffer);
QRX_EXPORT uint32_t WSAHostIP(const char* text);
QRX_EXPORT int WSAIPversion(const char* text);
QRX_EXPORT int WSADetermineIPtype(WSInfo* ws, const char* host, const char* service);
QRX_EXPORT uint16_t GetPort(WSInfo* ws, const char* text);
QRX_EXPORT int WSASocketIndex(WSInfo* ws);
QRX_EXPORT int _wsock(WSInfo* ws);
QRX_EXPORT int WSASocketQRX(WSInfo* ws, int type);
QRX_EXPORT int WSAConnectQRX(WSInfo* ws, const struct in_addr* address, uint16_t port);
QRX_EXPORT int WSAConnectQRXIPv6(WSInfo* ws, const struct in6_addr* address, uint16_t port);
QRX_EXPORT int WSASendQRX(WSInfo* ws, const char* data, int length, int* sent);
QRX_EXPORT int WSARecvQRX(WSInfo* ws, char* buffer, int size, int* received);
QRX_EXPORT int WSACloseSocket(WSInfo* ws);
QRX_EXPORT int WSASelect(WSInfo* ws, int* readMask, int* writeMask, int* exceptMask);
QRX_EXPORT int WSASetSelectTimeout(WSInfo* ws, long seconds);
QRX_EXPORT int WSASetSelectTimeoutMS(WSInfo* ws, long milliseconds);
QRX_EXPORT int WSASetSelectMaxTimeout(WSInfo* ws, long seconds);
QRX_EXPORT int WSACatch(WSInfo* ws, int error, const char* name);
QRX_EXPORT int WSACatchDefault(WSInfo* ws, const char* name, int error);

// The one retry of a system call interrupted while blocking (error 115).
// WSACancel logs "<name>: Blocking call canceled." and clears lastError.
// WSARetry: the first time (*retried 0) cancels, sets *retried and returns 1
// (try once more); after that logs "<name>: Couldn't cancel blocking call."
// and returns 0.
QRX_EXPORT int WSACancel(WSInfo* ws, const char* name);
QRX_EXPORT int WSARetry(WSInfo* ws, int* retried, const char* name);

// Counters shared by the process's sessions, changed under the layer's one
// lock: the new value (compare-exchange: the old one, `value` stored only
// when the target held `expected`).
QRX_EXPORT long long InterlockedIncrement(long long* counter);
QRX_EXPORT long long InterlockedDecrement(long long* counter);
QRX_EXPORT long long myInterlockedCompareExchange(long long* target, long long value, long long expected);

// The layer's state: one token owns it at a time; the owner may take it
// again (the token counts its holds), others wait until the owner has
// released every hold.
QRX_EXPORT void AcquireState(long long* token);
QRX_EXPORT void ReleaseState(long long* token);

}  // extern "C"

// Started clients of the process (tests and diagnostics).
long WSAClientCount();
// The socket library banner of a trace prolog.
void WSProlog(LogInfo* log);
