// A NOLINT comment in product code never silences the checks that the
// clang-tidy gate runs (the Checks of the root's .clang-tidy): clang-tidy
// drops every finding on a line marked NOLINT, NOLINTNEXTLINE or inside
// NOLINTBEGIN/NOLINTEND, so such a mark on an unchecked fclose would build
// green. A mark must name the checks it means, in parentheses, and none of
// them may be, or match as a pattern, a check of the gate.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

namespace fs = std::filesystem;

namespace {

// The gate's checks: the enabled entries of the Checks line of .clang-tidy.
std::vector<std::string> GateChecks(const std::string& config) {
  static const std::regex line(R"(^Checks:\s*'([^']*)')");
  std::vector<std::string> checks;
  std::istringstream in(config);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    std::istringstream list(m[1].str());
    for (std::string c; std::getline(list, c, ',');) {
      c.erase(0, c.find_first_not_of(' '));
      if (!c.empty() && c[0] != '-') checks.push_back(c);
    }
  }
  return checks;
}

// Whether the pattern (with '*' for any text) matches the check's name.
bool GlobMatches(const std::string& pattern, const std::string& name) {
  std::string re;
  for (const char c : pattern) re += c == '*' ? std::string(".*") : std::regex_replace(std::string(1, c), std::regex(R"([.^$|()\[\]{}+?\\])"), R"(\$&)");
  return std::regex_match(name, std::regex(re));
}

// The marks on one text that would silence a gate check, one line each.
std::vector<std::string> SilencingMarks(const std::string& text, const std::vector<std::string>& gate) {
  std::vector<std::string> found;
  static const std::regex mark(R"(NOLINT(NEXTLINE|BEGIN|END)?(\(([^)]*)\))?)");
  size_t line = 1, pos = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), mark), end; it != end; ++it) {
    const size_t at = static_cast<size_t>(it->position());
    for (; pos < at; ++pos) line += text[pos] == '\n';
    if ((*it)[1].str() == "END") continue;  // ends a region its BEGIN opened
    const std::string where = "line " + std::to_string(line) + ": " + it->str();
    if (!(*it)[2].matched) {
      found.push_back(where + " (names no check: silences all)");
      continue;
    }
    std::istringstream list((*it)[3].str());
    for (std::string c; std::getline(list, c, ',');) {
      c.erase(0, c.find_first_not_of(' '));
      c.erase(c.find_last_not_of(' ') + 1);
      for (const std::string& g : gate)
        if (GlobMatches(c, g) || GlobMatches(g, c)) found.push_back(where + " (silences " + g + ")");
    }
  }
  return found;
}

TEST(NoLint, MarksThatSilenceTheGateAreFound) {
  const std::vector<std::string> gate = {"bugprone-unused-return-value", "cert-err33-c"};
  const struct {
    const char* text;
    bool silences;
  } cases[] = {
      {"fclose(f);  // NOLINT", true},
      {"fclose(f);  // NOLINT: why", true},
      {"// NOLINTNEXTLINE\nfclose(f);", true},
      {"// NOLINTBEGIN\nfclose(f);\n// NOLINTEND", true},
      {"fclose(f);  // NOLINT(cert-err33-c)", true},
      {"fclose(f);  // NOLINT(cert-*)", true},
      {"fclose(f);  // NOLINT(*)", true},
      {"fclose(f);  // NOLINT(google-explicit-constructor, bugprone-unused-return-value)", true},
      {"fclose(f);  /* NOLINTNEXTLINE(bugprone-*) */", true},
      {"X(int v);  // NOLINT(google-explicit-constructor): implicit by design", false},
      {"X(int v);  // NOLINTNEXTLINE(hicpp-explicit-conversions)", false},
      {"fclose(f);", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!SilencingMarks(c.text, gate).empty(), c.silences) << c.text;
}

TEST(NoLint, NoProductMarkSilencesTheGate) {
  const fs::path root = qrx::test::SourceDir();
  const std::vector<std::string> gate = GateChecks(qrx::test::ReadFile((root / ".clang-tidy").string()));
  ASSERT_FALSE(gate.empty()) << "no checks read from .clang-tidy";
  std::string found;
  int files = 0;
  for (const char* top : {"include", "sysio", "base", "platform", "runtime", "xmlcard", "adapters", "launcher", "tools"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      if (!entry.is_regular_file()) continue;
      const fs::path rel = fs::relative(entry.path(), root);
      bool test = false;
      for (const auto& part : rel) test = test || part == "tests" || part == "bench" || part == "fuzz";
      if (test) continue;
      ++files;
      for (const std::string& m : SilencingMarks(qrx::test::ReadFile(entry.path().string()), gate))
        found += "\n  " + rel.string() + ": " + m;
    }
  }
  EXPECT_GT(files, 300) << "the scan read too few files to be looking at the product";
  EXPECT_TRUE(found.empty()) << "NOLINT marks that silence the clang-tidy gate's checks:" << found;
}

}  // namespace
