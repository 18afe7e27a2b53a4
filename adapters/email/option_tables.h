// Building blocks of the e-mail adapter's option tables: the row helper and
// the sub-tables shared by the generic, POP3 and SMTP tables (trace, audit,
// keep, address groups).
#pragma once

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
