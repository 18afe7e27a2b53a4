// The configuration blocks of the report log: one block per watch as the
// launcher system files are read, and the separator that closes each file.
// Written only when the configuration kind (C) is on.
#include "launcher/config/reportconfig.h"

#include <cstring>
#include <string>
#include <vector>

#include "launcher/core/cardtext.h"
#include "launcher/core/triggertable.h"
#include "launcher/config/inicheck.h"
#include "launcher/config/qslfile.h"
#include "launcher/config/settings.h"
#include "launcher/record/reportformat.h"
#include "launcher/record/reportlog.h"

using namespace record;

namespace {

// Drawn by LLogCfg above each watch's part. It has no line end of its own, so the caller adds the
// line end and the empty line after it. The end of a file gets kReportSeparator instead, in
// LLogConfigEnd.
const char kConfigSeparator[] = "      ------------------------------------------------------------------";

// The text fields of the watch records have a fixed size. Reading stops at the first null or at
// the field's size, so a field filled to its last byte is not read past its end.
std::string Fixed(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// Joins the texts of the keys whose flag is set, without the last two
// characters (the ", " of the last text); none when no flag is set.
std::string Listed(const std::vector<std::pair<bool, const char*>>& items) {
  std::string out;
  for (const auto& [on, key] : items)
    if (on) out += BundleText(key);
  // Reached with nothing joined: either no flag was set or the texts of the set keys are all
  // empty.
  if (out.empty()) return NoneWord();
  // The size is tested first because size() - 2 on a one-character text would wrap around to a
  // huge length.
  out.resize(out.size() >= 2 ? out.size() - 2 : 0);
  return out;
}

// A count of 0 means no retry, and the interval is then not shown, whatever it holds. For the map
// itself, processQslWatch sets both numbers to 0 when bRetry is off. The arguments go in as count,
// then interval, so the bundle text has to name them in that order.
ReportBlock Retries(uint32_t count, uint32_t interval) {
  if (count == 0) return ReportBlock::Layout(NoneWord());
  return FormatText(BundleText("LnchLogEverySec"), {static_cast<long>(count), static_cast<long>(interval)});
}

// Only 1 to 4 have texts of their own; 0 and anything from 5 up take the default text.
std::string Priority(uint16_t p) {
  switch (p) {
    case 1: return BundleText("LnchLogPriLowest");
    case 2: return BundleText("LnchLogPriBelowNorm");
    case 3: return BundleText("LnchLogPriNormal");
    case 4: return BundleText("LnchLogPriAboveNorm");
    default: return BundleText("LnchLogPriHighest");
  }
}

// Three states held in a number: 0 is no, 1 is yes, and any other value shows the "if empty" text.
// Input and output cards share it.
std::string DeleteSetting(uint16_t d) { return d == 0 ? YesNo(false) : d == 1 ? YesNo(true) : BundleText("LnchLogIfEmpty"); }

ReportBlock WorkArea(const EXEOPTS& o) {
  std::string text;
  if (o.nWorkFileMode == 2) {
    text = BundleText("LnchLogWorkInMem");
  } else if (o.nWorkFileMode == 1) {
    text = BundleText("LnchLogWorkUnique");
  } else {
    text = BundleText("LnchLogWorkDefault");
    if (o.bDeleteWork) text += BundleText("LnchLogWorkDelete");
  }
  ReportBlock block = ReportBlock::Layout(text);
  // The folder is named only where work files can land in it: not for work in memory (mode 2), not
  // with bNoWorkDir set, and not when the field is empty. WatchPathWarnings leaves out the folder
  // check on the same two settings.
  if (o.nWorkFileMode != 2 && !o.bNoWorkDir && o.szWorkDir[0] != '\0')
    block += ReportBlock::Layout(BundleText("LnchLogWorkIn")).Insert(Fixed(o.szWorkDir, sizeof o.szWorkDir));
  return block;
}

// The codes are not in order of length: 4 is seconds, 1 minutes, 2 hours, and 3 falls to the
// default, days. TimeTrigger tests the same codes for its "on the" part, so a new unit has to be
// added in both places.
const char* TimeUnitKey(uint16_t unit) {
  switch (unit) {
    case 4: return "LnchLogTimeSeconds";
    case 1: return "LnchLogTimeMinutes";
    case 2: return "LnchLogTimeHours";
    default: return "LnchLogTimeDays";
  }
}

void TimeTrigger(ReportBlock& b, const EVENT_TRIGGER& e) {
  const TIME_TRIGGER& t = e.tt;
  bool once = (t.dwOptions & kTTOnceOnly) != 0;
  if (!HasTimeTrigger(t)) {
    b += Line("LnchLogTimeTrigger", 2, {NoneWord()});
    return;
  }
  std::string trigger;
  if (once) {
    trigger = BundleText("LnchLogTimeOnce");
  } else {
    // The pieces are rendered to plain text as they are joined. An interval of 5 with unit 1 gives
    // the "every" text, then "5 " and the minutes text.
    trigger = BundleText("LnchLogTimeEvery") +
              FormatText("%d %s", {static_cast<long>(t.wInterval), BundleText(TimeUnitKey(t.wIntervalUnit))}).Render();
    if (t.bSkipIfBusy) trigger += BundleText("LnchLogTimeSkip");
    // The addition about the inputs makes sense only if a file can trigger the watch, so one input
    // card with bTrigger set is enough to add it.
    bool anyTrigger = false;
    for (uint16_t i = 0; i < e.wInputCount && e.lpInputCards; ++i) anyTrigger = anyTrigger || e.lpInputCards[i].bTrigger;
    if (anyTrigger) trigger += BundleText("LnchLogTimeAll");
  }
  // Run times stop at "never" then: the block says so (the start-up
  // warnings name it too), not a period that never comes.
  if (const char* leftOut = TimeTriggerLeavesOutAll(t); *leftOut != '\0')
    trigger += std::string(", never due: ") + leftOut + " is left out";
  std::string start = FormatText(BundleText("LnchLogTimeAfter"), {static_cast<long>(t.wDelayHours),
                                                                   static_cast<long>(t.wDelayMinutes),
                                                                   static_cast<long>(t.wDelaySeconds)}).Render();
  // Shows only the clock parts smaller than the unit: days give hour, minute and second, hours
  // give minute and second, minutes give the second. With unit 2, minute 5 and second 0 it ends in
  // "05:00". It stays empty for a trigger that runs once and for a unit of seconds.
  std::string onThe;
  std::string at = BundleText("LnchLogTimeOnThe");
  if (!once) {
    if (t.wIntervalUnit == 3)
      onThe = FormatText(" %s %02d:%02d:%02d", {at, static_cast<long>(t.wOnTheHour), static_cast<long>(t.wOnTheMinute),
                                                static_cast<long>(t.wOnTheSecond)}).Render();
    else if (t.wIntervalUnit == 2)
      onThe = FormatText(" %s %02d:%02d", {at, static_cast<long>(t.wOnTheMinute), static_cast<long>(t.wOnTheSecond)}).Render();
    else if (t.wIntervalUnit == 1)
      onThe = FormatText(" %s %02d", {at, static_cast<long>(t.wOnTheSecond)}).Render();
  }
  // The order is that of the bits in wOmitDays: bit 0 is Monday and bit 6 is Sunday, so a mask of
  // 0x60 names Saturday and Sunday. Moving an entry would report the wrong days.
  static const char* const kDays[] = {"LnchLogDayMon", "LnchLogDayTue", "LnchLogDayWed", "LnchLogDayThu",
                                      "LnchLogDayFri", "LnchLogDaySat", "LnchLogDaySun"};
  std::string omit;
  for (int d = 0; d < 7; ++d)
    if (t.wOmitDays & (1u << d)) omit += BundleText(kDays[d]);
  for (int h = 0; h < 24; ++h) {
    if (!(t.dwOmitHours & (1u << h))) continue;
    // Turns the 24-hour bit number into a 12-hour one: 0 becomes 12 AM, 12 stays 12 PM and 13
    // becomes 1 PM.
    int shown = h % 12 == 0 ? 12 : h % 12;
    omit += FormatText(std::to_string(shown) + "%s, ", {BundleText(h < 12 ? "LnchLogTimeAM" : "LnchLogTimePM")}).Render();
  }
  // Days and hours share one list, so a single cut takes off the last ", ". With days alone the
  // cut falls on the last day's text, which therefore has to end in those two characters in the
  // bundle too.
  if (omit.size() >= 2) omit.resize(omit.size() - 2);
  else omit = NoneWord();
  b += Line("LnchLogTimeTrigger", 1, {trigger});
  b += Line("LnchLogTimeTriggerStart", 1, {start, onThe});
  b += Line("LnchLogTimeTriggerOmit", 2, {omit});
}

// An adapter card's command comes masked for its adapter (ShownCardText); a
// file's name is masked with the block.
ReportBlock CardName(const TIMETORUN& t, size_t index, uint16_t type, const char* recordName, size_t size) {
  // The name table holds the inputs first and then the outputs, so output j is at wInputCount + j,
  // where processQslOutput puts it. An entry is set only when resolving gave a result; otherwise
  // the record's own field is shown.
  const bool named = t.lpCardNames != nullptr && t.lpCardNames[index].lpszName != nullptr;
  // The string made by Fixed lives until the end of this statement, long enough for the call.
  // Keeping its c_str() in a variable first would leave a dangling pointer.
  const std::string shown =
      qrx::launcher::ShownCardText(type, named ? t.lpCardNames[index].lpszName : Fixed(recordName, size).c_str());
  return type == 0 ? ReportBlock::Inserted(shown) : ReportBlock::Card(shown);
}

ReportBlock AuditText(const EVENT_TRIGGER& e, const TIMETORUN& t) {
  const EXEOPTS& o = e.eo;
  if (!o.bAudit) return ReportBlock::Layout(NoneWord());
  static const char* const kLevels[] = {"LnchLogAuditNever", "LnchLogAuditAlways", "LnchLogAuditOnError",
                                        "LnchLogAuditOnWarn"};
  // A level outside 0 to 3 is shown as "never" rather than read past the table.
  auto level = [](int v) { return BundleText(kLevels[v >= 0 && v <= 3 ? v : 0]); };
  // Only the low 16 bits of nDataAudit are the level: 0x10002 is shown as level 2, on error.
  // Without the mask it would count as out of range.
  ReportBlock a = Line("LnchLogBurstData", 1, {level(o.nDataAudit & 0xFFFF)});
  a += Line("LnchLogBurstExecution", 1, {level(o.nBurstAudit)});
  a += Line("LnchLogSummaryExe", 1, {level(o.nExecAudit)});
  a += Line("LnchLogDataSettings", 1, {level(o.nCardSettingsAudit)});
  a += Line("LnchLogMapSettings", 1, {level(o.nMapSettingsAudit)});
  if (o.bAppendAudit) a += Line("LnchLogAuditAppend", 1);
  if (o.bUniqueAudit) a += Line("LnchLogAuditUnique", 1);
  // processQslWatch sets lpszAuditPath only when an alias gave a result. Otherwise the location
  // field is used, which it has already made a full path.
  std::string name = t.lpszAuditPath != nullptr ? t.lpszAuditPath : Fixed(o.szAuditLocation, sizeof o.szAuditLocation);
  if (!o.bAuditLocFlag1 && !name.empty()) a += ReportBlock::Layout(BundleText("LnchLogAuditIn")).Insert(name);
  return a;
}

}  // namespace

// Gathers the whole text of one watch in a block and writes it in one go at the end. It returns 1
// then, and 0 when the configuration kind is off or there is no watch. The map retries and
// resolved names come from processQslWatch, processQslInput and processQslOutput, so the watch
// must have been through them first.
extern "C" int LLogCfg(EVENT_TRIGGER* watch, const char* fileName, const char* systemName, uint32_t index) {
  if (!ReportKindOn(kReportConfig) || watch == nullptr) return 0;
  const EVENT_TRIGGER& e = *watch;
  const EXEOPTS& o = e.eo;
  // Keeps the read inside the table for an index of kMaxWatches or more.
  const TIMETORUN& t = ttr[index < kMaxWatches ? index : 0];
  ReportBlock b;
  // The title, time and settings in effect head the first watch only, so they are not repeated for
  // the others.
  if (index == 0) {
    b += Line("LnchLogConfiguration", 2);
    b += Line("LnchLogCfgTime", 2, {CtimeNow()});
    b += FormatText("Settings in effect (INI file %s):\n", {szINIfile});
    for (const std::string& setting : qrx::launcher::EffectiveSettings(szINIfile))
      b += FormatText("\t%s\n", {setting});
    b += "\n";
  }
  b += kConfigSeparator;
  b += "\n\n";
  // Numbers shown here start at 1, as in the start-up warnings, while the messages of
  // processQslWatch print the index from 0.
  b += Line("LnchLogWatch", 1, {static_cast<long>(index + 1)});
  b += Line("LnchLogQSLFile", 1, {fileName ? fileName : ""});
  b += Line("LnchLogSystem", 1, {systemName ? systemName : ""});
  b += Line("LnchLogComponent", 1, {Fixed(e.szMapName, sizeof e.szMapName)});
  b += Line("LnchLogMapName", 2, {Fixed(e.szMapFile, sizeof e.szMapFile)});
  b += Line("LnchLogPriority", 1, {Priority(e.wPriority)});
  b += Line("LnchLogMapDelay", 1,
            {e.dwMapDelayMS ? FormatText("%d ms.", {static_cast<long>(e.dwMapDelayMS)}) : ReportBlock::Layout(NoneWord())});
  // Unit 0 is hours, 1 is minutes, and every higher value is held to 2, seconds, so the index
  // cannot leave the table.
  static const char* const kExpiryUnits[] = {"LnchLogHrs", "LnchLogMinutes", "LnchLogSeconds"};
  ReportBlock expiry = e.wPendingExpiry == 0 ? ReportBlock::Layout(NoneWord())
                                             : FormatText("%d %s", {static_cast<long>(e.wPendingExpiry),
                                                                    BundleText(kExpiryUnits[e.wPendingExpiryUnit < 2 ? e.wPendingExpiryUnit : 2])});
  b += Line("LnchLogPendingExp", 1, {expiry});
  b += Line("LnchLogMapRetries", 2, {Retries(e.dwMapRetries, e.dwMapRetrySecs)});
  b += Line("LnchLogPaging", 2, {FormatText("%d X %dK", {static_cast<long>(o.wPageCount), static_cast<long>(o.wPageSizeKB)})});
  // The single trace flags count only while bTrace is on. Tracing that is on with none of the
  // three set shows "none" as well, through Listed.
  b += Line("LnchLogTrace", 2,
            {o.bTrace ? Listed({{o.bTraceInputs != 0, "LnchLogTraceInput"}, {o.bTraceOutputs != 0, "LnchLogTraceOutput"},
                                {o.bTraceSummary != 0, "LnchLogTraceSummary"}})
                      : NoneWord()});
  b += Line("LnchLogValidation", 1,
            {o.bValidation ? Listed({{o.nRestrictions != 0, "LnchLogIgnoreRest"}, {o.bIgnorePresentation != 0, "LnchLogIgnorePres"},
                                     {o.bIgnoreSize != 0, "LnchLogIgnoreSize"}})
                           : NoneWord()});
  b += Line("LnchLogStopOnFirst", 2, {YesNo(true)});
  b += Line("LnchLogWorkArea", 2, {WorkArea(o)});
  b += Line("LnchLogMaxInst", 2, {static_cast<long>(e.wMaxInstances)});
  b += Line("LnchLogInitHigh", 1, {static_cast<long>(e.nPendingHigh)});
  b += Line("LnchLogInitLow", 2, {static_cast<long>(e.nPendingLow)});
  TimeTrigger(b, e);
  // The pointer is tested with the count because the count stays set when processQslWatch could
  // not allocate the cards.
  for (uint16_t i = 0; i < e.wInputCount && e.lpInputCards; ++i) {
    const MAPINPUTCARDS& c = e.lpInputCards[i];
    ReportBlock label = Line(c.bTrigger ? "LnchLogInInputTrig" : "LnchLogInInput", 0, {static_cast<long>(i + 1)});
    b += FormatText("%s\t%s: %s%s", {label, TypeName(c.wSourceType), CardName(t, i, c.wSourceType, c.szSource, sizeof c.szSource), ReportBlock("\n")});
    b += Line("LnchLogRollback", 0, {YesNo(c.dwRollback != 0)});
    b += Line("LnchLogDelete", 0, {DeleteSetting(c.wDelete)});
    b += Line("LnchLogReuseWF", 1, {YesNo(c.bReuseWork != 0)});
    b += Line("LnchLogRetries", 2, {Retries(c.dwRetries, c.dwRetrySecs)});
  }
  for (uint16_t i = 0; i < e.wOutputCount && e.lpOutputCards; ++i) {
    const MAPOUTPUTCARDS& c = e.lpOutputCards[i];
    ReportBlock label = Line("LnchLogOutOutput", 0, {static_cast<long>(i + 1)});
    b += FormatText("%s\t%s: %s%s", {label, TypeName(c.wTargetType),
                                     CardName(t, e.wInputCount + i, c.wTargetType, c.szTarget, sizeof c.szTarget), ReportBlock("\n")});
    b += Line("LnchLogRollback", 0, {YesNo(c.dwRollback != 0)});
    b += Line("LnchLogDelete", 0, {DeleteSetting(c.wDelete)});
    b += Line("LnchLogAppend", 1, {YesNo(c.bAppend != 0)});
    b += Line("LnchLogRetries", 2, {Retries(c.dwRetries, c.dwRetrySecs)});
  }
  b += Line("LnchLogAuditFile", 2, {AuditText(e, t)});
  WriteReportBlock(b);
  return 1;
}

// Also called by tavrFindQslFiles when a folder has no system files, so a separator can stand in
// the log without any watch above it.
extern "C" void LLogConfigEnd() {
  if (!ReportKindOn(kReportConfig)) return;
  WriteReportBlock(ReportBlock(kReportSeparator) + "\n\n");
}
