// The SMTP side of the INET family: its option pass, recipient registration,
// the kept connection of a host-managed instance, connection sharing between
// sends to the same gateway, and the entries that fix the protocol. The
// message itself is composed, checked and delivered by compose.cpp,
// outcheck.cpp and smtpdialog.cpp.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "adapters/common/entry.h"
#include "adapters/common/flags.h"
#include "adapters/common/result.h"
#include "adapters/common/wsock.h"
#include "base/secrets.h"
#include "inet_session.h"
#include "linesafe.h"
#include "option_tables.h"
#include "outbound.h"
#include "session.h"
#include "qrx_export.h"

namespace {

InetSession* S(void* s) { return static_cast<InetSession*>(s); }

void SMTPProlog(LogInfo* log) {
  WSProlog(log);
  MailProlog(log);
}

// After a message went out, the next registration starts a new message: a
// host-managed instance sends once per call with the same session.
void StartNewMessage(InetSession* s) {
  if (!s->messageSent) return;
  s->messageSent = 0;
  s->hasOriginator = s->hasRecipients = 0;
  s->recipientCount = 0;
  memset(s->kindCounts, 0, sizeof s->kindCounts);
  memset(s->originatorName, 0, sizeof s->originatorName);
  memset(s->originatorAddress, 0, sizeof s->originatorAddress);
  memset(s->recipientNames, 0, sizeof s->recipientNames);
  memset(s->recipientAddresses, 0, sizeof s->recipientAddresses);
  memset(s->served, 0, sizeof s->served);
}

// An option value that is an address alone (no blank, quote or bracket,
// an '@' with text on both sides), not a display name.
bool BareAddress(const char* v) {
  const char* at = strrchr(v, '@');
  return at != nullptr && at != v && at[1] != '\0' && strpbrk(v, " \t\"<>()") == nullptr;
}

bool Refuse(LogInfo* log, const std::string& why) {
  rmsg(log, FLAGS_OPTION_REFUSED, "%s", why.c_str());
  return false;
}

// The first free slot of an address group, or -1.
int FreeSlot(const MailAddressGroup& g) {
  for (int i = 0; i < GROUP_SLOTS; ++i)
    if (g.names[i][0] == '\0' && g.addrs[i][0] == '\0') return i;
  return -1;
}

// Settles the send card's addresses so that each one named is reached as it
// was written, or refuses the card naming the option:
// - "-bcc boss@x -addr team@y": the blind copy's value is an address of its
//   own, so the -addr that stays with it is one more blind copy, not its
//   replacement;
// - every top-level -addr is one more To recipient;
// - a message has one originator: a second -from address is refused;
// - every address fits what RFC 5321 allows (it is never cut).
bool SettleSendAddresses(LogInfo* log, MailApplication& app) {
  MailAddressGroup& bcc = app.groups[GROUP_BCC];
  for (int i = 0; i < GROUP_SLOTS; ++i) {
    if (bcc.addrs[i][0] == '\0' || !BareAddress(bcc.names[i]) || strcmp(bcc.names[i], bcc.addrs[i]) == 0) continue;
    const int free = FreeSlot(bcc);
    if (free < 0) return Refuse(log, "Option -bcc refused: it may name up to 100 recipients.");
    memcpy(bcc.addrs[free], bcc.names[i], ADDR_TEXT);
    bcc.names[i][0] = '\0';
  }
  MailAddressGroup& to = app.groups[GROUP_TO];
  for (int k = 0; k < GROUP_SLOTS && app.addr[k][0] != '\0'; ++k) {
    const int free = FreeSlot(to);
    if (free < 0) return Refuse(log, "Option -addr refused: a message may have up to 100 To recipients.");
    memcpy(to.addrs[free], app.addr[k], ADDR_TEXT);
  }
  int originators = 0;
  for (int i = 0; i < GROUP_SLOTS; ++i)
    originators += app.groups[GROUP_FROM].names[i][0] != '\0' || app.groups[GROUP_FROM].addrs[i][0] != '\0';
  if (originators > 1)
    return Refuse(log, "Option -from refused: a message has one originator, and " + std::to_string(originators) +
                           " were given.");
  static const char* const kOption[GROUP_COUNT] = {"-to", "-cc", "-bcc", "-from"};
  for (int g = 0; g < GROUP_COUNT; ++g) {
    const MailAddressGroup& group = app.groups[g];
    for (int i = 0; i < GROUP_SLOTS; ++i) {
      const char* address = group.addrs[i][0] != '\0' ? group.addrs[i] : group.names[i];
      std::string why;
      if (address[0] != '\0' && !AddressFitsSmtp(address, &why))
        return Refuse(log, std::string("Option ") + kOption[g] + " refused: " + why);
    }
  }
  return true;
}

// Names and addresses go into the From, To and cc headers and the MAIL,
// RCPT and HELO commands: their control characters become blanks, as in
// the address lists read from headers, so none can end a line.
void Fill(char* name, char* address, const char* n, const char* a) {
  if (n != nullptr && n[0] != '\0') snprintf(name, SMTP_NAME, "%s", n);
  snprintf(address, SMTP_NAME, "%s", (a != nullptr && a[0] != '\0') ? a : (n ? n : ""));
  BlankControls(name);
  BlankControls(address);
}

}  // namespace

int SMTPFlags(AdapterInstance* inst, MailCoreInfo* table) {
  InetSession* s = S(table->provider);
  if (s == nullptr) return 0;
  MailApplication& app = table->app;
  char proto[33] = "", timeout[33] = "";
  int32_t low = 0, normal = 0, high = 0;
  MailSubTables subs(inst, app);
  FlagDef prioritySubs[] = {FlagRow("-low", "-lo", &low, 0, nullptr),
                            FlagRow("-normal", "-nrm", &normal, 0, nullptr),
                            FlagRow("-high", "-hi", &high, 0, nullptr), FlagEnd()};
  int32_t priorityFound = 0;
  std::vector<FlagDef> rows = HeadRows(inst, subs);
  Append(rows, {FlagRow("-login", "-l", nullptr, sizeof inst->user, inst->user),
                FlagRow("-user", "-u", nullptr, sizeof inst->user, inst->user, 1, nullptr, "user id"),
                FlagRow("-pass", "-p", nullptr, sizeof inst->pass, inst->pass, 1, nullptr, "password")});
  Append(rows, MessageRows(inst));
  Append(rows, {FlagRow("-priority", "-pri", &priorityFound, 0, nullptr, 1, prioritySubs, "message priority"),
                FlagRow("-boundary", "-bnd", nullptr, sizeof s->boundary, s->boundary),
                FlagRow("-type", "-ty", nullptr, sizeof s->contentType, s->contentType),
                FlagRow("-nodate", "-ndt", &s->noDate, 0, nullptr),
                FlagRow("-raw", nullptr, &s->raw, 0, nullptr),
                FlagRow("-server", "-svr", nullptr, sizeof s->gateway, s->gateway, 1, nullptr, "mail server name")});
  Append(rows, GroupRows(app, subs));
  // Words that are no option go to the gateway; the second catch-all, bound
  // to the bare-word value, is never reached.
  Append(rows, {FlagRow(FLAG_CATCHALL, nullptr, nullptr, sizeof s->gateway, s->gateway),
                FlagRow(FLAG_CATCHALL, nullptr, nullptr, sizeof app.bareWord, app.bareWord),
                FlagRow("-proto", "-pr", nullptr, sizeof proto, proto, 1, nullptr, "mail protocol"),
                FlagRow("-timeout", nullptr, nullptr, sizeof timeout, timeout, 1, nullptr, "timeout for connection to mail server"),
                FlagEnd()});

  const bool optionsOk = ProcessFlagsEx(inst, rows.data(), SMTPProlog) != 0;
  LogInfo* log = &inst->trace;
  if (inst->helpFound) return 1;
  // An option without its value was refused, naming it (the result holds
  // it): what was read around it cannot be trusted to address a message.
  if (!optionsOk) return 0;

  if (proto[0] == '\0') {
    vmsg(log, "Using SMTP protocol.");
  } else if (strcasecmp(proto, "INET") == 0) {
    vmsg(log, "Using default INET protocol SMTP.");
    snprintf(proto, sizeof proto, "SMTP");
  } else if (strcasecmp(proto, "SMTP") != 0) {
    msg(log, "Unrecognized protocol '%s' ignored; SMTP will be used.", proto);
  }
  if (low) s->priority = 1;
  if (normal) s->priority = 0;
  if (high) s->priority = 2;
  if (inst->direction == DIRECTION_SEND) {
    if (!SettleSendAddresses(log, app)) return 0;
  } else if (inst->user[0] == '\0') {
    snprintf(inst->user, sizeof inst->user, "%.63s", app.bareWord);
  }
  SettleAllOption(inst);
  // The content type and the boundary are written into MIME headers and
  // delimiter lines as they are: no control character belongs in either.
  if (!RefuseBrokenValues(log, {{"-type", s->contentType}, {"-boundary", s->boundary}}, true)) return 0;
  if (s->boundary[0] != '\0' && !RefuseBadBoundary(log, s->boundary)) return 0;
  static const int kDefault = DefaultMailTimeout();
  const int seconds = MailTimeoutSeconds(log, timeout, kDefault);
  if (seconds < 0) return 0;
  s->instance = inst;
  s->sharedOpen = &s->awaitingConnect;
  if (!OwnSessionContext(inst)) return 0;
  // As the POP3 server: a word taken as the gateway is shown masked.
  if (s->gateway[0] != '\0') msg(log, "SMTP Gateway '%s' will be used.", base::MaskSecrets(s->gateway).c_str());
  s->timeoutSeconds = seconds;
  WSASetSelectMaxTimeout(inst->session, s->timeoutSeconds);
  WSASetSelectTimeout(inst->session, s->timeoutSeconds);
  return 1;
}

int SMTPAddRecipient(void* self, int kind, const char* name, const char* address) {
  InetSession* s = S(self);
  if (s == nullptr || kind < 0 || kind > 3) return -1;
  StartNewMessage(s);
  if (kind == 0) {
    ++s->kindCounts[0];
    if (s->hasOriginator) {
      if (s->instance) msg(&s->instance->trace, "Originator '%s' ignored (only one originator is allowed).", name ? name : "");
      return 0;
    }
    Fill(s->originatorName, s->originatorAddress, name, address);
    s->hasOriginator = 1;
    return 0;
  }
  if (s->kindCounts[kind] >= 100) {
    if (s->instance) rmsg(&s->instance->trace, FLAGS_OPTION_REFUSED, "Recipient '%s' refused: a message may have up to 100 of its kind.", address ? address : "");
    return FLAGS_OPTION_REFUSED;
  }
  const int slot = s->kindCounts[kind] + (kind - 1) * 100;
  Fill(s->recipientNames[slot], s->recipientAddresses[slot], name, address);
  ++s->kindCounts[kind];
  ++s->recipientCount;
  s->hasRecipients = 1;
  return 0;
}

// A host-managed instance starts its context here; its connection then
// stays open across sends until the logoff.
int SMTPLogon(void* self) {
  InetSession* s = S(self);
  if (s == nullptr || s->instance == nullptr) return -1;
  AdapterInstance* inst = s->instance;
  if (!inst->hostManaged) return 0;
  WSInfo* ws = inst->session;
  if (ws == nullptr) return -1;
  ws->log = &inst->trace;
  // A context shared with another instance is already running.
  if (ws->clientId <= 0 && !WSAStart(ws)) return -1;
  s->awaitingConnect = 1;
  return 0;
}

// Closes the kept connection and stops the context the logon started. A
// context shared with other instances is closed by the last one to end.
int SMTPLogoff(void* self) {
  InetSession* s = S(self);
  if (s == nullptr || s->instance == nullptr) return 0;
  AdapterInstance* inst = s->instance;
  WSInfo* ws = inst->session;
  if (ws == nullptr || s->holders > 0) return 0;
  if (inst->sessionShared) {
    s = OrphanedRoot(s);
    if (s == nullptr) return 0;
  }
  if (s->keepOpen || s->awaitingConnect) {
    if (ws->sock[0] >= 0) _Disconnect(ws, 0, 1);
    WSATerm(ws);
    s->awaitingConnect = 0;
    s->keepOpen = 0;
  }
  return 0;
}

int SMTPQueryReuse(void* first, void* second) {
  InetSession* a = S(first);
  InetSession* b = S(second);
  if (a == nullptr || b == nullptr || a->instance == nullptr || b->instance == nullptr) return 0;
  if (a->gateway[0] == '\0' || b->gateway[0] == '\0' || strcasecmp(a->gateway, b->gateway) != 0)
    return 0;
  AdapterInstance* owner = a->instance;
  AdapterInstance* sharer = b->instance;
  if (owner->session == nullptr || owner->session == sharer->session) return owner->session != nullptr;
  if (!sharer->sessionShared && sharer->session != nullptr) {
    if (sharer->session->clientId > 0) WSATerm(sharer->session);
    free(sharer->session);
  }
  sharer->session = owner->session;
  sharer->sessionShared = 1;
  sharer->session->log = &sharer->trace;
  sharer->reusedConn = 1;
  b->sharedOpen = &a->awaitingConnect;
  HoldSession(b, a);
  return 1;
}

namespace {

int STUB_PutMailINET(EXITPARAM* r) {
  SetInternalFlags("-proto INET");
  mcPutMail(r);
  SetInternalFlags(nullptr);
  return 0;
}

int STUB_GetMailSMTP(EXITPARAM* r) {
  HandleTavrinexResult(r, -1, "Invalid_protocol_selection.");
  return 0;
}

}  // namespace

extern "C" {
QRX_EXPORT int PutMailINET(EXITPARAM* r) { return UnixMain(STUB_PutMailINET, r); }
QRX_EXPORT int GetMailSMTP(EXITPARAM* r) { return UnixMain(STUB_GetMailSMTP, r); }
}
