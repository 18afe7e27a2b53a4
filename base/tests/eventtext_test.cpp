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

// Every value of every adapter's command that names a file (traces, audit
// logs, backups, '@' files, query files, data sources): an event's text
// there makes at most one name inside the folder the card wrote. Beside
// each, a value that names no file still takes the same text, and a plain
// name still goes in.
TEST(EventText, IntoAValueThatNamesAFileItMakesOneNameOnly) {
  using K = EventTextInto;
  const struct {
    K into;
    const char* configured;
    const char* option;  // the option the refusal names; null: "/" may go in
  } cases[] = {
      // Message queue: the four traces, appended or not.
      {K::kQueueCommand, "-QMN QM1 -QN OUT -T *.log", "-T"},
      {K::kQueueCommand, "-QN OUT -TALL+ logs/*", "-TALL+"},
      {K::kQueueCommand, "-QN OUT -ts *.log -HDR", "-ts"},
      {K::kQueueCommand, "-QN OUT -TE+ *", "-TE+"},
      {K::kQueueCommand, "-QN OUT -CID *", nullptr},
      {K::kQueueCommand, "-QN OUT -T x.log -MID *", nullptr},
      // Socket: every trace spelling.
      {K::kDashEndsWord, "-HOST h -PORT 7 -T *.log", "-T"},
      {K::kDashEndsWord, "-HOST h -TRACE+ *.log", "-TRACE+"},
      {K::kDashEndsWord, "-HOST h -TV *", "-TV"},
      {K::kDashEndsWord, "-HOST h -TRACEV+ t*", "-TRACEV+"},
      {K::kDashEndsWord, "-HOST h -TE *", "-TE"},
      {K::kDashEndsWord, "-HOST h -TRACEERR+ *", "-TRACEERR+"},
      {K::kDashEndsWord, "-HOST h -DHDR *", nullptr},
      // Database queue, as put and as taken: traces (with a count before or
      // after the file), the backup, and '@' password and recipient files.
      {K::kDbQueueCommand, "-Q q -T *.log", "-T"},
      {K::kDbQueueCommand, "-Q q -T 100 *.log", "-T"},
      {K::kDbQueueCommand, "-Q q -TE+ \"*.log\"", "-TE+"},
      {K::kDbQueueFilter, "-Q q -T+ *.log 5", "-T+"},
      {K::kDbQueueCommand, "-Q q -BAK bak/*", "-BAK"},
      {K::kDbQueueCommand, "-Q q -PW @secrets/*", "-PW"},
      {K::kDbQueueCommand, "-Q q -R @lists/*.txt", "-R"},
      {K::kDbQueueCommand, "-Q q -CID *", nullptr},
      // Database: the query file and the data source.
      {K::kOtherCommand, "-MDQ q/*.mdq -DBNAME db", "-MDQ"},
      {K::kOtherCommand, "-SOURCE data/*.db", "-SOURCE"},
      {K::kOtherCommand, "-SOURCE d.db -USER *", nullptr},
      // E-mail: trace, debug and audit, with sub-options before the file,
      // glued or named, the XML form, and an option file.
      {K::kOptionText, "-server h -trace *.qtr", "-trace"},
      {K::kOptionText, "-server h -t -v -st *.qtr", "-t"},
      {K::kOptionText, "-server h -TE+ *.qtr", "-TE+"},
      {K::kOptionText, "-server h -debug -nm *", "-debug"},
      {K::kOptionText, "-server h -audit -+ \"a *.log\"", "-audit"},
      {K::kOptionFilter, "-server h -a *.log", "-a"},
      {K::kOptionText, "<server>h</server><trace>*.qtr</trace>", "-trace"},
      {K::kOptionText, "<trace><nm>*.qtr</nm></trace>", "-trace"},
      {K::kOptionText, "@opts/*.txt", "option file"},
      {K::kOptionText, "-server h -to -nm * -addr b@example.org", nullptr},
      {K::kOptionText, "-trace t.qtr -subject *", nullptr},
      {K::kOptionText, "-keep -s -subject *", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    for (const char* text : {"/abs/victim", "../up", "a/b"}) {
      base::Substituted r = base::SubstituteEventText(c.configured, "*", text, c.into);
      if (c.option == nullptr) {
        EXPECT_TRUE(r.ok) << text << ": " << r.problem;
        continue;
      }
      EXPECT_FALSE(r.ok) << text << " went in: " << r.text;
      EXPECT_NE(r.problem.find("it holds a '/'"), std::string::npos) << r.problem;
      EXPECT_NE(r.problem.find(c.option), std::string::npos) << r.problem;
    }
    base::Substituted plain = base::SubstituteEventText(c.configured, "*", "ORD1.x", c.into);
    EXPECT_TRUE(plain.ok) << plain.problem;
    EXPECT_NE(plain.text.find("ORD1.x"), std::string::npos) << plain.text;
  }
  // "." and ".." are names of folders, whether the text makes them alone or
  // with the card's own text beside it; longer names with dots are names.
  const struct {
    K into;
    const char* configured;
    const char* text;
    bool ok;
  } names[] = {
      {K::kQueueCommand, "-QN OUT -T *", "..", false},
      {K::kQueueCommand, "-QN OUT -T logs/*", ".", false},
      {K::kQueueCommand, "-QN OUT -T *./x", ".", false},
      {K::kQueueCommand, "-QN OUT -T *.log", "..", true},
      {K::kDashEndsWord, "-HOST h -T *", "..", false},
      {K::kDbQueueCommand, "-Q q -BAK *", "..", false},
      {K::kOptionText, "-trace *", "..", false},
      {K::kOptionText, "-trace *..", "", false},
      {K::kOptionText, "-trace x*", "..", true},
  };
  for (const auto& c : names) {
    base::Substituted r = base::SubstituteEventText(c.configured, "*", c.text, c.into);
    EXPECT_EQ(r.ok, c.ok) << c.configured << " | " << c.text << ": " << r.problem;
  }
  // Only the card's author makes a value read a file: text that would start
  // a password or recipients value with '@' is refused; elsewhere in it an
  // '@' is text.
  EXPECT_FALSE(base::SubstituteEventText("-Q q -PW *", "*", "@/etc/shadow", K::kDbQueueCommand).ok);
  EXPECT_FALSE(base::SubstituteEventText("-Q q -R *", "*", "@x", K::kDbQueueCommand).ok);
  EXPECT_TRUE(base::SubstituteEventText("-Q q -R a,*", "*", "@x", K::kDbQueueCommand).ok);
  EXPECT_TRUE(base::SubstituteEventText("-Q q -PW *", "*", "tiger", K::kDbQueueCommand).ok);
}

}  // namespace
