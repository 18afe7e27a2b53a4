// The POP3 side of the INET family: its option pass (server, credentials,
// login methods, time limit) and its operations. The server conversation
// (login, STAT, TOP, RETR, DELE) needs the socket layer and is not part of
// this library yet: those operations fail with a trace line that says so.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <sstream>
#include <string>

#include "adapters/common/flags.h"
#include "adapters/common/result.h"
#include "inet_session.h"
#include "option_tables.h"

namespace {

InetSession* S(void* s) { return static_cast<InetSession*>(s); }

int NotYet(void* s, const char* what) {
  if (S(s) != nullptr && S(s)->instance != nullptr)
    emsg(&S(s)->instance->trace, "%s: POP3 server sessions are not available in this build.", what);
  return -1;
}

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
  FlagDef traceSubs[TRACE_SUBS], auditSubs[AUDIT_SUBS], keepSubs[KEEP_SUBS];
  FlagDef addr[GROUP_COUNT][ADDR_SUBS];
  TraceSubFlags(inst, traceSubs);
  AuditSubFlags(inst, auditSubs);
  KeepSubFlags(inst, keepSubs);
  for (int g = 0; g < GROUP_COUNT; ++g) AddressSubFlags(&app.groups[g], addr[g]);
  FlagDef loginSubs[] = {FlagRow("-apop", nullptr, &apop, 0, nullptr),
                         FlagRow("-userpass", nullptr, &userpass, 0, nullptr), FlagEnd()};
  int32_t* echoLen = &inst->echoLen;
  FlagDef rows[] = {
      FlagRow("-audit", "-a", &inst->auditFound, sizeof inst->auditFile, inst->auditFile, 1, auditSubs, "execution audit"),
      FlagRow("-keep", "-k", &inst->keepFound, sizeof inst->keep, inst->keep, 1, keepSubs, "keep options"),
      FlagRow("-trace", "-t", &inst->traceFound, sizeof inst->traceFile, inst->traceFile, 1, traceSubs, "diagnostic trace"),
      FlagRow("-debug", "-d", &inst->traceFound, sizeof inst->traceFile, inst->traceFile, 1, traceSubs),
      FlagRow("-help", "-?", &inst->helpFound, 0, nullptr, 1, nullptr, "this message"),
      FlagRow("-echo", nullptr, nullptr, -1, &inst->echo, 1, nullptr, "specify input data"),
      FlagRow("-login", "-l", &loginFound, sizeof login, login, 1, loginSubs, "login method"),
      FlagRow("-server", "-svr", nullptr, sizeof s->server, s->server, 1, nullptr, "mail server name"),
      FlagRow("-user", "-u", nullptr, sizeof inst->user, inst->user, 1, nullptr, "user id"),
      FlagRow("-pass", "-p", nullptr, sizeof inst->pass, inst->pass, 1, nullptr, "password"),
      FlagRow("-any", nullptr, &inst->anyFound, 0, nullptr),
      FlagRow("-all", nullptr, &inst->allFound, 0, nullptr),
      FlagRow("-hdr+", nullptr, &inst->hdrPlusFound, 0, nullptr),
      FlagRow("-header", "-hdr", &inst->headerFound, 0, nullptr, 1, nullptr, "message header"),
      FlagRow("-subject", "-sub", nullptr, sizeof inst->subject, inst->subject, 1, nullptr, "message subject line"),
      FlagRow("-attach", "-att", &inst->attachFound, sizeof inst->attach, inst->attach, 1, nullptr, "process attachment"),
      FlagRow("-attname", "-atn", &inst->attnameFound, sizeof inst->attname, inst->attname, 1, nullptr, "process attachment name"),
      FlagRow("-receipt", "-rcpt", &inst->receiptFound, 0, nullptr, 1, nullptr, "generate receipt"),
      FlagRow("-text", "-txt", &inst->textFound, -1, &inst->text, 1, nullptr, "process text"),
      FlagRow("-to", nullptr, nullptr, ADDR_TEXT, app.groups[GROUP_TO].names, GROUP_SLOTS, addr[GROUP_TO], "message recipent"),
      FlagRow("-cc", nullptr, nullptr, ADDR_TEXT, app.groups[GROUP_CC].names, GROUP_SLOTS, addr[GROUP_CC], "message carbon copy recipient"),
      FlagRow("-bcc", nullptr, nullptr, ADDR_TEXT, app.groups[GROUP_BCC].names, GROUP_SLOTS, addr[GROUP_BCC], "message blind carbon copy recipient"),
      FlagRow("-from", nullptr, nullptr, ADDR_TEXT, app.groups[GROUP_FROM].names, GROUP_SLOTS, addr[GROUP_FROM], "message originator"),
      FlagRow("-and", "-&", &app.andFlag, 0, nullptr),
      FlagRow("-addr", "-ad", nullptr, sizeof app.addr, app.addr),
      FlagRow("-secret", nullptr, nullptr, sizeof s->secret, s->secret),
      FlagRow("-raw", nullptr, &s->raw, 0, nullptr),
      FlagRow("-multlogin", nullptr, &s->multLogin, 0, nullptr),
      FlagRow("-proto", "-pr", nullptr, sizeof proto, proto, 1, nullptr, "mail protocol"),
      FlagRow("-timeout", nullptr, nullptr, sizeof timeout, timeout, 1, nullptr, "timeout for connection to mail server"),
      FlagRow(FLAG_CATCHALL, nullptr, nullptr, sizeof s->server, s->server),
      FlagEnd()};
  rows[5].status = FLAGSTAT_ECHO;
  rows[5].lengths = echoLen;

  // 1. The option sources.
  ProcessFlagsEx(inst, rows, doMD5Prolog);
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
  const EXITPARAM* r = inst->record;
  if (r != nullptr && r->dwSize == EXITPARAM_SIZE) {
    if (inst->allFound) msg(log, "Warning! 'all' option is obsolete; use Fetch Unit in the card options.");
    else if (r->bBurst || r->uUnitSize != 1) inst->allFound = 1;
  }
  // 4. The session belongs to the instance.
  s->instance = inst;
  s->currentMessage = &s->ownMessage;
  // 5. Server.
  if (s->server[0] == '\0') {
    rmsg(log, -101, "No server was specified.");
    return 0;
  }
  msg(log, "POP3 Server '%s' will be used.", s->server);
  // 6. Login methods.
  s->loginMethods[0] = s->loginMethods[1] = 0;
  if (loginFound) {
    std::stringstream list(login[0] ? login : "USERPASS,APOP");
    std::string word;
    while (std::getline(list, word, ',')) {
      if (strcasecmp(word.c_str(), "APOP") == 0) AddMethod(s, 1);
      else if (strcasecmp(word.c_str(), "USERPASS") == 0) AddMethod(s, 2);
      else if (strcasecmp(word.c_str(), "KPOP") == 0 || strcasecmp(word.c_str(), "AUTH") == 0)
        msg(log, "Login method '%s' has not been implemented.", word.c_str());
      else msg(log, "Unknown login method '%s' ignored.", word.c_str());
    }
  }
  if (userpass) AddMethod(s, 2);
  if (apop) AddMethod(s, 1);
  if (s->loginMethods[0] == 0) s->loginMethods[0] = 2;
  // 7. Credentials.
  if (inst->user[0] == '\0' || (inst->pass[0] == '\0' && s->secret[0] == '\0')) {
    rmsg(log, -102, "No logon credentials supplied.");
    return 0;
  }
  table->sessionFlag = 1;
  // 8. Time limit.
  if (timeout[0] != '\0') {
    vmsg(log, "A mail server timeout of %s seconds will be used.", timeout);
    s->timeoutSeconds = atoi(timeout);
  } else {
    static const int kDefault = DefaultMailTimeout();
    vmsg(log,
         "A default mail server timeout of %d seconds will be used.\n  Use '-TIMEOUT' command line "
         "option to override default setting or\n  use '%s' environment variable to change the "
         "default value globally.",
         kDefault, "QRX_MAIL_SERVER_TIMEOUT_IN_SECS");
    s->timeoutSeconds = kDefault;
  }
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

// Sharing needs a connected session; without one the answer is no.
int POP3QueryReuse(void* a, void* b) {
  if (S(a) == nullptr || S(b) == nullptr || !S(a)->loggedIn) return 0;
  return 0;
}

int POP3Logon(void* s, const char*, const char*) { return NotYet(s, "POP3Logon"); }
int POP3Logoff(void* s) { return S(s) && S(s)->loggedIn ? NotYet(s, "POP3Logoff") : 1; }
int POP3FindNextMessage(void* s, int, int*) { return NotYet(s, "POP3FindNextMessage"); }
int POP3GetMessageHnd(void* s, void*) { return NotYet(s, "POP3GetMessageHnd"); }
int POP3GetMessageUID(void* s, void*) { return NotYet(s, "POP3GetMessageUID"); }
int POP3GetHeaderInit(void* s) { return NotYet(s, "POP3GetHeaderInit"); }
int POP3GetSubjectHeader(void* s, char*, int) { return NotYet(s, "POP3GetSubjectHeader"); }
int POP3GetDateHeader(void* s, char*, int) { return NotYet(s, "POP3GetDateHeader"); }
int POP3GetFirstAddrHeader(void* s, int) { return NotYet(s, "POP3GetFirstAddrHeader"); }
int POP3GetNextAddrHeader(void* s, char*, int, char*, int, int*) { return NotYet(s, "POP3GetNextAddrHeader"); }
int POP3GetHeaderTerm(void* s) { return NotYet(s, "POP3GetHeaderTerm"); }
int POP3GetMessageText(void* s, int*, tavriobuf*) { return NotYet(s, "POP3GetMessageText"); }
int POP3GetAttachments(void* s, int*, tavriobuf*, int) { return NotYet(s, "POP3GetAttachments"); }
int POP3MarkMessageAsRead(void* s, void*) { return NotYet(s, "POP3MarkMessageAsRead"); }
int POP3DeleteMessage(void* s, void*) { return NotYet(s, "POP3DeleteMessage"); }
