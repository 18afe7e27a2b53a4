// Event text into file names and into the commands of adapters whose own
// quoting it does not write: the text is part of one name, or of one word,
// or it is refused with the reason.
#include <gtest/gtest.h>

#include <string>

#include "base/eventtext.h"

namespace {

using base::EventTextInto;

TEST(EventText, IntoAFileNameItStaysPartOfTheOneName) {
  const struct {
    const char* configured;
    const char* text;
    const char* result;  // null: refused
  } cases[] = {
      {"/in/*.txt", "0042", "/in/0042.txt"},
      {"/in/*.txt", "hi -server 127.0.0.2", "/in/hi -server 127.0.0.2.txt"},
      {"/in/*.txt", "-rf", "/in/-rf.txt"},
      {"/in/*.txt", "it's \"so\"", "/in/it's \"so\".txt"},
      {"/in/*.txt", "", "/in/.txt"},
      {"/in/*", "..", nullptr},
      {"/in/*", ".", nullptr},
      {"/in/*", "", nullptr},
      {"/in/*.", ".", nullptr},
      {"/in/x*", "..", "/in/x.."},
      {"/in/*.txt", "../etc/passwd", nullptr},
      {"/in/*.txt", "a/b", nullptr},
      {"*", "name", "name"},
      {"/logs/*/a.log", "..", nullptr},
      {"/in/a.txt", "../x", "/in/a.txt"},  // no wildcard: nothing put in
  };
  for (const auto& c : cases) {
    base::Substituted r = base::SubstituteEventText(c.configured, "*", c.text, EventTextInto::kFileName);
    EXPECT_EQ(r.ok, c.result != nullptr) << c.configured << " | " << c.text << ": " << r.problem;
    if (c.result != nullptr) {
      EXPECT_EQ(r.text, c.result);
    } else {
      EXPECT_FALSE(r.problem.empty());
    }
  }
  EXPECT_EQ(base::SubstituteEventText("/in/a?b*", "*?", "X", EventTextInto::kFileName).text, "/in/aXb*");
}

TEST(EventText, IntoAnotherAdapterCommandOnlyPlainTextsGo) {
  const struct {
    const char* configured;
    const char* text;
    const char* result;  // null: refused
  } cases[] = {
      {"-QMN QM1 -QN OUT -CID *", "ORD1", "-QMN QM1 -QN OUT -CID ORD1"},
      {"-QMN QM1 -QN OUT -CID A*", "-x", "-QMN QM1 -QN OUT -CID A-x"},
      {"-QMN QM1 -QN OUT -CID *", "-QN", nullptr},
      {"-QMN QM1 -QN OUT -CID *", "ORD1 -QMN QM2", nullptr},
      {"-QMN QM1 -QN OUT -CID *", "a\"b", nullptr},
      {"-QMN QM1 -QN OUT -CID *", "a'b", nullptr},
      {"-QMN QM1 -QN OUT -CID *", "${SECRET}", nullptr},
      {"-QMN QM1 -QN OUT -CID *", "a\nb", nullptr},
      {"-QMN QM1 -QN OUT -CID * -HDR", "", nullptr},
      {"-QMN QM1 -QN OUT -CID *", "A*", nullptr},
      {"-QMN QM1 -QN OUT -CID *", "A?", nullptr},
      {"-QMN QM1 -QN OUT -CID ORD*", "", "-QMN QM1 -QN OUT -CID ORD"},
  };
  for (const auto& c : cases) {
    base::Substituted r = base::SubstituteEventText(c.configured, "*", c.text, EventTextInto::kOtherCommand);
    EXPECT_EQ(r.ok, c.result != nullptr) << c.configured << " | " << c.text << ": " << r.problem;
    if (c.result != nullptr) {
      EXPECT_EQ(r.text, c.result);
    } else {
      EXPECT_FALSE(r.problem.empty());
    }
  }
  // The socket adapter's reader ends a plain value at '-': a dash anywhere
  // would start an option there.
  EXPECT_EQ(base::SubstituteEventText("-HOST h -PORT *", "*", "7000", EventTextInto::kDashEndsWord).text,
            "-HOST h -PORT 7000");
  EXPECT_FALSE(base::SubstituteEventText("-HOST *", "*", "a-T", EventTextInto::kDashEndsWord).ok);
  // A message-queue card's identifiers take any text in its own quotes;
  // its other values (queue names) only plain texts.
  EXPECT_EQ(base::SubstituteEventText("-QN OUT -CID *", "*", "ORD1", EventTextInto::kQueueCommand).text,
            "-QN OUT -CID ORD1");
  EXPECT_EQ(base::SubstituteEventText("-QN OUT -cid *", "*", "a \"b", EventTextInto::kQueueCommand).text,
            "-QN OUT -cid \"a \"\"b\"");
  EXPECT_FALSE(base::SubstituteEventText("-QN * -CID x", "*", "a b", EventTextInto::kQueueCommand).ok);
  EXPECT_FALSE(base::SubstituteEventText("-QN OUT -CID *", "*", "A*", EventTextInto::kQueueCommand).ok);
  // A receiving mail card's values are patterns: a '*' from a file name
  // would widen its filter to mail the event has nothing to do with.
  EXPECT_FALSE(base::SubstituteEventText("-subject *", "*", "*", EventTextInto::kOptionFilter).ok);
  EXPECT_FALSE(base::SubstituteEventText("-subject *", "*", "re?", EventTextInto::kOptionFilter).ok);
  EXPECT_EQ(base::SubstituteEventText("-subject *", "*", "a b", EventTextInto::kOptionFilter).text, "-subject \"a b\"");
  EXPECT_EQ(base::SubstituteEventText("-subject *", "*", "a*", EventTextInto::kOptionText).text, "-subject \"a*\"");
}

}  // namespace
