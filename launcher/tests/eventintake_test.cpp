// Mask matching and the checks on wildcard texts from events, as tables.
#include <gtest/gtest.h>

#include <cstring>

#include "launcher/dispatch/eventintake.h"

namespace {

TEST(MatchMask, Table) {
  struct Case { const char* mask; const char* name; int match; };
  const Case cases[] = {
      {"a*.dat", "a42.dat", 1},  {"a*.dat", "a.dat", 1},     {"a*.dat", "b42.dat", 0},
      {"a?b", "axb", 1},         {"a?b", "ab", 0},           {"*", "", 1},
      {"*?", "", 0},             {"*?x", "abx", 1},          {"A*", "a1", 0},
      {"a*b*c", "aXbYc", 1},     {"a*b*c", "aXbY", 0},       {"abc", "abcd", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchMask(c.mask, c.name), c.match) << c.mask << " " << c.name;
}

// Texts that would leave the card's folder are refused; one that would read
// as an option only where it goes into an adapter's command text.
TEST(WildcardText, SafeTable) {
  struct Case { const char* text; bool safeInPath, safeInCommand; };
  const Case cases[] = {
      {"0042", true, true}, {"", true, true}, {"a.b", true, true}, {"x..y", true, true},
      {"..", false, false}, {".", false, false}, {"../etc", false, false}, {"a/b", false, false},
      {"-OF1", true, false}, {"-dash", true, false}, {"a\nb", false, false}, {"a\x7f", false, false},
  };
  for (const Case& c : cases) {
    auto n = static_cast<uint32_t>(std::strlen(c.text));
    EXPECT_EQ(SafeWildcardText(c.text, n), c.safeInPath) << c.text;
    EXPECT_EQ(SafeWildcardText(c.text, n, true), c.safeInCommand) << c.text;
  }
  // A length that reaches past an embedded NUL is refused too.
  EXPECT_FALSE(SafeWildcardText("ab\0cd", 5));
}

}  // namespace
