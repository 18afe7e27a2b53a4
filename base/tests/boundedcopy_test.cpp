// CopyBounded: the field always ends with a zero inside it, the result says
// whether the text fitted, and nothing past the field is written or read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/boundedcopy.h"

namespace {

TEST(BoundedCopy, FitsCutsAndTerminates) {
  const struct {
    const char* from;
    size_t size;
    bool fits;
    const char* field;
  } cases[] = {
      {"abc", 4, true, "abc"},   {"abcd", 4, false, "abc"}, {"abcdefgh", 4, false, "abc"},
      {"", 1, true, ""},         {"a", 1, false, ""},       {nullptr, 4, true, ""},
      {nullptr, 1, true, ""},
  };
  for (const auto& c : cases) {
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(base::CopyBounded(buf, c.size, c.from), c.fits) << (c.from ? c.from : "(null)");
    EXPECT_STREQ(buf, c.field);
    for (size_t i = c.size; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#') << "written past the field";
    // The same through the string form (null has none).
    if (c.from == nullptr) continue;
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(base::CopyBounded(buf, c.size, std::string(c.from)), c.fits);
    EXPECT_STREQ(buf, c.field);
  }
}

TEST(BoundedCopy, NoRoomAtAllWritesNothing) {
  char buf[2] = {'#', '#'};
  EXPECT_FALSE(base::CopyBounded(buf, 0, "x"));
  EXPECT_FALSE(base::CopyBounded(buf, 0, std::string_view()));
  EXPECT_EQ(buf[0], '#');
}

TEST(BoundedCopy, ReadsASourceNoFurtherThanTheField) {
  // A source field without its zero: only `size` characters of it are read.
  const char unterminated[4] = {'w', 'x', 'y', 'z'};
  char buf[4];
  EXPECT_FALSE(base::CopyBounded(buf, sizeof buf, unterminated));
  EXPECT_STREQ(buf, "wxy");
}

TEST(BoundedCopy, KeepsEmbeddedZerosOfAView) {
  char buf[8];
  EXPECT_TRUE(base::CopyBounded(buf, sizeof buf, std::string_view("a\0b", 3)));
  EXPECT_EQ(std::string(buf, 4), std::string("a\0b\0", 4));
}

TEST(BoundedCopy, ArrayFormTakesTheArraySize) {
  char name[6];
  EXPECT_TRUE(base::CopyBounded(name, "short"));
  EXPECT_STREQ(name, "short");
  EXPECT_FALSE(base::CopyBounded(name, "longer"));
  EXPECT_STREQ(name, "longe");
}

}  // namespace
