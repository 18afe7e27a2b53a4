// The POP3 side of the INET family: its option pass (server, credentials,
// login methods, time limit) and its operations over the server session:
// STAT, TOP for the header lines, RETR into the MIME parser, DELE.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <sstream>
#include <string>

#include "adapters/common/flags.h"
#include "adapters/common/result.h"
#include "adapters/common/wsock.h"
#include "base/secrets.h"
#include "inet_session.h"
#include "linesafe.h"
#include "mime.h"
#include "pop3login.h"
#include "recvlimits.h"
#include "session.h"
#include "option_tables.h"
#include "outbound.h"

namespace {

InetSession* S(void* s) { return static_cast<InetSession*>(s); }


void AddMethod(InetSession* s, int method) {
  for (int32_t& slot : s->loginMethods) {
    if (slot == 0) {
      slot = method;
      return;
    }
  }
}

// The trace prolog of the POP3 pass: the library banners.
void doMD5Prolog(LogInfo* log) {
  WSProlog(log);
  MailProlog(log);
  vmsg(log, "Mail services: POP3 receive, SMTP send.");
  vmsg(log, "MD5 digests as described in RFC 1321.");
  vmsg(log, "MD5 digests are used for APOP logins only.");
}

}  // namespace

int DefaultMailTimeout() {
  for (const char* name : {"QRX_MAIL_SERVER_TIMEOUT_IN_SECS", "QRIX_MAIL_SERVER_TIMEOUT_IN_SECS"}) {
    const char* v = getenv(name);
    if (v == nullptr || *v == '\0') continue;
    char* end = nullptr;
    const long n = strtol(v, &end, 10);
    if (end != v && *end == '\0' && n >= 0 && n <= 999999) return static_cast<int>(n);
    break;
  }
  return 120;
}

int POP3Flags(AdapterInstance* inst, MailCoreInfo* table) {
  InetSession* s = S(table->provider);
  if (s == nullptr) return 0;
  MailApplication& app = table->app;
  char proto[33] = "", login[129] = "", timeout[33] = "";
  int32_t loginFound = 0, apop = 0, userpass = 0;
  MailSubTables subs(inst, app);
  FlagDef loginSubs[] = {FlagRow("-apop", nullptr, &apop, 0, nullptr),
                         FlagRow("-userpass", nullptr, &userpass, 0, nullptr), FlagEnd()};
  std::vector<FlagDef> rows = HeadRows(inst, subs);
  Append(rows, {FlagRow("-login", "-l", &loginFound, sizeof login, login, 1, loginSubs, "login method"),
                FlagRow("-server", "-svr", nullptr, sizeof s->server, s->server, 1, nullptr, "mail server name"),
                FlagRow("-user", "-u", nullptr, sizeof inst->user, inst->user, 1, nullptr, "user id"),
                FlagRow("-pass", "-p", nullptr, sizeof inst->pass, inst->pass, 1, nullptr, "password")});
  Append(rows, MessageRows(inst));
  Append(rows, GroupRows(app, subs));
  Append(rows, {FlagRow("-secret", nullptr, nullptr, sizeof s->secret, s->secret),
                FlagRow("-raw", nullptr, &s->raw, 0, nullptr),
                FlagRow("-multlogin", nullptr, &s->multLogin, 0, nullptr),
                FlagRow("-proto", "-pr", nullptr, sizeof proto, proto, 1, nullptr, "mail protocol"),
                FlagRow("-timeout", nullptr, nullptr, sizeof timeout, timeout, 1, nullptr, "timeout for connection to mail server"),
                FlagRow(FLAG_CATCHALL, nullptr, nullptr, sizeof s->server, s->server), FlagEnd()});

  // 1. The option sources.
  const bool optionsOk = ProcessFlagsEx(inst, rows.data(), doMD5Prolog) != 0;
  LogInfo* log = &inst->trace;
  if (inst->helpFound) return 0;

  // 2. Protocol word.
  if (proto[0] == '\0') {
    vmsg(log, "Using POP3 protocol.");
  } else if (strcasecmp(proto, "INET") == 0) {
    vmsg(log, "Using default INET protocol POP3.");
    snprintf(proto, sizeof proto, "POP3");
  } else if (strcasecmp(proto, "POP3") != 0) {
    msg(log, "Unrecognized protocol '%s' ignored; POP3 will be used.", proto);
  }
  // 3. Fetch unit and bursts decide -all.
  SettleAllOption(inst);
  // 4. The session belongs to the instance.
  s->instance = inst;
  s->currentMessage = &s->ownMessage;
  if (!OwnSessionContext(inst)) return 0;
  inst->session->log = &inst->trace;
  inst->session->recvMode = 9;
  // An option without its value was refused, naming it (the result holds it).
  if (!optionsOk) return 0;
  // 5. Server.
  if (s->server[0] == '\0') {
    rmsg(log, -101, "No server was specified.");
    return 0;
  }
  // A word the command reader took as the server may be a password typed
  // joined to its option ("-passsecret"): shown masked.
  msg(log, "POP3 Server '%s' will be used.", base::MaskSecrets(s->server).c_str());
  // 6. Login methods.
  s->loginMethods[0] = s->loginMethods[1] = 0;
  if (apop || userpass) {
    // Methods named as sub-options are the whole list: a user who asked for
    // APOP alone never has the secret sent in clear by PASS first.
    if (login[0] != '\0') msg(log, "Login methods '%s' ignored: the sub-options name the methods.", login);
    if (userpass) AddMethod(s, 2);
    if (apop) AddMethod(s, 1);
  } else if (loginFound) {
    std::stringstream list(login[0] ? login : "USERPASS,APOP");
    std::string word;
    while (std::getline(list, word, ',')) {
      if (strcasecmp(word.c_str(), "APOP") == 0) AddMethod(s, 1);
      else if (strcasecmp(word.c_str(), "USERPASS") == 0) AddMethod(s, 2);
      else if (strcasecmp(word.c_str(), "KPOP") == 0 || strcasecmp(word.c_str(), "AUTH") == 0)
        msg(log, "Login method '%s' has not been implemented.", word.c_str());
      else msg(log, "Unknown login method '%s' ignored.", word.c_str());
    }
    // The user named the methods to use: when none of them can be used, the
    // password is never sent in clear by USER and PASS in their place.
    if (s->loginMethods[0] == 0) {
      msg(log, "None of the login methods '%s' can be used (APOP, USERPASS): the password is not sent by "
               "another method.", login);
      rmsg(log, MAIL_VALUE_REFUSED, "Option -login refused: no method of '%s' can be used.", login);
      return 0;
    }
  }
  if (s->loginMethods[0] == 0) s->loginMethods[0] = 2;
  // 7. Credentials.
  if (inst->user[0] == '\0' || (inst->pass[0] == '\0' && s->secret[0] == '\0')) {
    rmsg(log, -102, "No logon credentials supplied.");
    return 0;
  }
  // They go into USER, PASS and APOP lines as they are.
  if (!RefuseBrokenValues(log, {{"-user", inst->user}, {"-pass", inst->pass}, {"-secret", s->secret}}))
    return 0;
  // 8. Time limit, the default settled once per process.
  static const int kDefault = DefaultMailTimeout();
  const int seconds = MailTimeoutSeconds(log, timeout, kDefault);
  if (seconds < 0) return 0;
  table->sessionFlag = 1;
  s->timeoutSeconds = seconds;
  WSASetSelectMaxTimeout(inst->session, s->timeoutSeconds);
  WSASetSelectTimeout(inst->session, s->timeoutSeconds);
  return 1;
}

int POP3MsgIDSize(void*) { return 1024; }
int POP3MsgHNDSize(void*) { return 4; }
int POP3DBEntTyp(void*) { return 85; }

int POP3FreeMemory(void* s) {
  if (S(s) == nullptr) return -1;
  if (S(s)->uidlLoaded || S(s)->uidlListing.pOutbuf || S(s)->uidlListing.pInbuf) {
    tavriokillrw(&S(s)->uidlListing);
    S(s)->uidlLoaded = 0;
    S(s)->uidlRestart = 0;
  }
  if (S(s)->header.pOutbuf || S(s)->header.pInbuf) tavriokillrw(&S(s)->header);
  S(s)->headerLoaded = 0;
  return 0;
}


namespace {

// The context is shared between the cards of one session: whoever uses it
// logs into its own trace.
WSInfo* Ws(InetSession* s) {
  WSInfo* ws = s->instance->session;
  ws->log = &s->instance->trace;
  return ws;
}
LogInfo* Log(InetSession* s) { return &s->instance->trace; }

const char* const kGroupHeaders[4] = {"From:", "To:", "cc:", "bcc:"};

// A multi-line command into a fresh buffer, lines stored with CR LF ends.
// With `headerOnly` the buffer keeps the header lines alone, whatever the
// server sends after them.
// A message with a line over the line bound is read to its end and
// dropped: `over` gets RECV_OVER_LINE, and the session stays in step for
// the next message.
int FetchInto(InetSession* s, tavriobuf* buf, const char* command, int number, bool headerOnly,
              unsigned* over) {
  memset(buf, 0, sizeof *buf);
  WSInfo* ws = Ws(s);
  const unsigned bits = RECV_CRLF | RECV_KEEP_STEP | (headerOnly ? static_cast<unsigned>(RECV_HEADER_ONLY) : 0u);
  ws->recvMode |= bits;
  const int ok = _SendCmdMLmio(ws, buf, command, number);
  *over = ws->recvMode & RECV_OVER_LINE;
  ws->recvMode &= ~(bits | RECV_OVER_LINE);
  if (!ok) {
    tavriokillrw(buf);
    return 0;
  }
  _tavrio_initw(buf);
  return 1;
}

// The current message cannot be read: it stays on the server, named with
// `why`, and the receive goes on with the next one.
int Unreadable(InetSession* s, const std::string& why) {
  const int32_t number = *s->currentMessage;
  msg(Log(s), "Message %d cannot be read: %s.", number, why.c_str());
  if (MailCoreInfo* t = s->instance->mci) {
    snprintf(t->app.unreadable, sizeof t->app.unreadable, "%s", why.c_str());
    t->app.unreadableNumber = number;
  }
  return MAIL_UNREADABLE;
}

// The size the server lists for the current message, or -1 when it lists
// none (a refusal, an answer without a size): the bound on what RETR reads
// then holds alone.
int64_t ListedSize(InetSession* s) {
  WSInfo* ws = Ws(s);
  if (!_SendCmdNoErr(ws, ws->successChars, 1, "LIST %d", *s->currentMessage)) return -1;
  int number = 0;
  long long size = -1;
  if (sscanf(ws->replyLine, "+OK %d %lld", &number, &size) != 2 || number != *s->currentMessage || size < 0)
    return -1;
  return size;
}

int Fetch(InetSession* s, int* count, tavriobuf* card) {
  if (s->retrieved) return 0;
  // A message larger than the bound is left on the server before a byte of
  // it is read: read, it would end the session for the messages after it.
  const int64_t listed = ListedSize(s);
  if (listed > MailMaxMessageBytes())
    return Unreadable(s, "a size over " + std::to_string(MailMaxMessageBytes()) +
                             " bytes (QRX_MAIL_MAX_MESSAGE_BYTES): " + std::to_string(listed) + " bytes");
  tavriobuf message;
  unsigned over = 0;
  if (!FetchInto(s, &message, "RETR %d", *s->currentMessage, false, &over))
    return over != 0 ? Unreadable(s, OverBoundReason(over)) : -1;
  s->retrieved = 1;
  // Taken, whatever becomes of it in this card: no other card on the
  // maildrop takes it as well.
  MarkTaken(Pop3Maildrop(s), *s->currentMessage);
  AdapterInstance* inst = s->instance;
  long added = 0;
  std::string tooDeep;
  if (s->raw) {
    added = tavrwrite(card, message.pInpos, message.nInlen);
  } else {
    const int textWanted = inst->textFound || !inst->attachFound;
    added = ParseFile(&message, card, inst->attachFound, inst->attnameFound, inst->attname, textWanted,
                      Log(s), &tooDeep);
  }
  tavriokillrw(&message);
  if (added == MIME_TOO_DEEP) return Unreadable(s, tooDeep);
  if (added < 0) return -1;
  *count = static_cast<int>(added);
  return 0;
}

// A DELE the server answers with a refusal counts as done: the message
// stays on the server, the session stays in step, and the driver hears of
// it (deleteRefused) to name it. No answer at all (a time-out, a lost
// connection, a stop) leaves the session out of step: the removal fails.
int Remove(InetSession* s, void* handle) {
  int32_t number = 0;
  memcpy(&number, handle, sizeof number);
  WSInfo* ws = Ws(s);
  ws->replyLine[0] = '\0';
  if (_SendCmd(ws, ws->successChars, "DELE %d", number)) {
    Pop3Maildrop(s)->deleted = 1;
    return 0;
  }
  emsg(Log(s), "Could not delete message from server.");
  if (ws->timedOut || ws->sock[0] < 0 || ws->replyLine[0] != '-') return -1;
  emsg(Log(s), "Message %d stays on the server: its deletion was refused, so it may be received again.", number);
  if (MailCoreInfo* t = s->instance->mci) t->app.deleteRefused = number;
  return 0;
}

}  // namespace

InetSession* Pop3Maildrop(InetSession* s) { return s->maildrop != nullptr ? s->maildrop : s; }

void MarkTaken(InetSession* drop, int32_t number) {
  if (number <= 0) return;
  const int32_t byte = number / 8;
  if (byte >= drop->takenBytes) {
    const int32_t bytes = byte + 64;
    auto* grown = static_cast<uint8_t*>(realloc(drop->taken, static_cast<size_t>(bytes)));
    // Without the memory the mark is lost; the card that took the message
    // still has it, and only a card with other filters could take it too.
    if (grown == nullptr) return;
    memset(grown + drop->takenBytes, 0, static_cast<size_t>(bytes - drop->takenBytes));
    drop->taken = grown;
    drop->takenBytes = bytes;
  }
  drop->taken[byte] = static_cast<uint8_t>(drop->taken[byte] | (1u << (number % 8)));
}

bool IsTaken(const InetSession* drop, int32_t number) {
  const int32_t byte = number / 8;
  return number > 0 && byte < drop->takenBytes && (drop->taken[byte] & (1u << (number % 8))) != 0;
}

void ForgetTaken(InetSession* drop) {
  free(drop->taken);
  drop->taken = nullptr;
  drop->takenBytes = 0;
}

int POP3Status(InetSession* s) {
  WSInfo* ws = Ws(s);
  if (!_SendCmd(ws, ws->successChars, "STAT")) {
    emsg(Log(s), "The STAT command failed!");
    return -1;
  }
  int count = 0;
  InetSession* drop = Pop3Maildrop(s);
  if (sscanf(ws->replyLine, "+OK %d ", &count) == 1) {
    drop->messageCount = count;
    msg(Log(s), "%d messages in maildrop.", count);
    return 0;
  }
  emsg(Log(s), "Could not interpret STAT response!");
  drop->messageCount = 0;
  return -2;
}

int POP3Logon(void* p, const char* user, const char* password) {
  InetSession* s = S(p);
  if (s == nullptr || s->instance == nullptr || s->instance->session == nullptr) return -1;
  AdapterInstance* inst = s->instance;
  WSInfo* ws = Ws(s);
  snprintf(ws->successChars, sizeof ws->successChars, "+");
  ws->failChars[0] = '\0';
  ws->log = &inst->trace;
  if (strcasecmp(user ? user : "", inst->user) != 0) {
    emsg(Log(s), "POP3Logon: Internal parameter error (username).");
    return -11;
  }
  if (strcmp(password ? password : "", inst->pass) != 0) {
    emsg(Log(s), "POP3Logon: Internal parameter error (password).");
    return -13;
  }
  // A session already logged on keeps its place in the maildrop and its
  // deletions: starting the walk again would hand out messages twice. A
  // card on another card's session that has ended opens it again (the
  // logons are the same) for both.
  InetSession* drop = Pop3Maildrop(s);
  if (drop->loggedIn) return 0;
  if (drop->ownerGone) drop->instance = inst;
  if (!RM_POP3Login(drop)) return -15;
  // A new session numbers the messages anew: every walk starts again.
  drop->currentMessage = &drop->ownMessage;
  if (s->currentMessage == nullptr) s->currentMessage = &s->ownMessage;
  *drop->currentMessage = 0;
  *s->currentMessage = 0;
  ForgetTaken(drop);
  drop->messageCount = 0;
  drop->deleted = 0;
  drop->logoffAsked = 0;
  if (inst->mci != nullptr) inst->mci->noFind = POP3Status(s) != 0 ? 1 : 0;
  return 0;
}

int POP3Logoff(void* p) {
  InetSession* s = S(p);
  if (s == nullptr || s->instance == nullptr || s->instance->session == nullptr) return 0;
  // The session stays logged on while other cards still work on it; the
  // last of them logs it off, which commits every card's deletions.
  if (s->holders > 0) {
    s->logoffAsked = 1;
    return 0;
  }
  if (InetSession* root = OrphanedRoot(s)) {
    root->instance = s->instance;
    return RM_POP3Logoff(root, root->deleted) ? 0 : -1;
  }
  // The session's own card logged off while this one held it: this card's
  // logoff is the last, so its QUIT (and what the server answers) is this
  // card's, while the owner keeps its session block.
  if (InetSession* root = RootDoneWith(s)) {
    AdapterInstance* owner = root->instance;
    root->instance = s->instance;
    const int done = RM_POP3Logoff(root, root->deleted);
    root->instance = owner;
    return done ? 0 : -1;
  }
  return RM_POP3Logoff(s, Pop3Maildrop(s)->deleted) ? 0 : -1;
}

// The next message that no card on the maildrop has taken.
int POP3FindNextMessage(void* p, int, int* found) {
  InetSession* s = S(p);
  const InetSession* drop = Pop3Maildrop(s);
  ++*s->currentMessage;
  while (IsTaken(drop, *s->currentMessage)) ++*s->currentMessage;
  s->retrieved = 0;
  if (s->headerLoaded) tavriokillrw(&s->header);
  s->headerLoaded = 0;
  const bool noFind = s->instance->mci != nullptr && s->instance->mci->noFind;
  const int32_t count = Pop3Maildrop(s)->messageCount;
  *found = (noFind && count == 0) ? 1 : count >= *s->currentMessage;
  return 0;
}

int POP3GetMessageHnd(void* p, void* handle) {
  memcpy(handle, S(p)->currentMessage, sizeof(int32_t));
  return 0;
}

int POP3GetMessageUID(void* p, void* id) {
  if (!RM_POP3GetUIDL(S(p))) return -1;
  memcpy(id, S(p)->uid, sizeof S(p)->uid);
  return 0;
}

int POP3GetHeaderInit(void* p) {
  InetSession* s = S(p);
  if (s->headerLoaded) return 0;
  for (const char* form : {"TOP %d 0", "TOP %d 1", "TOP %d"}) {
    unsigned over = 0;
    if (FetchInto(s, &s->header, form, *s->currentMessage, true, &over)) {
      s->headerLoaded = 1;
      return 0;
    }
    if (over != 0) return Unreadable(s, OverBoundReason(over));
    if (Ws(s)->timedOut || Ws(s)->sock[0] < 0) break;
  }
  emsg(Log(s), "Server does not appear to support TOP command (see documentation).");
  return -1;
}

int POP3GetSubjectHeader(void* p, char* out, int size) {
  FindHeader(&S(p)->header, out, size, "Subject:", 0, Log(S(p)), nullptr);
  return 0;
}

int POP3GetDateHeader(void* p, char* out, int size) {
  FindHeader(&S(p)->header, out, size, "Date:", 0, Log(S(p)), nullptr);
  return 0;
}

int POP3GetFirstAddrHeader(void* p, int group) {
  S(p)->addrGroup = group >= 0 && group < 4 ? group : 0;
  S(p)->addrOccurrence = 0;
  return 0;
}

int POP3GetNextAddrHeader(void* p, char* name, int nameSize, char* addr, int addrSize, int* found) {
  InetSession* s = S(p);
  if (addrSize > 0) addr[0] = '\0';
  FindHeader(&s->header, name, nameSize, kGroupHeaders[s->addrGroup], s->addrOccurrence++, Log(s),
             found);
  return 0;
}

int POP3GetHeaderTerm(void* p) {
  if (S(p)->headerLoaded || S(p)->header.pInbuf) tavriokillrw(&S(p)->header);
  S(p)->headerLoaded = 0;
  return 0;
}

int POP3GetMessageText(void* p, int* count, tavriobuf* card) { return Fetch(S(p), count, card); }
int POP3GetAttachments(void* p, int* count, tavriobuf* card, int) { return Fetch(S(p), count, card); }

int POP3DeleteMessage(void* p, void* handle) { return Remove(S(p), handle); }
int POP3MarkMessageAsRead(void* p, void* handle) { return Remove(S(p), handle); }

// b takes over a's session: the context, the message count, NoFind mode,
// the deleted switch and the record of taken messages, so that the cards
// share one maildrop and the owner's logoff keeps what b deleted. b walks
// the maildrop from its first message and passes over what the others
// took: a message a card with other filters passed over is still b's.
int POP3QueryReuse(void* pa, void* pb) {
  InetSession* a = S(pa);
  InetSession* b = S(pb);
  if (a == nullptr || b == nullptr || a == b || a->instance == nullptr || b->instance == nullptr) return 0;
  AdapterInstance* ia = a->instance;
  AdapterInstance* ib = b->instance;
  InetSession* drop = Pop3Maildrop(a);
  if (strcmp(ia->user, ib->user) != 0 || strcmp(ia->pass, ib->pass) != 0 ||
      strcmp(a->secret, b->secret) != 0 || a->loginMethods[0] != b->loginMethods[0] ||
      a->loginMethods[1] != b->loginMethods[1] || strcmp(a->server, b->server) != 0 || !drop->loggedIn)
    return 0;
  if (drop == b) return 0;                 // b owns the session a uses
  if (b->maildrop == drop) return 1;       // asked again
  // A card with a session of its own open would lose it.
  if (b->loggedIn || b->maildrop != nullptr || ia->session == nullptr) return 0;
  if (ib->session != nullptr && !ib->sessionShared) free(ib->session);
  ib->session = ia->session;
  ib->sessionShared = 1;
  ib->reusedConn = 1;
  ib->session->log = &ib->trace;
  b->maildrop = drop;
  b->ownMessage = 0;
  b->currentMessage = &b->ownMessage;
  HoldSession(b, drop);
  if (ia->mci != nullptr && ib->mci != nullptr) ib->mci->noFind = ia->mci->noFind;
  return 1;
}
