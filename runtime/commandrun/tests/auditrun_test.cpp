// What a run's audit log says, through RunMap and the stand-in engine: a
// row per behaviour of the audit writer and the card reports (which parts
// a run writes at each level and outcome, what the summary, the map and
// card settings and each card's report hold, where the log goes and what
// an appended or a conditional log leaves), each checked in the log file
// the run leaves beside its map.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cardio/statuscodes.h"
#include "runtime/foundation/resstrings.h"
#include "tests/support/runmap/runmap_fixture.h"
#include "tests/support/testenv.h"

using qrx::test::FileExists;
using qrx::test::MakeDirs;
using qrx::test::ReadFile;
using qrx::test::WriteFile;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// The rows are brace-initialised by position, so the order of these fields is part of every table
// below, and a field added in the middle would shift the values after it. Check reads a row in
// three steps: it lays out the folder from before and cards, runs the map with options, then
// compares the code and the log with the rest.
struct AuditRow {
  // Shown with each failure of the row, and also the source of its folder's name: every character
  // that is not a letter or digit becomes '_' and the result is cut to 60. Rows of one table
  // therefore need sentences that differ within their first 60 characters, or the later row finds
  // the files the earlier one left.
  const char* sentence;
  // Written before the map, in this order. A name may hold a folder, which is made first, so an
  // entry such as logs/keep with no data is how a row gets an empty-looking folder ready for its
  // log or work files.
  Files before;                   // files of the row's folder before the run
  std::string cards;              // the map's text after its first line
  std::string options;            // the command string after the map's path
  // Compared exactly, so a warning run expects its own code, such as 14, and not 0.
  int code;
  // A name with '*' is a pattern that has to match exactly one entry of the folder, for logs whose
  // names cannot be known beforehand. The value kEchoed sends Check to the run's echoed output
  // instead of a file.
  const char* log;                // the log's name in the row's folder; nullptr: no log is left
  // Each piece is looked for after the end of the one before it, so two pieces cannot share
  // characters, and a piece listed twice has to be in the log twice.
  std::vector<std::string> says;  // in this order; $DIR is the row's folder, $K(key) a bundle text
  // Looked for in the whole log, wherever the pieces of says were found, and that includes an
  // earlier document that an appended log kept.
  std::vector<std::string> never;
};

// The log is kept in memory and echoed after the run's output.
const char* const kEchoed = "(echoed)";

// The plainest valid map: one echo input whose upper-cased text is the one echo output. It has to
// stay above the tables, since they copy it while they are initialised and objects at namespace
// scope in one source file are initialised in the order they are defined.
const std::string kEchoUpper = "input\n  type echo\nend\noutput\n  type echo\n  rule upper(in(1))\nend\n";
// The same two echo cards with a rule of the caller's choice. The rule alone decides the outcome:
// the rows use fail(12) for an error, warn(14, in(1)) for a warning and in(1) for a valid run.
std::string EchoRule(const std::string& rule) {
  return "input\n  type echo\nend\noutput\n  type echo\n  rule " + rule + "\nend\n";
}
// The settings are pasted in as they are, between lines of the card, so each has to be whole lines
// ending in a newline, such as "  retry 2 5\n", or be empty. The file names are relative, while
// the rows expect them in the log as full paths in the row's folder.
std::string FileToFile(const std::string& inSettings, const std::string& outSettings, const std::string& rule) {
  return "input\n  type file\n  resource in.txt\n" + inSettings + "end\noutput\n  type file\n  resource out.txt\n" +
         outSettings + "  rule " + rule + "\nend\n";
}

// The header every log begins with: the start time as hh:mm:ss and the date
// as "Month d, yyyy", then the title of the process and the version.
const std::regex kHeader(
    "<MapAudit StartTime=\"[0-9]{2}:[0-9]{2}:[0-9]{2} "
    "(January|February|March|April|May|June|July|August|September|October|November|December) "
    "[0-9]{1,2}, [0-9]{4}\">\n\n<Platform>(Platform API|RUN Function) for [^<]+ - Version [^<]+</Platform>\n");

// In the options, a letter after -AE switches a section on and an R or W right behind it limits
// that section to errors, or to warnings and errors. In -AEDRB the R belongs to D, so the data
// records are kept on error only while B, the burst level, holds always. An R directly after E
// limits the summary. Most behaviours come in pairs, one row where the part is written and one
// where never shows it left out, so a change to one level should be checked against both.
const AuditRow kLevelRows[] = {
    {"every section always: header, the burst with the engine's records and its execution log, summary, "
     "map and card settings, closing element, in this order",
     {}, kEchoUpper, "-IE1 abc -OE1 -AEDPCB", 0, "m.log",
     {"<Burst count=\"1\">\n", "<DataAudit burst=\"1\"", "\n<ExecutionLog   burstreturn=\"0\" ElapsedSec=\"",
      "\n<inputstatus    card=\"1\"   bytes=\"3\"   adapterreturn=\"0\"   contentreturn=\"0\"/>",
      "\n<outputstatus   card=\"1\"   bytes=\"3\"   adapterreturn=\"0\"   contentreturn=\"0\"/>",
      "\n\n</ExecutionLog>\n\n</Burst>\n", "\n<ExecutionSummary MapStatus=\"Valid\" mapreturn=\"0\" ElapsedSec=\"",
      "\" BurstRestartCount=\"0\">\n   <Message>", "</Message>\n   <CommandLine>",
      "</CommandLine>\n\n<SourceReport", "\n</ExecutionSummary>\n", "\n<MapSettings>\n\n", "</MapSettings>\n",
      "\n<DataSettings>\n", "\n</DataSettings>\n", "\n</MapAudit>\n"},
     {}},
    {"data on error drops a valid burst's engine records, and its execution log stays at burst level always", {},
     kEchoUpper, "-IE1 abc -OE1 -AEDRB", 0, "m.log", {"<Burst count=\"1\">\n\n<ExecutionLog   burstreturn=\"0\""},
     {"<DataAudit"}},
    {"a valid burst with data on error and no burst level is dropped whole", {}, kEchoUpper, "-IE1 abc -OE1 -AEDR", 0,
     "m.log", {"<ExecutionSummary MapStatus=\"Valid\""}, {"<Burst", "<DataAudit"}},
    {"data always keeps the engine's records without an execution log", {}, kEchoUpper, "-IE1 abc -OE1 -AED", 0,
     "m.log", {"<Burst count=\"1\">\n", "<DataAudit burst=\"1\"", "</Burst>\n", "<ExecutionSummary"},
     {"<ExecutionLog"}},
    {"a failed burst at burst level on error gets its execution log", {}, EchoRule("fail(12)"), "-IE1 abc -AEBR", 12,
     "m.log", {"<ExecutionLog   burstreturn=\"12\"", "<ExecutionSummary MapStatus=\"Error\" mapreturn=\"12\""}, {}},
    {"a warning burst at burst level on error gets none", {}, EchoRule("warn(14, in(1))"), "-IE1 abc -OE1 -AEBR",
     14, "m.log", {"<ExecutionSummary MapStatus=\"Warning\" mapreturn=\"14\""}, {"<ExecutionLog", "<Burst"}},
    {"a warning burst at burst level on warning gets its execution log", {}, EchoRule("warn(14, in(1))"),
     "-IE1 abc -OE1 -AEBW", 14, "m.log", {"<ExecutionLog   burstreturn=\"14\""}, {}},
    {"data on warning keeps a warning burst's engine records", {}, EchoRule("warn(14, in(1))"), "-IE1 abc -OE1 -AEDW",
     14, "m.log", {"<DataAudit burst=\"1\""}, {}},
    {"data on warning drops a valid burst's records", {}, kEchoUpper, "-IE1 abc -OE1 -AEDWB", 0, "m.log",
     {"<ExecutionLog"}, {"<DataAudit"}},
    {"a failed run's summary says Error, its code and the code's text", {}, EchoRule("fail(12)"), "-IE1 abc -AE", 12,
     "m.log", {"<ExecutionSummary MapStatus=\"Error\" mapreturn=\"12\"", "<Message>$S(12)</Message>"}, {}},
    {"code 30 puts the engine's text after the status text and a colon", {},
     EchoRule("fail(30, \"no row for key 7\")"), "-IE1 abc -AE", 30, "m.log",
     {"MapStatus=\"Error\" mapreturn=\"30\"", "<Message>$S(30):no row for key 7</Message>\n   <CommandLine>"}, {}},
    {"the command line is the run's normalised command text", {}, kEchoUpper, "-IE1 'a b' -OE1 -AE", 0, "m.log",
     {"<CommandLine>$DIR/m.qmc -IE1 %lt;data;%gt; -OE1 %lt;data;%gt; -AE</CommandLine>"}, {}},
    {"sections on error are all written for a failed run", {},
     EchoRule("fail(12)"), "-IE1 abc -AERC", 12, "m.log", {"<ExecutionSummary MapStatus=\"Error\"", "<DataSettings>"},
     {}},
    {"a section on error is left out of a warning run's log", {}, EchoRule("warn(14, in(1))"), "-IE1 abc -OE1 -AEPR",
     14, "m.log", {"<ExecutionSummary MapStatus=\"Warning\""}, {"<MapSettings>"}},
    {"all sections on error leave no log of a valid run, and no shadow", {}, kEchoUpper, "-IE1 abc -OE1 -AERPRCR", 0,
     nullptr, {}, {}},
    {"a conditional log of a failed run is appended after the earlier log",
     {{"m.log", "<MapAudit StartTime=\"EARLIER\">\n</MapAudit>\n"}}, EchoRule("fail(12)"), "-IE1 abc -AER+", 12,
     "m.log",
     {"<MapAudit StartTime=\"EARLIER\">\n</MapAudit>\n<MapAudit StartTime=", "MapStatus=\"Error\"", "</MapAudit>\n"},
     {}},
    {"a command run's log names the run API as its process", {}, kEchoUpper, "-IE1 a -OE1 -AE", 0, "m.log",
     {"<Platform>Platform API for "}, {}},
    {"a RUN sub-map's own audit option writes its log beside it under the RUN title",
     {{"sub.qmc", "QRXMAP 1\noption audit yes\noption audit_execution 1\n" + kEchoUpper}},
     EchoRule("run(\"sub\", \"-OE1\", in(1))"), "-IE1 abc -OE1", 0, "sub.log",
     {"<Platform>RUN Function for ", "<ExecutionSummary MapStatus=\"Valid\" mapreturn=\"0\""}, {}},
    {"U gives the run's log a name of its own beside the map", {}, kEchoUpper, "-IE1 a -OE1 -AEU", 0, "Tav_m_*.log",
     {"<ExecutionSummary MapStatus=\"Valid\""}, {}},
    {"a map's own unique audit names show as such in its settings", {},
     "option audit yes\noption audit_unique yes\noption audit_execution 1\noption audit_map_settings 1\n" +
         kEchoUpper,
     "-IE1 a -OE1", 0, "Tav_m_*.log", {"<FileName type=\"Custom\" prefix=\"Unique\">Tav_m_"}, {}},
    {"each burst gets an element of its own, numbered from 1, with its execution log",
     {{"in.txt", "a\nb\n"}},
     "input\n  type file\n  resource in.txt\n  mode burst\n  fetch 1\nend\noutput\n  type echo\n  rule in(1)\nend\n",
     "-OE1 -AEB", 0, "m.log",
     {"<Burst count=\"1\">\n\n<ExecutionLog   burstreturn=\"0\"", "</Burst>\n",
      "<Burst count=\"2\">\n\n<ExecutionLog   burstreturn=\"0\"", "</Burst>\n", "<ExecutionSummary"},
     {"<Burst count=\"3\">"}},
    {"an appended log adds only its live part, never the records of a burst it dropped",
     {{"m.log", "<MapAudit StartTime=\"EARLIER\">\n</MapAudit>\n"}}, kEchoUpper, "-IE1 abc -OE1 -AEDRB+", 0, "m.log",
     {"<MapAudit StartTime=\"EARLIER\">\n</MapAudit>\n<MapAudit StartTime=", "<ExecutionLog",
      "<ExecutionSummary MapStatus=\"Valid\""},
     {"<DataAudit"}},
    {"a location names the log's folder and file", {{"logs/keep", ""}}, kEchoUpper, "-IE1 a -OE1 -AE=logs/run.log", 0,
     "logs/run.log", {"<ExecutionSummary MapStatus=\"Valid\""}, {}},
};

// These rows switch on P for the map settings or C for the card settings and compare whole
// stretches of the log, so indentation and blank lines count. A shown value need not be the one
// that was set: update_value 3 appears as a burst restart of 2, and update_present without a value
// appears as S. In -AEDRBWP the sections without a limit say Always, DR says OnBurstError, BW says
// OnBurstWarningOrError, and the absent C says Never.
const AuditRow kSettingsRows[] = {
    {"map settings show each section's level in words and the log's file location", {}, kEchoUpper,
     "-IE1 a -OE1 -AEDRBWP", 0, "m.log",
     {"<MapAudit switch=\"ON\">\n   <Log executionsummary=\"Always\" databurst=\"OnBurstError\" "
      "databurst_sizevalidation=\"WrongSize\" executionburst=\"OnBurstWarningOrError\" mapsettings=\"Always\" "
      "datasettings=\"Never\"/>\n",
      "   <Location type=\"File\" action=\"Create\">\n      <Directory type=\"Custom\">$DIR</Directory>\n"
      "      <FileName type=\"Custom\" prefix=\"MapName\">m.log</FileName>\n   </Location>\n</MapAudit>\n\n"},
     {}},
    {"an appended log says Append and the second data format TooLongTooShort", {}, kEchoUpper, "-IE1 a -OE1 -AED2P+",
     0, "m.log", {"databurst_sizevalidation=\"TooLongTooShort\"", "<Location type=\"File\" action=\"Append\">"}, {}},
    {"the trace off, work files, paging, century, validation, retry and warnings each say so", {}, kEchoUpper,
     "-IE1 a -OE1 -AEP -D1950 -P128:4 -Y3:10 -GRS", 0, "m.log",
     {"<MapTrace switch=\"OFF\"></MapTrace>\n\n", "<WorkSpace>\n",
      "   <Paging>\n      <PageSize>128</PageSize>\n      <PageCount>4</PageCount>\n   </Paging>\n</WorkSpace>\n\n",
      "<SlidingCentury switch=\"ON\">1950</SlidingCentury>\n\n",
      "<CustomValidation switch=\"ON\">\n   <OnValidationError>Continue</OnValidationError>\n"
      "   <RestrictionError>Ignore</RestrictionError>\n   <SizeError>Ignore</SizeError>\n"
      "   <PresentationError>Validate</PresentationError>\n</CustomValidation>\n\n",
      "<Retry switch=\"ON\">\n   <MaxAttempts>3</MaxAttempts>\n   <Interval>10</Interval>\n</Retry>\n\n",
      "<Warnings type=", "</MapSettings>\n"},
     {}},
    {"an input trace of one card is shown with its card", {}, kEchoUpper, "-IE1 a -OE1 -AEP -TIC1S", 0, "m.log",
     {"<MapTrace switch=\"ON\">\n", "   <InputTrace switch=\"ON\">\n      <Detail type=\"Card\">\n"
                                    "         <CardNumber>1</CardNumber>\n      </Detail>\n   </InputTrace>\n",
      "   <OutputTrace switch=\"OFF\"></OutputTrace>\n", "   <SummaryTrace switch=\"ON\"></SummaryTrace>\n",
      "</MapTrace>\n\n"},
     {}},
    {"an input range and every output are traced, and the work files are deleted under unique names", {},
     kEchoUpper, "-IE1 a -OE1 -AEP -TI5:9O -WDU", 0, "m.log",
     {"   <InputTrace switch=\"ON\">\n      <Detail type=\"Range\">\n         <Start>5</Start>\n"
      "         <End>9</End>\n      </Detail>\n   </InputTrace>\n",
      "   <OutputTrace switch=\"ON\">\n      <Detail type=\"All\">\n      </Detail>\n   </OutputTrace>\n",
      "   <SummaryTrace switch=\"OFF\"></SummaryTrace>\n",
      "<WorkSpace>\n   <Location type=\"File\" action=\"Delete\">\n", "prefix=\"Unique\"></FileName>"},
     {}},
    {"work kept in memory shows its location as memory", {}, kEchoUpper, "-IE1 a -OE1 -AEP -WM", 0, "m.log",
     {"<WorkSpace>\n   <Location type=\"Memory\">\n   </Location>\n   <Paging>"}, {}},
    {"a map's burst restart and one action for every warning show", {},
     "option update_present yes\noption update_value 3\noption warnings_alike yes\n" + kEchoUpper, "-IE1 a -OE1 -AEP",
     0, "m.log",
     {"<BurstRestart switch=\"ON\">2</BurstRestart>\n\n", "<Warnings type=\"Every\" action=\"Warn\"></Warnings>\n\n"},
     {}},
    {"a burst restart without an update value says S", {}, "option update_present yes\n" + kEchoUpper,
     "-IE1 a -OE1 -AEP", 0, "m.log", {"<BurstRestart switch=\"ON\">S</BurstRestart>"}, {}},
    {"burst cards and reused work areas show in the card settings", {{"in.txt", "a\nb\n"}},
     "input\n  type file\n  resource in.txt\n  mode burst\n  fetch 1\n  reuse_work yes\nend\n"
     "output\n  type echo\n  rule in(1)\nend\n",
     "-OE1 -AEC", 0, "m.log", {"<InputData card=\"1\"   CardMode=\"Burst\"   WorkArea=\"Reuse\">"}, {}},
    {"a log kept in memory shows its location as memory, sized or not", {}, kEchoUpper, "-IE1 a -OE1 -AEPM", 0,
     kEchoed, {"   <Location type=\"Memory\" action=\"!Sized\">\n   </Location>\n</MapAudit>\n"}, {}},
    {"card settings show each card's mode, backup, adapter, actions, scope, resource and retry",
     {{"in.txt", "hello"}}, FileToFile("  onsuccess delete\n  onfailure rollback\n", "  retry 2 5\n", "upper(in(1))"),
     "-AEC", 0, "m.log",
     {"\n<DataSettings>\n", "\n<InputData card=\"1\"   CardMode=\"Integral\"   WorkArea=\"!Reuse\">\n",
      "   <Backup switch=\"OFF\"></Backup>\n",
      "   <Source adapter=\"File\" OnSuccess=\"Delete\" OnFailure=\"Rollback\" Scope=\"Map\" Warnings=\"Ignore\">\n"
      "      <Resource>$DIR/in.txt</Resource>\n",
      "      <Retry switch=\"OFF\"></Retry>\n", "   </Source>\n</InputData>\n", "\n<OutputData card=\"1\">\n",
      "   <Target adapter=\"File\" OnSuccess=\"Create\" OnFailure=\"Commit\" Scope=\"Map\" Warnings=\"Ignore\">\n"
      "      <Resource>$DIR/out.txt</Resource>\n",
      "      <Retry switch=\"ON\">\n         <MaxAttempts>2</MaxAttempts>\n         <Interval>5</Interval>\n"
      "      </Retry>\n",
      "   </Target>\n</OutputData>\n", "\n</DataSettings>\n"},
     {}},
};

// The card reports come with the plain -AE summary, so no other section is needed here. Sizes
// follow from the data: in.txt holds "hello", giving 5 bytes read, and concat(in(1), in(1)) gives
// 10 written. A piece that stops at <TimeStamp> or at an open quote leaves out a value the row
// does not fix, as the missing input does with its adapterreturn.
const AuditRow kReportRows[] = {
    {"a file input read reports File, its size, 0, its message, its name and time stamp",
     {{"in.txt", "hello"}}, FileToFile("", "", "upper(in(1))"), "-AE", 0, "m.log",
     {"\n<SourceReport   card=\"1\"   adapter=\"File\"   bytes=\"5\"   adapterreturn=\"0\">\n"
      "   <Message>$K(DataReadSuccessfully)</Message>\n   <Settings>$DIR/in.txt</Settings>\n   <TimeStamp>",
      "</TimeStamp>\n</SourceReport>\n"},
     {}},
    {"a file output written reports its size and its message", {{"in.txt", "hello"}},
     FileToFile("", "", "concat(in(1), in(1))"), "-AE", 0, "m.log",
     {"\n<TargetReport   card=\"1\"   adapter=\"File\"   bytes=\"10\"   adapterreturn=\"0\">\n"
      "   <Message>$K(DataWrittenSuccessfully)</Message>\n   <Settings>$DIR/out.txt</Settings>\n   <TimeStamp>"},
     {}},
    {"an input consumed by its run still reports what was read", {{"in.txt", "hello"}},
     FileToFile("  onsuccess delete\n", "", "in(1)"), "-AE", 0, "m.log",
     {"<SourceReport   card=\"1\"   adapter=\"File\"   bytes=\"5\"   adapterreturn=\"0\">"}, {}},
    {"a missing input reports no time stamp and that its source is not available", {},
     FileToFile("", "", "in(1)"), "-AE", 12, "m.log",
     {"<SourceReport   card=\"1\"   adapter=\"File\"   bytes=\"0\"   adapterreturn=\"",
      "   <Message>$K(SourceNotAvailable)</Message>\n   <Settings>$DIR/in.txt</Settings>\n</SourceReport>\n"},
     {"<TimeStamp>"}},
    {"an output not created on purpose reports 0, written and the bytes the map gave it", {}, EchoRule("in(1)") +
     "output\n  type file\n  resource out.txt\n  onsuccess nocreate\n  rule in(1)\nend\n", "-IE1 abc -OE1 -AE", 0,
     "m.log",
     {"<TargetReport   card=\"2\"   adapter=\"File\"   bytes=\"3\"   adapterreturn=\"0\">\n"
      "   <Message>$K(DataWrittenSuccessfully)</Message>"},
     {}},
    {"an output a failed run rolled back reports -1 and target not available", {},
     "input\n  type echo\nend\noutput\n  type file\n  resource out.txt\n  onfailure rollback\n  rule fail(12)\nend\n",
     "-IE1 abc -AE", 12, "m.log",
     {"<TargetReport   card=\"1\"   adapter=\"File\"   bytes=\"0\"   adapterreturn=\"-1\">\n"
      "   <Message>$K(TargetNotAvailable)</Message>\n   <Settings>$DIR/out.txt</Settings>\n</TargetReport>\n"},
     {}},
    {"echo cards report Echo, their sizes and their messages, and no settings", {}, kEchoUpper, "-IE1 abcd -OE1 -AE",
     0, "m.log",
     {"<SourceReport   card=\"1\"   adapter=\"Echo\"   bytes=\"4\"   adapterreturn=\"0\">\n"
      "   <Message>$K(DataRetrievedSuccessfully)</Message>\n   <TimeStamp>",
      "<TargetReport   card=\"1\"   adapter=\"Echo\"   bytes=\"",
      "   <Message>$K(DataPutSuccessfully)</Message>\n   <TimeStamp>"},
     {"<Settings>"}},
    {"a run that stopped at its second input reports no card after it, and still lists every work file",
     {{"in.txt", "hello"}, {"c.txt", "c"}, {"m.I03", "an earlier run's"}},
     "input\n  type file\n  resource in.txt\nend\ninput\n  type file\n  resource gone.txt\nend\n"
     "input\n  type file\n  resource c.txt\nend\noutput\n  type echo\n  rule in(1)\nend\n",
     "-AE", 12, "m.log",
     {"<SourceReport   card=\"1\"", "<SourceReport   card=\"2\"", "<WorkArea type=\"File\">",
      "<inputarea  card=\"3\"   Path=\"$DIR/m.I03\""},
     {"<SourceReport   card=\"3\"", "<TargetReport"}},
    {"the tenth input's work file is listed under the suffix I10",
     {}, [] {
       // Ten equal echo inputs are built in a loop and the lambda is called on the spot, so the
       // row holds finished text. Ten is the smallest count that gives a two-digit card number,
       // which shows that I09 is followed by I10.
       std::string cards;
       for (int i = 0; i < 10; ++i) cards += "input\n  type echo\nend\n";
       // The rule reads the tenth input, and the options of the row have to supply data for all
       // ten, -IE1 to -IE10.
       return cards + "output\n  type echo\n  rule in(10)\nend\n";
     }(),
     "-IE1 a -IE2 b -IE3 c -IE4 d -IE5 e -IE6 f -IE7 g -IE8 h -IE9 i -IE10 j -OE1 -AE", 0, "m.log",
     {"<inputarea  card=\"9\"   Path=\"$DIR/m.I09\"", "<inputarea  card=\"10\"   Path=\"$DIR/m.I10\""}, {}},
    {"work files in a folder are listed with their paths", {{"work/keep", ""}}, kEchoUpper,
     "-IE1 abcd -OE1 -AE -W=work", 0, "m.log",
     {"\n<WorkArea type=\"File\">", "\n<inputarea  card=\"1\"   Path=\"$DIR/work/m.I01\" TimeStamp=\"",
      "\n</WorkArea>\n"},
     {}},
};

// The table tests only pass their rows to Check, which uses the static helpers here to expand the
// expected pieces and to find the log. The two tests with threads build their own maps and read
// the logs themselves.
class AuditRun : public qrx::test::RunMapFixture {
 protected:
  // Looks the text up as the rows run, so a row names a key and stays right when the wording in
  // the bundle changes. The buffer starts empty, so the result is a proper string even if the call
  // writes nothing into it.
  static std::string Bundle(const std::string& key) {
    char text[2000] = "";
    GetStringFromResource(nullptr, key.c_str(), text, sizeof text);
    return text;
  }
  // The counterpart of Bundle for a status code. The buffer takes 60 characters and the
  // terminator.
  static std::string Status(int code) {
    char text[61] = "";
    GetStatusString(code, text, sizeof text);
    return text;
  }

  // The piece with $DIR, $K(key) and $S(code) put in.
  static std::string Expand(std::string piece, const std::string& dir) {
    // The search starts again from the front after each replacement, so the text put in must not
    // hold the mark itself: a folder whose path contained $DIR would keep this loop going for
    // ever. The same goes for the texts put in below.
    for (size_t at; (at = piece.find("$DIR")) != std::string::npos;) piece.replace(at, 4, dir);
    for (const char* mark : {"$K(", "$S("}) {
      for (size_t at; (at = piece.find(mark)) != std::string::npos;) {
        const size_t end = piece.find(')', at);
        // Both marks are three characters long, hence the 3. For "$S(12)" at position 0 the
        // bracket closes at 5, so the argument is the 2 characters from 3, "12", and the 6
        // characters from 0 are replaced. The first ')' ends the argument, so a key cannot contain
        // one.
        const std::string arg = piece.substr(at + 3, end - at - 3);
        // The second character of the mark tells the two kinds apart. Only $S goes through
        // std::stoi, which throws if its argument is not a number.
        piece.replace(at, end - at + 1, mark[1] == 'K' ? Bundle(arg) : Status(std::stoi(arg)));
      }
    }
    return piece;
  }

  // Counts the entries of dir itself whose names contain ".tmp", without going into its
  // subfolders. A folder that cannot be opened counts as 0.
  static int ShadowsIn(const std::string& dir) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) n += std::string(e->d_name).find(".tmp") != std::string::npos;
      closedir(d);
    }
    return n;
  }

  // The one entry of dir that pattern matches ("" when none or several do).
  static std::string Named(const std::string& dir, const std::string& pattern) {
    // A plain name is joined to the folder without looking whether it is there; a missing file is
    // caught later, when Check finds the log empty.
    if (pattern.find('*') == std::string::npos) return dir + "/" + pattern;
    // All matches are gathered before judging, since readdir gives entries in no set order and
    // taking the first would hide a second log left by the same run.
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (fnmatch(pattern.c_str(), e->d_name, 0) == 0) found.push_back(dir + "/" + e->d_name);
      closedir(d);
    }
    EXPECT_EQ(found.size(), 1u) << pattern;
    return found.size() == 1 ? found[0] : "";
  }

  // Runs the row in a folder of its own and checks its log.
  void Check(const AuditRow& row) {
    // All rows of a table run inside one test, so without this trace a failure would not say which
    // row it belongs to.
    SCOPED_TRACE(row.sentence);
    std::string name = row.sentence;
    for (char& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    const std::string dir = dir_ / name.substr(0, 60);
    MakeDirs(dir);
    for (const auto& [file, data] : row.before) {
      const std::string path = dir + "/" + file;
      // The path was built with a '/' after dir, so rfind always finds one. For logs/keep this
      // makes the folder logs, and for in.txt it names the row's folder, which is there already.
      MakeDirs(path.substr(0, path.rfind('/')));
      WriteFile(path, data);
    }
    // The first line is put on here, so a row's cards may begin with option lines as well as with
    // a card.
    WriteFile(dir + "/m.qmc", "QRXMAP 1\n" + row.cards);
    // The map is named without its .qmc ending. Everything after the space is the row's own
    // options, which decide whether and where a log is written.
    const Result r = Run(dir + "/m " + row.options);
    EXPECT_EQ(r.code, row.code) << r.message;
    // Checked before the branch below, so it holds for rows that leave no log as well: a run that
    // drops its log has to remove the shadow too.
    EXPECT_EQ(ShadowsIn(dir), 0) << "no audit shadow is left";
    if (row.log == nullptr) {
      EXPECT_FALSE(FileExists(dir + "/m.log"));
      return;
    }
    const bool echoed = std::string(row.log) == kEchoed;
    // The echo holds the run's output first, so the log is cut out from its first <MapAudit. When
    // there is none, find gives npos, and the min turns that into the length of the text: substr
    // then returns an empty string instead of throwing, and the assertion below reports it.
    const std::string log = echoed ? r.echo.substr(std::min(r.echo.find("<MapAudit"), r.echo.size()))
                                   : ReadFile(Named(dir, row.log));
    // An ASSERT leaves only this call of Check, so the remaining rows of the table still run.
    ASSERT_FALSE(log.empty()) << row.log;
    // The last document in the log is this run's. An appended log starts with the row's EARLIER
    // document, whose start time is not in the form kHeader asks for, so the checks of header and
    // ending look at this part alone.
    const std::string own = log.substr(log.rfind("<MapAudit StartTime="));
    // match_continuous ties the match to the first character, so nothing may stand before the
    // header, while what follows it is left open.
    EXPECT_TRUE(std::regex_search(own, kHeader, std::regex_constants::match_continuous)) << own.substr(0, 200);
    // The closing element is 13 characters with its two newlines. The subtraction cannot go below
    // zero, as own begins with the 20 characters searched for above.
    EXPECT_EQ(own.substr(own.size() - 13), "\n</MapAudit>\n") << "the log ends with its closing element";
    size_t at = 0;
    for (const std::string& raw : row.says) {
      const std::string piece = Expand(raw, dir);
      const size_t found = log.find(piece, at);
      EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << piece << "\nin:\n" << log;
      // Moving past the piece is what makes the order count. A missing piece leaves the position
      // where it was, so the pieces after it are still checked and one gap does not report them
      // all as missing.
      if (found != std::string::npos) at = found + piece.size();
    }
    for (const std::string& raw : row.never) {
      const std::string piece = Expand(raw, dir);
      EXPECT_EQ(log.find(piece), std::string::npos) << "should not say: " << piece << "\nin:\n" << log;
    }
  }
};

TEST_F(AuditRun, WhichPartsTheLogHoldsAtEachLevelAndOutcome) {
  for (const AuditRow& row : kLevelRows) Check(row);
}

TEST_F(AuditRun, WhatTheMapAndCardSettingsSay) {
  for (const AuditRow& row : kSettingsRows) Check(row);
}

TEST_F(AuditRun, WhatEachCardAndItsWorkFileReport) {
  for (const AuditRow& row : kReportRows) Check(row);
}


// Runs of one map at once, each on a thread of its own, all writing the
// log beside the map: appended, the log holds every run's document whole,
// one after another; replaced, it is one run's whole document. Each run's
// command line carries a mark of its own (a century value), so that every
// document is known to be one run's.
TEST_F(AuditRun, LogsOfRunsAtOnceStayWhole) {
  // The log of this map is conc.log beside it, one file that all the threads below write to.
  const std::string map = Map("conc", kEchoUpper);
  ASSERT_EQ(Run(map + " -IE1 warm -OE1").code, 0);  // the one-time start, before the threads
  // The option decides how the runs share the file, and appended decides how many documents are
  // expected in the end: one for each run, or a single one.
  const struct Row {
    const char* sentence;
    const char* option;
    bool appended;
  } rows[] = {
      {"an appended log holds every run's document whole", "-AEB+", true},
      {"an appended log whose bursts are kept on error holds every run's document whole", "-AEDRB+", true},
      {"a replaced log is one run's whole document", "-AEB", false},
  };
  constexpr int kThreads = 4;
  constexpr int kRuns = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sentence);
    // Each row has to start without a log, or the second appended row would find the 40 documents
    // of the first and count 80. The result is not looked at, since before the first row there may
    // be no file to remove.
    std::remove((dir_ / "conc.log").c_str());
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    // The thread's number is captured by value because the loop goes on changing t while the
    // threads run. Everything else is taken by reference, which holds because the threads are
    // joined before the loop body ends.
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRuns; ++i) {
          // Thread t and run i give 1000 + t * 10 + i, from 1000 to 1039, so no two runs share a
          // mark and each one has exactly four digits, which the cutting out below relies on.
          const std::string mark = std::to_string(1000 + t * kRuns + i);
          const Result r = Run(map + " -IE1 x -OE1 " + row.option + " -D" + mark);
          // Every failed run is counted, but only the first is reported with its message, so that
          // one common cause does not fill the output 40 times.
          if (r.code != 0 && ++failed == 1) ADD_FAILURE() << r.code << " " << r.message;
        }
      });
    // The log is read only after all writers have ended, so it is in its final state.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    const std::string log = ReadFile(dir_ / "conc.log");
    const std::string open = "<MapAudit StartTime=", close = "\n</MapAudit>\n";
    std::set<std::string> marks;
    size_t at = 0, documents = 0;
    // Walks the file document by document. Each has to begin exactly where the last one ended, so
    // even a stray byte between two of them fails. These checks are ASSERTs because the next
    // position is worked out from what they found.
    while (at < log.size()) {
      ASSERT_EQ(log.compare(at, open.size(), open), 0) << "a document begins here: " << log.substr(at, 300);
      const size_t end = log.find(close, at);
      ASSERT_NE(end, std::string::npos) << log.substr(at, 300);
      const std::string doc = log.substr(at, end + close.size() - at);
      EXPECT_TRUE(std::regex_search(doc, kHeader, std::regex_constants::match_continuous)) << doc;
      // The search starts at 1 to pass over the document's own opening. Had two runs written into
      // each other, a second opening would stand before the first closing element.
      EXPECT_EQ(doc.find(open, 1), std::string::npos) << "no document inside another: " << doc;
      const size_t d = doc.find(" -D");
      ASSERT_NE(d, std::string::npos) << doc;
      // A second mark would mean that parts of two runs' command lines ended up in one document,
      // which the opening and closing elements alone might not show.
      EXPECT_EQ(doc.find(" -D", d + 1), std::string::npos) << "one run's command line: " << doc;
      // Skips the three characters of " -D" and takes the four digits of the mark.
      marks.insert(doc.substr(d + 3, 4));
      ++documents;
      at = end + close.size();
    }
    EXPECT_EQ(documents, row.appended ? size_t{kThreads * kRuns} : 1u);
    // The set drops repeats, so the sizes agree only if no run's document was written twice. For
    // an appended log this and the count of 40 together mean that none of the runs is missing.
    EXPECT_EQ(marks.size(), documents) << "each document is another run's";
  }
}

// A process of its own holding a write lock on the whole of `path` (an
// open-file-description lock, as writers of the server take) until it is
// told to let go; the lock is held once the constructor returns.
class HeldElsewhere {
 public:
  // Two pipes keep the processes in step: the child reports over ready whether it has the lock,
  // then waits on go until Release writes to it. If a pipe cannot be made, pid_ stays -1 and held_
  // false, so held() tells the test and Release has nothing to do.
  explicit HeldElsewhere(const std::string& path) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(path.c_str(), O_RDWR);
      // The zeroed start and length make the lock cover the file from its beginning to its end
      // however far it grows, so an append is shut out too. Open-file-description locks also
      // require l_pid to be 0.
      struct flock lk {};
      lk.l_type = F_WRLCK;
      lk.l_whence = SEEK_SET;
      // F_OFD_SETLK does not wait: it gets the lock or fails at once, and either answer goes to
      // the parent, which would otherwise sit in its read.
      const char held = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lk) == 0 ? '1' : '0';
      (void)!write(ready[1], &held, 1);
      // Blocks until the byte from Release comes. The descriptor stays open meanwhile, and with it
      // the lock.
      char c;
      (void)!read(go[0], &c, 1);
      // _exit and not exit, so the child does not flush output buffers copied from the parent or
      // run the test program's exit handlers.
      _exit(0);
    }
    // With the parent's own writing end closed, a child that ends without reporting gives the read
    // below an end of file, which counts as not held, instead of leaving it waiting for ever.
    close(ready[1]);
    close(go[0]);
    go_ = go[1];
    char held = '0';
    held_ = read(ready[0], &held, 1) == 1 && held == '1';
    close(ready[0]);
  }
  // Covers a test that leaves early on a failed assertion; after an explicit Release it does
  // nothing.
  ~HeldElsewhere() { Release(); }
  // A copy would hold the same process and pipe end, and both objects would try to release them.
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;
  bool held() const { return held_; }
  // Lets go, and waits for the holder to end.
  void Release() {
    // Makes a second call harmless, and keeps waitpid away from -1, which would mean any child of
    // this process.
    if (pid_ <= 0) return;
    (void)!write(go_, "x", 1);
    close(go_);
    // The child's end closes its descriptor and so drops the lock. Waiting for that means the file
    // is free when Release returns, and no ended child is left behind.
    int status = 0;
    (void)waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool held_ = false;
};

// An appended log whose file another process holds locked: the run waits,
// its log whole in its shadow and nothing of it in the file, and once the
// lock goes the log is appended whole and the run ends well.
TEST_F(AuditRun, AnAppendedLogWaitsForTheFileAnotherProcessHolds) {
  const std::string map = Map("held", kEchoUpper);
  const std::string earlier = "<MapAudit StartTime=\"EARLIER\">\n</MapAudit>\n";
  // The log has to be there before the holder starts, because the child opens it without creating
  // it. Its content also shows later that nothing was written too soon.
  WriteFile(dir_ / "held.log", earlier);
  HeldElsewhere holder(dir_ / "held.log");
  // An ASSERT is fine here, as no thread is running yet. Once run has started the test uses EXPECT
  // only: an early return would destroy a thread that was not joined, and that ends the whole
  // program.
  ASSERT_TRUE(holder.held());
  // Read while the run is still going, so it has to be atomic. r is an ordinary object and is read
  // only after the join.
  std::atomic<bool> done{false};
  Result r{};
  std::thread run([&] {
    r = Run(map + " -IE1 abc -OE1 -AEB+");
    done = true;
  });
  // The run has written its whole log into its shadow and waits to append.
  auto waitingWhole = [&] {
    // Called again and again by WaitFor, so a folder that cannot be opened, or a shadow still
    // being written, just means not yet.
    if (DIR* d = opendir(dir_.path().c_str())) {
      bool whole = false;
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).find(".log.tmp") != std::string::npos) {
          const std::string shadow = ReadFile(dir_ / e->d_name);
          // A shadow counts as whole once it ends in the 13 characters of the closing element. The
          // size test comes first, so that the subtraction cannot go below zero.
          whole = whole || (shadow.size() > 13 && shadow.compare(shadow.size() - 13, 13, "\n</MapAudit>\n") == 0);
        }
      closedir(d);
      return whole;
    }
    return false;
  };
  EXPECT_TRUE(qrx::test::WaitFor(waitingWhole, std::chrono::seconds(60)));
  // The order matters: only after the shadow is known to be whole does an unfinished run show that
  // it is held up by the lock and not still at work on its log.
  EXPECT_FALSE(done.load()) << "the run must wait for the lock";
  EXPECT_EQ(ReadFile(dir_ / "held.log"), earlier);
  // Has to come before the join, since the run waits for the lock and the join waits for the run.
  holder.Release();
  run.join();
  EXPECT_EQ(r.code, 0) << r.message;
  const std::string log = ReadFile(dir_ / "held.log");
  // rfind with position 0 can match only at the front, so this tests that the log begins with the
  // earlier document and that the new one follows it directly.
  EXPECT_EQ(log.rfind(earlier + "<MapAudit StartTime=", 0), 0u) << log;
  // The last closing element begins 13 characters before the end, its own length, so nothing
  // follows the appended document.
  EXPECT_EQ(log.size() - log.rfind("\n</MapAudit>\n"), 13u) << log;
  EXPECT_EQ(ShadowsIn(dir_.path()), 0);
}

}  // namespace
