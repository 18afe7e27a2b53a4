// The option engine: splitting, matching, values by kind, the option sources
// and the listing of options used.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "adapters/common/flags.h"
#include "adapters/common/flags_internal.h"
#include "base/secrets.h"
#include "adapters/email/option_tables.h"
#include "tests/support/testenv.h"

namespace {

std::vector<std::string> Split(std::string text) {
  std::vector<char*> argv(FLAGS_MAX_ARGS + 1);
  const int n = IsXMLCommand(text.c_str()) ? MakeArgV_XML(text.data(), argv.data(), FLAGS_MAX_ARGS)
                                           : MakeArgV(text.data(), argv.data(), FLAGS_MAX_ARGS);
  std::vector<std::string> out;
  for (int i = 0; i < n && i < FLAGS_MAX_ARGS; ++i) out.push_back(argv[i]);
  return out;
}

TEST(Splitter, PlainAndXmlForms) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("  -a  x -b"), (V{"-a", "x", "-b"}));
  EXPECT_EQ(Split(R"(-s "say ""hi"" now" 'it''s')"), (V{"-s", "say \"hi\" now", "it's"}));
  EXPECT_EQ(Split("<trace/><server>mail</server>"), (V{"-trace", "-server", "mail"}));
  EXPECT_EQ(Split(" <to><addr>a@b</addr><name>Ann Lee</name></to> junk <raw/>"),
            (V{"-to", "-addr", "a@b", "-name", "Ann Lee", "-raw"}));
  EXPECT_EQ(Split("<trace/><server>open"), (V{"-trace"})) << "the scan stops at an unclosed element";
  std::string many;
  for (int i = 0; i < 150; ++i) many += "w ";
  std::vector<char*> argv(FLAGS_MAX_ARGS + 1);
  EXPECT_EQ(MakeArgV(many.data(), argv.data(), FLAGS_MAX_ARGS), 150);
  EXPECT_EQ(argv[FLAGS_MAX_ARGS], nullptr);
}

TEST(Splitter, CommandLinesAreRebuiltWithQuotes) {
  char a[] = "-s", b[] = "two words", c[] = "say \"x\"", d[] = "'q'";
  char* argv[] = {a, b, c, d, nullptr};
  char out[128];
  MakeCmdLine(out, sizeof out, argv);
  EXPECT_STREQ(out, R"(-s "two words" 'say "x"' "'q'")");
}

// A table as the adapter builds it, over a zero-filled instance.
struct Fixture {
  AdapterInstance inst{};
  char proto[33] = "", server[64] = "", words[128] = "";
  int32_t raw = 0;
  FlagDef trace[TRACE_SUBS];
  std::vector<FlagDef> rows;
  Fixture() {
    TraceSubFlags(&inst, trace);
    rows = {FlagRow("-trace", "-t", &inst.traceFound, sizeof inst.traceFile, inst.traceFile, 1, trace, "diagnostic trace"),
            FlagRow("-debug", "-d", &inst.traceFound, sizeof inst.traceFile, inst.traceFile, 1, trace),
            FlagRow("-proto", "-pr", nullptr, sizeof proto, proto, 1, nullptr, "mail protocol"),
            FlagRow("-raw", nullptr, &raw, 0, nullptr),
            FlagRow("-server", "-svr", nullptr, sizeof server, server),
            FlagRow(FLAG_CATCHALL, nullptr, nullptr, sizeof words, words),
            FlagEnd()};
  }
  int Parse(std::string text, int flags = 7) {
    keep = text;
    return DoFlagsEx(keep.data(), -1, 1, rows.data(), flags);
  }
  std::string keep;
};

TEST(Matching, GluedSubOptionsPrefixesAndValues) {
  Fixture f;
  f.Parse("-TE+ out.trc");
  EXPECT_EQ(f.inst.traceFound, 1);
  EXPECT_EQ(f.inst.traceErr, 1);
  EXPECT_EQ(f.inst.traceAppend, 1);
  EXPECT_STREQ(f.inst.traceFile, "out.trc");

  Fixture g;
  g.Parse("-trace -verbose -proto -x");
  EXPECT_EQ(g.inst.traceVerbose, 1);
  EXPECT_STREQ(g.inst.traceFile, "") << "-verbose is a sub-option, not the file name";
  EXPECT_STREQ(g.proto, "-x") << "a required value may begin with a dash";

  Fixture h;
  h.Parse("mail.example.com -debug log.trc extra -");
  EXPECT_EQ(h.inst.traceFound, 1) << "-debug is a pseudonym of -trace";
  EXPECT_STREQ(h.inst.traceFile, "log.trc");
  EXPECT_STREQ(h.words, "mail.example.com extra") << "unmatched words gather in the catch-all";

  Fixture k;
  k.Parse("-server a -server b");
  EXPECT_STREQ(k.server, "b") << "the last occurrence of a single-slot option wins";
  k.Parse("-raw", 6);
  EXPECT_STREQ(k.server, "b") << "a later source without a reset keeps earlier values";
  EXPECT_EQ(k.raw, 1);
  k.Parse("-raw");
  EXPECT_STREQ(k.server, "") << "the first source resets";

  Fixture w;
  w.Parse("-trace a.trc -trace -nm b.trc -v", DOFLAGS_RESET);
  EXPECT_STREQ(w.inst.traceFile, "a.trc") << "without wrapping, a second occurrence is dropped";
  EXPECT_STREQ(w.inst.auditFile, "") << "its sub-options store nowhere either";
  EXPECT_EQ(w.inst.traceVerbose, 0);
}

// A value an option cannot do without is missing when the text ends or an
// option of the table follows: the parse names that option, and the word
// after it stays the option it is. A word that only looks like an option is
// still a value, and an optional value is simply absent.
TEST(Matching, AMissingValueIsRefusedNamingTheOption) {
  const struct {
    const char* text;
    const char* refused;  // "" when the parse is not refused
  } cases[] = {
      {"-proto -raw", "Option -proto refused: its value is missing (-raw follows)."},
      {"-pr -svr host", "Option -pr refused: its value is missing (-svr follows)."},
      {"-raw -server", "Option -server refused: its value is missing."},
      {"-trace -name -raw", "Option -name refused: its value is missing (-raw follows)."},
      {"-trace -nm -v", "Option -nm refused: its value is missing (-v follows)."},
      {"-proto -x", ""},
      {"-proto - -raw", ""},
      {"-trace -raw", ""},
      {"-trace -v -server host", ""},
      {"-TE+ -proto INET", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Parse(c.text);
    EXPECT_EQ(FlagsLastRefusal(), c.refused) << c.text;
    if (std::string(c.text) == "-proto -raw") {
      EXPECT_EQ(f.raw, 1) << "the word after is still read as its option";
      EXPECT_STREQ(f.proto, "");
    }
    if (std::string(c.text) == "-pr -svr host") {
      EXPECT_STREQ(f.server, "host");
    }
  }
  Fixture ok;
  ok.Parse("-server a");
  EXPECT_EQ(FlagsLastRefusal(), "") << "each parse starts without a refusal";
}

// The address groups of the mail tables: -addr and -name belong to the
// group option around them, before or after its name, so that no address
// given to -bcc ever lands in the table's own -addr (a To recipient).
TEST(Matching, AddressSubOptionsBelongToTheirGroup) {
  AdapterInstance inst{};
  MailApplication app{};
  MailSubTables subs(&inst, app);
  std::vector<FlagDef> rows = GroupRows(app, subs);
  rows.push_back(FlagRow("-subject", "-sub", nullptr, sizeof inst.subject, inst.subject));
  rows.push_back(FlagEnd());
  auto parse = [&](std::string text) {
    static std::string keep;
    keep = std::move(text);
    app = MailApplication{};
    DoFlagsEx(keep.data(), -1, 1, rows.data(), 7);
    return FlagsLastRefusal();
  };
  const MailAddressGroup& to = app.groups[GROUP_TO];
  const MailAddressGroup& cc = app.groups[GROUP_CC];
  const MailAddressGroup& bcc = app.groups[GROUP_BCC];
  const MailAddressGroup& from = app.groups[GROUP_FROM];

  EXPECT_EQ(parse("-from -addr s@x -name SenderP -to -addr r@x -name RcptOne -cc -addr c@x -bcc -addr h@x "
                  "-subject Leak"),
            "");
  EXPECT_STREQ(from.addrs[0], "s@x");
  EXPECT_STREQ(from.names[0], "SenderP");
  EXPECT_STREQ(to.addrs[0], "r@x");
  EXPECT_STREQ(to.names[0], "RcptOne");
  EXPECT_STREQ(cc.addrs[0], "c@x");
  EXPECT_STREQ(cc.names[0], "");
  EXPECT_STREQ(bcc.addrs[0], "h@x");
  EXPECT_STREQ(app.addr[0], "") << "no group's address reaches the table's own -addr";
  EXPECT_STREQ(inst.subject, "Leak");

  EXPECT_EQ(parse("-bcc Hidden -addr h@x -bcc -nm Two -ad t@x -to -ad r@x Reader"), "");
  EXPECT_STREQ(bcc.names[0], "Hidden");
  EXPECT_STREQ(bcc.addrs[0], "h@x") << "after a -bcc's name, -addr stays with that blind copy";
  EXPECT_STREQ(bcc.names[1], "Two");
  EXPECT_STREQ(bcc.addrs[1], "t@x");
  EXPECT_STREQ(app.addr[0], "");
  EXPECT_STREQ(to.addrs[0], "r@x");
  EXPECT_STREQ(to.names[0], "Reader");

  EXPECT_EQ(parse("-to a@x -to b@x -addr c@x"), "");
  EXPECT_STREQ(to.names[0], "a@x");
  EXPECT_STREQ(to.names[1], "b@x");
  EXPECT_STREQ(to.addrs[1], "");
  EXPECT_STREQ(app.addr[0], "c@x") << "after the name of a -to, -addr is the table's own: one more To";

  EXPECT_EQ(parse("-bcc -subject Leak"), "Option -bcc refused: its value is missing (-subject follows).");
  EXPECT_EQ(parse("-to -addr -cc c@x"), "Option -addr refused: its value is missing (-cc follows).");
  EXPECT_STREQ(cc.names[0], "c@x");
  EXPECT_EQ(parse("-to r@x -from"), "Option -from refused: its value is missing.");
}

// A second -addr or -name in one occurrence of an address option is one
// more recipient of that option, never a replacement of the first; the
// table's own -addr may be given many times too.
TEST(Matching, AnAddressSubOptionGivenAgainIsOneMoreRecipient) {
  AdapterInstance inst{};
  MailApplication app{};
  MailSubTables subs(&inst, app);
  std::vector<FlagDef> rows = GroupRows(app, subs);
  rows.push_back(FlagEnd());
  std::string keep;
  auto parse = [&](const std::string& text) {
    keep = text;
    app = MailApplication{};
    DoFlagsEx(keep.data(), -1, 1, rows.data(), 7);
    return FlagsLastRefusal();
  };
  const MailAddressGroup* groups = app.groups;
  const struct {
    const char* text;
    int group;
    std::vector<std::pair<const char*, const char*>> slots;  // name, address
  } cases[] = {
      {"-to -addr t1 -name \"T One\" -addr t2", GROUP_TO, {{"T One", "t1"}, {"", "t2"}}},
      {"-cc -addr c1 -addr c2 -name C2", GROUP_CC, {{"", "c1"}, {"C2", "c2"}}},
      {"-bcc -addr b1 -addr b2 -addr b3", GROUP_BCC, {{"", "b1"}, {"", "b2"}, {"", "b3"}}},
      {"-bcc Boss -addr b1 -addr b2", GROUP_BCC, {{"Boss", "b1"}, {"", "b2"}}},
      {"-from -addr f1 -name F -addr f2", GROUP_FROM, {{"F", "f1"}, {"", "f2"}}},
      {"-to -name N1 -name N2 -addr a2", GROUP_TO, {{"N1", ""}, {"N2", "a2"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text), "") << c.text;
    for (size_t i = 0; i < c.slots.size(); ++i) {
      EXPECT_STREQ(groups[c.group].names[i], c.slots[i].first) << c.text << " #" << i;
      EXPECT_STREQ(groups[c.group].addrs[i], c.slots[i].second) << c.text << " #" << i;
    }
    EXPECT_STREQ(groups[c.group].addrs[c.slots.size()], "") << c.text;
  }
  EXPECT_EQ(parse("-addr a1 -to t@x -addr a2 -addr a3"), "");
  EXPECT_STREQ(app.addr[0], "a1");
  EXPECT_STREQ(app.addr[1], "a2");
  EXPECT_STREQ(app.addr[2], "a3");
}

// A command is read whole, however many words it holds; an option with
// slots refuses the occurrence beyond them, and a value longer than its
// buffer is refused naming the option and the limit: nothing is cut.
TEST(Matching, ALongCommandIsReadWholeOrRefusedNamingTheLimit) {
  AdapterInstance inst{};
  MailApplication app{};
  MailSubTables subs(&inst, app);
  std::vector<FlagDef> rows = GroupRows(app, subs);
  rows.push_back(FlagRow("-subject", "-sub", nullptr, sizeof inst.subject, inst.subject));
  rows.push_back(FlagEnd());
  std::string keep;
  auto parse = [&](const std::string& text) {
    keep = text;
    app = MailApplication{};
    inst.subject[0] = '\0';
    DoFlagsEx(keep.data(), -1, 1, rows.data(), 7);
    return FlagsLastRefusal();
  };
  const std::string kToFull =
      "Option -to refused: it holds up to 100 values (each of its occurrences and each repeat of its "
      "sub-options is one), and more were given.";
  std::string many;
  for (int i = 0; i < 48; ++i) many += "-to t" + std::to_string(i) + "@x ";
  EXPECT_EQ(parse(many + "-bcc audit@e.t -subject CUT"), "");
  EXPECT_STREQ(app.groups[GROUP_BCC].names[0], "audit@e.t") << "word 99 is read";
  EXPECT_STREQ(inst.subject, "CUT") << "word 101 is read";
  many.clear();
  for (int i = 0; i < 100; ++i) many += "-to t" + std::to_string(i) + "@x ";
  EXPECT_EQ(parse(many), "");
  EXPECT_STREQ(app.groups[GROUP_TO].names[99], "t99@x");
  EXPECT_EQ(parse(many + "-to t100@x"), kToFull);
  EXPECT_STREQ(app.groups[GROUP_TO].names[0], "t0@x") << "the first is never overwritten";
  // A very long run of repeated sub-options is refused at its 101st
  // recipient and read to its end in a loop, never a stack frame each.
  std::string repeats = "-to";
  for (int i = 0; i < 300000; ++i) repeats += " -addr a" + std::to_string(i) + "@x";
  // -to was written once: the refusal counts its values, never "times".
  EXPECT_EQ(parse(repeats + " -subject END"), kToFull);
  EXPECT_STREQ(app.groups[GROUP_TO].addrs[99], "a99@x");
  EXPECT_STREQ(inst.subject, "END") << "read to its end";
  EXPECT_EQ(parse("-subject " + std::string(511, 's')), "");
  EXPECT_EQ(strlen(inst.subject), 511u);
  EXPECT_EQ(parse("-to -addr a@x -name " + std::string(300, 'n')),
            "Option -name refused: its value is 300 characters, over the limit of 255.");
  EXPECT_EQ(parse("-sub " + std::string(512, 's')),
            "Option -sub refused: its value is 512 characters, over the limit of 511.");
}

TEST(Matching, ValueKindsKeywordsAndEcho) {
  const FlagKeyword levels[] = {{"low", 1}, {"high", 2}, {nullptr, 0}};
  int32_t level = 0, count = 0;
  char* heap = nullptr;
  const char* echo = nullptr;
  int32_t echoLen = 0;
  FlagDef rows[] = {FlagRow("-level", nullptr, nullptr, -2, &level),
                    FlagRow("-count", nullptr, nullptr, -2, &count),
                    FlagRow("-text", nullptr, nullptr, -1, &heap),
                    FlagRow("-echo", nullptr, nullptr, 0, &echo), FlagEnd()};
  rows[0].keywords = levels;
  rows[3].status = FLAGSTAT_ECHO;
  rows[3].lengths = &echoLen;
  std::string text = "-level HIGH -count 42 -text hello -echo  raw -level data";
  DoFlags(text.data(), -1, 1, rows);
  EXPECT_EQ(level, 2);
  EXPECT_EQ(count, 42);
  EXPECT_STREQ(heap, "hello");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(std::string(echo, echoLen), " raw -level data") << "the rest of the text, verbatim";
  free(heap);
}

TEST(Listing, OptionsUsedAndHelpText) {
  Fixture f;
  f.Parse("-trace -v -st t.trc -proto INET~x host");
  const std::vector<std::string> items = FlagsListSet(f.rows.data(), false, 0);
  std::string joined;
  for (const auto& s : items) joined += s + "|";
  EXPECT_EQ(joined, "-trace|-verbose|-showtime|-name|t.trc|t.trc|-proto|INET~x|host|");
  char* help = GenerateHelpText(f.rows.data());
  const std::string h = help;
  free(help);
  EXPECT_EQ(h.substr(0, h.find('\n')),
            "trace               -t[v][s][+][e]      diagnostic trace [detailed trace]");
  EXPECT_NE(h.find("\n" + std::string(39, ' ') + " [summary trace] [append to trace]\n" +
                   std::string(39, ' ') + " [trace errors only]\nproto"),
            std::string::npos)
      << h;
}

TEST(Secrets, MaskedInPlainAndXmlForms) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"-user joe -pass s3cr3t -server m", "-user joe -pass ****** -server m"},
               {"-P 'a b' -SECRET x", "-P ***** -SECRET *"},
               {"-passive on", "-pass*** on"},
               {"-QN q1 -USER scott -PW tiger -DB x", "-QN q1 -USER scott -PW ***** -DB x"},
               {"-pwd ab -password cd -pwdx ef", "-pwd ** -password ** -pwd* ef"},
               {"<user>joe</user><pass>s3</pass><secret>zz</secret>",
                "<user>joe</user><pass>**</pass><secret>**</secret>"}};
  for (const auto& c : cases) EXPECT_EQ(base::MaskSecrets(c.in), c.out) << c.in;
  char text[] = "x -pass hidden y";
  MaskPasswd(text, "-PASS");
  EXPECT_STREQ(text, "x -pass ****** y");
  // Past the 300th character and a second time: masked all the same.
  std::string longer = std::string(296, 'w') + " -pass hidden -pass again";
  MaskPasswd(longer.data(), "-PASS");
  EXPECT_EQ(longer, std::string(296, 'w') + " -pass ****** -pass *****");
  // The rule of base::MaskOptionValue: a value joined to the keyword, and a
  // quoted one whole.
  char joined[] = "-PWtiger -pw \"a b\" -QN q";
  MaskPasswd(joined, "-PW");
  EXPECT_STREQ(joined, "-PW***** -pw ***** -QN q");
}

// The password the option engine reads is hidden by the masker, however a
// quote stands in the words before it (the engine opens a quoted run only at
// a word's start, and a closed run ends its word).
TEST(Secrets, ThePasswordTheEngineReadsIsMasked) {
  for (const std::string text : {"-user o'brien -pass s3cr3t -server m", "-to a\"b -pass tiger -server m",
                                  "-subject 'x'-pass hidden -server m"}) {
    const std::vector<std::string> words = Split(text);
    const auto at = std::find(words.begin(), words.end(), "-pass");
    ASSERT_TRUE(at != words.end() && at + 1 != words.end()) << text;
    EXPECT_EQ(base::MaskSecrets(text).find(*(at + 1)), std::string::npos) << text << " shows " << *(at + 1);
  }
}

TEST(Sources, OptionFileCommentsAndTheKeepOption) {
  qrx::test::TempDir dir("adptflags");
  const std::string file = dir / "opts";
  qrx::test::WriteFile(file, "-a x # note\n-b y ; more\r\n");
  char a[16] = "", b[16] = "";
  FlagDef rows[] = {FlagRow("-a", nullptr, nullptr, sizeof a, a), FlagRow("-b", nullptr, nullptr, sizeof b, b),
                    FlagEnd()};
  AdapterInstance inst{};
  EXITPARAM r;
  ExitParamInit(&r);
  const std::string cmd = "@" + file;
  r.lpszCmdLine = const_cast<char*>(cmd.c_str());
  inst.record = &r;
  EXPECT_EQ(ProcessFlagsEx(&inst, rows, nullptr), 5);
  EXPECT_STREQ(a, "x");
  EXPECT_STREQ(b, "y");

  const struct {
    const char* cmd;
    uint16_t cleanup;
    int local, server;
  } keeps[] = {{"-keep", 0, 1, 0}, {"-keep s", 0, 0, 1}, {"-keep sl", 0, 1, 1}, {"", 1, 0, 1}};
  for (const auto& k : keeps) {
    AdapterInstance i{};
    FlagDef subs[KEEP_SUBS];
    KeepSubFlags(&i, subs);
    FlagDef table[] = {FlagRow("-keep", "-k", &i.keepFound, sizeof i.keep, i.keep, 1, subs), FlagEnd()};
    r.lpszCmdLine = const_cast<char*>(k.cmd);
    r.wCleanupAction = k.cleanup;
    i.record = &r;
    ProcessFlagsEx(&i, table, nullptr);
    EXPECT_EQ(i.keepLocal, k.local) << k.cmd;
    EXPECT_EQ(i.keepServer, k.server) << k.cmd;
    free(i.cmdText);
    free(i.iniText);
    free(i.iniText2);
  }
  free(inst.cmdText);
  free(inst.iniText);
  free(inst.iniText2);
}

}  // namespace
