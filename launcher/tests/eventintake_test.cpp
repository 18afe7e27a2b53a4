// Mask matching of event names, as a table.
#include <gtest/gtest.h>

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

}  // namespace
