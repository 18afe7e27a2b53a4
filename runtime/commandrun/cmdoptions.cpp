// The option table of a map in a command string: one handler per option
// letter, each reading its modifiers, setting the current map's fields and
// appending the option's normalised form (see cmdparser.h). Options given
// before the first map name are checked against a scratch record, so they
// change no map.
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/commandrun/cmdparser.h"
#include "runtime/cardio/mapsettings.h"
#include "base/boundedcopy.h"
#include "runtime/commandrun/parsectx.h"

namespace commandrun {
namespace {

// Turns one option of a command string into settings on a map record and, for most letters, into a
// piece of that map's normalised text. ParseOption takes the letter, looks it up in kOptions
// whatever its case, and the handler found there reads the rest through the shared cursor in ctx.
// Several handlers clear their fields before reading, so a repeated letter replaces its earlier
// settings, and a refused one can leave them cleared. The -I, -O and -E options hand over to
// ParseCardOverride, and -R and -U share the interval kept in ctx.
constexpr size_t kMaxLocation = 261;

// "=location" after an option's letters: quoted or not, at most 261
// characters, and it must fit the record's 260-byte field.
bool ReadLocation(ParseContext& ctx, int code, char* field, bool dropSlash, std::string* norm) {
  // The callers have only peeked at the '=', so it is consumed here before the value is read.
  ctx.cur.Take();
  std::string loc;
  bool quoted = false;
  if (ctx.cur.ReadArg(&loc, kMaxLocation, &quoted) != Cursor::Arg::kOk || loc.empty())
    return ctx.Fail(code);
  // The reading limit alone is not enough: a longer text that passes ReadArg may leave no room for
  // its NUL in the field, and it is refused here rather than cut to name another place.
  if (!base::CopyBounded(field, MAPSTORUN_PATH, loc.c_str())) return ctx.Fail(code);
  // Only the field goes through FixDirString; the normalised text is built from loc and keeps the
  // location as it was given.
  if (dropSlash) FixDirString(field);
  *norm += "=" + (quoted ? QuoteText(loc) : loc);
  return true;
}

// ---- -A: audit log --------------------------------------------------------

struct AuditSection {
  char letter;
  int level = 0;        // 0 not given, 1 always, 2 on error, 3 on warning
  int format = 0;       // D only: 1 or 2
};

// Runs before any letter of -A is read, so sections and flags of an earlier -A do not mix with
// those of a later one.
void ClearAudit(MAPSTORUN* m) {
  m->bAppendAudit = m->nExecAudit = m->nDataAudit = m->bUniqueAudit = 0;
  m->bAuditInMemory = m->bAuditSizePrefix = m->nMapSettingsAudit = 0;
  m->nCardSettingsAudit = m->nBurstAudit = 0;
  m->exeOpts.bAudit = 0;
  m->exeOpts.nDataAudit = 0;
  m->optBlock.byAuditFormat = 0;
}

// Level 1 adds no letter, being what a bare section letter means. D at level 2 with format 2 gives
// "DR2", the order in which OptAudit accepts it back.
std::string SectionText(const AuditSection& s) {
  if (s.level == 0) return "";
  std::string t(1, s.letter);
  if (s.level == 2) t += 'R';
  if (s.level == 3) t += 'W';
  if (s.format) t += static_cast<char>('0' + s.format);
  return t;
}

bool OptAudit(ParseContext& ctx, char letter) {
  MAPSTORUN* m = ctx.Map();
  Cursor& cur = ctx.cur;
  ClearAudit(m);
  AuditSection sec[5] = {{'E'}, {'D'}, {'P'}, {'C'}, {'B'}};
  bool unique = false, memory = false, sized = false, append = false;
  AuditSection* last = nullptr;   // the section R/W (and 1/2 for D) may follow
  bool levelSet = false;
  while (!cur.AtArgEnd() && cur.Peek() != '+' && cur.Peek() != '=') {
    char c = Upper(cur.Take());
    const char* at = std::strchr("EDPCB", c);
    // strchr also finds the terminator of its list, so a NUL from the cursor would count as a
    // section letter without the second test.
    if (at != nullptr && c != '\0') {
      last = &sec[at - "EDPCB"];
      last->level = 1;
      levelSet = false;
    } else if ((c == 'R' || c == 'W') && last && !levelSet && last->format == 0) {
      // R or W must follow its section letter directly, before D's digit: "DR2" sets level 2 and
      // format 2, while "D2R", "DRW" and "DUR" are refused. U, M and S end the section by clearing
      // last.
      last->level = c == 'R' ? 2 : 3;
      levelSet = true;
    } else if ((c == '1' || c == '2') && last && last->letter == 'D' && last->format == 0) {
      last->format = c - '0';
    } else if (c == 'U') {
      unique = true, last = nullptr;
    } else if (c == 'M') {
      memory = true, last = nullptr;
    } else if (c == 'S') {
      sized = true, last = nullptr;
    } else {
      return ctx.Fail(kMapBadCmdLineA);
    }
  }
  // Tested after the loop because the letters come in any order: "SM" is as good as "MS", but S
  // without M is refused.
  if (sized && !memory) return ctx.Fail(kMapBadCmdLineA);
  std::string norm = std::string(" -") + letter;
  if (cur.Peek() == '+') {
    cur.Take();
    append = true;
  }
  // The normalised order is fixed, E and D, then U, M and S, then P, C and B, whatever order was
  // typed: "-APUE" becomes " -AEUP".
  for (const AuditSection& s : {sec[0], sec[1]}) norm += SectionText(s);
  norm += std::string(unique ? "U" : "") + (memory ? "M" : "") + (sized ? "S" : "");
  for (const AuditSection& s : {sec[2], sec[3], sec[4]}) norm += SectionText(s);
  if (append) norm += "+";
  if (cur.Peek() == '=' && !ReadLocation(ctx, kMapBadCmdLineA, m->szAuditDir, true, &norm))
    return false;
  if (!cur.AtArgEnd()) return ctx.Fail(kMapBadCmdLineA);
  // Levels and flags reach the map only once the whole option has parsed, so a refused -A leaves
  // them at the zeros ClearAudit wrote.
  m->nExecAudit = sec[0].level;
  m->nDataAudit = sec[1].level;
  m->nMapSettingsAudit = sec[2].level;
  m->nCardSettingsAudit = sec[3].level;
  m->nBurstAudit = sec[4].level;
  m->bUniqueAudit = unique;
  m->bAuditInMemory = memory;
  m->bAuditSizePrefix = sized;
  m->bAppendAudit = append;
  // Only a section turns the audit on: "-AU" sets the unique flag but leaves bAudit 0.
  bool on = false;
  for (const AuditSection& s : sec) on = on || s.level != 0;
  m->exeOpts.bAudit = on;
  m->exeOpts.nDataAudit = m->nDataAudit;
  // Format 2 is carried as bit 16 above the level, in both copies: "-ADR2" stores 0x10002. Format
  // 1 stores the same as no digit and shows only in the normalised text.
  if (sec[1].format == 2) {
    m->nDataAudit |= 0x10000;
    m->exeOpts.nDataAudit |= 0x10000;
    m->optBlock.byAuditFormat = 1;
  }
  return ctx.Append(norm);
}

// ---- -D: sliding century ------------------------------------------------------

bool OptCentury(ParseContext& ctx, char letter) {
  uint64_t v = 0;
  int n = ctx.cur.Digits(4, &v);
  if (!ctx.cur.AtArgEnd()) return ctx.Fail(kMapBadCmdLineD);
  // Zero passes, so "-D" and "-D0" both store 0, while "-D999" is refused. Only a typed digit
  // brings the number into the normalised text.
  if (v != 0 && (v < 1000 || v > 9999)) return ctx.Fail(kMapBadCmdLineD);
  ctx.Map()->optBlock.wCentury = static_cast<uint16_t>(v);
  return ctx.Append(std::string(" -") + letter + (n ? std::to_string(v) : ""));
}

// ---- -F and -Z: warnings as failures or as success ------------------------------

constexpr int kWarnings[8] = {14, 18, 21, 26, 27, 28, 29, 34};

// The position in kWarnings is the bit number, so 14 is bit 0 and 34 is bit 7. Reordering the
// table would change what each bit of dwFailMask means.
int WarningBit(uint64_t code) {
  for (int i = 0; i < 8; ++i)
    if (static_cast<uint64_t>(kWarnings[i]) == code) return i;
  return -1;
}

bool OptWarnings(ParseContext& ctx, char letter, int code, int shift) {
  MAPSTORUN* m = ctx.Map();
  Cursor& cur = ctx.cur;
  // -F and -Z share this one mask, so the later of the two wipes out what the earlier one set.
  m->dwFailMask = 0;
  m->exeOpts.bAllWarningsAlike = 0;
  bool negate = cur.Peek() == '!';
  if (negate) cur.Take();
  size_t listStart = cur.pos();
  uint32_t listed = 0;
  bool any = false;
  while (!cur.AtArgEnd()) {
    uint64_t v = 0;
    // A fourth digit is refused here instead of being read as the start of another code.
    if (cur.Digits(3, &v) == 0 || IsDigit(cur.Peek())) return ctx.Fail(code);
    int bit = WarningBit(v);
    if (bit < 0) return ctx.Fail(code);
    listed |= 1u << bit;
    any = true;
    // The colon is consumed without asking for a code after it, so a list may end in one: "18:"
    // reads as 18.
    if (cur.Peek() == ':') cur.Take();
    else if (!cur.AtArgEnd()) return ctx.Fail(code);
  }
  // Repeated codes are harmless to the mask, so this limit on the list's length, not counting a
  // leading '!', is what bounds the text kept.
  if (cur.pos() - listStart > 50) return ctx.Fail(code);
  // Without codes all eight bits are set. "18:21" gives 0x06, "!18:21" gives 0xff without 0x06,
  // which is 0xf9, and "!" alone gives 0xff.
  uint32_t bits = (!any || negate) ? 0xffu : 0u;
  bits = negate ? (bits & ~listed) : (any ? listed : bits);
  // The mask takes at most eight bits, so -F (shift 0) fills bits 0 to 7 and -Z (shift 16) fills
  // bits 16 to 23 without overlap.
  m->dwFailMask = bits << shift;
  std::string list(ctx.cur.text() + listStart, cur.pos() - listStart);
  return ctx.Append(std::string(" -") + letter + (negate ? "!" : "") + list);
}

// ---- -G: validation to ignore ----------------------------------------------------

bool OptIgnore(ParseContext& ctx, char letter) {
  MAPSTORUN* m = ctx.Map();
  m->optBlock.byIgnoreFlags = 0;
  // Even a bare -G, which ignores nothing, turns validation on, as -V does.
  m->exeOpts.bValidation = 1;
  std::string norm = std::string(" -") + letter;
  while (!ctx.cur.AtArgEnd()) {
    char c = ctx.cur.Take();
    const char* at = std::strchr("RSPT", Upper(c));
    if (at == nullptr || c == '\0') return ctx.Fail(kMapBadCmdLineG);
    m->optBlock.byIgnoreFlags |= static_cast<uint8_t>(1u << (at - "RSPT"));
    norm += c;
  }
  return ctx.Append(norm);
}

// ---- -P: paging ----------------------------------------------------------------------

bool OptPaging(ParseContext& ctx, char letter) {
  MAPSTORUN* m = ctx.Map();
  Cursor& cur = ctx.cur;
  m->bPagingGiven = 1;
  uint32_t sizeKB = 64;
  // Defaults go in before parsing, so a refused -P leaves the map with 64 KB pages and a count of
  // 8.
  m->optBlock.dwPageSize = 65536;
  m->optBlock.wPageCount = 8;
  uint64_t size = 0, count = 0;
  if (cur.Digits(9, &size) == 0) return ctx.Fail(kMapBadCmdLineP);
  while (IsDigit(cur.Peek())) cur.Take(), size = UINT64_MAX;   // absurd sizes keep 64 KB
  if (cur.Take() != ':') return ctx.Fail(kMapBadCmdLineP);
  // Unlike the size, a count out of range is an error: it must be 1 to 65535 to fit the 16-bit
  // field.
  if (cur.Digits(5, &count) == 0 || count == 0 || count > UINT16_MAX)
    return ctx.Fail(kMapBadCmdLineP);
  if (!cur.AtArgEnd()) return ctx.Fail(kMapBadCmdLineP);
  // Sizes from 2 to 1024 are rounded down to even, so 7 becomes 6; others keep 64 KB. The
  // normalised text shows the size used: "-P2000:4" becomes " -P64:4".
  if (size >= 2 && size <= 1024) sizeKB = static_cast<uint32_t>(size & ~1ull);
  m->optBlock.dwPageSize = sizeKB * 1024;
  m->optBlock.wPageCount = static_cast<uint16_t>(count);
  return ctx.Append(std::string(" -") + letter + std::to_string(sizeKB) + ":" +
                    std::to_string(count));
}

// ---- -R and -U: console refresh and update ------------------------------------

bool OptRefresh(ParseContext& ctx, char letter) {
  uint64_t v = 0;
  // The interval belongs to the parse, not the map, so a bare -R reports the one already in force:
  // after "-U5" it appends " -R5". Only digits given here set bHasInterval.
  if (ctx.cur.Digits(2, &v) > 0) {
    ctx.interval = static_cast<int>(v);
    ctx.Map()->bHasInterval = 1;
  }
  if (!ctx.cur.AtArgEnd()) return ctx.Fail(kMapBadCmdLineR);
  return ctx.Append(std::string(" -") + letter + std::to_string(ctx.interval));
}

bool OptUpdate(ParseContext& ctx, char) {
  uint64_t v = 0;
  int n = ctx.cur.Digits(2, &v);
  // The option has no code of its own: trailing text is a bad command line.
  if (!ctx.cur.AtArgEnd()) return ctx.Fail(kMapBadCmdLine, "U");
  // A bare -U leaves the shared interval alone but still stores 0 in wUpdate. Nothing is added to
  // the normalised text.
  if (n > 0) ctx.interval = static_cast<int>(v);
  ctx.Map()->exeOpts.bUpdate = 1;
  ctx.Map()->exeOpts.wUpdate = static_cast<uint16_t>(v);
  return true;
}

// ---- -T: trace -------------------------------------------------------------------------

bool ReadTraceCard(ParseContext& ctx, uint16_t* card, std::string* norm) {
  ctx.cur.Take();   // the C
  uint64_t v = 0;
  if (ctx.cur.Digits(2, &v) == 0) return ctx.Fail(kMapBadCmdLineT);
  *card = static_cast<uint16_t>(v);
  *norm += "C" + std::to_string(v);
  return true;
}

bool ReadTraceRange(ParseContext& ctx, MapOptionBlock& b, std::string* norm) {
  uint64_t first = 0, last = 0;
  ctx.cur.Digits(9, &first);
  // A single number is a range of one: "5" is stored and written as 5:5. Nine digits at most keep
  // both ends within 32 bits.
  last = first;
  if (ctx.cur.Peek() == ':') {
    ctx.cur.Take();
    if (ctx.cur.Digits(9, &last) == 0) return ctx.Fail(kMapBadCmdLineT);
  }
  b.dwTraceFirst = static_cast<uint32_t>(first);
  b.dwTraceLast = static_cast<uint32_t>(last);
  *norm += std::to_string(first) + ":" + std::to_string(last);
  return true;
}

bool OptTrace(ParseContext& ctx, char letter) {
  MAPSTORUN* m = ctx.Map();
  MapOptionBlock& b = m->optBlock;
  Cursor& cur = ctx.cur;
  m->bTraceGiven = 1;
  b.byTraceFlags = 0;
  b.wTraceInCard = b.wTraceOutCard = 0;
  b.dwTraceFirst = b.dwTraceLast = 0;
  m->szTraceDir[0] = '\0';
  std::string norm = std::string(" -") + letter;
  while (!cur.AtArgEnd() && cur.Peek() != '=') {
    char c = Upper(cur.Take());
    if (c == 'I') {
      b.byTraceFlags |= MOB_TRACE_INPUTS;
      norm += "I";
      if (Upper(cur.Peek()) == 'C' && !ReadTraceCard(ctx, &b.wTraceInCard, &norm)) return false;
      // The card number takes up to two digits before the range starts, so "-TIC123:9" means card
      // 12 and range 3:9.
      if (IsDigit(cur.Peek()) && !ReadTraceRange(ctx, b, &norm)) return false;
    } else if (c == 'O') {
      b.byTraceFlags |= MOB_TRACE_OUTPUTS;
      norm += "O";
      if (Upper(cur.Peek()) == 'C' && !ReadTraceCard(ctx, &b.wTraceOutCard, &norm)) return false;
    } else if (c == 'S') {
      b.byTraceFlags |= MOB_TRACE_SUMMARY;
      norm += "S";
    } else {
      return ctx.Fail(kMapBadCmdLineT);
    }
  }
  if (cur.Peek() == '=') {
    // Kept apart from norm so that it can be dropped together with the directory when no trace
    // letter was given.
    std::string locNorm;
    if (!ReadLocation(ctx, kMapBadCmdLineT, m->szTraceDir, false, &locNorm)) return false;
    if (b.byTraceFlags == 0) m->szTraceDir[0] = '\0';   // a location without a trace
    else norm += locNorm;
  }
  if (!cur.AtArgEnd()) return ctx.Fail(kMapBadCmdLineT);
  return ctx.Append(norm);
}

// ---- -V: validation ----------------------------------------------------------------------

bool OptValidate(ParseContext& ctx, char letter) {
  MAPSTORUN* m = ctx.Map();
  uint64_t v = 0;
  ctx.cur.Digits(2, &v);
  // "-V" and "-V0" both mean 1, and neither writes a number to the normalised text.
  m->optBlock.wValidate = v ? static_cast<uint16_t>(v) : 1;
  m->exeOpts.bValidation = 1;
  return ctx.Append(std::string(" -") + letter + (v ? std::to_string(v) : ""));
}

// ---- -W: work files ------------------------------------------------------------------------

bool OptWork(ParseContext& ctx, char letter) {
  MAPSTORUN* m = ctx.Map();
  Cursor& cur = ctx.cur;
  // Cleared first, so only the letters of this -W count. SettleCard later reads bWorkInMemory and,
  // when it is set, takes the reuse-work flag off every card it settles.
  m->bDeleteWork = m->bUniqueWork = m->bWorkInMemory = 0;
  m->szWorkDir[0] = '\0';
  std::string norm = std::string(" -") + letter;
  while (!cur.AtArgEnd() && cur.Peek() != '=') {
    char c = Upper(cur.Take());
    if (c == 'D') m->bDeleteWork = 1;
    else if (c == 'U') m->bUniqueWork = 1;
    else if (c == 'M') m->bWorkInMemory = 1;
    else return ctx.Fail(kMapBadCmdLineW);
    norm += c;
  }
  if (cur.Peek() == '=' && !ReadLocation(ctx, kMapBadCmdLineW, m->szWorkDir, false, &norm))
    return false;
  if (!cur.AtArgEnd()) return ctx.Fail(kMapBadCmdLineW);
  return ctx.Append(norm);
}

// ---- -Y: retries ----------------------------------------------------------------------------

bool OptRetry(ParseContext& ctx, char letter) {
  MAPSTORUN* m = ctx.Map();
  Cursor& cur = ctx.cur;
  uint64_t count = 0, interval = 0;
  // The tests run left to right and each consumes its part, so their order is the syntax: count,
  // colon, interval, end. Both numbers are required.
  if (cur.Digits(6, &count) == 0 || cur.Take() != ':' || cur.Digits(6, &interval) == 0 ||
      !cur.AtArgEnd())
    return ctx.Fail(kMapBadCmdLineY);
  m->exeOpts.bRetry = 1;
  m->nRetryCount = static_cast<int32_t>(count);
  m->nRetryInterval = static_cast<int32_t>(interval);
  return ctx.Append(std::string(" -") + letter + std::to_string(count) + ":" +
                    std::to_string(interval));
}

// ---- -L, -J, -E, -? --------------------------------------------------------------------

bool OptList(ParseContext& ctx, char letter) {
  ctx.Map()->bListCardInfo = 1;
  // Text after the letter is skipped, not refused, and does not reach the normalised form.
  ctx.cur.SkipToArgEnd();
  return ctx.Append(std::string(" -") + letter);
}

bool OptFileTime(ParseContext& ctx, char) {
  ctx.fileTime = true;
  return true;
}

bool OptEdit(ParseContext& ctx, char) {
  char next = Upper(ctx.cur.Peek());
  // Without I or O there is nothing to edit; the option has no code of its own.
  if (next != 'I' && next != 'O') return ctx.Fail(kMapBadCmdLine, "E");
  MAPSTORUN* m = ctx.Map();
  // bEditCards limits the clearing to the first -E of a map, so further ones add to its overrides.
  // Without a map there is nothing to clear.
  if (ctx.HasMap() && !m->bEditCards) {
    // The first edit after a map name replaces the overrides seen so far.
    for (int i = 0; i < m->nEcho && m->lpEcho; ++i)
      if (!m->lpEcho[i].bNotOwned) std::free(m->lpEcho[i].lpData);
    // Entry data goes before the array that holds its pointers. Entries marked bNotOwned keep
    // theirs, since echo data taken in place points into the command file's text.
    std::free(m->lpEcho);
    m->lpEcho = nullptr;
    // Pointer and count must be reset together: AddEchoInput sizes and indexes the array by nEcho.
    m->nEcho = 0;
    std::free(m->lpOverrides);
    m->lpOverrides = nullptr;
    m->nOverrides = 0;
    m->bEchoOutWanted = 0;
  }
  m->bEditCards = 1;
  return ParseCardOverride(ctx, ctx.cur.Take());
}

bool OptHelp(ParseContext& ctx, char) {
  // A help request runs nothing and reports 0: the parser drops the maps
  // it read once the parse is over (see ParseArgsN).
  ctx.Map()->bUsage = 1;
  ctx.req->bHelpAsked = 1;
  ctx.stop = true;
  return true;
}

// Serves both -I and -O; the letter passed on tells ParseCardOverride which side is meant.
bool OptInput(ParseContext& ctx, char letter) { return ParseCardOverride(ctx, letter); }
bool OptF(ParseContext& ctx, char l) { return OptWarnings(ctx, l, kMapBadCmdLineF, 0); }
bool OptZ(ParseContext& ctx, char l) { return OptWarnings(ctx, l, kMapBadCmdLineZ, 16); }

struct OptionEntry {
  char letter;
  bool (*handler)(ParseContext&, char);
};

constexpr OptionEntry kOptions[] = {
    {'?', OptHelp},     {'A', OptAudit},    {'D', OptCentury}, {'E', OptEdit},
    {'F', OptF},        {'G', OptIgnore},   {'I', OptInput},   {'J', OptFileTime},
    {'L', OptList},     {'O', OptInput},    {'P', OptPaging},  {'R', OptRefresh},
    {'T', OptTrace},    {'U', OptUpdate},   {'V', OptValidate}, {'W', OptWork},
    {'Y', OptRetry},    {'Z', OptZ},
};

}  // namespace

bool ParseOption(ParseContext& ctx) {
  char letter = ctx.cur.Take();
  // The table holds capitals only, so the letter is raised for the comparison, but the handler
  // gets it as typed and the normalised text keeps its case.
  for (const OptionEntry& e : kOptions)
    if (e.letter == Upper(letter) && letter != '\0') return e.handler(ctx, letter);
  // When the text ends right after the dash there is no letter to report, so the message shows the
  // dash itself.
  return ctx.Fail(kMapBadCmdLine, std::string(1, letter == '\0' ? '-' : letter));
}

}  // namespace commandrun
