// Rows shared by the e-mail adapter's option tables.
#include "option_tables.h"

FlagDef FlagRow(const char* name, const char* abbrev, int32_t* found, int32_t size, void* values,
                int32_t maxCount, FlagDef* subs, const char* description) {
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

FlagDef FlagEnd() { return FlagDef{}; }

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
