// Putting SSL onto an open plain connection (after a STLS or STARTTLS reply):
// the slot's SSL socket takes over the connected descriptor and negotiates.
// The server's identity is checked against the host text the caller gives,
// since the connection is already made and the library only negotiates.
#include "adapters/common/sslsocks.h"
#include "session.h"

extern "C" QRX_EXPORT int UpgradeConnectionToSSL(WSInfo* ws, const char* hostText, const char* portText) {
  LogInfo* log = ws->log != nullptr ? ws->log : ws->ownLog;
  if (ws->sslContext == nullptr || !WSASocketQRX(ws, 1)) {
    emsg(log, "Failure: SSL session NOT allocated.");
    return 0;
  }
  if (!SetSSLReuseCleanSocket(ws)) {
    emsg(log, "Failure: SSL session failed during handshake protocol preparation.");
    return 0;
  }
  if (WSAConnectSSL(ws, hostText, portText)) {
    msg(log, "SSL connection established with target server, %s.", hostText ? hostText : "");
    return 1;
  }
  emsg(log, "Failure: SSL connection NOT established with target server, %s, on port, %s.",
       hostText ? hostText : "", portText ? portText : "");
  _Disconnect2(ws, 1, 0, 0);
  return 0;
}
