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
  ProcessFlagsEx(inst, rows.data(), doMD5Prolog);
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
  // 8. Time limit, the default settled once per process.
  static const int kDefault = DefaultMailTimeout();
  s->timeoutSeconds = MailTimeoutSeconds(log, timeout, kDefault);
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
