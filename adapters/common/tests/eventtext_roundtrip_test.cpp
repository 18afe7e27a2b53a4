// The event server puts an event's text into a mail card's option text with
// base::SubstituteEventText; this test reads the result back with the option
// engine itself, over the mail tables, and shows that whatever the text holds
// (blanks, quotes, option words, a leading '-', an echo word, XML) it comes
// back as the value of the one word the card's wildcard stood in, and that no
// option of the card is added, dropped or changed.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "adapters/common/flags.h"
#include "adapters/email/option_tables.h"
#include "base/eventtext.h"

namespace {

struct MailOptions {
  AdapterInstance inst{};
  MailApplication app{};
  MailSubTables subs{&inst, app};
  char server[256] = "", pass[256] = "";
  std::vector<FlagDef> rows;
  std::string text;
  std::string refusal;
  explicit MailOptions(std::string t) : text(std::move(t)) {
    rows = HeadRows(&inst, subs);
    Append(rows, MessageRows(&inst));
    Append(rows, GroupRows(app, subs));
    rows.push_back(FlagRow("-server", "-svr", nullptr, sizeof server, server));
    rows.push_back(FlagRow("-pass", "-pw", nullptr, sizeof pass, pass));
    rows.push_back(FlagEnd());
    DoFlagsEx(text.data(), -1, 1, rows.data(), DOFLAGS_RESET | DOFLAGS_WRAP_SINGLE | DOFLAGS_WRAP_MULTI);
    refusal = FlagsLastRefusal();
  }
  ~MailOptions() { free(inst.echo); }
  std::string Echo() const { return inst.echo ? std::string(inst.echo, size_t(inst.echoLen)) : ""; }
};

const char* const kHostile[] = {
    "hi -server 127.0.0.2", "hi -bcc evil@evil.example", "hi -trace card.qmc", "ORD1 -server 127.0.0.2",
    "-server", "-svr 127.0.0.2", "-trace", "-TE+", "-bcc", "-", "--", "-echo", "hi -echo x", "x -echo",
    "\"", "'", "a\"b'c", "\"\"", "''", "'quoted'", "\" -server 127.0.0.2 \"", "' -bcc e@x '", "a\"\" -to x",
    " ", "   lead", "trail  ", "<to>e@x</to>", "<server>127.0.0.2</server>", "x>y", "ä ö ü €",
    "plain", "report.2026"};

// Each card: its option text, and what the wildcard's word must read when
// the event's text is T.
struct Card {
  const char* command;
  std::string (*subject)(const std::string& t);
  std::string (*echo)(const std::string& t);
};

std::string Same(const std::string& t) { return t; }
std::string Re(const std::string& t) { return "Re: " + t + "!"; }
std::string Quote(const std::string& t) { return "it's " + t; }
std::string Fixed(const std::string&) { return "fixed"; }
std::string Dear(const std::string& t) { return "Dear " + t + " end"; }
std::string None(const std::string&) { return ""; }

const Card kCards[] = {
    {"-server 127.0.0.1 -pass Sekr3tPW -subject * -timeout 20", Same, None},
    {"-subject * -server 127.0.0.1 -pass Sekr3tPW", Same, None},
    {"-server 127.0.0.1 -pass Sekr3tPW -subject *", Same, None},
    {"-server 127.0.0.1 -subject \"Re: *!\" -pass Sekr3tPW", Re, None},
    {"-server 127.0.0.1 -subject 'it''s *' -pass Sekr3tPW", Quote, None},
    {"-server 127.0.0.1 -pass Sekr3tPW -subject fixed -echo Dear * end", Fixed, Dear},
    {"<server>127.0.0.1</server><pass>Sekr3tPW</pass><subject>*</subject>", Same, None},
};

TEST(EventTextInOptions, AnyTextComesBackAsTheValueOfItsOneWord) {
  for (const Card& card : kCards) {
    const bool xml = card.command[0] == '<';
    for (const char* hostile : kHostile) {
      const std::string t = hostile;
      base::Substituted r = base::SubstituteEventText(card.command, "*", t, base::EventTextInto::kOptionText);
      if (xml && t.find('<') != std::string::npos) {
        EXPECT_FALSE(r.ok) << card.command << " | " << t;
        EXPECT_NE(r.problem.find("'<'"), std::string::npos) << r.problem;
        continue;
      }
      ASSERT_TRUE(r.ok) << card.command << " | " << t << ": " << r.problem;
      MailOptions o(r.text);
      SCOPED_TRACE(r.text);
      EXPECT_EQ(o.refusal, "");
      EXPECT_STREQ(o.server, "127.0.0.1");
      EXPECT_STREQ(o.pass, "Sekr3tPW");
      EXPECT_EQ(o.inst.subject, card.subject(t));
      EXPECT_EQ(o.Echo(), card.echo(t));
      EXPECT_EQ(o.inst.traceFound, 0);
      for (int g = 0; g < GROUP_COUNT; ++g) {
        EXPECT_STREQ(o.app.groups[g].addrs[0], "") << g;
        EXPECT_STREQ(o.app.groups[g].names[0], "") << g;
      }
    }
  }
}

// What cannot stay a value is refused with the reason, never cut or passed on.
TEST(EventTextInOptions, WhatCannotStayAValueIsRefusedWithItsReason) {
  const struct {
    const char* command;
    std::string_view text;
    const char* reason;  // part of the problem text
  } cases[] = {
      {"-subject *", "a\nb", "control character"},
      {"-subject *", "a\tb", "control character"},
      {"-subject *", std::string_view("a\0b", 3), "NUL"},
      {"-subject *", "${PASSWORD}", "alias"},
      {"-subject $*", "{PASSWORD}", "alias"},
      {"-subject *}", "${PASSWORD", "alias"},
      {"-T* -subject x", "a b", "option word"},
      {"<sub*ject>x</subject>", "a", "element name"},
      {"-subject * -server h", "", "empty"},
      {"-subject \"*\" -server h", "", "empty"},
      {"<subject>*</subject>", "", "empty"},
  };
  for (const auto& c : cases) {
    base::Substituted r = base::SubstituteEventText(c.command, "*", c.text, base::EventTextInto::kOptionText);
    EXPECT_FALSE(r.ok) << c.command << " | " << c.text;
    EXPECT_NE(r.problem.find(c.reason), std::string::npos) << r.problem;
  }
}

}  // namespace
