// POP3 login and session: connect, greeting, APOP or USER/PASS (each method
// on a new connection unless -multlogin), the UIDL listing, and the logoff
// that keeps or undoes the deletions of the session.
#include <stdio.h>
#include <string.h>

#include <string>

#include "adapters/common/jobs.h"
#include "inet_session.h"
#include "mailcore.h"
#include "platform/enclib.h"
#include "pop3login.h"
#include "session.h"

namespace {

WSInfo* Ws(InetSession* pop) {
  WSInfo* ws = pop->instance->session;
  ws->log = &pop->instance->trace;
  return ws;
}

int ApopLogin(InetSession* pop, WSInfo* ws, LogInfo* log) {
  const char* lt = strchr(pop->greeting, '<');
  const char* gt = lt ? strchr(lt, '>') : nullptr;
  if (lt == nullptr || gt == nullptr) {
    emsg(log, "Server does not appear to support APOP authentication (missing or invalid timestamp in greeting).");
    return 0;
  }
  std::string text(lt, static_cast<size_t>(gt - lt + 1));
  text += pop->secret[0] ? pop->secret : pop->instance->pass;
  MD5String(text.c_str(), pop->digest);
  MD5HexPrint(pop->digest, pop->digestHex);
  return _SendCmd(ws, ws->successChars, "APOP %s %s", pop->instance->user, pop->digestHex);
}

}  // namespace

int UserPassLogin(WSInfo* ws, const char* user, const char* password, const char* account,
                  char continueChar) {
  char chars[16];
  snprintf(chars, sizeof chars, "%c%s", continueChar, ws->successChars);
  if (user != nullptr && user[0] != '\0') {
    if (!_SendCmd(ws, chars, "USER %s", user)) return 0;
    if (ws->replyClass != continueChar) return 1;
  }
  if (!_SendCmd(ws, chars, "PASS %s", password ? password : "")) return 0;
  if (ws->replyClass != continueChar) return 1;
  if (account != nullptr && account[0] != '\0' && !_SendCmd(ws, chars, "ACCT %s", account)) return 0;
  return 1;
}

int RM_POP3Login(InetSession* pop) {
  WSInfo* ws = Ws(pop);
  LogInfo* log = ws->log;
  pop->loggedIn = 0;
  if (!WSAStart(ws)) return 0;
  if (pop->loginMethods[0] == 0) pop->loginMethods[0] = 2;
  bool in = false;
  for (int m = 0; m < 2 && pop->loginMethods[m] != 0 && !in; ++m) {
    if (ws->sock[0] < 0) {
      if (!ConnectToServer(ws, pop->server, "pop3")) {
        WSATerm(ws);
        return 0;
      }
      if (!RecvLine(ws, pop->greeting, sizeof pop->greeting, ws->successChars)) {
        if (!_Disconnect(ws, 0, 1)) EOJ(pop->instance, LOGCLOSE_TERMINATED);
        else WSATerm(ws);
        emsg(log, "No connection.");
        return 0;
      }
    }
    if (pop->loginMethods[m] == 1) {
      in = ApopLogin(pop, ws, log) != 0;
    } else {
      const char* password = pop->instance->pass[0] ? pop->instance->pass : pop->secret;
      in = UserPassLogin(ws, pop->instance->user, password, nullptr, '+') != 0;
    }
    if (!in && m == 0 && pop->loginMethods[1] != 0 && !pop->multLogin) _Disconnect(ws, 0, 0);
  }
  if (in) {
    pop->loggedIn = 1;
    return 1;
  }
  if (ws->sock[0] >= 0) _Disconnect(ws, 0, 0);
  WSATerm(ws);
  emsg(log, "Could not login to POP3 maildrop.");
  return 0;
}

int RM_POP3GetUIDL(InetSession* pop) {
  WSInfo* ws = Ws(pop);
  if (!pop->uidlLoaded) {
    pop->uidlLoaded = 1;
    memset(&pop->uidlListing, 0, sizeof pop->uidlListing);
    ws->recvMode |= RECV_CRLF;
    const int ok = _SendCmdMLmio(ws, &pop->uidlListing, "UIDL");
    ws->recvMode &= ~RECV_CRLF;
    if (!ok) {
      tavriokillrw(&pop->uidlListing);
      emsg(ws->log, "Server does not appear to support UIDL command (see documentation).");
      return 0;
    }
    _tavrio_initw(&pop->uidlListing);
  }
  if (pop->uidlListing.pInbuf == nullptr) return 0;
  if (pop->uidlRestart) {
    pop->uidlRestart = 0;
    _tavrio_reset(&pop->uidlListing);
  }
  int previous = -1;
  for (;;) {
    char line[1057];
    const int32_t n = tavrreaddelim(&pop->uidlListing, line, sizeof line - 1, "\r\n", 2);
    if (n <= 0) return 0;
    line[n] = '\0';
    int number = 0;
    char id[1024];
    if (sscanf(line, "%d %1023s", &number, id) != 2) return 0;
    if (number < previous) pop->uidlRestart = 1;
    previous = number;
    if (number >= *pop->currentMessage) {
      snprintf(pop->uid, sizeof pop->uid, "%s", id);
      return 1;
    }
  }
}

// The logoff is the POP3 commit: the server removes the messages marked for
// deletion only when QUIT succeeds. Returns 1 when the session ended as
// asked, 0 when deletions were to be kept and the QUIT was not confirmed
// (the messages then stay on the server and must not be counted as taken).
int RM_POP3Logoff(InetSession* pop, int keepDeletions) {
  if (!pop->loggedIn) return 1;
  pop->loggedIn = 0;
  WSInfo* ws = Ws(pop);
  ws->replyLine[0] = '\0';
  _Disconnect(ws, 0, keepDeletions ? 0 : 1);
  const bool quitConfirmed = !ws->timedOut && ws->replyLine[0] == '+';
  WSATerm(ws);
  if (keepDeletions && !quitConfirmed) {
    emsg(ws->log,
         "The server did not confirm QUIT; the messages marked for deletion may or may not have been removed.");
    // Whichever call sent it answers for it (the receive, its clean-up or
    // the card's logoff): the instance that sent it keeps the fact.
    if (pop->instance != nullptr && pop->instance->mci != nullptr) pop->instance->mci->app.quitUnconfirmed = 1;
    return 0;
  }
  return 1;
}
