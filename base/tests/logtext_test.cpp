// EscapeControls: every control character of an inserted text shown as \xNN,
// every other byte (UTF-8 included) left as it was.
#include <gtest/gtest.h>

#include <string>

#include "base/logtext.h"

namespace {

TEST(LogText, ControlCharactersAreEscapedOthersKept) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"x\nTue Dec 15 forged", "x\\x0aTue Dec 15 forged"},
      {"a\rb\tc", "a\\x0db\\x09c"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \\x0a", "caf\xc3\xa9 \\x0a"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::EscapeControls(c.in), c.out) << c.in;
    EXPECT_EQ(base::HasControlCharacter(c.in), c.in != c.out) << c.in;
  }
}

}  // namespace
