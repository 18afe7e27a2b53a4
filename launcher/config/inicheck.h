// Checks the INI file against the settings the server knows, so that a typo
// (a misspelt section or key, a value that is no number or out of range)
// says so at start-up instead of silently leaving a default in place. The
// server still starts: each finding becomes one warning line naming the
// line, the key, the value and the value used instead. It also lists every
// setting with the value in effect, for the report log's configuration block.
#pragma once

#include <string>
#include <vector>

namespace qrx::launcher {

// One line per finding, "<file>:<line>: <what>; <value used>". An INI file
// that cannot be read gives no findings (start-up reports that itself).
std::vector<std::string> CheckIniFile(const std::string& path);

// One line per environment variable that sets a number and holds no
// usable one ("environment variable QRX_RM_SETTLE_MS=abc: not a whole
// number; ..."): the readers of such variables keep their default.
std::vector<std::string> CheckEnvironment();

// What an integer setting's value means to the server: whether the text is
// a number at all, and the value used. min/max bound the accepted range;
// outside it (or without a number) the value used is fallback.
struct IntReading {
  bool number = false;     // starts with an optional sign and a digit
  bool trailing = false;   // text after the number (ignored)
  bool inRange = false;
  bool clamped = false;    // beyond the range of an int: cut to its end, as the reader does
  long value = 0;          // the number as written (when number)
  long used = 0;           // the value the server works with
};
IntReading ReadIntSetting(const std::string& text, long min, long max, long fallback);

// The bounds of a launcher integer setting, for the readers that apply them;
// false when the key is not bounded (any integer is taken).
bool IntSettingBounds(const char* section, const char* key, long* min, long* max, long* fallback);

// One setting the check knows: its section and key, what kind of value it
// takes, and for numbers the accepted range and the default. The operator's
// guide is checked against this list, so that no key goes undocumented.
struct KnownSetting {
  enum class Kind { kInt, kFlag, kText, kOctal };
  std::string section;
  std::string key;
  Kind kind = Kind::kText;
  long min = 0;       // kInt: the accepted range
  long max = 0;
  long fallback = 0;  // kInt, kFlag, kOctal: the default
};
std::vector<KnownSetting> KnownSettings();

// "[Section] Key = value" for every known setting, as the server uses it
// (after the INI file and the command line).
std::vector<std::string> EffectiveSettings(const std::string& iniPath);

}  // namespace qrx::launcher
