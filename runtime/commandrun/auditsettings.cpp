// The MapSettings and DataSettings sections of the audit log: the settings
// the map ran with and how each card was configured (see auditlog.h).
#include <cstdio>
#include <cstring>
#include <string>

#include "base/secrets.h"
#include "platform/tavradpt.h"
#include "runtime/commandrun/auditlog.h"
#include "runtime/commandrun/auditout.h"

namespace commandrun {
namespace {

// Uses the level codes of SectionOn, so the word shown agrees with the rule that gates a section:
// 1, 2 and 3 have words, and 0, negative or larger values read "Never". The burst flag changes
// only the spelling, so level 2 gives "OnError" or "OnBurstError".
const char* LevelWord(int level, bool burst) {
  switch (level) {
    case 1: return "Always";
    case 2: return burst ? "OnBurstError" : "OnError";
    case 3: return burst ? "OnBurstWarningOrError" : "OnWarningOrError";
    default: return "Never";
  }
}

// The masked location when the run has one, else the resolved one.
std::string Location(const MAPSTORUN* m, int which, const char* resolved) {
  // Index 0 is used for the audit location and 1 for the trace location; WorkPiece reads index 2
  // itself. A null or empty entry falls back to the resolved path.
  const char* masked = m->lpszCmdCopy[which];
  return masked != nullptr && *masked ? masked : resolved;
}

// Split at the last '/', as SplitDirectoryAndFile does, on whole texts: a
// masked location may be longer than a path field, and is shown whole.
void Split(const std::string& path, std::string* dir, std::string* file) {
  // "/a/b/c.log" gives "/a/b" and "c.log". Without a slash the whole text is the file name and the
  // directory is empty; a trailing slash leaves the file name empty. Both results come back
  // already escaped, so callers must not escape them again.
  const size_t slash = path.rfind('/');
  *dir = XmlEscape(slash == std::string::npos ? std::string() : path.substr(0, slash));
  *file = XmlEscape(slash == std::string::npos ? path : path.substr(slash + 1));
}

// nDataAudit packs two settings: the low 16 bits are the burst level and bit 0x10000 picks the
// size validation. 0x10003 therefore prints "OnBurstWarningOrError" and "TooLongTooShort". Without
// the 0xffff mask that value would match no level and read "Never".
std::string AuditPiece(const MAPSTORUN* m) {
  const EXEOPTS& x = m->exeOpts;
  std::string s = Format(
      "<MapAudit switch=\"ON\">\n   <Log executionsummary=\"%s\" databurst=\"%s\" "
      "databurst_sizevalidation=\"%s\" executionburst=\"%s\" mapsettings=\"%s\" "
      "datasettings=\"%s\"/>\n",
      LevelWord(m->nExecAudit, false), LevelWord(m->nDataAudit & 0xffff, true),
      (m->nDataAudit & 0x10000) ? "TooLongTooShort" : "WrongSize",
      LevelWord(m->nBurstAudit, true), LevelWord(m->nMapSettingsAudit, false),
      LevelWord(m->nCardSettingsAudit, false));
  // An audit kept in memory has no directory or file name, so the element is closed here and the
  // path lookup below is skipped.
  if (m->bAuditInMemory)
    return s + Format("   <Location type=\"Memory\" action=\"%s\">\n   </Location>\n</MapAudit>\n",
                      m->bAuditSizePrefix ? "Sized" : "!Sized");
  std::string dir, file;
  Split(Location(m, 0, m->szAuditDir), &dir, &file);
  return s + Format("   <Location type=\"File\" action=\"%s\">\n      <Directory type=\"%s\">%s"
                    "</Directory>\n      <FileName type=\"%s\" prefix=\"%s\">%s</FileName>\n"
                    "   </Location>\n</MapAudit>\n\n",
                    m->bAppendAudit ? "Append" : "Create", x.bAuditLocFlag1 ? "Map" : "Custom",
                    dir.c_str(), x.bAuditLocFlag2 ? "Default" : "Custom",
                    x.bUniqueAudit ? "Unique" : "MapName", file.c_str());
}

std::string InputTrace(const MapOptionBlock& b) {
  if (!(b.byTraceFlags & MOB_TRACE_INPUTS)) return "   <InputTrace switch=\"OFF\"></InputTrace>\n";
  std::string d;
  // The order of these tests sets the precedence. All three fields zero means every card, and a
  // card number hides the range: card 3 with first 10 and last 20 reports only card 3. The range
  // form is reached with card 0 and at least one end set, so the other end may print as 0.
  if (b.wTraceInCard == 0 && b.dwTraceFirst == 0 && b.dwTraceLast == 0)
    d = "      <Detail type=\"All\">\n      </Detail>\n";
  else if (b.wTraceInCard != 0)
    d = Format("      <Detail type=\"Card\">\n         <CardNumber>%d</CardNumber>\n"
               "      </Detail>\n", b.wTraceInCard);
  else
    d = Format("      <Detail type=\"Range\">\n         <Start>%d</Start>\n         <End>%d</End>\n"
               "      </Detail>\n", static_cast<int>(b.dwTraceFirst),
               static_cast<int>(b.dwTraceLast));
  return "   <InputTrace switch=\"ON\">\n" + d + "   </InputTrace>\n";
}

std::string OutputTrace(const MapOptionBlock& b) {
  if (!(b.byTraceFlags & MOB_TRACE_OUTPUTS))
    return "   <OutputTrace switch=\"OFF\"></OutputTrace>\n";
  // Outputs have no range form; card 0 stands for all of them.
  std::string d = b.wTraceOutCard != 0
      ? Format("      <Detail type=\"Card\">\n         <CardNumber>%d</CardNumber>\n"
               "      </Detail>\n", b.wTraceOutCard)
      : "      <Detail type=\"All\">\n      </Detail>\n";
  return "   <OutputTrace switch=\"ON\">\n" + d + "   </OutputTrace>\n";
}

std::string TracePiece(const MAPSTORUN* m) {
  const MapOptionBlock& b = m->optBlock;
  const EXEOPTS& x = m->exeOpts;
  // Either source alone turns the element on. With bTrace set and no flag bits, the location is
  // written and the input, output and summary parts each read "OFF".
  if (b.byTraceFlags == 0 && !x.bTrace) return "<MapTrace switch=\"OFF\"></MapTrace>\n\n";
  std::string dir, file;
  Split(Location(m, 1, m->szTraceDir), &dir, &file);
  std::string s = "<MapTrace switch=\"ON\">\n";
  s += Format("   <Location type=\"File\">\n      <Directory type=\"%s\">%s</Directory>\n"
              "      <FileName type=\"%s\">%s</FileName>\n   </Location>\n",
              x.bTraceLocFlag1 ? "Map" : "Custom", dir.c_str(),
              x.bTraceLocFlag2 ? "Default" : "Custom", file.c_str());
  s += InputTrace(b) + OutputTrace(b);
  s += (b.byTraceFlags & MOB_TRACE_SUMMARY) ? "   <SummaryTrace switch=\"ON\"></SummaryTrace>\n"
                                            : "   <SummaryTrace switch=\"OFF\"></SummaryTrace>\n";
  return s + "</MapTrace>\n\n";
}

std::string WorkPiece(const MAPSTORUN* m) {
  std::string s;
  if (m->bWorkInMemory) {
    s = "<WorkSpace>\n   <Location type=\"Memory\">\n   </Location>\n";
  } else {
    std::string dir;
    // A masked location is shown whole as the directory, without Split, whereas the resolved path
    // loses its last component: "/tmp/w/run.x" is shown as "/tmp/w".
    const char* masked = m->lpszCmdCopy[2];
    if (masked != nullptr && *masked) {
      dir = XmlEscape(masked);
    } else {
      std::string file;
      Split(m->szWorkDir, &dir, &file);
    }
    // A unique work file reads "Delete" even when bDeleteWork is off.
    s = Format("<WorkSpace>\n   <Location type=\"File\" action=\"%s\">\n      <Directory "
               "type=\"%s\">%s</Directory>\n      <FileName type=\"Default\" prefix=\"%s\">"
               "</FileName>\n   </Location>\n",
               (m->bDeleteWork || m->bUniqueWork) ? "Delete" : "Create",
               m->exeOpts.bNoWorkDir ? "Map" : "Custom", dir.c_str(),
               m->bUniqueWork ? "Unique" : "MapName");
  }
  // The page size is divided by 1024 with the remainder dropped, so 65536 prints 64 and a value
  // below 1024 prints 0.
  return s + Format("   <Paging>\n      <PageSize>%d</PageSize>\n      <PageCount>%d</PageCount>\n"
                    "   </Paging>\n</WorkSpace>\n\n",
                    static_cast<int>(m->optBlock.dwPageSize / 1024), m->optBlock.wPageCount);
}

std::string ValidationPieces(const MAPSTORUN* m) {
  const MapOptionBlock& b = m->optBlock;
  const EXEOPTS& x = m->exeOpts;
  std::string s = b.wCentury != 0
      ? Format("<SlidingCentury switch=\"ON\">%d</SlidingCentury>\n\n", b.wCentury)
      : "<SlidingCentury switch=\"OFF\"></SlidingCentury>\n\n";
  // A set bit means the error is ignored and a clear bit means it is validated. The lambda is used
  // only when bValidation is on, so these bits do not show up in the "OFF" form.
  auto rule = [&](int flag) { return (b.byIgnoreFlags & flag) ? "Ignore" : "Validate"; };
  s += x.bValidation
      ? Format("<CustomValidation switch=\"ON\">\n   <OnValidationError>%s</OnValidationError>\n"
               "   <RestrictionError>%s</RestrictionError>\n   <SizeError>%s</SizeError>\n"
               "   <PresentationError>%s</PresentationError>\n</CustomValidation>\n\n",
               b.wValidate ? "Stop" : "Continue", rule(MOB_IGNORE_RESTRICTIONS),
               rule(MOB_IGNORE_SIZE), rule(MOB_IGNORE_PRESENTATION))
      : "<CustomValidation switch=\"OFF\"></CustomValidation>\n\n";
  s += x.bRetry ? Format("<Retry switch=\"ON\">\n   <MaxAttempts>%d</MaxAttempts>\n   <Interval>%d"
                         "</Interval>\n</Retry>\n\n", m->nRetryCount, m->nRetryInterval)
                : "<Retry switch=\"OFF\"></Retry>\n\n";
  // wUpdate holds the printed number plus one, which leaves 0 free for "S": 1 prints "0" and 5
  // prints "4". The temporary string behind c_str() lives until the Format call has returned.
  if (x.bUpdate)
    s += Format("<BurstRestart switch=\"ON\">%s</BurstRestart>\n\n",
                x.wUpdate == 0 ? "S" : std::to_string(x.wUpdate - 1).c_str());
  else
    s += "<BurstRestart switch=\"OFF\"></BurstRestart>\n\n";
  return s;
}

// One warning with its two bits in dwFailMask. In each row of the table the ignore bit is the fail
// bit shifted left by 16, so the fail bits together make 0xff and the ignore bits 0xff0000.
struct WarningRow {
  const char* text;
  uint32_t fail, ignore;
};
// Rows stand in print order, not bit order, and WarningsPiece takes them two at a time. The texts
// go into the XML unescaped, so they must not contain markup characters.
constexpr WarningRow kWarningRows[8] = {
    {"One or more outputs was invalid", 0x1, 0x10000},
    {"Page usage count error", 0x2, 0x20000},
    {"Input valid but unknown data found", 0x4, 0x40000},
    {"Output valid but unknown data found", 0x40, 0x400000},
    {"Output type in error", 0x8, 0x80000},
    {"Input type contains errors", 0x20, 0x200000},
    {"Output type contains errors", 0x10, 0x100000},
    {"Too few pages requested, more allocated", 0x80, 0x800000},
};

std::string WarningsPiece(const MAPSTORUN* m) {
  uint32_t mask = m->dwFailMask;
  // Here the mask must match exactly: 0xff is "Fail", 0xff0000 is "Ignore", and a partial mask
  // such as 0x7f reads "Warn".
  if (m->exeOpts.bAllWarningsAlike)
    return Format("<Warnings type=\"Every\" action=\"%s\"></Warnings>\n\n",
                  mask == 0xff ? "Fail" : mask == 0xff0000 ? "Ignore" : "Warn");
  // The fail bit wins when both are set, and neither means "Warn". Mask 0x20001 gives "Fail" for
  // row 0, "Ignore" for row 1 and "Warn" for the rest.
  auto action = [&](int i) {
    return (mask & kWarningRows[i].fail) ? "Fail" : (mask & kWarningRows[i].ignore) ? "Ignore"
                                                                                   : "Warn";
  };
  // Each template takes text, action, text, action. The first also opens the Warnings element and
  // the last closes it, so their order matters, and a change in the number of rows needs matching
  // templates and loop bounds.
  static const char* const kPairs[4] = {
      "<Warnings type=\"Custom\">\n   <warning>%s</warning>   <action>%s</action>\n"
      "   <warning>%s</warning>      <action>%s</action>\n",
      "   <warning>%s</warning>   <action>%s</action>\n   <warning>%s</warning>   <action>%s"
      "</action>\n",
      "   <warning>%s</warning>      <action>%s</action>\n   <warning>%s</warning>      <action>"
      "%s</action>\n",
      "   <warning>%s</warning>      <action>%s</action>\n   <warning>%s</warning>      <action>"
      "%s</action>\n</Warnings>\n\n"};
  std::string s;
  for (int p = 0; p < 4; ++p) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format is picked at run time, so the compiler's literal-format warning is silenced for
    // this call alone. Pair p covers rows 2p and 2p+1.
    s += Format(kPairs[p], kWarningRows[2 * p].text, action(2 * p), kWarningRows[2 * p + 1].text,
                action(2 * p + 1));
#pragma GCC diagnostic pop
  }
  return s;
}

// Masked texts of a card: resource, then backup path.
const char* MaskedText(const CARDINFO& c, int which) {
  // lpMasked is read as an array of two string pointers. A missing array or entry yields null,
  // which callers take as the cue to use the card's own text; an empty string is returned as it
  // is, unlike in Location.
  auto* pair = static_cast<char* const*>(c.lpMasked);
  return pair != nullptr && pair[which] != nullptr ? pair[which] : nullptr;
}

// The map is not const because this call puts a saved backup mode back into the card's run record,
// where later readers will see it.
std::string CardPiece(MAPSTORUN* m, int i) {
  const CARDINFO& c = m->optBlock.lpCards[i];
  CardRunRecord& r = m->lpCardRun[i];
  bool input = i < m->nInputCards;
  // Inputs come first in the card array and numbering restarts for outputs: with two inputs, index
  // 1 is input card 2 and index 2 is output card 1.
  int number = input ? i + 1 : i - m->nInputCards + 1;
  std::string s = input
      ? Format("\n<InputData card=\"%d\"   CardMode=\"%s\"   WorkArea=\"%s\">\n", number,
               r.bBurstMode ? "Burst" : "Integral",
               (c.byCardFlags & CARD_FLAG_REUSE_WORK) ? "Reuse" : "!Reuse")
      : Format("\n<OutputData card=\"%d\">\n", number);
  // A backup that failed during the run switched itself off; the settings
  // still show what was asked for.
  if (r.wSavedBackupMode != 0) r.wBackupMode = r.wSavedBackupMode;
  // The mode is a set of bits: 1 selects "Always" over "OnError", and 4 selects "Append" over
  // "Create". Mode 5 is thus "Always" with "Append". A mode without a backup path is reported as
  // off.
  int mode = r.wBackupMode;
  if (mode != 0 && c.szBackupPath[0] != '\0') {
    const char* path = MaskedText(c, 1) ? MaskedText(c, 1) : c.szBackupPath;
    s += Format("   <Backup switch=\"ON\"   when=\"%s\"   action=\"%s\">\n      <Path>%s</Path>\n"
                "   </Backup>\n", (mode & 1) ? "Always" : "OnError",
                (mode & 4) ? "Append" : "Create", XmlEscape(path).c_str());
  } else {
    s += "   <Backup switch=\"OFF\"></Backup>\n";
  }
  // Starts empty so that the test below can tell when the lookup gave no name.
  char adapter[51] = "";
  GetAdptString(adapter, c.wAdapterType, ADPT_NAME_DISPLAY, sizeof adapter, nullptr);
  // Kinds the adapter registry does not list get the report's own names.
  if (adapter[0] == '\0') {
    const char* own = c.wAdapterType == ADAPTER_ECHO     ? "Echo"
                      : c.wAdapterType == ADAPTER_HANDLE ? "Handle"
                      : c.wAdapterType == ADAPTER_STREAM ? "Stream" : "";
    std::snprintf(adapter, sizeof adapter, "%s", own);
  }
  // The same index has different words on each side, and 4 has a meaning only for outputs; on an
  // input it reads "Keep".
  const char* onSuccess = input
      ? (r.wActionIndex == 2 ? "KeepOnContent" : r.wActionIndex == 1 ? "Delete" : "Keep")
      : (r.wActionIndex == 2 ? "CreateOnContent" : r.wActionIndex == 1 ? "!Create"
         : r.wActionIndex == 4 ? "Append" : "Create");
  const char* scope = r.wCardScope == 1 ? "Map" : r.wCardScope == 2 ? "Burst"
                      : r.wCardScope == 4 ? "Card" : "Rule";
  const char* resource = MaskedText(c, 0) ? MaskedText(c, 0) : c.szResource;
  // An adapter card's resource is its command: its secrets are masked.
  const std::string shown = c.wAdapterType == ADAPTER_FILE ? std::string(resource) : base::MaskSecrets(resource);
  s += Format("   <%s adapter=\"%s\" OnSuccess=\"%s\" OnFailure=\"%s\" Scope=\"%s\" Warnings=\"%s\">"
              "\n      <Resource>%s</Resource>\n", input ? "Source" : "Target",
              XmlEscape(adapter).c_str(), onSuccess, r.bRollback ? "Rollback" : "Commit", scope,
              r.bWarnFail ? "Fail" : "Ignore", XmlEscape(shown).c_str());
  // Both values must be nonzero: three retries with a wait of 0 are reported as "OFF".
  s += (r.nCardRetries != 0 && r.nCardRetryWait != 0)
      ? Format("      <Retry switch=\"ON\">\n         <MaxAttempts>%d</MaxAttempts>\n"
               "         <Interval>%d</Interval>\n      </Retry>\n", r.nCardRetries,
               r.nCardRetryWait)
      : "      <Retry switch=\"OFF\"></Retry>\n";
  return s + (input ? "   </Source>\n</InputData>\n" : "   </Target>\n</OutputData>\n");
}

}  // namespace
}  // namespace commandrun

using namespace commandrun;

// Returns 1 on every path, so a caller cannot tell a written section from a skipped one. Without a
// state, a map or a positive audit handle, nothing is written.
extern "C" int DoMapSettings(TavrIO* io) {
  AuditOut out(io);
  if (!out.ok()) return 1;
  MAPSTORUN* m = out.map();
  // Level 2 skips the section after a run that ended with a warning, while level 3 writes it.
  if (!SectionOn(m->nMapSettingsAudit, Classify(m->wResult, m->dwFailMask))) return 1;
  // Set before the first write, so it records that the section was due, not that its text reached
  // the file.
  m->bAuditWritten = 1;
  out.Write("\n<MapSettings>\n\n");
  // Each piece is built whole before it is written, because Write masks secrets one call at a
  // time; a command split over two calls would not be seen as one.
  out.Write(AuditPiece(m));
  out.Write(TracePiece(m));
  out.Write(WorkPiece(m));
  out.Write(ValidationPieces(m));
  out.Write(WarningsPiece(m));
  out.Write("</MapSettings>\n");
  return 1;
}

extern "C" int DoCardSettings(TavrIO* io) {
  AuditOut out(io);
  if (!out.ok()) return 1;
  MAPSTORUN* m = out.map();
  if (!SectionOn(m->nCardSettingsAudit, Classify(m->wResult, m->dwFailMask))) return 1;
  m->bAuditWritten = 1;
  out.Write("\n<DataSettings>\n");
  // With either array missing, the DataSettings element is still written, but empty. The loop
  // indexes both arrays by the same card number, so each must hold dwCardCount entries.
  if (m->optBlock.lpCards != nullptr && m->lpCardRun != nullptr)
    for (int i = 0; i < static_cast<int>(m->optBlock.dwCardCount); ++i) out.Write(CardPiece(m, i));
  out.Write("\n</DataSettings>\n");
  return 1;
}
