// The event server's command line: the arguments joined into one text, the
// INI path option found before anything else is read, and the options that
// override the INI settings. Parsing is a small cursor over the text; each
// option consumes exactly its own characters, and whatever is left of a word
// is read as a further word (a launcher system file name).
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/config/settings.h"
#include "launcher/core/support.h"
#include "launcher/monitor/monitoring.h"
#include "runtime/foundation/foundation.h"

namespace {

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

// Up to maxDigits digits, only when the first character is a digit.
bool ReadNumber(const char** p, int maxDigits, long* value) {
  const char* s = *p;
  if (!isdigit(static_cast<unsigned char>(*s))) return false;
  long v = 0;
  for (int i = 0; i < maxDigits && isdigit(static_cast<unsigned char>(*s)); ++i) v = v * 10 + (*s++ - '0');
  *p = s;
  *value = v;
  return true;
}

bool AddQslFile(const std::string& name) {
  auto* grown = static_cast<char(*)[262]>(realloc(pszQSL, (dwQSLCount + 1) * sizeof(*pszQSL)));
  if (!grown) return false;
  pszQSL = grown;
  if (name.size() > 261) LauncherDebug("Launcher system file name cut to 261 characters: ", name.c_str());
  CopyBounded(pszQSL[dwQSLCount], sizeof(*pszQSL), name);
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
    std::string path = "/" + ReadValue(&s);
    CopyBounded(gszQelsDebugFile, 260, path);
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
  CopyBounded(gszLLogOptions, sizeof gszLLogOptions, text);
  LLogInit(gszLLogOptions, 0);
  *p = s;
}

// Why the command line cannot be used (empty when it can).
std::string gCommandLineError;

// -S: status,monitor,control; a part that does not begin with a digit is skipped.
// A number that is no TCP port is refused: a server listening where the user
// did not ask would be found by no client.
void ParsePorts(const char** p) {
  static const char* const kNames[] = {"status", "monitor", "control"};
  uint32_t* ports[] = {&gdwStatusPortArg, &gdwMonitorPortArg, &gdwControlPortArg};
  gdwStatusPortArg = gdwMonitorPortArg = 0;
  const char* s = *p;
  for (int k = 0; k < 3; ++k) {
    long v = 0;
    const char* from = s;
    if (ReadNumber(&s, 6, &v)) {
      // Digits past the sixth belong to the same number: it is read whole
      // (and named whole in a refusal), so none of its digits is left over
      // to be read as a system file name.
      for (; isdigit(static_cast<unsigned char>(*s)); ++s) v = v > 65535 ? v : v * 10 + (*s - '0');
      if (v > 65535) {
        if (gCommandLineError.empty())
          gCommandLineError = "-S: the " + std::string(kNames[k]) + " port " + std::string(from, s) +
                              " is not a TCP port (1 to 65535, or 0 for the default)";
      } else {
        *ports[k] = static_cast<uint32_t>(v);
      }
    }
    if (k < 2 && *s == ',') {
      ++s;
      continue;
    }
    break;
  }
  *p = s;
}

// One option whose letter is at *p (after the '-'); false when the letter is
// not an option (the caller then reads it as a file name).
bool ParseOption(const char** p) {
  const char* s = *p;
  long v = 0;
  switch (toupper(static_cast<unsigned char>(*s++))) {
    case 'N':
      if (*s == '=') ++s;
      ReadValue(&s);  // taken by GetINIfile before the INI file was read
      break;
    case 'C': CopyBounded(szResNameCfgFile, sizeof szResNameCfgFile, ReadValue(&s)); break;
    case 'D': ParseDebug(&s); break;
    case 'G': bglobalRM = 1; break;
    case 'L': ParseReportLog(&s); break;
    case 'M':
      if (ReadNumber(&s, 4, &v)) gnMaxThreads = static_cast<int>(v);
      break;
    case 'P':
      if (ReadNumber(&s, 4, &v)) gdwPauseTimeout = static_cast<uint32_t>(v);
      break;
    case 'S': ParsePorts(&s); break;
    case 'T':
      if (ReadNumber(&s, 4, &v)) gnTriggerTime = static_cast<int>(v);
      if (gnTriggerTime > 60) gnTriggerTime = 60;
      break;
    default: return false;
  }
  *p = s;
  return true;
}

}  // namespace

std::string JoinCommandLine(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    text += argv[i];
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
  const char* at = strstr(commandLine, "-N=");
  if (!at) at = strstr(commandLine, "-n=");
  if (!at) return nullptr;
  const char* s = at + 3;
  CopyBounded(iniPath, 261, ReadValue(&s));
  return iniPath;
}

const char* CommandLineError() { return gCommandLineError.c_str(); }

extern "C" int GetCommandLineFlags(const char* commandLine) {
  gCommandLineError.clear();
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
    if (*s == '-' && isalpha(static_cast<unsigned char>(s[1]))) {
      ++s;
      if (ParseOption(&s)) continue;
      // not an option: the letter and the rest of the word name a file
    }
    if (!AddQslFile(ReadValue(&s))) return 0;
  }
  return 1;
}
