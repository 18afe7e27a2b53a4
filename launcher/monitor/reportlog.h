// What the report-log blocks share: the kinds asked for, appending a block
// under the report-log lock, and the small texts every block uses.
#pragma once

#include <cstdint>
#include <string>

#include "launcher/monitor/reportformat.h"

namespace monitor {

enum ReportKind : unsigned { kReportErrors = 0x01, kReportWarnings = 0x02, kReportConfig = 0x04,
                             kReportStartup = 0x08, kReportExit = 0x10 };

bool ReportKindOn(unsigned kind);
// Appends one block to the report log under gmtLauncherLog, its inserted
// texts escaped (reportformat.h); false when the file could not be written
// (the block is lost, the next one tries again).
bool WriteReportBlock(const ReportBlock& block);

std::string YesNo(bool yes);
std::string NoneWord();
// "File", "Database", "Application" or the adapter's display name.
std::string TypeName(int type);
// The ctime text of now without its newline.
std::string CtimeNow();
// 78 equals signs.
extern const char kReportSeparator[79];

// Seconds with three decimals from milliseconds (5 gives "0.005").
std::string LLogGetSeconds(uint64_t milliseconds);
// "d:hh:mm:ss", "hh:mm:ss" or "mm:ss" of a number of seconds, without a
// leading blank.
std::string FormatTimeString(uint64_t seconds);

}  // namespace monitor
