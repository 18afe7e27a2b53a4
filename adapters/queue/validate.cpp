// The card's adapter command: parsed into adapter properties 1000-1038, the
// trace object created when tracing is asked for, and option combinations
// that cannot work refused.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "adapter.h"
#include "base/secrets.h"
#include "base/wholenumber.h"

using namespace kxs;

namespace {

constexpr char kBlankMark = 7, kDashMark = 8;

// Rewrites quoted text: blanks and dashes inside quotes become markers so the
// split and the option test do not see them; "" is a literal quote.
std::string Unquote(const std::string& in) {
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '"') {
      if (i + 1 == in.size()) break;
      if (in[i + 1] == '"') {
        out += '"';
        ++i;
        continue;
      }
      quoted = !quoted;
      continue;
    }
    if (quoted && c == ' ') c = kBlankMark;
    else if (quoted && c == '-') c = kDashMark;
    out += c;
  }
  return out;
}

std::string Restore(std::string v) {
  for (char& c : v) {
    if (c == kBlankMark) c = ' ';
    else if (c == kDashMark) c = '-';
  }
  return v;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) tokens.push_back(s.substr(i, j - i));
    i = j;
  }
  return tokens;
}

class Parser {
 public:
  Parser(VPIOBJ adapter, std::vector<std::string> tokens)
      : a_(adapter), tokens_(std::move(tokens)) {}

  int Run(TraceSettings* t);
  // Token i as the trace shows it: masked by the rule of the whole command.
  std::string Shown(size_t i) const;
  // The option whose value was missing, or "" (set when Run refused one).
  const std::string& Missing() const { return missing_; }
  // Why a value was refused as too long ("-QMN is over 48 characters"), or "".
  const std::string& TooLong() const { return tooLong_; }
  // Why the trace file was refused, naming it, or "".
  const std::string& TraceRefused() const { return traceRefused_; }

 private:
  // The next token when it is a value (present and not an option). Quoted
  // blanks and dashes come back only in the values that ask for it (channel
  // definition, identifiers, format name); other values keep the markers.
  bool Value(std::string* v, bool restore = false) {
    if (i_ + 1 >= tokens_.size() || tokens_[i_ + 1][0] == '-') return false;
    *v = restore ? Restore(tokens_[++i_]) : tokens_[++i_];
    return true;
  }
  int Trace(const std::string& opt, TraceSettings* t);
  // "channel/transport/connection": the channel name and the connection
  // fill fields of 20 and 264 characters.
  bool ChannelFits(const std::string& opt, const std::string& v) {
    const size_t a = v.find('/');
    if (a == std::string::npos) return true;
    if (!Fits(opt, "'s channel name", a, 20)) return false;
    const size_t b = v.find('/', a + 1);
    return b == std::string::npos || Fits(opt, "'s connection", v.size() - b - 1, 264);
  }
  int Identifier(int prop, int latch, bool hex);

  // A value the option needs: false (the option remembered) when the line
  // ends there or an option follows.
  bool Needed(std::string* v, bool restore = false) {
    if (Value(v, restore)) return true;
    if (missing_.empty()) missing_ = tokens_[i_];
    return false;
  }

  // A value longer than the field it fills is refused, never cut: a cut
  // name would reach another queue or queue manager.
  bool Fits(const std::string& opt, const std::string& what, size_t length, size_t max) {
    if (length <= max) return true;
    if (tooLong_.empty()) tooLong_ = opt + what + " is over " + std::to_string(max) + " characters";
    return false;
  }

  // A number the option's field holds, the whole value being that number;
  // else false, the refusal noted ("-PKT is not a whole number from 0 to
  // 2147483647").
  bool WholeNumber(const std::string& opt, const std::string& v, int64_t min, int64_t max, int64_t* n) {
    if (base::ParseWholeNumber(v, min, max, n)) return true;
    if (tooLong_.empty())
      tooLong_ = opt + " is not a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    return false;
  }

  VPIOBJ a_;
  std::vector<std::string> tokens_;
  size_t i_ = 0;
  std::string missing_;
  std::string tooLong_;
  std::string traceRefused_;
};

bool Is(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

int Parser::Trace(const std::string& opt, TraceSettings* t) {
  bool summary = Is(opt, "-TS") || Is(opt, "-TS+");
  bool errorsOnly = Is(opt, "-TE") || Is(opt, "-TE+");
  bool append = opt.back() == '+';
  std::string file;
  if (t->trace) {
    Value(&file);  // a trace is open already: the option only uses up its file
    return 0;
  }
  VPIOBJ map = MapOf(a_);
  std::string mapPath = map ? StrOr(map, VPI_P_MAP_PATH) : "";
  size_t slash = mapPath.rfind('/');
  std::string dir = slash == std::string::npos ? mapPath : mapPath.substr(0, slash);
  if (!Value(&file)) file = dir + "/kxstrace.log";
  else if (file[0] != '/') file = dir + "/" + file;
  if (map == nullptr || IntOr(map, VPI_P_MAP_TRACE_MODE) != 1) return 0;
  VPITRACE trace = nullptr;
  char* why = nullptr;
  if (vpiTraceCreateWhy(&trace, file.c_str(), append, 0x7fffffff, &why) != 0) {
    // The card fails: its error text gives the opener's reason after the
    // code's text, so the run's report says why.
    traceRefused_ = why != nullptr ? why : "trace file '" + file + "' not opened";
    free(why);
    return kErrTrace;
  }
  SetPtr(a_, VPI_P_TRACE_OBJECT, trace);
  SetStr(a_, kTraceFile, file);
  if (summary) SetInt(a_, kSummary, 1);
  if (errorsOnly) SetInt(a_, kErrorsOnly, 1);
  t->Read(a_);
  if (summary) vpiTracePrintf(trace, "SUMMARY TRACE ON");
  else if (!errorsOnly) vpiTracePrintf(trace, "FULL TRACE ON");
  return 0;
}

std::string Parser::Shown(size_t i) const {
  // Masked while quoted blanks are still marks, so a quoted value is one word.
  const std::string before = i > 0 ? tokens_[i - 1] + " " : std::string();
  return Restore(base::MaskSecretsKeepingLength(before + tokens_[i]).substr(before.size()));
}

int Parser::Identifier(int prop, int latch, bool hex) {
  std::string v;
  if (!Value(&v, !hex)) {
    if (!hex) SetInt(a_, latch, 1);
    return 0;
  }
  if (!Fits(tokens_[i_ - 1], "", v.size(), hex ? 48u : 24u)) return kErrCommand;
  bool wild = v.find('*') != std::string::npos;
  if (hex) {
    unsigned char id[24] = {};
    ConvertHIDToID(v.c_str(), id);
    SetBin(a_, prop, id, 24);
    if (wild) {
      SetInt(a_, kWildProp, prop);
      SetStr(a_, kWildPattern, std::string(reinterpret_cast<char*>(id), (v.size() + 1) / 2));
      SetInt(a_, kWildHex, 1);
    }
  } else {
    SetBin(a_, prop, v.data(), v.size());
    if (wild) {
      SetInt(a_, kWildProp, prop);
      SetStr(a_, kWildPattern, v);
      SetInt(a_, kWildHex, 0);
    }
  }
  return 0;
}

int Parser::Run(TraceSettings* t) {
  struct Named {
    const char* name;
    int prop;
    size_t max;  // 0: any length
  };
  static const Named kNames[] = {{"-QMN", kQmn, 48}, {"-EQMN", kEqmn, 48}, {"-CD", kCd, 0},
                                 {"-QN", kQn, 48},   {"-EQN", kEqn, 48},   {"-XQN", kXqn, 48},
                                 {"-XEQN", kXeqn, 48}, {"-WI", kWait, 0},  {"-CCSID", kCcsid, 0},
                                 {"-ENC", kEnc, 0},  {"-PER", kPer, 0}};
  static const Named kFlags[] = {{"-HDR", kHdr, 0},     {"-DH", kDh, 0},       {"-CVT", kCvt, 0},
                                 {"-CMSG", kCmsg, 0},   {"-ALLMSG", kAllMsg, 0}, {"-ALLSEG", kAllSeg, 0},
                                 {"-V2", kV2, 0},       {"-XGRP", kXgrp, 0},   {"-GRP2", kGrp2, 0}};
  static const char* const kTraces[] = {"-T", "-TALL", "-TS", "-TE", "-T+", "-TALL+", "-TS+", "-TE+"};
  int rc = 0;
  for (i_ = 0; i_ < tokens_.size() && rc == 0; ++i_) {
    const std::string& opt = tokens_[i_];
    std::string v;
    bool done = false;
    for (const Named& n : kNames)
      if (Is(opt, n.name)) {
        done = true;
        if (!Needed(&v, n.prop == kCd) || (n.max && !Fits(opt, "", v.size(), n.max))) rc = kErrCommand;
        else if (n.prop == kCd && !ChannelFits(opt, v)) rc = kErrCommand;
        else rc = SetStr(a_, n.prop, v);
      }
    for (const Named& n : kFlags)
      if (Is(opt, n.name)) done = true, rc = SetInt(a_, n.prop, 1);
    for (const char* name : kTraces)
      if (Is(opt, name)) done = true, rc = Trace(opt, t);
    if (done) continue;
    if (Is(opt, "-CQMN")) {
      if (!Value(&v)) rc = SetStr(a_, kCqmn, " ");
      else rc = !Fits(opt, "", v.size(), 48) ? kErrCommand : SetStr(a_, kCqmn, v);
    } else if (Is(opt, "-MID")) rc = Identifier(kMid, kMidLatch, false);
    else if (Is(opt, "-CID")) rc = Identifier(kCid, kCidLatch, false);
    else if (Is(opt, "-GRP")) rc = Identifier(kGrp, kGrpLatch, false);
    else if (Is(opt, "-HMID")) rc = Identifier(kMid, 0, true);
    else if (Is(opt, "-HCID")) rc = Identifier(kCid, 0, true);
    else if (Is(opt, "-HGRP")) rc = Identifier(kGrp, 0, true);
    else if (Is(opt, "-KXOO")) {
      int64_t whole = 0;
      if (!Needed(&v) || !WholeNumber(opt, v, INT32_MIN, INT32_MAX, &whole)) rc = kErrCommand;
      else {
        unsigned char b[8] = {};
        const int32_t n = int32_t(whole);
        std::memcpy(b, &n, 4);
        rc = SetBin(a_, kKxoo, b, 8);
      }
    } else if (Is(opt, "-FORMAT")) {
      if (!Needed(&v, true) || !Fits(opt, "", v.size(), 8)) rc = kErrCommand;
      else rc = SetStr(a_, kFormat, v + std::string(8 - v.size(), ' '));
    } else if (Is(opt, "-REFRESH")) {
      int64_t n = 0;
      if (!Value(&v)) rc = SetInt(a_, kRefresh, -2);
      else if (!WholeNumber(opt, v, 0, INT32_MAX, &n)) rc = kErrCommand;
      else rc = SetInt(a_, kRefresh, n > 0 ? int(n) : -1);
    } else if (Is(opt, "-PKT") || Is(opt, "-MBS")) {
      int64_t n = 0;
      if (!Needed(&v) || !WholeNumber(opt, v, 0, INT32_MAX, &n)) rc = kErrCommand;
      else rc = SetInt(a_, Is(opt, "-PKT") ? kPkt : kMbs, int(n));
    } else if (Is(opt, "-GTX")) {
      rc = SetInt(a_, VPI_P_GLOBAL_TXN, 1);
    } else {
      // Not an option: skipped, and named in the trace so a typo shows,
      // masked as it stands in the command (the word after a password
      // option, or a password joined to one).
      t->Detail("Unknown adapter command token skipped: %s", Shown(i_).c_str());
    }
  }
  return rc;
}

// Parses the command line (property 318) into the adapter's properties.
int SetAdapterPropertiesFromCommandLine(VPIOBJ adapter) {
  if (adapter == nullptr) return kRcArgument;
  TraceSettings t;
  t.Read(adapter);
  std::string line, missing, tooLong, traceRefused;
  int rc = GetStr(adapter, VPI_P_COMMAND, &line);
  if (rc == 0 && line.empty()) rc = kRcArgument;
  if (rc == 0) {
    VPIOBJ map = MapOf(adapter);
    if (map && IntOr(map, VPI_P_MAP_TRACE_MODE) == 3 && t.trace == nullptr) {
      std::string file = StrOr(map, VPI_P_MAP_TRACE_FILE);
      VPITRACE trace = nullptr;
      if (vpiTraceCreateEx(&trace, file.c_str(), 1, 0x7fffffff) == 0) {
        SetPtr(adapter, VPI_P_TRACE_OBJECT, trace);
        SetStr(adapter, kTraceFile, file);
        t.Read(adapter);
        vpiTracePrintf(trace, "FULL TRACE ON");
      }
    }
    Parser p(adapter, Split(Unquote(line)));
    rc = p.Run(&t);
    if (rc != 0 || !t.errorsOnly) t.Error("Adapter command: %s", base::MaskSecrets(line).c_str());
    missing = p.Missing();
    tooLong = p.TooLong();
    traceRefused = p.TraceRefused();
  }
  ReportResult(adapter, rc);
  ReportError(t, rc);
  if (rc != 0 && !missing.empty()) {
    // The error text names the option that has no value.
    const std::string text = std::string(ErrorText(rc) ? ErrorText(rc) : "") + ": " + missing + " has no value";
    SetStr(adapter, VPI_P_ERRTEXT, text);
    t.Error("%s", text.c_str());
  } else if (rc != 0 && !tooLong.empty()) {
    // The error text names the option and the limit it is over.
    const std::string text = std::string(ErrorText(rc) ? ErrorText(rc) : "") + ": " + tooLong;
    SetStr(adapter, VPI_P_ERRTEXT, text);
    t.Error("%s", text.c_str());
  } else if (rc != 0 && !traceRefused.empty()) {
    // The code's text stays first: what reads the code's text still finds it.
    SetStr(adapter, VPI_P_ERRTEXT, std::string(ErrorText(rc) ? ErrorText(rc) : "") + ": " + traceRefused);
  }
  return rc;
}

int CheckAdapterCommand(VPIOBJ adapter) {
  TraceSettings t;
  t.Read(adapter);
  t.Entry("intt4kxsCheckAdapterCommand");
  int rc = 0;
  if (IntOr(adapter, kGrpLatch) == 1 && IntOr(adapter, kXgrp) == 1) {
    t.Error("-GRP and -XGRP adapter commands cannot be combined");
    rc = kErrCommand;
  }
  ReportResult(adapter, rc);
  ReportError(t, rc);
  t.Exit("intt4kxsCheckAdapterCommand", rc);
  return rc;
}

}  // namespace

KXS_EXPORT int t4kxsValidateProperties(VPIOBJ adapter) {
  if (adapter == nullptr) return kRcArgument;
  for (int id = 1000; id <= 1038; ++id) {
    if (id == kTraceFile || id == kStatusInfo) continue;
    int rc;
    switch (t4kxsAdapterProperties[id - 1000]) {
      case VPI_PROP_INT: rc = SetInt(adapter, id, 0); break;
      case VPI_PROP_BINARY: rc = SetBin(adapter, id, nullptr, 0); break;
      default: rc = SetStr(adapter, id, "");
    }
    if (rc != 0) return rc;
  }
  if (int rc = SetInt(adapter, VPI_P_GLOBAL_TXN, 0)) return rc;
  int rc = SetAdapterPropertiesFromCommandLine(adapter);
  if (rc == 0) rc = CheckAdapterCommand(adapter);
  if (IntOr(adapter, VPI_P_LAST_RC) == -1) SetInt(adapter, VPI_P_LAST_RC, 0);
  return rc;
}
