// Trim, Unquoted and Upper: the blank sets the setting readers pass, texts that are
// blank only, and upper-casing that leaves all but a..z alone.
#include <gtest/gtest.h>

#include "base/text.h"

namespace {

TEST(Text, TrimCutsTheGivenBlanksAtBothEndsOnly) {
  const struct {
    std::string_view in, blanks, out;
  } cases[] = {
      {"  key = value \t", base::kWhiteSpace, "key = value"},
      {"\v\f x \r\n", base::kWhiteSpace, "x"},
      {" x\r\n", base::kLineBlanks, "x"},
      {"\vx\f", base::kLineBlanks, "\vx\f"},
      {" \tx\r", base::kSpaceTab, "x\r"},
      {"a  b", base::kWhiteSpace, "a  b"},
      {" \t\r\n ", base::kWhiteSpace, ""},
      {"", base::kWhiteSpace, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Trim(c.in, c.blanks), c.out) << '[' << c.in << ']';
  // Without a set: blanks and line ends, as the setting files are read.
  EXPECT_EQ(base::Trim(" \t[main] \r\n"), "[main]");
  EXPECT_EQ(base::Trim("\fx\v"), "\fx\v");
}

TEST(Text, TrimReturnsAViewIntoItsInput) {
  const std::string line = "  name  ";
  const std::string_view t = base::Trim(line);
  EXPECT_EQ(t.data(), line.data() + 2);
  EXPECT_EQ(t.size(), 4u);
}

TEST(Text, UnquotedTakesOffOnlyAPairThatEnclosesTheWholeText) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"\"/var/log/a b.log\"", "/var/log/a b.log"}, {"\"\"", ""},          {"\"", "\""},
      {"/a/\"b\"", "/a/\"b\""},                     {"\"a\" b", "\"a\" b"}, {"'a'", "'a'"},
      {"\"a\"b\"", "a\"b"},                         {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Unquoted(c.in), c.out) << '[' << c.in << ']';
}

TEST(Text, UpperChangesOnlyLowerCaseAscii) {
  EXPECT_EQ(base::Upper("sys.raw_Queue-1 z"), "SYS.RAW_QUEUE-1 Z");
  EXPECT_EQ(base::Upper(std::string_view("\xe9\xdf\x7f{`@[")), "\xe9\xdf\x7f{`@[");
  EXPECT_EQ(base::Upper(std::string_view("a\0b", 3)), std::string("A\0B", 3));
  EXPECT_EQ(base::Upper(""), "");
  EXPECT_EQ(base::Upper('q'), 'Q');
  EXPECT_EQ(base::Upper('Q'), 'Q');
  EXPECT_EQ(base::Upper('\0'), '\0');
  EXPECT_EQ(base::Upper('\xf0'), '\xf0');
}

}  // namespace
