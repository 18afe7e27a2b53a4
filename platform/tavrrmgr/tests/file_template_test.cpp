// File templates of trigger cards: which names match, what the wildcard
// stands for, and which templates can be watched at all.
#include <gtest/gtest.h>

#include <string>

#include "platform/tavrrmgr/file_template.h"

namespace {

using qrx::rm::FileTemplate;
using qrx::rm::MatchMask;

TEST(FileTemplate, MasksMatchWholeNamesCaseCounting) {
  struct Case {
    const char* mask;
    const char* name;
    bool match;
  } cases[] = {
      {"in*.dat", "in42.dat", true},      {"in*.dat", "in.dat", true},
      {"in*.dat", "IN42.dat", false},     {"in*.dat", "in42.dat.tmp", false},
      {"in*.dat", "xin42.dat", false},    {"a?b*", "aXbYY", true},
      {"a?b*", "ab", false},              {"*", "", true},
      {"*.*", "a.b.c", true},             {"*a*b", "xaxbxaxb", true},
      {"*a*b", "xaxbxaxbx", false},       {"??", "abc", false},
      {"in.dat", "in.dat", true},         {"**?*", "a", true},
      {"**?*", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchMask(c.mask, c.name), c.match) << c.mask << " / " << c.name;
  }
  // A long hopeless name is refused without exhausting time or stack.
  std::string name(100000, 'a');
  EXPECT_FALSE(MatchMask("*a*a*a*a*b", name));
}

TEST(FileTemplate, WildcardTextIsTheNameWithoutPrefixAndSuffix) {
  struct Case {
    const char* tmpl;
    const char* name;
    const char* text;  // null: no wildcard text
  } cases[] = {
      {"/in/a*.dat", "a42.dat", "42"},
      {"/in/a*.dat", "a.dat", ""},
      {"/in/a*x*.dat", "a1x2.dat", "1x2"},
      {"/in/a*?.dat", "a123.dat", "123"},
      {"/in/r??.txt", "r12.txt", "12"},
      {"/in/plain.dat", "plain.dat", nullptr},
  };
  for (const Case& c : cases) {
    auto t = FileTemplate::Parse(c.tmpl);
    ASSERT_TRUE(t) << c.tmpl;
    ASSERT_TRUE(t->Matches(c.name)) << c.tmpl;
    auto text = t->WildcardText(c.name);
    if (c.text == nullptr) {
      EXPECT_FALSE(text) << c.tmpl;
    } else {
      ASSERT_TRUE(text) << c.tmpl;
      EXPECT_EQ(*text, c.text) << c.tmpl;
    }
  }
}

TEST(FileTemplate, DirectoryAndMaskSplit) {
  auto t = FileTemplate::Parse("/data/in/a*.dat");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->directory(), "/data/in");
  EXPECT_EQ(t->mask(), "a*.dat");
  auto root = FileTemplate::Parse("/a*.dat");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->directory(), "/");
  // Only the last element is watched: wildcards above it, an empty name or
  // an empty text cannot be.
  for (const char* bad : {"/data/*/a.dat", "/data/in/", "", "/d?r/x"}) {
    EXPECT_FALSE(FileTemplate::Parse(bad)) << bad;
  }
}

}  // namespace
