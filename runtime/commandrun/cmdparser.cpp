// The command-string scanner: arguments, comments, the command-file
// argument and map names; options are handed to cmdoptions.cpp and card
// overrides to cardoverride.cpp (see cmdparser.h).
#include "runtime/exits/runexit.h"
#include "runtime/commandrun/cmdparser.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/qrixpi.h"
#include "runtime/cardio/mapsettings.h"
#include "base/boundedcopy.h"
#include "runtime/commandrun/parsectx.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/resstrings.h"

namespace commandrun {

int Cursor::Digits(int maxDigits, uint64_t* value) {
  int n = 0;
  uint64_t v = 0;
  while (n < maxDigits && IsDigit(Peek())) {
    v = v * 10 + static_cast<uint64_t>(Take() - '0');
    ++n;
  }
  *value = v;
  return n;
}

Cursor::Arg Cursor::ReadArg(std::string* out, size_t max, bool* quoted) {
  out->clear();
  *quoted = Peek() == '\'';
  if (!*quoted) {
    while (!AtArgEnd()) {
      if (out->size() == max) return Arg::kTooLong;
      out->push_back(Take());
    }
    return Arg::kOk;
  }
  Take();
  for (;;) {
    if (AtEnd()) return Arg::kUnterminated;
    char c = Take();
    if (c == '\'') {
      if (Peek() != '\'') return Arg::kOk;
      Take();
    }
    if (out->size() == max) return Arg::kTooLong;
    out->push_back(c);
  }
}

std::string QuoteText(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    q.push_back(c);
    if (c == '\'') q.push_back('\'');
  }
  q.push_back('\'');
  return q;
}

ParseContext::ParseContext(RunRequest* r, const char* text, size_t end, bool inFile)
    : req(r), cur(text, end), inCmdFile(inFile), scratch(std::make_unique<MAPSTORUN>()) {
  // A command file continues the maps of the string that named it.
  if (req->wMapCount > 0) current = req->wMapCount - 1;
}

MAPSTORUN* ParseContext::Map() {
  return HasMap() ? &req->lpMaps[current] : scratch.get();
}

bool ParseContext::Fail(int code, const std::string& detail) {
  req->wError = static_cast<uint16_t>(code);
  req->bError = 1;
  // The detail is a short tag (an option letter, a card number); one too
  // long for its field is left out whole rather than shown cut.
  if (!detail.empty() && !base::CopyBounded(req->szErrDetail, sizeof req->szErrDetail, detail))
    req->szErrDetail[0] = '\0';
  stop = true;
  return false;
}

bool ParseContext::Console() const { return req->lpRunParent != nullptr && req->lpRunParent->bConsole != 0; }

bool ParseContext::FailShowing(int code, const std::string& consoleText) {
  if (Console()) {
    // The user sees the text between blank lines, signed with the
    // application's name.
    char app[64] = "";
    GetStringFromResource(nullptr, "ApplicationName", app, sizeof app);
    const std::string shown = "\n" + consoleText + "\n" + app + "\n";
    tavr_printf(shown.c_str());
  }
  return Fail(code);
}

bool ParseContext::Append(const std::string& piece) {
  if (!HasMap()) return true;
  if (AppendArg(Map(), req, piece.c_str())) return true;
  return Fail(kMapCmdLineMemFail);
}

namespace {

constexpr size_t kMaxMapName = 261;
constexpr size_t kMaxBaseName = 32;

// The extension rule: a dot among the last four characters keeps the name's
// own extension; anything else (and any name of four characters or fewer)
// gets ".qmc".
std::string WithExtension(const std::string& name) {
  if (name.size() > 4 && name.find('.', name.size() - 4) != std::string::npos) return name;
  return name + ".qmc";
}

// The base name (before the extension, after the last '/') may have at most
// 32 characters. Without a '/' the count starts at the second character.
bool CheckBaseLength(ParseContext& ctx, const std::string& name) {
  size_t slash = name.rfind('/');
  size_t start = slash == std::string::npos ? 1 : slash + 1;
  size_t stop = name.size() >= 4 ? name.size() - 4 : 0;
  if (stop <= start || stop - start <= kMaxBaseName) return true;
  return ctx.Fail(kMapInvalidMapName, name.substr(start, 6) + "...");
}

bool MakeMapPath(ParseContext& ctx, const std::string& name, char* out) {
  std::string path;
  if (!name.empty() && name[0] == '/') {
    path = name;
  } else {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return ctx.FailShowing(kMapBadCmdLine, "Invalid directory specified.");
    bool dotSlash = name.size() >= 3 && name.compare(0, 2, "./") == 0;
    path = std::string(cwd) + "/" + (dotSlash ? name.substr(2) : name);
  }
  // A path that does not fit the record would be cut: refuse it instead.
  if (!base::CopyBounded(out, MAPSTORUN_PATH, path.c_str())) return ctx.Fail(kMapBadCmdLine);
  return true;
}

bool AddMapRecord(ParseContext& ctx) {
  RunRequest* req = ctx.req;
  size_t n = static_cast<size_t>(req->wMapCount) + 1;
  static const char kNoRoom[] = "Not enough memory to run all maps.";
  if (n > UINT16_MAX) return ctx.FailShowing(kMapCmdLineMemFail, kNoRoom);
  void* grown = UGlobalReAllocPtr(req->lpMaps, n * sizeof(MAPSTORUN), 1);
  if (grown == nullptr) return ctx.FailShowing(kMapCmdLineMemFail, kNoRoom);
  req->lpMaps = static_cast<MAPSTORUN*>(grown);
  std::memset(&req->lpMaps[n - 1], 0, sizeof(MAPSTORUN));
  return true;
}

bool StartArgs(ParseContext& ctx, MAPSTORUN* m, const std::string& name, bool quoted) {
  m->lpszArgs = static_cast<char*>(GlobalAllocPtr(1, 256));
  if (m->lpszArgs == nullptr) return ctx.Fail(kMapCmdLineMemFail);
  m->dwArgsCap = 256;
  m->lpszArgs[0] = '\0';
  if (!AppendArg(m, ctx.req, (quoted ? QuoteText(name) : name).c_str()))
    return ctx.Fail(kMapCmdLineMemFail);
  return true;
}

// A RUN sub-run of a sub-map its parent knows already takes the parent's
// card array and settings instead of reading the map again. False when the
// copy cannot be allocated.
bool ReuseSubMapCards(RunRequest* req, MAPSTORUN* m, bool* reused) {
  *reused = false;
  const RunSubMapEntry* e = req->lpSubMap;
  if (e == nullptr || e->lpCards == nullptr || std::strcmp(e->szMapPath, m->szMapPath) != 0) return true;
  size_t bytes = sizeof(CARDINFO) * static_cast<size_t>(e->nCards);
  auto* cards = static_cast<CARDINFO*>(std::malloc(bytes ? bytes : 1));
  if (cards == nullptr) return false;
  std::memcpy(cards, e->lpCards, bytes);
  m->optBlock.lpCards = cards;
  m->optBlock.dwCardCount = static_cast<uint32_t>(e->nCards);
  m->exeOpts = e->exeOpts;
  *reused = true;
  return true;
}

bool ParseMapName(ParseContext& ctx) {
  if (ctx.cur.pos() == ctx.lastNamePos) return ctx.Fail(kMapBadCmdLine);
  ctx.lastNamePos = ctx.cur.pos();
  std::string raw;
  bool quoted = false;
  Cursor::Arg r = ctx.cur.ReadArg(&raw, kMaxMapName, &quoted);
  if (r != Cursor::Arg::kOk || raw.empty()) return ctx.Fail(kMapBadCmdLine);
  std::string name = WithExtension(raw);
  if (!CheckBaseLength(ctx, name)) return false;
  if (ctx.req->bSubRun && ctx.req->wMapCount > 0) return ctx.Fail(kMapBadCmdLine);
  char path[MAPSTORUN_PATH];
  if (!MakeMapPath(ctx, name, path)) return false;
  if (!AddMapRecord(ctx)) return false;
  MAPSTORUN* m = &ctx.req->lpMaps[ctx.req->wMapCount];
  std::memcpy(m->szMapPath, path, sizeof path);
  bool reused = false;
  if (!ReuseSubMapCards(ctx.req, m, &reused)) {
    m->nOverrides = 0;
    return ctx.Fail(kMapCmdLineMemFail);
  }
  InitStuff(m, reused ? 0 : 1);
  m->lpRunRequest = ctx.req;
  ctx.req->wMapCount++;
  ctx.current = ctx.req->wMapCount - 1;
  return StartArgs(ctx, m, name, quoted);
}

// "@file": the rest of the text names the command file.
bool ParseCommandFile(ParseContext& ctx) {
  if (ctx.inCmdFile) return ctx.Fail(kMapRecursiveCmdFile);
  ctx.cur.Take();
  std::string name(ctx.cur.text() + ctx.cur.pos(), ctx.cur.Remaining());
  name.resize(std::strlen(name.c_str()));
  while (!name.empty() && IsBlank(name.back())) name.pop_back();
  if (name.empty() || !base::CopyBounded(ctx.req->szCmdFile, sizeof ctx.req->szCmdFile, name.c_str()))
    return ctx.Fail(kMapBadCmdLine);
  ctx.cur.set_pos(ctx.cur.end());
  return true;
}

void SkipComment(Cursor& cur) {
  while (!cur.AtEnd() && cur.Peek() != '\n') cur.Take();
}

void Scan(ParseContext& ctx) {
  Cursor& cur = ctx.cur;
  while (!ctx.stop && !cur.AtEnd()) {
    char c = cur.Peek();
    if (IsBlank(c)) {
      cur.Take();
    } else if (c == ';') {
      // A ';' starting an argument comments out the rest of its line, so a
      // stray one can never be taken for a map name or stall the scan.
      SkipComment(cur);
    } else if (c == '@') {
      ParseCommandFile(ctx);
      return;
    } else if (c == '-') {
      cur.Take();
      ParseOption(ctx);
    } else {
      ParseMapName(ctx);
    }
  }
}

void ReleaseOnError(RunRequest* req) {
  for (uint16_t i = 0; i < req->wMapCount; ++i) FreeMapParseData(&req->lpMaps[i]);
}

// A help request runs no map of its text, neither those named before "-?"
// nor any after it: none is left to run, so nothing is read or written.
void DropMapsForHelp(RunRequest* req) {
  for (uint16_t i = 0; i < req->wMapCount && req->lpMaps; ++i) {
    FreeMapParseData(&req->lpMaps[i]);
    std::free(req->lpMaps[i].optBlock.lpCards);
  }
  std::free(req->lpMaps);
  req->lpMaps = nullptr;
  req->wMapCount = 0;
}

}  // namespace
}  // namespace commandrun

extern "C" void ParseArgsN(const char* text, size_t length, RunRequest* req, int inCmdFile) {
  if (req == nullptr) return;
  if (text == nullptr) {
    req->bError = 1;
    req->wError = kMapNoCmdLine;
    return;
  }
  commandrun::ParseContext ctx(req, text, length, inCmdFile != 0);
  commandrun::Scan(ctx);
  FreeMapParseData(ctx.scratch.get());
  if (req->bError) commandrun::ReleaseOnError(req);
  else if (req->bHelpAsked) commandrun::DropMapsForHelp(req);
}

extern "C" void ParseArgs(const char* text, RunRequest* req, int inCmdFile) {
  if (text == nullptr) {
    ParseArgsN(nullptr, 0, req, inCmdFile);
    return;
  }
  // A request that states its command length may carry NULs in echo data.
  size_t length = (!inCmdFile && req != nullptr && req->dwCmdEnd != 0) ? req->dwCmdEnd
                                                                        : std::strlen(text);
  ParseArgsN(text, length, req, inCmdFile);
}

extern "C" int AppendArg(MAPSTORUN* m, RunRequest* req, const char* text) {
  size_t have = m->lpszArgs ? std::strlen(m->lpszArgs) : 0;
  size_t add = std::strlen(text);
  if (m->lpszArgs == nullptr || have + add + 1 > m->dwArgsCap) {
    size_t grow = add > 256 ? add + 256 : 256;
    size_t cap = static_cast<size_t>(m->dwArgsCap) + grow;
    if (cap < have + add + 1) cap = have + add + 1;
    void* p = UGlobalReAllocPtr(m->lpszArgs, cap, 1);
    if (p == nullptr || cap > UINT32_MAX) {
      if (req) req->wError = kMapCmdLineMemFail;
      return 0;
    }
    m->lpszArgs = static_cast<char*>(p);
    m->dwArgsCap = static_cast<uint32_t>(cap);
  }
  std::memcpy(m->lpszArgs + have, text, add + 1);
  return 1;
}

extern "C" void FreeMapParseData(MAPSTORUN* m) {
  if (m == nullptr) return;
  std::free(m->lpszArgs);
  m->lpszArgs = nullptr;
  m->dwArgsCap = 0;
  std::free(m->lpOverrides);
  m->lpOverrides = nullptr;
  m->nOverrides = 0;
  for (int i = 0; i < m->nEcho && m->lpEcho; ++i)
    if (!m->lpEcho[i].bNotOwned) std::free(m->lpEcho[i].lpData);
  std::free(m->lpEcho);
  m->lpEcho = nullptr;
  m->nEcho = 0;
}

extern "C" void FreeRunRequest(RunRequest* req) {
  if (req == nullptr) return;
  for (uint16_t i = 0; i < req->wMapCount && req->lpMaps; ++i) {
    FreeMapParseData(&req->lpMaps[i]);
    std::free(req->lpMaps[i].optBlock.lpCards);
    req->lpMaps[i].optBlock.lpCards = nullptr;
  }
  std::free(req->lpMaps);
  req->lpMaps = nullptr;
  req->wMapCount = 0;
  std::free(req->lpCmdFileText);
  req->lpCmdFileText = nullptr;
}
