// The table of known INI settings and the check of an INI file against it
// (see inicheck.h). The file is read line by line with the same rules as
// the server's INI reader (blank-trimmed, ';' and '#' comments, the first
// occurrence of a key counts, names compare without regard to case), so a
// finding points at the line the reader would have used.
#include "launcher/config/inicheck.h"

#include <sys/stat.h>
#include <strings.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <string>

#include "base/text.h"
#include "launcher/config/settings.h"
#include "launcher/record/reportlog.h"
#include "runtime/foundation/foundation.h"
#include "platform/qrixpi.h"
#include "sysio/opener.h"

namespace qrx::launcher {
namespace {

enum class Kind { kInt, kFlag, kText, kOctal };

struct KnownKey {
  std::string section;
  std::string key;
  Kind kind;
  long min = LONG_MIN;
  long max = LONG_MAX;
  long fallback = 0;       // default, and the value used for a bad one
  long outOfRange = 0;     // value used when out of range (usually fallback)
  long (*current)() = nullptr;  // the value in effect, when the server keeps one
  std::string (*currentText)() = nullptr;  // the same for a text the command line may set
  const char* env = nullptr;    // an environment variable that overrides the key
};

constexpr long kIntMax = INT_MAX;
constexpr long kMaxMs = 3600000;  // the resource manager's limit on its times

KnownKey Int(const char* s, const char* k, long min, long max, long def, long (*cur)() = nullptr) {
  return {s, k, Kind::kInt, min, max, def, def, cur};
}
KnownKey Flag(const char* s, const char* k, long (*cur)() = nullptr) {
  return {s, k, Kind::kFlag, LONG_MIN, LONG_MAX, 0, 0, cur};
}
KnownKey Text(const char* s, const char* k, std::string (*cur)() = nullptr) {
  KnownKey key{s, k, Kind::kText};
  key.currentText = cur;
  return key;
}
KnownKey EnvInt(const char* s, const char* k, long min, long max, long def, const char* env) {
  KnownKey key = Int(s, k, min, max, def);
  key.env = env;
  return key;
}

std::vector<KnownKey> BuildTable() {
  const char* L = "Launcher";
  std::vector<KnownKey> t = {
      {L, "LogFilePermissions", Kind::kOctal, LONG_MIN, LONG_MAX, 0666, 0666, [] { return long{logFilePermissions}; }},
      Int(L, "MaxThreads", 1, 100000, 80, [] { return long{gnMaxThreads}; }),
      Int(L, "PauseTimeout", 0, kIntMax, 5000, [] { return long{gdwPauseTimeout}; }),
      Int(L, "TriggerTime", 0, kIntMax, 1, [] { return long{gnTriggerTime}; }),
      Text(L, "LauncherLog", [] { return std::string(LLogInEffect()); }),  // with -L
      Int(L, "InitPendingHigh", 0, kIntMax, 0, [] { return long{nInitPendingHigh}; }),
      Int(L, "InitPendingLow", 0, kIntMax, 0, [] { return long{nInitPendingLow}; }),
      Int(L, "DirmonScanDelay", 0, kIntMax, 300, [] { return long{gnDirmonScanDelay}; }),
      Int(L, "WatchMaxThreads", 0, 100000, 0, [] { return long{gnWatchMaxThreads}; }),
      Flag(L, "DisableMaxThreads", [] { return long{gnDisableMaxThreads}; }),
      Text(L, "ListenAddress"),
      Text(L, "ControlUsers", [] { return gsControlUsers; }),
      Text(L, "ResourceCfgFile", [] { return std::string(szResNameCfgFile); }),  // -C
      Text(L, "DebugLog", [] { return std::string(gszQelsDebugFile); }),         // -D...=

      {L, "InitPendingIdleMS", Kind::kInt, 0, 10000, 1, 10000, [] { return long{dwInitPendingIdleMS}; }},
      Flag(L, "MapAdapterTraceOff", [] { return long{bMapAdapterTraceOff}; }),
      Int(L, "RunMapCacheMaxNum", -1, kIntMax, 0, [] { return long{dwRunMapTableMax}; }),
      // The status, monitor and control ports' clients (0 turns a time-out off).
      Int(L, "ClientIdleTimeout", 0, kIntMax, 300, [] { return long{gnClientIdleTimeout}; }),
      Int(L, "ClientRequestTimeout", 0, kIntMax, 30, [] { return long{gnClientRequestTimeout}; }),
      Int(L, "StatusMaxClients", 1, 4096, 64, [] { return long{gnStatusMaxClients}; }),
      Int(L, "MonitorMaxClients", 1, 4096, 64, [] { return long{gnMonitorMaxClients}; }),
      Int(L, "ControlMaxClients", 1, 4096, 16, [] { return long{gnControlMaxClients}; }),
      // MiB that all XML cards parsed at once may hold together.
      Int(L, "XmlMemoryMB", 16, 1048576, 1024, [] { return long{gnXmlMemoryMB}; }),
      Text("T4File", "Journaling"),
      Text("T4File", "Logging"),
      Int("T4File", "FileListenCount", 0, kIntMax, 25, [] { return long{dwMaxFileLoop}; }),
      Int("T4File", "ListenSleepTime", 0, kIntMax, 50, [] { return long{dwWatchDirSleep}; }),
      Int("T4File", "DirScanWaitTime", 0, kIntMax, 50, [] { return long{dwDirScanWaitTime}; }),
      // The resource manager reads these itself; a bad value keeps its default.
      // The environment overrides them (as the resource manager reads it).
      EnvInt("ResourceManager", "RescanMs", 1, kMaxMs, 2000, "QRX_RM_RESCAN_MS"),
      EnvInt("ResourceManager", "StableMs", 1, kMaxMs, 1000, "QRX_RM_STABLE_MS"),
      EnvInt("ResourceManager", "SettleMs", 0, kMaxMs, 0, "QRX_RM_SETTLE_MS"),
      EnvInt("ResourceManager", "NoLeaseStableMs", 1, kMaxMs, 60000, "QRX_RM_NOLEASE_STABLE_MS"),
      Flag("ResourceManager", "FollowLinks"),
  };
  // -D adds these switches to the INI file's.
  static long (*const kDebug[])() = {[] { return long{gbDebug1}; }, [] { return long{gbDebug2}; },
                                     [] { return long{gbDebug3}; }, [] { return long{gbDebug4}; },
                                     [] { return long{gbDebug5}; }, [] { return long{gbDebug6}; }};
  for (int i = 1; i <= 6; ++i) t.push_back(Flag(L, ("Debug" + std::to_string(i)).c_str(), kDebug[i - 1]));
  for (int i = 0; i <= 9; ++i) t.push_back(Flag("Resource Manager", ("Debug" + std::to_string(i)).c_str()));
  // The message log's level switches, per component.
  for (const char* section : {"Launcher", "Resource Manager", "Connections Manager"})
    for (const char* level : {"LogTrace", "LogDebug", "LogInfo", "LogWarning", "LogError", "LogFatal"})
      t.push_back(Flag(section, level));
  return t;
}

const std::vector<KnownKey>& Table() {
  static const std::vector<KnownKey> table = BuildTable();
  return table;
}

bool Same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

const KnownKey* Find(const std::string& section, const std::string& key) {
  for (const KnownKey& k : Table())
    if (Same(k.section, section) && Same(k.key, key)) return &k;
  return nullptr;
}

bool KnownSection(const std::string& section) {
  for (const KnownKey& k : Table())
    if (Same(k.section, section)) return true;
  return false;
}

// A piece of the file as a warning quotes it: a line of megabytes must not
// come back whole on standard error and in the report log.
constexpr size_t kQuoteMax = 200;

std::string Quoted(const std::string& text) {
  if (text.size() <= kQuoteMax) return text;
  return text.substr(0, kQuoteMax) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string Octal(long mode) {
  char text[16];
  snprintf(text, sizeof text, "0%lo", mode);
  return text;
}

// The server's reading of an integer key's text (flags take any integer).
IntReading Read(const KnownKey& known, const std::string& value) {
  IntReading r = ReadIntSetting(value, known.min, known.max, known.fallback);
  if (r.number && !r.inRange) r.used = known.outOfRange;
  return r;
}

// What is wrong with one value, or empty when nothing is.
std::string ValueFinding(const KnownKey& known, const std::string& value) {
  const std::string shown = "[" + known.section + "] " + known.key + "=" + Quoted(value);
  if (known.kind == Kind::kText) return "";
  if (known.kind == Kind::kOctal) {
    const int mode = ParseLogFilePermissions(value.c_str());
    if (value.empty() || value.find_first_not_of("01234567") != std::string::npos)
      return shown + ": not an octal mode; using " + Octal(mode);
    const long given = strtol(value.c_str(), nullptr, 8);
    if (given > 07777) return shown + ": more than a file's mode holds (at most 07777); using " + Octal(mode);
    if (given != mode && (given & 0600) == 0600)
      return shown + ": set-user-ID, set-group-ID and sticky bits are not given to logs; using " + Octal(mode);
    if (given != mode)
      return shown + ": modes without owner read and write are not used; using " + Octal(mode);
    // Used as written, but an operator who wrote it may not have meant it.
    if ((mode & 0111) != 0 && (mode & S_IWOTH) != 0)
      return shown + ": the logs get execute bits and every user may write them, adding or cutting lines; used as " +
             Octal(mode);
    if ((mode & S_IWOTH) != 0 && given != 0666)
      return shown + ": every user may write the logs, adding or cutting lines; used as " + Octal(mode);
    return "";
  }
  const IntReading r = Read(known, value);
  const std::string using_ = "; using " + std::to_string(r.used);
  if (!r.number) return shown + ": not a number" + using_;
  if (!r.inRange)
    return shown + ": out of range (" + std::to_string(known.min) + " to " + std::to_string(known.max) + ")" + using_;
  if (r.clamped) return shown + ": beyond the largest value a setting can hold" + using_;
  if (r.trailing) return shown + ": text after the number is ignored" + using_;
  if (known.kind == Kind::kFlag && r.value != 0 && r.value != 1)
    return shown + ": a switch is 0 (off) or 1 (on); taken as 1 (on)";
  return "";
}

}  // namespace

std::vector<KnownSetting> KnownSettings() {
  std::vector<KnownSetting> out;
  for (const KnownKey& k : Table()) {
    KnownSetting s;
    s.section = k.section;
    s.key = k.key;
    switch (k.kind) {
      case Kind::kInt: s.kind = KnownSetting::Kind::kInt; break;
      case Kind::kFlag: s.kind = KnownSetting::Kind::kFlag; break;
      case Kind::kText: s.kind = KnownSetting::Kind::kText; break;
      case Kind::kOctal: s.kind = KnownSetting::Kind::kOctal; break;
    }
    s.min = k.min;
    s.max = k.max;
    s.fallback = k.fallback;
    out.push_back(s);
  }
  return out;
}

IntReading ReadIntSetting(const std::string& text, long min, long max, long fallback) {
  IntReading r;
  const std::string t(base::Trim(text));
  const char* begin = t.c_str();
  char* end = nullptr;
  long n = strtol(begin, &end, 10);
  r.number = end != begin;
  if (!r.number) {
    r.used = fallback;
    return r;
  }
  // The INI reader cuts a number beyond an int to its end (strtol's own
  // overflow too); the warning says so.
  r.clamped = n > kIntMax || n < INT_MIN;
  if (n > kIntMax) n = kIntMax;
  if (n < INT_MIN) n = INT_MIN;
  r.value = n;
  r.trailing = *end != '\0';
  r.inRange = n >= min && n <= max;
  r.used = r.inRange ? n : fallback;
  return r;
}

bool IntSettingBounds(const char* section, const char* key, long* min, long* max, long* fallback) {
  const KnownKey* k = Find(section, key);
  if (k == nullptr || k->kind != Kind::kInt) return false;
  *min = k->min;
  *max = k->max;
  *fallback = k->outOfRange;
  return true;
}

std::vector<std::string> CheckIniFile(const std::string& path) {
  std::vector<std::string> findings;
  // The same reading as the server's INI reader, which tells its own refusal.
  const sysio::FileText file = sysio::ReadWholeFile(path, QRX_PROFILE_MAX_BYTES);
  if (!file.ok || file.truncated) return findings;
  std::string raw, section;
  std::set<std::string> unknownSections, seen;
  bool sectionKnown = true;
  size_t pos = 0;
  for (int lineNo = 1; pos < file.text.size(); ++lineNo) {
    size_t end = file.text.find('\n', pos);
    if (end == std::string::npos) end = file.text.size();
    raw = file.text.substr(pos, end - pos);
    pos = end + 1;
    if (lineNo == 1 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
    const std::string line(base::Trim(raw));
    const std::string where = path + ":" + std::to_string(lineNo) + ": ";
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      if (close == std::string::npos) {
        findings.push_back(where + "'" + Quoted(line) + "' is not a section header (no ']'); ignored");
        continue;
      }
      section = base::Trim(line.substr(1, close - 1));
      sectionKnown = KnownSection(section);
      std::string lower = section;
      for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      if (!sectionKnown && unknownSections.insert(lower).second)
        findings.push_back(where + "unknown section [" + Quoted(section) + "]; its keys are not used");
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      findings.push_back(where + "'" + Quoted(line) + "' is not a key=value line; ignored");
      continue;
    }
    if (!sectionKnown) continue;  // reported once with its header
    const std::string key(base::Trim(line.substr(0, eq)));
    const std::string value(base::Trim(line.substr(eq + 1)));
    const KnownKey* known = Find(section, key);
    if (known == nullptr) {
      findings.push_back(where + "unknown key " + Quoted(key) + " in [" + Quoted(section) + "]; not used");
      continue;
    }
    std::string id = known->section + "/" + known->key;
    for (char& c : id) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (!seen.insert(id).second) {
      findings.push_back(where + Quoted(key) + " is set again in [" + Quoted(section) + "]; the first value is used");
      continue;
    }
    const std::string finding = ValueFinding(*known, value);
    if (!finding.empty()) findings.push_back(where + finding);
  }
  return findings;
}

namespace {

// Switches only the environment sets: on when the value begins with T or
// t, off otherwise; a value that reads as "on" in other words ("yes", "1",
// "on") would leave the switch off in silence.
void SwitchFindings(std::vector<std::string>* findings) {
  for (const char* name : {"QRX_FILE_LOCKING", "TAVR_FILE_LOCKING", "QRX_DEBUG", "TAVR_DEBUG"}) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0' || *text == 'T' || *text == 't' || *text == 'F' || *text == 'f') continue;
    const std::string value = text;
    if (value == "0" || strcasecmp(text, "no") == 0 || strcasecmp(text, "off") == 0) continue;
    findings->push_back("environment variable " + std::string(name) + "=" + Quoted(value) +
                        ": only a value beginning with T (TRUE) turns it on; it is off");
  }
}

}  // namespace

std::vector<std::string> CheckEnvironment() {
  // Numbers that only the environment sets, with what a bad one leaves.
  struct EnvNumber {
    const char* name;
    long min, max;
    const char* instead;
  };
  std::vector<EnvNumber> numbers = {
      {"QRX_RULE_FILE_MAX_BYTES", 1, 4294967294L, "the default 268435456"},
      {"QRX_SOCKS_TIMEOUT", 1, kIntMax, "the default 30"},
      {"QRX_DB_STATEMENT_TIMEOUT", 1, kIntMax, "the default 300"},
      {"QRX_DB_MAX_ROWS", 1, LONG_MAX, "the default 1000000"},
      {"QRX_DB_MAX_RESULT_BYTES", 1, LONG_MAX, "the default 268435456"},
      {"TIMEOUT_SLOWNET", 0, kIntMax, "5"},
      {"QRX_REPORT_WHOLE_BLOCKS", 1, 1000000, "the default 10"},
      {"QRX_REPORT_SPELL_SECONDS", 1, 86400, "the default 60"},
      {"QRX_IPC_WAIT_SECONDS", 1, 86400, "the default 60"},
  };
  std::vector<std::string> keyed;  // kept alive for the names' text
  for (const KnownKey& k : Table())
    if (k.env != nullptr) {
      keyed.push_back("[" + k.section + "] " + k.key + " or its default " + std::to_string(k.fallback));
      numbers.push_back({k.env, k.min, k.max, nullptr});
    }
  std::vector<std::string> findings;
  size_t nextKeyed = 0;
  for (const EnvNumber& n : numbers) {
    const std::string instead = n.instead != nullptr ? n.instead : keyed[nextKeyed++];
    const char* text = getenv(n.name);
    if (text == nullptr) continue;
    const std::string value = text;
    const bool digits = !value.empty() && value.size() <= 19 && value.find_first_not_of("0123456789") == std::string::npos;
    const long number = digits ? strtol(value.c_str(), nullptr, 10) : 0;
    const std::string shown = "environment variable " + std::string(n.name) + "=" + Quoted(value);
    if (!digits)
      findings.push_back(shown + ": not a whole number; ignored, so " + instead + " applies");
    else if (number < n.min || number > n.max)
      findings.push_back(shown + ": out of range (" + std::to_string(n.min) + " to " + std::to_string(n.max) +
                         "); ignored, so " + instead + " applies");
  }
  SwitchFindings(&findings);
  return findings;
}

namespace {

// A key's value as the INI reader holds it, whole however long ("\x01" when
// the key is absent): the reader copies into the room it is given, so the
// room grows until the value fits.
std::string ProfileValue(HPROFILE prof, const std::string& section, const std::string& key) {
  for (size_t room = 512;; room *= 2) {
    std::string value(room, '\0');
    const int n = myGetPrivateProfileString(section.c_str(), key.c_str(), "\x01", value.data(),
                                            static_cast<int>(room), prof);
    if (n < 0) return "\x01";
    if (static_cast<size_t>(n) < room - 1 || room > (size_t{1} << 26)) {
      value.resize(static_cast<size_t>(n));
      return value;
    }
  }
}

}  // namespace

std::vector<std::string> EffectiveSettings(const std::string& iniPath) {
  HPROFILE prof = iniPath.empty() ? nullptr : myOpenPrivateProfile(iniPath.c_str(), 1024);
  std::vector<std::string> lines;
  for (const KnownKey& k : Table()) {
    std::string shown;
    const char* env = k.env ? getenv(k.env) : nullptr;
    char* end = nullptr;
    const long fromEnv = env ? strtol(env, &end, 10) : 0;
    if (env && *env && end && *end == '\0' && fromEnv >= k.min && fromEnv <= k.max) {
      shown = std::to_string(fromEnv) + " (from " + k.env + ")";
    } else if (k.currentText != nullptr) {
      shown = k.currentText();
    } else if (k.current != nullptr) {
      shown = k.kind == Kind::kOctal ? Octal(k.current()) : std::to_string(k.current());
      // With DisableMaxThreads the limit is worked out once the watches are
      // read; the line says how.
      if (k.key == "MaxThreads" && gnDisableMaxThreads && gnWatchMaxThreads)
        shown += " (DisableMaxThreads: becomes WatchMaxThreads " + std::to_string(gnWatchMaxThreads) +
                 " x the number of watches + 1)";
    } else {
      const std::string value = prof ? ProfileValue(prof, k.section, k.key) : std::string("\x01");
      const bool absent = value == "\x01";
      if (k.kind == Kind::kText) {
        shown = absent ? "" : value;
      } else if (absent) {
        shown = std::to_string(k.fallback);
      } else if (k.kind == Kind::kFlag) {
        // A switch is on for any number but 0: the line shows what is in effect.
        shown = Read(k, value).used != 0 ? "1" : "0";
      } else {
        shown = std::to_string(Read(k, value).used);
      }
    }
    lines.push_back("[" + k.section + "] " + k.key + " = " + shown);
  }
  if (prof) myClosePrivateProfile(prof);
  return lines;
}

}  // namespace qrx::launcher
