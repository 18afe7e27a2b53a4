// Card override options (-I, -O and -E with I or O): one override record
// per option in the map's override array and, for echo kinds, one echo item
// carrying the data given in the command string or asking for an output's
// data back (see cmdparser.h).
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/foundation/msgids.h"
#include "runtime/foundation/msglog.h"
#include "platform/qrixpi.h"
#include "platform/tavradpt.h"
#include "runtime/commandrun/cmdparser.h"
#include "base/boundedcopy.h"
#include "runtime/commandrun/parsectx.h"

namespace commandrun {
namespace {

constexpr size_t kMaxAdapterName = 128;
constexpr size_t kMaxShortName = 18;
constexpr size_t kMaxResource = 2050;
constexpr size_t kEchoStep = 1024;

// Stores an option's text in its record field, or fails the run saying the
// limit: a name cut to fit would name another resource.
template <size_t N>
bool Keep(ParseContext& ctx, int code, char (&to)[N], const std::string& text, const char* what) {
  if (base::CopyBounded(to, N, text)) return true;
  const std::string why = text + ": " + what + " is longer than " + std::to_string(N - 1) + " characters";
  ZN_LOG_MSG(kMsgEventNameUnusable, why.c_str(), static_cast<int>(ctx.req->dwMapInstance), "cmdline");
  return ctx.FailShowing(code, why);
}

// What one override option has read so far.
struct Override {
  bool input = false;
  int code = 0;              // 65 for inputs, 68 for outputs
  char kind = 0;             // the kind letter, upper case
  bool named = false;        // A or M with an adapter name
  uint64_t card = 0;
  CARDINFO* rec = nullptr;
  CardOverrideBlock block{};
  bool xGiven = false;       // X: echo output not returned
  bool sizeGiven = false;    // S
  bool sizeDigits = false;   // S with a number (inputs)
  uint64_t echoSize = 0;
};

bool GrowOverrides(ParseContext& ctx, MAPSTORUN* m, CARDINFO** rec) {
  size_t n = static_cast<size_t>(m->nOverrides) + 1;
  void* p = UGlobalReAllocPtr(m->lpOverrides, n * sizeof(CARDINFO), 1);
  if (p == nullptr) return ctx.FailShowing(kMapCmdLineMemFail, "Not enough memory to override card names");
  m->lpOverrides = static_cast<CARDINFO*>(p);
  *rec = &m->lpOverrides[n - 1];
  std::memset(*rec, 0, sizeof(CARDINFO));
  return true;
}

bool IsFileAdapterName(const std::string& name) {
  char file[32] = "";
  if (GetAdptString(file, ADAPTER_FILE, ADPT_NAME_SHORT, sizeof file, nullptr) == nullptr)
    return false;
  return strcasecmp(file, name.c_str()) == 0;
}

// An adapter name after A or M: quoted (at most 128) or up to a digit or a
// blank (at most `unquoted` characters).
bool ReadAdapterName(ParseContext& ctx, Override& o, size_t unquoted) {
  Cursor& cur = ctx.cur;
  std::string name;
  if (cur.Peek() == '\'') {
    bool quoted = false;
    if (cur.ReadArg(&name, kMaxAdapterName, &quoted) != Cursor::Arg::kOk)
      return ctx.Fail(o.code);
  } else {
    while (!cur.AtArgEnd() && !IsDigit(cur.Peek())) {
      if (name.size() == unquoted) return ctx.Fail(o.code);
      name.push_back(cur.Take());
    }
  }
  if (name.empty()) return true;
  int type = GetAdptFromString(name.c_str(), ADPT_NAME_SHORT);
  // An unknown name must not quietly become a file card (type 0 is also the
  // answer for the file adapter's own name).
  if (type == 0 && !IsFileAdapterName(name)) return ctx.Fail(o.code);
  o.rec->wAdapterType = static_cast<uint16_t>(type);
  o.named = true;
  return true;
}

bool ReadKind(ParseContext& ctx, Override& o) {
  o.kind = Upper(ctx.cur.Take());
  switch (o.kind) {
    case 'F': o.rec->wAdapterType = ADAPTER_FILE; return true;
    case 'E': o.rec->wAdapterType = ADAPTER_ECHO; return true;
    case 'H': o.rec->wAdapterType = ADAPTER_HANDLE; return true;
    case 'D': o.rec->wAdapterType = ADAPTER_DATABASE; return true;
    case 'A':
      o.rec->wAdapterType = ADAPTER_APPLICATION;
      return ReadAdapterName(ctx, o, kMaxAdapterName);
    case 'M':
      if (!ReadAdapterName(ctx, o, kMaxShortName)) return false;
      return o.named ? true : ctx.Fail(o.code);
    default:
      // 'P' (data by raw address) is for in-process callers only: a command
      // string, which may be built from data, can never name memory.
      return ctx.Fail(o.code);
  }
}

bool ReadCardNumber(ParseContext& ctx, Override& o) {
  size_t start = ctx.cur.pos();
  int n = ctx.cur.Digits(3, &o.card);
  if (n > 0 && !Keep(ctx, o.code, ctx.req->szErrDetail, std::string(ctx.cur.text() + start, n), "the card number"))
    return false;
  if (n == 0 || o.card == 0) return ctx.Fail(o.code);
  o.rec->wCardNumber = static_cast<uint16_t>(o.card);
  return true;
}

bool ReadK(ParseContext& ctx, Override& o, bool neg) {
  CARDINFO* r = o.rec;
  r->wOverrideMask |= CARD_OVR_BACKUP;
  r->bBackup = neg ? 0 : 1;
  r->bBackupAlways = neg ? 0 : 1;
  r->bBackupAppend = r->bBackupMapDir = r->bBackupUnique = 0;
  r->wBackupType = 0;
  if (neg) return true;
  Cursor& cur = ctx.cur;
  for (char c = cur.Peek(); c == '1' || c == '+' || c == 'u'; c = cur.Peek()) {
    cur.Take();
    if (c == '1') r->bBackupAlways = 0;
    if (c == '+') r->bBackupAppend = 1;
    if (c == 'u') r->bBackupUnique = 1;
  }
  if (cur.Peek() == '\'') {
    std::string loc;
    bool quoted = false;
    if (cur.ReadArg(&loc, sizeof r->szBackupPath - 1, &quoted) != Cursor::Arg::kOk)
      return ctx.Fail(o.code);
    if (!Keep(ctx, o.code, r->szBackupPath, loc, "the backup path")) return false;
    if (loc.find('/') == std::string::npos) r->bBackupMapDir = 1;
  } else if (r->bBackupUnique) {
    r->bBackupMapDir = 1;
  } else {
    r->bBackup = 0;   // nowhere to write a backup
  }
  return true;
}

bool ReadRetry(ParseContext& ctx, Override& o, bool neg) {
  o.rec->wOverrideMask |= CARD_OVR_RETRY;
  if (neg) {
    o.block.nRetryCount = o.block.nRetryInterval = 0;
    return true;
  }
  Cursor& cur = ctx.cur;
  uint64_t count = 0, interval = 0;
  if (cur.Digits(6, &count) == 0) return ctx.Fail(o.code);
  // Anything between the count and ':' is skipped; without ':' the rest of
  // the modifiers goes with it.
  while (!cur.AtArgEnd() && cur.Peek() != ':') cur.Take();
  if (cur.Peek() == ':') {
    cur.Take();
    cur.Digits(6, &interval);
  }
  o.block.nRetryCount = static_cast<int32_t>(count);
  o.block.nRetryInterval = static_cast<int32_t>(interval);
  return true;
}

// One value letter of E, P or A; its index in set goes to *out.
bool ReadChoice(ParseContext& ctx, Override& o, const char* set, int* out) {
  char c = Upper(ctx.cur.Take());
  const char* at = c ? std::strchr(set, c) : nullptr;
  if (at == nullptr) return ctx.Fail(o.code);
  *out = static_cast<int>(at - set);
  return true;
}

// M['text']: a text for the engine, kept with the override and, when the
// map's cards are known, in its first card record.
bool ReadMText(ParseContext& ctx, Override& o) {
  std::string text;
  if (ctx.cur.Peek() == '\'') {
    bool quoted = false;
    if (ctx.cur.ReadArg(&text, sizeof o.rec->szOverrideText - 1, &quoted) != Cursor::Arg::kOk)
      return ctx.Fail(o.code);
  }
  if (!Keep(ctx, o.code, o.rec->szOverrideText, text, "the override text")) return false;
  MAPSTORUN* m = ctx.Map();
  if (m->optBlock.lpCards != nullptr && m->optBlock.dwCardCount > 0)
    return Keep(ctx, o.code, m->optBlock.lpCards[0].szOverrideText, text, "the override text");
  return true;
}

bool ReadEchoSize(ParseContext& ctx, Override& o) {
  if (o.input && o.kind != 'E') return ctx.Fail(kMapBadCmdLineI);
  o.sizeGiven = true;
  if (!o.input) return true;   // outputs: the size goes in front of the data
  if (ctx.cur.Digits(9, &o.echoSize) == 0) return ctx.Fail(kMapEchoSizeInvalid);
  o.sizeDigits = true;
  return true;
}

bool ReadModifier(ParseContext& ctx, Override& o) {
  Cursor& cur = ctx.cur;
  CARDINFO* r = o.rec;
  bool neg = cur.Peek() == '!';
  if (neg) cur.Take();
  char c = Upper(cur.Take());
  if (neg && (c == '\0' || std::strchr("W+BXRUK", c) == nullptr)) return ctx.Fail(o.code);
  int v = 0;
  switch (c) {
    case 'E':
      if (!ReadChoice(ctx, o, "NAFS", &v)) return false;
      r->wOverrideMask |= CARD_OVR_E;
      r->byOverrideE = static_cast<uint8_t>(v);
      return true;
    case 'P':
      if (!ReadChoice(ctx, o, "MBC", &v)) return false;
      r->wOverrideMask |= CARD_OVR_SCOPE;
      r->wScopeSetting = static_cast<uint16_t>(1 << v);
      return true;
    case 'A':
      if (!ReadChoice(ctx, o, "IF", &v)) return false;
      r->wOverrideMask |= CARD_OVR_WARNINGS;
      r->bIgnoreWarnings = v;
      return true;
    case 'U':
      r->wOverrideMask |= CARD_OVR_MODE;
      r->bIntegral = neg ? 1 : 0;
      return true;
    case 'F': {
      uint64_t n = 0;
      if (!o.input) return ctx.Fail(kMapBadCmdLineO);
      if (cur.Digits(9, &n) == 0) return ctx.Fail(o.code);
      r->wOverrideMask |= CARD_OVR_FETCH;
      r->dwFetchUnit = static_cast<int32_t>(n);
      return true;
    }
    case 'K':
      return ReadK(ctx, o, neg);
    case 'X':
      if (!(o.kind == 'F' || o.kind == 'E' || o.named)) return ctx.Fail(o.code);
      r->wOverrideMask |= CARD_OVR_ONSUCCESS;
      o.block.wDeleteMode = neg ? 0 : 1;
      if (cur.Peek() == '0') {
        cur.Take();
        if (!neg) o.block.wDeleteMode = 2;
      }
      o.xGiven = !neg;
      return true;
    case 'R':
      if (o.kind == 'E') return ctx.Fail(o.code);
      return ReadRetry(ctx, o, neg);
    case 'B':
      if (o.kind == 'E') return ctx.Fail(o.code);
      r->wOverrideMask |= CARD_OVR_ROLLBACK;
      o.block.bRollback = neg ? 0 : 1;
      return true;
    case '+':
      if (o.input) return ctx.Fail(kMapBadCmdLineI);
      r->byCardFlags = static_cast<uint8_t>(neg ? r->byCardFlags & ~CARD_FLAG_APPEND
                                                : r->byCardFlags | CARD_FLAG_APPEND);
      o.block.bCardFlagsGiven = 1;
      return true;
    case 'W':
      if (!o.input) return ctx.Fail(kMapBadCmdLineO);
      r->byCardFlags = static_cast<uint8_t>(neg ? r->byCardFlags & ~CARD_FLAG_REUSE_WORK
                                                : r->byCardFlags | CARD_FLAG_REUSE_WORK);
      o.block.bCardFlagsGiven = 1;
      return true;
    case 'M':
      return ReadMText(ctx, o);
    case 'S':
      return ReadEchoSize(ctx, o);
    default:
      return ctx.Fail(o.code);
  }
}

// The source or target of a non-echo card. An unquoted '-' is the next
// option: the card keeps the map's own text.
bool ReadResource(ParseContext& ctx, Override& o, std::string* norm) {
  Cursor& cur = ctx.cur;
  cur.SkipBlanks();
  if (cur.AtEnd() || cur.Peek() == '-') return true;
  std::string text;
  bool quoted = false;
  if (cur.ReadArg(&text, kMaxResource, &quoted) != Cursor::Arg::kOk) return ctx.Fail(o.code);
  if (!Keep(ctx, o.code, o.rec->szResource, text, "the resource name")) return false;
  *norm += " " + (quoted ? QuoteText(text) : text);
  return true;
}

bool AddEchoItem(ParseContext& ctx, EchoEntry** item) {
  MAPSTORUN* m = ctx.Map();
  size_t n = static_cast<size_t>(m->nEcho) + 1;
  void* p = UGlobalReAllocPtr(m->lpEcho, n * sizeof(EchoEntry), 1);
  if (p == nullptr) return ctx.FailShowing(kMapCmdLineMemFail, "Not enough memory for echoing.");
  m->lpEcho = static_cast<EchoEntry*>(p);
  *item = &m->lpEcho[n - 1];
  std::memset(*item, 0, sizeof(EchoEntry));
  m->nEcho = static_cast<int32_t>(n);
  return true;
}

// The data of an input echo card: copied from the next argument, or taken
// in place as exactly n bytes after one separator.
bool ReadEchoData(ParseContext& ctx, Override& o, EchoEntry* e) {
  Cursor& cur = ctx.cur;
  if (o.sizeDigits) {
    e->bNotOwned = 1;
    if (o.echoSize == 0) return true;
    if (cur.Remaining() < 1 || cur.Remaining() - 1 < o.echoSize)
      return ctx.Fail(kMapEchoSizeInvalid);
    cur.Take();
    e->lpData = const_cast<char*>(cur.text() + cur.pos());
    e->dwSize = o.echoSize;
    cur.set_pos(cur.pos() + o.echoSize);
    return true;
  }
  cur.SkipBlanks();
  std::string data;
  bool quoted = false;
  if (!cur.AtEnd() && cur.ReadArg(&data, SIZE_MAX, &quoted) != Cursor::Arg::kOk)
    return ctx.Fail(o.code);
  size_t cap = (data.size() / kEchoStep + 1) * kEchoStep;
  e->lpData = static_cast<char*>(GlobalAllocPtr(1, cap));
  if (e->lpData == nullptr)
    return ctx.FailShowing(kMapCmdLineMemFail, "Memory alloc failure: " + std::to_string(cap) + " bytes on echo");
  std::memcpy(e->lpData, data.data(), data.size());
  e->dwSize = data.size();
  return true;
}

bool MakeEcho(ParseContext& ctx, Override& o) {
  if (o.input && o.card > ECHO_MAX_INPUT_CARD)
    return ctx.FailShowing(kMapBadCmdLineI, "Invalid card number for the echo-size option");
  if (!Keep(ctx, o.code, o.rec->szResource, ECHO_PLACEHOLDER, "the echo placeholder")) return false;
  EchoEntry* e = nullptr;
  if (!AddEchoItem(ctx, &e)) return false;
  e->bInput = o.input;
  e->wCard = static_cast<uint16_t>(o.card);
  e->bNoReturn = o.xGiven;
  if (!o.input) {
    e->bSizePrefix = o.sizeGiven;
    if (!o.xGiven) ctx.Map()->bEchoOutWanted = 1;
    return true;
  }
  return ReadEchoData(ctx, o, e);
}

}  // namespace

bool ParseCardOverride(ParseContext& ctx, char letter) {
  Override o;
  o.input = Upper(letter) == 'I';
  o.code = o.input ? kMapBadCmdLineI : kMapBadCmdLineO;
  if (!ctx.HasMap()) return ctx.Fail(kMapBadCmdLine, std::string(1, letter));
  size_t optStart = ctx.cur.pos() - 1;
  MAPSTORUN* m = ctx.Map();
  if (!GrowOverrides(ctx, m, &o.rec)) return false;
  // Counted now, so the record is released with the others on any error.
  m->nOverrides++;
  if (o.input) o.rec->byCardFlags |= CARD_FLAG_INPUT;
  if (!ReadKind(ctx, o) || !ReadCardNumber(ctx, o)) return false;
  while (!ctx.cur.AtArgEnd())
    if (!ReadModifier(ctx, o)) return false;
  std::string norm = " -" + std::string(ctx.cur.text() + optStart, ctx.cur.pos() - optStart);
  bool echo = o.kind == 'E';
  if (echo) {
    if (!MakeEcho(ctx, o)) return false;
    norm += " " ECHO_PLACEHOLDER;
  } else if (!ReadResource(ctx, o, &norm)) {
    return false;
  }
  std::memcpy(o.rec->abyOverride, &o.block, sizeof o.block);
  return ctx.Append(norm);
}

}  // namespace commandrun
