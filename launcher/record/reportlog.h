// The report log (launcher.txt by default): its settings, the start-up
// errors and warnings it collects, the lines and blocks every part of the
// server writes to it, and what those blocks share (the kinds asked for,
// appending a block under the report-log lock, the small texts every block
// uses). The blocks that read watches are the configuration's
// (config/reportconfig.h), those of runs the runs' (dispatch/runreport.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/record/reportbudget.h"
#include "launcher/record/reportformat.h"

namespace record {

enum ReportKind : unsigned { kReportErrors = 0x01, kReportWarnings = 0x02, kReportConfig = 0x04,
                             kReportStartup = 0x08, kReportExit = 0x10 };

bool ReportKindOn(unsigned kind);
// Appends one block to the report log under gmtLauncherLog, its inserted
// texts escaped (reportformat.h); false when the file could not be written
// (the block is lost, the next one tries again).
bool WriteReportBlock(const ReportBlock& block);
// A block of a run's end, within the budget of its source (reportbudget.h):
// written whole while the source's budget for the spell lasts, else counted
// for the line that ends the spell. True when it was written, or counted.
bool WriteRunBlock(const ReportBlock& block, const ReportSource& source);
// Writes the lines of spells that ended with blocks left out; every such
// line, ended or not, when `all` (the server stops).
void SayLeftOutBlocks(bool all);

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

}  // namespace record

extern "C" {

int LLogInit(const char* options, int fromIni);
void LLogHeader();
void LLogExitStatistics();
void LLogFree();
int LLogAddNoIniToStartup(const char* text);
int LLogAddVerErrorToStartup(const char* text);
int LLogAddInvalidQSLErrorToStartup(const char* text);
int LLogAddCantReadQSLErrorToStartup(const char* text);
int LLogAddCantOpenQSLErrorToStartup(const char* text);
int LLogAddMapErrorToStartup(const char* text);
int LLogAddMapIOcountErrorToStartup(const char* text);
int LLogAddAdptErrorToStartup(const char* text);

void ReportError(const char* text);

}  // extern "C"

// The report-log path chosen by LLogInit (empty while no kind is on).
const char* LLogPath();
// Reports the resource text of an error key as message 5116.
void ReportKeyError(const char* key);
// The report log's kinds and path in effect (INI file and -L), as
// "CSEWH=<path>"; empty without a report log.
std::string LLogInEffect();
// Starts the report log of this run (when a kind is on): the file at its
// path is opened through the one opener of logs (sysio/logopen.h), or
// made, given the configured mode and locked for the life of the server;
// blocks written from now on are
// kept until LLogCommit empties the file and writes them. Call once the
// command line and the INI file are accepted. A path the opener refuses,
// a file another running server holds as its report log, or one naming a
// file in `notThese` (the server's own files), is named on standard error
// and no report log is written; false then.
bool LLogStartAnew(const std::vector<std::string>& notThese);
// Notes a file the server reads (a system file) with the opener of logs, so
// that no log (this one included, at LLogCommit) is ever written into it.
void LLogNoteServerFile(const char* path);
// Once every file the server reads at start-up is known (those noted with
// the opener of logs, and `alsoThese`): the report log is refused when it
// is one of them (by device and inode), else emptied and
// given the blocks kept since LLogStartAnew. Later calls do nothing.
void LLogCommit(const std::vector<std::string>& alsoThese);
// A start-up failure's cause that no other start-up error names.
int LLogAddCauseToStartup(const char* text);
// The systems folder holds no launcher system file.
int LLogAddNoSystemsToStartup(const char* text);
// A warning for the start-up block (a bad setting, a watched folder that
// cannot be read); the server still starts.
int LLogAddWarningToStartup(const char* text);
// A line for the successful start-up block that is no warning: what the
// operator needs of this start and finds nowhere else (the ports open).
int LLogAddNoteToStartup(const char* text);
// A warning found at any time (a queue watch that cannot reach its queue):
// in the start-up block while that is not written yet, else a line of its own.
void LLogWarning(const char* text);
// A line of its own in the report log, whichever parts were asked for: what
// the server did to files of the operator's folders on its own.
void LLogNote(const char* text);

namespace record {

// The start-up block (when that kind is on) and the start-up result on
// standard error. On success, watchPaths is asked, after later warnings
// have been set to get lines of their own, for the block's lines on the
// watches' missing folders.
void WriteStartupResult(bool success, ReportBlock (*watchPaths)());
// The text of a map return code.
std::string ReturnText(int code);

}  // namespace record
