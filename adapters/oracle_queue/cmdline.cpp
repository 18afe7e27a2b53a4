// Validation of an adapter: the command line tokenizer, the option table
// that fills the adapter's properties, trace options, path expansion, the
// password file, credentials from a database query file, and the checks.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "base/wholenumber.h"
#include "taq.h"
#include "sysio/opener.h"

// ---- Tokenizer -------------------------------------------------------------

CTaqCommandLine::CTaqCommandLine(CVpiTrace* trace, const char* text)
    : m_pStart(text ? text : ""),
      m_pPos(m_pStart),
      m_pEnd(m_pStart + strlen(m_pStart)),
      m_pTrace(trace ? trace : &gDebugTrace) {}

void CTaqCommandLine::_SkipWhiteSpace() {
  while (m_pPos < m_pEnd && _IsWhite(*m_pPos)) ++m_pPos;
}

// The length of the token at p: up to white space, a quoted run (single or
// double quotes) keeping its white space; an unclosed quote runs to the end.
size_t _taqTokenLength(const char* p, const char* end) {
  const char* q = p;
  char quote = 0;
  for (; q < end; ++q) {
    if (quote) {
      if (*q == quote) quote = 0;
    } else if (*q == '\'' || *q == '"') {
      quote = *q;
    } else if (*q == '\t' || *q == '\n' || *q == '\r' || *q == ' ') {
      break;
    }
  }
  return static_cast<size_t>(q - p);
}

size_t CTaqCommandLine::_GetTokenSize() const { return _taqTokenLength(m_pPos, m_pEnd); }

int CTaqCommandLine::_GetToken(std::string& token, int peek) {
  _SkipWhiteSpace();
  if (m_pPos >= m_pEnd) return 0;
  size_t n = _GetTokenSize();
  token.assign(m_pPos, n);
  if (!peek) m_pPos += n;
  return 1;
}

int CTaqCommandLine::GetCommand(std::string& token) {
  CVpiTraceFunc scope(m_pTrace, "TaqCommandLine::GetCommand");
  if (!_GetToken(token, 0)) {
    scope.SetResult(0);
    return 0;
  }
  if (token.empty() || token[0] != '-') TaqThrow(TAQ_E_BAD_ARG, "TaqCommandLine::GetCommand");
  scope.SetResult(0);
  return 1;
}

int CTaqCommandLine::GetArgument(std::string& token) {
  CVpiTraceFunc scope(m_pTrace, "TaqCommandLine::GetArgument");
  scope.SetResult(0);
  std::string next;
  const char* save = m_pPos;
  if (!_GetToken(next, 1) || next[0] == '-') {
    m_pPos = save;
    return 0;
  }
  _GetToken(token, 0);
  return 1;
}

// ---- Validation ----------------------------------------------------------------

namespace {

// The refusal of an option whose argument is missing names the option, so
// that the card's error text says which one.
[[noreturn]] void ThrowMissingArgument(const std::string& option, const char* func) {
  const std::string text = "Missing_command_line_argument_for_" + option;
  const VPI_ERR_MSG named[1] = {{TAQ_E_MISSING_ARG, text.c_str()}};
  throw CVpiException(TAQ_E_MISSING_ARG, func, named, 1);
}

void RemoveQuotes(std::string& s) {
  if (!s.empty() && (s[0] == '\'' || s[0] == '"')) {
    s.erase(0, 1);
    if (!s.empty()) s.pop_back();
  }
}

}  // namespace

void CTaqAdapter::ValidateProperties() {
  TaqEnvelope(*this, *this, [&] {
    CVpiTraceFunc scope(m_pTrace, "CTaqAdapter::ValidateProperties");
    Info("Validating properties (map = %d, ad = %d)...", MapInstance(), m_nInstanceId);
    _SetDefaultProperties();
    _ParseCommandLine();
    _CheckProperties();
    if (auto* t = static_cast<CVpiTrace*>(GetPtr(VPI_P_TRACE_OBJECT))) m_pTrace = t;
    _DumpAdapterInfo();
    Info("Validating properties completed successfully.");
    scope.SetResult(0);
  });
}

void CTaqAdapter::_SetDefaultProperties() {
  SetInt(TAQ_P_PRIORITY, 0);
  SetInt(TAQ_P_DELAY, 0);
  SetInt(TAQ_P_EXPIRATION, -1);
  SetInt(TAQ_P_IMMEDIATE, 0);
  SetInt(TAQ_P_HEADER, 0);
  SetInt(TAQ_P_TRACE_NUMBER, 0);
  m_pTrace = &gDebugTrace;
  m_bBackup = 0;
  m_nTraceMode = 0;
}

void CTaqAdapter::_ParseCommandLine() {
  std::string command = GetText(VPI_P_COMMAND);
  CTaqCommandLine line(m_pTrace, command.c_str());
  CVpiCard* card = Card();
  CVpiMap* map = card ? card->Map() : nullptr;
  int mapTraceMode = map ? map->GetInt(VPI_P_MAP_TRACE_MODE) : 0;
  if (mapTraceMode == 3) {
    m_nTraceMode = 0;
    std::string file = map->GetText(VPI_P_MAP_TRACE_FILE);
    SetText(TAQ_P_TRACE_FILE, file);
    SetInt(TAQ_P_TRACE_NUMBER, 2147483647);
    m_Trace.Close();
    m_Trace.Open(file.c_str(), 1, 2147483647);
    m_pTrace = &m_Trace;
  } else if (mapTraceMode == 2) {
    m_nTraceMode = 0;
    m_Trace.Close();
    m_pTrace = &m_Trace;
  }
  std::string option;
  try {
    while (line.GetCommand(option)) _ParseCommand(line, option, mapTraceMode);
  } catch (const CVpiException& e) {
    // The option in hand is named; an argument is never shown, so a password
    // given without its option cannot reach the trace, and a password typed
    // joined to its option ("-PWsecret", refused as no option) is masked.
    std::string shown = option.empty() || option[0] == '-' ? option : std::string("<argument>");
    _MaskThePassword(shown.data(), "-PW", nullptr);
    Err("*ERR: %s: '%s'", e.GetText(), shown.c_str());
    throw;
  }
}

void CTaqAdapter::_ParseCommand(CTaqCommandLine& line, const std::string& option,
                                int mapTraceMode) {
  const char* scope = "CTaqAdapter::_ParseCommand";
  auto is = [&](const char* name) { return strcasecmp(option.c_str(), name) == 0; };
  std::string arg;
  auto need = [&] {
    if (!line.GetArgument(arg)) ThrowMissingArgument(option, scope);
    RemoveQuotes(arg);
  };
  struct TextOpt {
    const char* name;
    int prop;
    bool upper;
  };
  static const TextOpt kText[] = {
      {"-QDQ", TAQ_P_QDQ, false},         {"-DBNAME", TAQ_P_DBNAME, false},
      {"-US", TAQ_P_USER, true},          {"-C", TAQ_P_CONNECT, false},
      {"-Q", TAQ_P_QUEUE, true},          {"-EQ", TAQ_P_EXCEPTIONQ, false},
      {"-CID", TAQ_P_CORRELATION, false}, {"-R", TAQ_P_CONSUMER, false},
      {"-S", TAQ_P_SENDER, false}};
  for (auto& o : kText)
    if (is(o.name)) {
      need();
      SetText(o.prop, o.upper ? base::Upper(arg) : arg);
      return;
    }
  struct IntOpt {
    const char* name;
    int prop;
  };
  static const IntOpt kInt[] = {
      {"-P", TAQ_P_PRIORITY}, {"-D", TAQ_P_DELAY}, {"-E", TAQ_P_EXPIRATION}};
  for (auto& o : kInt)
    if (is(o.name)) {
      need();
      // The whole value is the number, or the card is refused: "5x" is not
      // 5, and a value past 32 bits does not wrap to another priority,
      // delay or expiration.
      int64_t n = 0;
      if (!base::ParseWholeNumber(arg, INT32_MIN, INT32_MAX, &n))
        _Fail(TAQ_E_CMDLINE, scope,
              "*ERR: " + option + " is not a whole number from " + std::to_string(INT32_MIN) + " to " +
                  std::to_string(INT32_MAX),
              "*ERR: " + option + " is not a whole number");
      SetInt(o.prop, int(n));
      return;
    }
  if (is("-PW")) {
    need();
    SetText(TAQ_P_PASSWORD, !arg.empty() && arg[0] == '@' ? arg : base::Upper(arg));
  } else if (is("-T") || is("-T+") || is("-TE") || is("-TE+")) {
    bool append = option.back() == '+';
    m_nTraceMode = is("-TE") ? 1 : is("-TE+") ? 2 : 0;
    _SetTraceProperty(line, append, mapTraceMode);
  } else if (is("-I")) {
    SetInt(TAQ_P_IMMEDIATE, 1);
  } else if (is("-HDR")) {
    SetInt(TAQ_P_HEADER, 1);
  } else if (is("-LSN") || is("-QTY") || is("-0X")) {
    need();
  } else if (is("-BAK")) {
    m_bBackup = 1;
    if (line.GetArgument(arg)) {
      RemoveQuotes(arg);
      _ExpandPath(arg);
      SetText(TAQ_P_BACKUP, arg);
    }
  } else if (is("-GTX")) {
    SetInt(VPI_P_GLOBAL_TXN, 1);
  } else if (is("-NODATA")) {
    SetInt(TAQ_P_NODATA, 1);
    SetInt(TAQ_P_HEADER, 1);
  } else {
    TaqThrow(TAQ_E_BAD_OPTION, scope);
  }
}

void CTaqAdapter::_SetTraceProperty(CTaqCommandLine& line, int append, int mapTraceMode) {
  bool apply = mapTraceMode == 1;
  m_bAppend = append ? 1 : 0;
  if (apply) SetText(TAQ_P_TRACE_FILE, "t4aq.log");
  std::string arg;
  if (line.GetArgument(arg)) {
    RemoveQuotes(arg);
    if (!arg.empty() && isdigit(static_cast<unsigned char>(arg[0]))) {
      if (apply) SetInt(TAQ_P_TRACE_NUMBER, atoi(arg.c_str()));
      std::string file;
      if (line.GetArgument(file)) {
        RemoveQuotes(file);
        // "console" names the standard output, not a file beside the map.
        if (file != "console") _ExpandPath(file);
        if (apply) SetText(TAQ_P_TRACE_FILE, file);
      }
    } else {
      if (arg != "console") _ExpandPath(arg);
      if (apply) SetText(TAQ_P_TRACE_FILE, arg.empty() ? std::string("t4aq.log") : arg);
      std::string number;
      if (line.GetArgument(number)) {
        RemoveQuotes(number);
        if (apply) SetInt(TAQ_P_TRACE_NUMBER, atoi(number.c_str()));
      }
    }
  }
  if (apply) {
    m_Trace.Close();
    std::string file = GetText(TAQ_P_TRACE_FILE);
    if (!file.empty() && m_nTraceMode == 0)
      m_Trace.Open(file == "console" ? nullptr : file.c_str(), m_bAppend,
                   GetInt(TAQ_P_TRACE_NUMBER));
    m_pTrace = &m_Trace;
  }
}

std::string CTaqAdapter::_GetMapDir() const {
  CVpiCard* card = Card();
  CVpiMap* map = card ? card->Map() : nullptr;
  std::string path = map ? map->GetText(VPI_P_MAP_PATH) : std::string();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(0, slash + 1);
}

void CTaqAdapter::_ExpandPath(std::string& path) const {
  CVpiCard* card = Card();
  if (!card || !card->Map() || (!path.empty() && path[0] == '/')) return;
  path = _GetMapDir() + path;
}

void CTaqAdapter::_CheckProperties() {
  const char* scope = "CTaqAdapter::_CheckProperties";
  _CheckQdqProperty();
  _CheckPasswordProperty();
  if (GetText(TAQ_P_USER).empty()) _Fail(TAQ_E_CMDLINE, scope, "", "*ERR: No user name provided");
  if (GetText(TAQ_P_QUEUE).empty()) _Fail(TAQ_E_CMDLINE, scope, "", "*ERR: No queue name provided");
}

void CTaqAdapter::_CheckQdqProperty() {
  const char* scope = "CTaqAdapter::_CheckQdqProperty";
  std::string file = GetText(TAQ_P_QDQ), name = GetText(TAQ_P_DBNAME);
  if (file.empty() != name.empty())
    _Fail(TAQ_E_CMDLINE, scope,
          file.empty() ? "*ERR: -DBNAME is invalid without -QDQ option"
                       : "*ERR: Missing -DBNAME option",
          "*ERR: -DBNAME error");
  if (file.empty()) return;
  std::string path = file;
  _ExpandPath(path);
  char *user = nullptr, *password = nullptr, *connect = nullptr;
  int rc = ExtractDBParms(path.c_str(), name.c_str(), &user, &password, &connect);
  if (rc == -1013)
    _Fail(TAQ_E_QDQ_FILE, scope, "*ERR: Failed to open QDQ file: " + file,
          "*ERR: Failed to open QDQ file");
  if (rc != 0)
    _Fail(TAQ_E_QDQ_DB, scope, "*ERR: Failed to find database " + name + " in QDQ file: " + file,
          "*ERR: Failed to find database");
  if (GetText(TAQ_P_USER).empty() && user) SetText(TAQ_P_USER, user);
  if (GetText(TAQ_P_PASSWORD).empty() && password) SetText(TAQ_P_PASSWORD, password);
  if (GetText(TAQ_P_CONNECT).empty() && connect) SetText(TAQ_P_CONNECT, connect);
  FreeExtractDBParms(user, password, connect);
}

// A password file holds one line; more than this is not a password file.
constexpr size_t kPasswordFileMax = 64 * 1024;

void CTaqAdapter::_CheckPasswordProperty() {
  std::string pw = GetText(TAQ_P_PASSWORD);
  if (pw.empty() || pw[0] != '@') return;
  std::string file = pw.substr(1);
  // The file named on the card: never a link, a pipe (that would hold the
  // run and the stop) or a file others could have written.
  const sysio::FileText text = sysio::ReadWholeFile(file, kPasswordFileMax);
  if (!text.ok)
    _Fail(TAQ_E_CMDLINE, "CTaqAdapter::_CheckPasswordProperty",
          "*ERR: Failed to open password file: " + file + ": " + text.reason,
          "*ERR: Failed to open password file");
  // The first line holds the password, of up to 127 bytes: a longer one is
  // refused, never cut to another password.
  char buf[128] = {0};
  const size_t end = std::min(text.text.find('\n'), text.text.size());
  if (end > sizeof buf - 1) {
    // The reason goes with the error too, so that the run's report log names
    // the option and the limit, not only the trace.
    const std::string why = "-PW password file's first line is " + std::to_string(end) +
                            " bytes, over the limit of " + std::to_string(sizeof buf - 1);
    _ReopenErrorTrace();
    Err("*ERR: The password file's first line is %zu bytes, over the limit of %zu: %s", end, sizeof buf - 1,
        file.c_str());
    Err("*ERR: Password file refused");
    std::string text = "Command_line_processing_failed:_" + why;
    for (char& c : text) c = c == ' ' ? '_' : c;
    const VPI_ERR_MSG reason[] = {{TAQ_E_CMDLINE, text.c_str()}};
    throw CVpiException(TAQ_E_CMDLINE, "CTaqAdapter::_CheckPasswordProperty", reason, 1);
  }
  memcpy(buf, text.text.data(), end);
  vpi_strtrim(buf, 0, 0);
  SetText(TAQ_P_PASSWORD, buf);
}
