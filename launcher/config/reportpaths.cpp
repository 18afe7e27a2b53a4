// The start-up result of the report log with the folders the watches read
// from or write to that are missing: each is a line of the start-up block
// and a warning on standard error, which the operator sees with or without
// a report log.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "launcher/config/qslfile.h"
#include "launcher/config/reportconfig.h"
#include "launcher/record/reportformat.h"
#include "launcher/record/reportlog.h"

using namespace record;

namespace {

// The directory part of a path: before its last '/'; none without one or
// when the only '/' starts it.
std::string DirectoryOf(const char* path) {
  std::string p = path ? path : "";
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  return p.substr(0, slash);
}

// A folder a watch writes to or reads from that is missing: in the block,
// and on standard error, which the operator sees with or without a report
// log.
void CheckPath(ReportBlock& block, uint32_t watch, const std::string& dir, const char* kindKey) {
  if (dir.empty() || dir[0] == '.' || access(dir.c_str(), F_OK) == 0) return;
  const ReportBlock said = FormatText(BundleText("LnchLogUnknownPath"),
                                      {static_cast<long>(watch + 1), ReportBlock::Layout(BundleText(kindKey))});
  block += said;
  block += FormatText("\n%s\n", {dir});
  std::string line = (said + FormatText(" %s", {dir})).Render();
  if (line.rfind("Warning: ", 0) == 0) line.erase(0, 9);
  (void)fprintf(stderr, "warning: %s\n", line.c_str());
  (void)fflush(stderr);
}

ReportBlock WatchPathWarnings() {
  ReportBlock block;
  for (uint32_t w = 0; w < se.dwCount && w < kMaxWatches; ++w) {
    const EVENT_TRIGGER& e = (*se.lpWatches)[w];
    for (uint16_t i = 0; i < e.wInputCount && e.lpInputCards; ++i) {
      const MAPINPUTCARDS& c = e.lpInputCards[i];
      if (c.wSourceType == 0 && !c.bTrigger) CheckPath(block, w, DirectoryOf(c.szSource), "LnchLogWarningInput");
    }
    for (uint16_t i = 0; i < e.wOutputCount && e.lpOutputCards; ++i) {
      const MAPOUTPUTCARDS& c = e.lpOutputCards[i];
      if (c.wTargetType == 0) CheckPath(block, w, DirectoryOf(c.szTarget), "LnchLogWarningOutput");
    }
    const EXEOPTS& o = e.eo;
    if (o.bAudit && !o.bAuditLocFlag1 && !o.bAuditInMemory &&
        ((o.nDataAudit & 0xFFFF) || o.nExecAudit || o.nMapSettingsAudit || o.nCardSettingsAudit))
      CheckPath(block, w, DirectoryOf(o.szAuditLocation), "LnchLogWarningAudit");
    if (!o.bNoWorkDir && o.nWorkFileMode != 2) CheckPath(block, w, o.szWorkDir, "LnchLogWarningWorkfile");
    if (o.bTrace && !o.bTraceLocFlag1 && (o.bTraceInputs || o.bTraceOutputs || o.bTraceSummary))
      CheckPath(block, w, DirectoryOf(o.szTraceLocation), "LnchLogWarningTrace");
  }
  return block;
}

}  // namespace

extern "C" void LLogStartUp(int success) { WriteStartupResult(success != 0, WatchPathWarnings); }
