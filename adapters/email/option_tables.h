// Building blocks of the e-mail adapter's option tables: the row helper and
// the sub-tables shared by the generic, POP3 and SMTP tables (trace, audit,
// keep, address groups).
#pragma once

#include <vector>

#include "adapters/common/flags.h"
#include "mailcore.h"

FlagDef FlagRow(const char* name, const char* abbrev, int32_t* found, int32_t size, void* values,
                int32_t maxCount = 1, FlagDef* subs = nullptr, const char* description = nullptr);
FlagDef FlagEnd();

enum { TRACE_SUBS = 14, AUDIT_SUBS = 6, KEEP_SUBS = 3, ADDR_SUBS = 3 };

// Fill the sub-tables (each ends with FlagEnd()).
void TraceSubFlags(AdapterInstance* inst, FlagDef (&subs)[TRACE_SUBS]);
void AuditSubFlags(AdapterInstance* inst, FlagDef (&subs)[AUDIT_SUBS]);
void KeepSubFlags(AdapterInstance* inst, FlagDef (&subs)[KEEP_SUBS]);
void AddressSubFlags(MailAddressGroup* group, FlagDef (&subs)[ADDR_SUBS]);

// The sub-tables of a protocol's option table; they must outlive the pass.
struct MailSubTables {
  FlagDef trace[TRACE_SUBS];
  FlagDef audit[AUDIT_SUBS];
  FlagDef keep[KEEP_SUBS];
  FlagDef addr[GROUP_COUNT][ADDR_SUBS];
  MailSubTables(AdapterInstance* inst, MailApplication& app);
};

// Rows both protocol tables share: -audit, -keep, -trace, -debug, -help and
// -echo first; the message rows -any to -text; the four address groups.
std::vector<FlagDef> HeadRows(AdapterInstance* inst, MailSubTables& subs);
std::vector<FlagDef> MessageRows(AdapterInstance* inst);
std::vector<FlagDef> GroupRows(MailApplication& app, MailSubTables& subs);
void Append(std::vector<FlagDef>& to, const std::vector<FlagDef>& rows);

// After a protocol pass: -all is obsolete with a card record that carries
// the fetch unit, which then decides it.
void SettleAllOption(AdapterInstance* inst);
// Gives the instance a socket context of its own when it has none or holds
// another instance's; false, with the failure recorded, when none can be made.
bool OwnSessionContext(AdapterInstance* inst);
// The server time limit from -timeout, else `fallback`; traced. -1, with
// the refusal recorded (-103), when -timeout is not a whole number of
// seconds from 0 to 999999.
int MailTimeoutSeconds(LogInfo* log, const char* timeoutText, int fallback);
