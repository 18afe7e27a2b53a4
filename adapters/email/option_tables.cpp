// Rows shared by the e-mail adapter's option tables.
#include "option_tables.h"

#include <stdlib.h>
#include <string.h>

#include "adapters/common/wsock.h"
#include "base/wholenumber.h"

// Builds the rows that tell an option parser which names to accept and where to store what it
// finds. The rows hold pointers straight into the AdapterInstance and MailApplication, so parsing
// fills those objects and nothing is copied back afterwards. MailSubTables must be built first,
// because HeadRows and GroupRows point their rows at its sub-tables; Append then joins the lists.
// The last three functions settle values outside the tables: the -all choice, the server timeout
// and the session context.
FlagDef FlagRow(const char* name, const char* abbrev, int32_t* found, int32_t size, void* values,
                int32_t maxCount, FlagDef* subs, const char* description) {
  // The braces clear the members that have no parameter here, such as status and lengths. HeadRows
  // and GroupRows set those afterwards, and the |= in GroupRows relies on the cleared start.
  FlagDef f{};
  f.name = name;
  f.abbrev = abbrev;
  f.found = found;
  f.size = size;
  f.values = values;
  f.maxCount = maxCount;
  f.subFlags = subs;
  f.description = description;
  return f;
}

// An empty row with a null name, placed after the last option of each sub-table.
FlagDef FlagEnd() { return FlagDef{}; }

// Taking the array by reference makes the compiler check its length against TRACE_SUBS, so a new
// row needs that constant raised and the end row moved along.
void TraceSubFlags(AdapterInstance* i, FlagDef (&s)[TRACE_SUBS]) {
  s[0] = FlagRow("-verbose", "-v", &i->traceVerbose, 0, nullptr, 1, nullptr, "detailed trace");
  s[1] = FlagRow("-summary", "-s", &i->traceSummary, 0, nullptr, 1, nullptr, "summary trace");
  s[2] = FlagRow("-new", "-n", &i->traceNew, 0, nullptr);
  s[3] = FlagRow("-append", "-+", &i->traceAppend, 0, nullptr, 1, nullptr, "append to trace");
  s[4] = FlagRow("-showtime", "-st", &i->traceShowTime, 0, nullptr);
  s[5] = FlagRow("-showdate", "-sd", &i->traceShowDate, 0, nullptr);
  s[6] = FlagRow("-visual", "-vi", &i->traceVisual, 0, nullptr);
  s[7] = FlagRow("-err", "-e", &i->traceErr, 0, nullptr, 1, nullptr, "trace errors only");
  s[8] = FlagRow("-pgmr", "-9", &i->tracePgmr, 0, nullptr);
  // Has no found flag and writes into the buffer that the -trace and -debug rows of HeadRows also
  // use, so the file name can come from the option's own value or from -name.
  s[9] = FlagRow("-name", "-nm", nullptr, sizeof i->traceFile, i->traceFile);
  s[10] = FlagRow("-extended", "-z", &i->traceExtended, 0, nullptr);
  s[11] = FlagRow("-showthreadid", "-stid", &i->traceShowTid, 0, nullptr);
  s[12] = FlagRow("-showprocessid", "-spid", &i->traceShowPid, 0, nullptr);
  s[13] = FlagEnd();
}

void AuditSubFlags(AdapterInstance* i, FlagDef (&s)[AUDIT_SUBS]) {
  s[0] = FlagRow("-verbose", "-v", &i->auditVerbose, 0, nullptr, 1, nullptr, "detailed audit");
  s[1] = FlagRow("-summary", "-s", &i->auditSummary, 0, nullptr, 1, nullptr, "summary audit");
  s[2] = FlagRow("-new", "-n", &i->auditNew, 0, nullptr);
  s[3] = FlagRow("-append", "-+", &i->auditAppend, 0, nullptr, 1, nullptr, "append to audit");
  // Shares its buffer with the value of the -audit row in HeadRows, as the trace name does with
  // -trace.
  s[4] = FlagRow("-name", "-nm", nullptr, sizeof i->auditFile, i->auditFile);
  s[5] = FlagEnd();
}

void KeepSubFlags(AdapterInstance* i, FlagDef (&s)[KEEP_SUBS]) {
  s[0] = FlagRow("-local", "-l", &i->keepLocal, 0, nullptr, 1, nullptr, "keep local copy");
  s[1] = FlagRow("-server", "-s", &i->keepServer, 0, nullptr, 1, nullptr, "keep server copy");
  s[2] = FlagEnd();
}

// The sub-options of an address group take the value of the group's
// occurrence they follow (slot = occurrence of the -to, -cc, ... option).
void AddressSubFlags(MailAddressGroup* g, FlagDef (&s)[ADDR_SUBS]) {
  s[0] = FlagRow("-addr", "-ad", nullptr, ADDR_TEXT, g->addrs);
  s[1] = FlagRow("-name", "-nm", nullptr, ADDR_TEXT, g->names);
  s[2] = FlagEnd();
}

// The finished tables point into `inst` and `app`, so both must stay in place for as long as the
// tables are used.
MailSubTables::MailSubTables(AdapterInstance* inst, MailApplication& app) {
  TraceSubFlags(inst, trace);
  AuditSubFlags(inst, audit);
  KeepSubFlags(inst, keep);
  // Table g belongs to group g. GroupRows picks its sub-tables by the same GROUP_ indexes, so the
  // two must stay in step, or an address would land in another group.
  for (int g = 0; g < GROUP_COUNT; ++g) AddressSubFlags(&app.groups[g], addr[g]);
}

// The rows keep the addresses of the arrays in `subs`, which must therefore outlive them. The
// -trace and -debug rows share one found flag, one buffer and one sub-table, so code reading the
// instance cannot tell which of the two was given.
std::vector<FlagDef> HeadRows(AdapterInstance* i, MailSubTables& subs) {
  std::vector<FlagDef> rows = {
      FlagRow("-audit", "-a", &i->auditFound, sizeof i->auditFile, i->auditFile, 1, subs.audit, "execution audit"),
      FlagRow("-keep", "-k", &i->keepFound, sizeof i->keep, i->keep, 1, subs.keep, "keep options"),
      FlagRow("-trace", "-t", &i->traceFound, sizeof i->traceFile, i->traceFile, 1, subs.trace, "diagnostic trace"),
      FlagRow("-debug", "-d", &i->traceFound, sizeof i->traceFile, i->traceFile, 1, subs.trace),
      FlagRow("-help", "-?", &i->helpFound, 0, nullptr, 1, nullptr, "this message"),
      FlagRow("-echo", nullptr, nullptr, -1, &i->echo, 1, nullptr, "specify input data")};
  // This line and the next reach the -echo row as the last one; a row added after it in the list
  // would take its status and length pointer instead.
  rows.back().status = FLAGSTAT_ECHO;
  rows.back().lengths = &i->echoLen;
  return rows;
}

std::vector<FlagDef> MessageRows(AdapterInstance* i) {
  return {FlagRow("-any", nullptr, &i->anyFound, 0, nullptr),
          FlagRow("-all", nullptr, &i->allFound, 0, nullptr),
          FlagRow("-hdr+", nullptr, &i->hdrPlusFound, 0, nullptr),
          FlagRow("-header", "-hdr", &i->headerFound, 0, nullptr, 1, nullptr, "message header"),
          FlagRow("-subject", "-sub", nullptr, sizeof i->subject, i->subject, 1, nullptr, "message subject line"),
          FlagRow("-attach", "-att", &i->attachFound, sizeof i->attach, i->attach, 1, nullptr, "process attachment"),
          FlagRow("-attname", "-atn", &i->attnameFound, sizeof i->attname, i->attname, 1, nullptr, "process attachment name"),
          FlagRow("-receipt", "-rcpt", &i->receiptFound, 0, nullptr, 1, nullptr, "generate receipt"),
          FlagRow("-text", "-txt", &i->textFound, -1, &i->text, 1, nullptr, "process text")};
}

// A value given directly to a group option goes to the group's names, the same array its -name
// sub-option fills, while the sub-option -addr fills addrs. The separate -addr row at the end
// stores into app.addr, apart from every group.
std::vector<FlagDef> GroupRows(MailApplication& app, MailSubTables& subs) {
  std::vector<FlagDef> rows = {FlagRow("-to", nullptr, nullptr, ADDR_TEXT, app.groups[GROUP_TO].names, GROUP_SLOTS, subs.addr[GROUP_TO], "message recipent"),
          FlagRow("-cc", nullptr, nullptr, ADDR_TEXT, app.groups[GROUP_CC].names, GROUP_SLOTS, subs.addr[GROUP_CC], "message carbon copy recipient"),
          FlagRow("-bcc", nullptr, nullptr, ADDR_TEXT, app.groups[GROUP_BCC].names, GROUP_SLOTS, subs.addr[GROUP_BCC], "message blind carbon copy recipient"),
          FlagRow("-from", nullptr, nullptr, ADDR_TEXT, app.groups[GROUP_FROM].names, GROUP_SLOTS, subs.addr[GROUP_FROM], "message originator"),
          FlagRow("-and", "-&", &app.andFlag, 0, nullptr),
          FlagRow("-addr", "-ad", nullptr, ADDR_TEXT, app.addr, GROUP_SLOTS)};
  // -addr and -name written before a group option's name are its own; one
  // written after the name is the table's -addr, a To recipient. After
  // -bcc that would put a blind copy in the To header, so there they stay
  // with the -bcc after its name too ("-bcc Name -addr x" is blind). A
  // second -addr (or -name) in one occurrence is one more recipient of the
  // same option ("-to -addr a -addr b" sends to both), never a replacement.
  for (FlagDef& row : rows) {
    // Holds for the four group rows; -and and the table's own -addr have no sub-table and keep a
    // status of 0.
    if (row.subFlags != nullptr) row.status |= FLAGSTAT_SUBS_REPEAT;
    if (strcmp(row.name, "-bcc") == 0) row.status |= FLAGSTAT_SUBS_AFTER;
  }
  return rows;
}

// The row lists carry no end row of their own, so they can be joined without one landing in the
// middle.
void Append(std::vector<FlagDef>& to, const std::vector<FlagDef>& rows) {
  to.insert(to.end(), rows.begin(), rows.end());
}

// An -all given by the user stays set and only draws the warning. Otherwise the record decides: no
// burst and a unit size of 1 leave allFound alone, while a burst, or a unit size of 5, sets it.
// The size is compared before the other fields are read, so a record of a different layout changes
// nothing.
void SettleAllOption(AdapterInstance* inst) {
  const EXITPARAM* r = inst->record;
  if (r == nullptr || r->dwSize != EXITPARAM_SIZE) return;
  if (inst->allFound) msg(&inst->trace, "Warning! 'all' option is obsolete; use Fetch Unit in the card options.");
  else if (r->bBurst || r->uUnitSize != 1) inst->allFound = 1;
}

// Returns -1 for a refused value, which callers must tell apart from 0, a value the option
// accepts. A null or empty text counts as not given and yields `fallback` as it stands, without a
// range check.
int MailTimeoutSeconds(LogInfo* log, const char* timeoutText, int fallback) {
  if (timeoutText != nullptr && timeoutText[0] != '\0') {
    // The whole value, in the range the environment's default takes too:
    // "30s" is not 30, and "abc" is no time limit of 0.
    int64_t seconds = 0;
    if (!base::ParseWholeNumber(timeoutText, 0, 999999, &seconds)) {
      rmsg(log, FLAGS_OPTION_REFUSED, "Option -timeout refused: '%.40s' is not a whole number of seconds from 0 to 999999.",
           timeoutText);
      return -1;
    }
    vmsg(log, "A mail server timeout of %s seconds will be used.", timeoutText);
    // The cast cannot lose anything, since the parse above admits no more than 999999.
    return static_cast<int>(seconds);
  }
  vmsg(log,
       "A default mail server timeout of %d seconds will be used.\n  Use '-TIMEOUT' command line "
       "option to override default setting or\n  use '%s' environment variable to change the "
       "default value globally.",
       fallback, "QRX_MAIL_SERVER_TIMEOUT_IN_SECS");
  return fallback;
}

// Makes sure the instance has a session context that is not shared. One it already owns is kept,
// so repeated calls are harmless; a shared one is replaced here without being released. If no
// context can be made, the session is left null and the reason recorded, and a later call tries
// again.
bool OwnSessionContext(AdapterInstance* inst) {
  if (inst->session != nullptr && !inst->sessionShared) return true;
  inst->session = WSANewContext(&inst->trace);
  // Cleared along with the replacement, otherwise the next call would take the new context for a
  // shared one and make another.
  inst->sessionShared = 0;
  if (inst->session != nullptr) return true;
  rmsg(&inst->trace, -5, "Mail: Insufficient memory to continue.");
  return false;
}
