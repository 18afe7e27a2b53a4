// The event server's command line: the arguments joined into one text, the
// INI path option found before anything else is read, and the options that
// override the INI settings. Parsing is a small cursor over the text. Each
// bad option (an unknown letter, a value that is not what the option takes,
// a number outside the bounds its INI key has) is named with what it
// expects, and the start ends; a word that does not begin with '-' names a
// launcher system file.
#include <cassert>
#include <cctype>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/config/inicheck.h"
#include "launcher/config/settings.h"
#include "base/boundedcopy.h"
#include "launcher/core/support.h"
#include "launcher/record/reportlog.h"
#include "runtime/foundation/foundation.h"

namespace {

// The longest INI path the -N option takes (its field keeps the zero).
constexpr size_t kIniPathChars = sizeof szINIfile - 1;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a value that may be quoted with single quotes (a doubled quote inside
// stands for one); an unquoted value ends at white space. Advances *p.
std::string ReadValue(const char** p) {
  const char* s = *p;
  std::string out;
  if (*s == '\'') {
    ++s;
    while (*s) {
      if (*s == '\'') {
        if (s[1] == '\'') {
          out += '\'';
          s += 2;
          continue;
        }
        ++s;  // closing quote
        break;
      }
      out += *s++;
    }
  } else {
    while (*s && !IsBlank(*s)) out += *s++;
  }
  *p = s;
  return out;
}

void Refuse(const std::string& text);

// A file name is taken whole or refused: a name cut to fit its field would
// open another file than the one the user named.
bool AddQslFile(const std::string& name) {
  if (name.size() > 261) {
    Refuse(name + ": the system file name is longer than 261 characters");
    return true;  // the start fails on the refusal; memory is not the cause
  }
  auto* grown = static_cast<char(*)[262]>(realloc(pszQSL, (dwQSLCount + 1) * sizeof(*pszQSL)));
  if (!grown) return false;
  pszQSL = grown;
  const bool fits = base::CopyBounded(pszQSL[dwQSLCount], sizeof(*pszQSL), name);
  assert(fits);  // the length was checked above
  (void)fits;
  ++dwQSLCount;
  return true;
}

// -D: digits 1..6 set debug switches; "=" then a path names the debug log.
void ParseDebug(const char** p) {
  int* switches[] = {&gbDebug1, &gbDebug2, &gbDebug3, &gbDebug4, &gbDebug5, &gbDebug6};
  const char* s = *p;
  while (*s && !IsBlank(*s) && *s != '=') {
    if (*s >= '1' && *s <= '6') *switches[*s - '1'] = 1;
    ++s;
  }
  if (*s == '=') {
    ++s;
    // A relative path lies in the home, as a relative report-log path does
    // (never at the root of the file system).
    // One the server cannot hold is refused with the reason, never cut to
    // another path.
    std::string path = ReadValue(&s);
    path = !path.empty() && path[0] != '/' ? std::string(gszTavrHomeDir) + "/" + path : "/" + path;
    if (!base::CopyBounded(gszQelsDebugFile, sizeof gszQelsDebugFile, path))
      Refuse("-D=" + path + ": the debug log path is longer than " + std::to_string(sizeof gszQelsDebugFile - 1) +
             " characters");
  }
  *p = s;
}

// -L: report-log letters, optionally "=" and a path; a quoted path keeps its
// quotes (the report log's own parser removes them).
void ParseReportLog(const char** p) {
  const char* s = *p;
  std::string text;
  while (*s && !IsBlank(*s) && *s != '=') text += *s++;
  if (*s == '=') {
    text += *s++;
    if (*s == '\'') {
      text += *s++;
      while (*s) {
        if (*s == '\'' && s[1] == '\'') {
          text += "''";
          s += 2;
          continue;
        }
        if (*s == '\'') {
          text += *s++;
          break;
        }
        text += *s++;
      }
    }
    while (*s && !IsBlank(*s)) text += *s++;
  }
  if (!base::CopyBounded(gszLLogOptions, sizeof gszLLogOptions, text)) {
    Refuse("-L" + text + ": the report log setting is longer than " + std::to_string(sizeof gszLLogOptions - 1) +
           " characters");
    gszLLogOptions[0] = '\0';
  } else {
    LLogInit(gszLLogOptions, 0);
  }
  *p = s;
}

// What is wrong with the command line, one text per bad option (empty when
// it can be used). A bad option ends the start: a server that runs with a
// setting the user did not ask for, or with none of its watches, looks
// healthy while it does nothing useful.
std::vector<std::string> gCommandLineErrors;

void Refuse(const std::string& text) { gCommandLineErrors.push_back(text); }

// The rest of the word at *p (up to white space), consumed.
std::string RestOfWord(const char** p) {
  const char* s = *p;
  std::string word;
  while (*s && !IsBlank(*s)) word += *s++;
  *p = s;
  return word;
}

// Digits only, read whole; a value past `limit` stops growing there, so an
// overlong number is still refused as too large rather than wrapping.
bool Digits(const std::string& text, long limit, long* value) {
  if (text.empty()) return false;
  long v = 0;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    if (v <= limit) v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

// The option as the user typed it ("-m" or "-M").
std::string Shown(char letter) { return std::string("-") + letter; }

// -M, -P and -T: a whole number within the bounds that the INI file's key
// of the same setting has, so that both ways of giving it agree.
bool ReadSetting(const char** p, char letter, const char* key, const char* what, long* value) {
  const std::string word = RestOfWord(p);
  long min = 0, max = LONG_MAX, fallback = 0;
  qrx::launcher::IntSettingBounds("Launcher", key, &min, &max, &fallback);
  long v = 0;
  if (Digits(word, max, &v) && v >= min && v <= max) {
    *value = v;
    return true;
  }
  Refuse(Shown(letter) + word + ": " + Shown(letter) + " expects " + what + ", a whole number from " +
         std::to_string(min) + " to " + std::to_string(max) + " (as " + key + " in the INI file)");
  return false;
}

// -S: status,monitor,control; an empty part keeps the status or monitor
// port's default, and has the system choose the control port. A
// number that is no TCP port is refused: a server listening where the user
// did not ask would be found by no client.
void ParsePorts(const char** p, char letter) {
  static const char* const kNames[] = {"status", "monitor", "control"};
  uint32_t* ports[] = {&gdwStatusPortArg, &gdwMonitorPortArg, &gdwControlPortArg};
  // All three are cleared: a control port not given is then chosen by the
  // system (and named in the report of the ports), never left at 2224
  // where another server may already listen.
  gdwStatusPortArg = gdwMonitorPortArg = gdwControlPortArg = 0;
  const std::string word = RestOfWord(p);
  std::vector<std::string> parts(1);
  for (char c : word) {
    if (c == ',') parts.emplace_back();
    else parts.back() += c;
  }
  bool wellFormed = parts.size() <= 3;
  for (size_t k = 0; k < parts.size() && k < 3; ++k) {
    long v = 0;
    if (parts[k].empty()) continue;
    if (!Digits(parts[k], 65535, &v)) {
      wellFormed = false;
    } else if (v > 65535) {
      Refuse(Shown(letter) + ": the " + kNames[k] + " port " + parts[k] +
             " is not a TCP port (1 to 65535, or 0 for the default)");
    } else {
      *ports[k] = static_cast<uint32_t>(v);
    }
  }
  if (!wellFormed)
    Refuse(Shown(letter) + word + ": " + Shown(letter) +
           " expects up to three port numbers separated by commas, status,monitor,control"
           " (each 1 to 65535; 0 or an empty part keeps the status or monitor default"
           " and has the system choose the control port)");
}

// One option whose letter is at *p (after the '-'). An option that cannot
// be used is refused by name; the caller goes on with the next word.
void ParseOption(const char** p) {
  const char* s = *p;
  const char letter = *s++;
  long v = 0;
  switch (toupper(static_cast<unsigned char>(letter))) {
    case 'N': {
      if (*s == '=') ++s;
      // Taken by GetINIfile before the INI file was read; one that does not
      // fit is refused here, where the start can still fail with the reason.
      const std::string ini = ReadValue(&s);
      if (ini.size() > kIniPathChars)
        Refuse("-N" + ini + ": the INI file path is longer than " + std::to_string(kIniPathChars) + " characters");
      break;
    }
    case 'C': {
      const std::string cfg = ReadValue(&s);
      if (!base::CopyBounded(szResNameCfgFile, sizeof szResNameCfgFile, cfg))
        Refuse("-C" + cfg + ": the resource configuration file path is longer than " +
               std::to_string(sizeof szResNameCfgFile - 1) + " characters");
      break;
    }
    case 'D': ParseDebug(&s); break;
    case 'G':
      bglobalRM = 1;
      if (*s && !IsBlank(*s)) Refuse(Shown(letter) + RestOfWord(&s) + ": " + Shown(letter) + " takes no value");
      break;
    case 'L': ParseReportLog(&s); break;
    case 'M':
      if (ReadSetting(&s, letter, "MaxThreads", "the number of maps that may run at once", &v))
        gnMaxThreads = static_cast<int>(v);
      break;
    case 'P':
      if (ReadSetting(&s, letter, "PauseTimeout", "the pause time-out in milliseconds", &v))
        gdwPauseTimeout = static_cast<uint32_t>(v);
      break;
    case 'S': ParsePorts(&s, letter); break;
    case 'T':
      // Above 60 is taken as 60 on the command line (not in the INI file).
      if (ReadSetting(&s, letter, "TriggerTime", "the trigger time (above 60 taken as 60)", &v))
        gnTriggerTime = static_cast<int>(v > 60 ? 60 : v);
      break;
    default: {
      std::string word = RestOfWord(&s);
      Refuse(Shown(letter) + word + ": unknown option");
    }
  }
  *p = s;
}

}  // namespace

namespace {

// Where the value of an option word starts: after "-N=", "-N", "-C", "-D...="
// or "-L...="; npos for a word whose value is no path.
size_t PathValueStart(const std::string& word) {
  if (word.size() < 2 || word[0] != '-') return 0;  // a system file: all of it
  const char letter = static_cast<char>(toupper(static_cast<unsigned char>(word[1])));
  if (letter == 'N' || letter == 'C') return word.size() > 2 && word[2] == '=' && letter == 'N' ? 3 : 2;
  if (letter == 'D' || letter == 'L') {
    const size_t eq = word.find('=');
    return eq == std::string::npos ? std::string::npos : eq + 1;
  }
  return std::string::npos;
}

}  // namespace

std::string JoinCommandLine(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const size_t at = PathValueStart(word);
    // A path with a blank or a quote is quoted, so that it stays one path
    // when the text is read again (a doubled quote stands for one).
    if (at != std::string::npos && word.find_first_of(" \t\n\v\f\r'", at) != std::string::npos &&
        !(at < word.size() && word[at] == '\'')) {
      text += word.substr(0, at) + "'";
      for (size_t k = at; k < word.size(); ++k) text += word[k] == '\'' ? std::string("''") : std::string(1, word[k]);
      text += "'";
    } else {
      text += word;
    }
    text += ' ';
  }
  return text;
}

void FreeCommandLineFiles() {
  free(pszQSL);
  pszQSL = nullptr;
  dwQSLCount = 0;
}

extern "C" char* GetINIfile(const char* commandLine, char* iniPath) {
  iniPath[0] = '\0';
  // The words are read as GetCommandLineFlags reads them: "-N=<path>" and
  // "-N<path>" alike, and never a "-N=" inside another word's value.
  bool found = false;
  const char* s = commandLine;
  while (*s) {
    if (IsBlank(*s)) {
      ++s;
      continue;
    }
    if (s[0] == '-' && (s[1] == 'N' || s[1] == 'n')) {
      s += 2;
      if (*s == '=') ++s;
      const std::string value = ReadValue(&s);
      // A path that does not fit is not taken (the default INI file is read
      // instead) and GetCommandLineFlags refuses the start with the reason.
      if (!value.empty()) found = base::CopyBounded(iniPath, kIniPathChars + 1, value);
      if (!found) iniPath[0] = '\0';
      continue;
    }
    if (*s == '-') {
      // Another option: its letter, then its value (quoted or not).
      s += s[1] ? 2 : 1;
      while (*s && !IsBlank(*s) && *s != '\'') ++s;
      if (*s == '\'') ReadValue(&s);
      continue;
    }
    ReadValue(&s);
  }
  return found ? iniPath : nullptr;
}

const std::vector<std::string>& CommandLineErrors() { return gCommandLineErrors; }

extern "C" int GetCommandLineFlags(const char* commandLine) {
  gCommandLineErrors.clear();
  gdwControlPortArg = 2224;
  gdwStatusPortArg = gdwMonitorPortArg = 0;
  bglobalRM = 0;
  FreeCommandLineFiles();
  const char* s = commandLine;
  while (*s) {
    if (IsBlank(*s)) {
      ++s;
      continue;
    }
    if (*s == '-') {
      // Every word that starts with '-' is an option: one that is not known
      // is named, never taken for a system file that then fails to open.
      ++s;
      if (isalpha(static_cast<unsigned char>(*s))) {
        ParseOption(&s);
      } else {
        Refuse("-" + RestOfWord(&s) + ": unknown option");
      }
      continue;
    }
    if (!AddQslFile(ReadValue(&s))) return 0;
  }
  return 1;
}
