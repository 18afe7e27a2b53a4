// The operator's guide (docs/operator-guide.md) against the INI settings the
// server knows and reads: every key of the INI check's table has a row under
// its section's heading with the table's default and range, and every key the
// running server (and the libraries it loads) asks the INI reader for has a
// row too, so that a key added to the code without a word in the guide fails.
#include <gtest/gtest.h>
#include <strings.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/config/inicheck.h"
#include "tests/support/launcher/launcher_home.h"
#include "tests/support/testenv.h"
#include "base/text.h"

namespace {

using qrx::launcher::KnownSetting;
using qrx::test::ReadFile;

struct GuideRow {
  std::string defaultText;
  std::string rangeText;
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}


std::string Id(const std::string& section, const std::string& key) { return Lower(section) + "/" + Lower(key); }

std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line.substr(1));
  std::string cell;
  while (std::getline(in, cell, '|')) cells.emplace_back(base::Trim(cell, base::kSpaceTab));
  return cells;
}

// The names in backquotes of a cell: `A`, `B` names two keys.
std::vector<std::string> QuotedNames(const std::string& cell) {
  std::vector<std::string> names;
  for (size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
    const size_t close = cell.find('`', open + 1);
    if (close == std::string::npos) break;
    names.push_back(cell.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return names;
}

// Rows of the guide's setting tables: a heading naming `[Section]` starts a
// section's tables; any other heading ends them.
std::map<std::string, GuideRow> GuideSettings(const std::string& guide) {
  std::map<std::string, GuideRow> rows;
  std::stringstream in(guide);
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.rfind("#", 0) == 0) {
      const size_t open = line.find("`[");
      const size_t close = line.find("]`");
      section = open != std::string::npos && close != std::string::npos && close > open
                    ? line.substr(open + 2, close - open - 2)
                    : "";
      continue;
    }
    if (section.empty() || line.rfind("| `", 0) != 0) continue;
    const std::vector<std::string> cells = Cells(line);
    if (cells.size() < 4) continue;
    for (const std::string& key : QuotedNames(cells[0])) rows[Id(section, key)] = {cells[1], cells[2]};
  }
  return rows;
}

std::string Guide() { return ReadFile(qrx::test::SourceDir() + "/docs/operator-guide.md"); }

std::string ExpectedRange(const KnownSetting& s) {
  switch (s.kind) {
    case KnownSetting::Kind::kInt: return std::to_string(s.min) + " to " + std::to_string(s.max);
    case KnownSetting::Kind::kFlag: return "0 or 1";
    case KnownSetting::Kind::kText: return "text";
    case KnownSetting::Kind::kOctal: return "octal mode";
  }
  return "";
}

std::string ExpectedDefault(const KnownSetting& s) {
  char octal[16];
  switch (s.kind) {
    case KnownSetting::Kind::kInt:
    case KnownSetting::Kind::kFlag: return std::to_string(s.fallback);
    case KnownSetting::Kind::kOctal: snprintf(octal, sizeof octal, "0%lo", s.fallback); return octal;
    case KnownSetting::Kind::kText: return "";  // any text: defaults of text keys are described in words
  }
  return "";
}

TEST(OperatorGuide, EveryKnownSettingHasItsDefaultAndRange) {
  const std::string guide = Guide();
  ASSERT_FALSE(guide.empty()) << "docs/operator-guide.md cannot be read";
  const std::map<std::string, GuideRow> rows = GuideSettings(guide);
  const std::vector<KnownSetting> known = qrx::launcher::KnownSettings();
  ASSERT_GT(known.size(), 20u);
  for (const KnownSetting& s : known) {
    const std::string name = "[" + s.section + "] " + s.key;
    auto row = rows.find(Id(s.section, s.key));
    if (row == rows.end()) {
      ADD_FAILURE() << name << " has no row in docs/operator-guide.md (a `" << s.key
                    << "` row under a heading naming `[" << s.section << "]`)";
      continue;
    }
    EXPECT_EQ(row->second.rangeText, ExpectedRange(s)) << name;
    if (s.kind == KnownSetting::Kind::kText) EXPECT_FALSE(row->second.defaultText.empty()) << name;
    else EXPECT_EQ(row->second.defaultText, ExpectedDefault(s)) << name;
  }
}

// The check's own reading of the guide: a row under the wrong section, or a
// table outside a section's heading, is not taken for the key.
TEST(OperatorGuide, RowsCountOnlyUnderTheirSectionsHeading) {
  const std::string text =
      "## `[Launcher]`\n| `MaxThreads` | 80 | 1 to 100000 | maps at once |\n"
      "## Other\n| `StableMs` | 1000 | 1 to 3600000 | not a setting row here |\n"
      "### The `[ResourceManager]` section\n| `RescanMs`, `FollowLinks` | 2000 | 1 to 3600000 | two keys |\n";
  const std::map<std::string, GuideRow> rows = GuideSettings(text);
  EXPECT_EQ(rows.count("launcher/maxthreads"), 1u);
  EXPECT_EQ(rows.count("resourcemanager/stablems"), 0u);
  EXPECT_EQ(rows.count("launcher/stablems"), 0u);
  EXPECT_EQ(rows.count("resourcemanager/rescanms"), 1u);
  EXPECT_EQ(rows.count("resourcemanager/followlinks"), 1u);
}

// Every key the running server asks the INI reader for, as a preloaded
// recorder sees the calls, is in the guide: also keys the INI check's table
// does not know.
TEST(OperatorGuide, EveryKeyTheServerReadsIsDocumented) {
  qrx::test::LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {qrx::test::LauncherHome::UpperWatch()});
  const std::string record = home / "profile-keys.txt";
  home.SetEnv("LD_PRELOAD", PROFILE_RECORD_SHIM);
  home.SetEnv("QRX_TEST_PROFILE_RECORD", record);
  // A sanitizer build's runtime must come first among the libraries: the
  // preloaded one takes that place here, which is harmless.
  home.SetEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
  auto server = home.StartRunning();
  home.StopCleanly(*server);

  std::set<std::string> read;
  std::stringstream in(ReadFile(record));
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) read.insert(Id(line.substr(0, tab), line.substr(tab + 1)));
  }
  // The recorder saw the launcher's own reads and the resource manager's.
  ASSERT_EQ(read.count("launcher/maxthreads"), 1u) << ReadFile(record);
  ASSERT_EQ(read.count("resourcemanager/rescanms"), 1u) << ReadFile(record);
  const std::map<std::string, GuideRow> rows = GuideSettings(Guide());
  for (const std::string& id : read)
    EXPECT_EQ(rows.count(id), 1u) << id << " is read by the server but has no row in docs/operator-guide.md";
}

}  // namespace
