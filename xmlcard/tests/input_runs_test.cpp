// XML input cards in event-server runs: the real launcher on a temporary
// home runs a watch whose map validates or copies each dropped card through
// the XML card layer. Every card either gives its values to the output or
// fails its run with the layer's reason, its input kept: a card in an
// encoding the layer cannot follow, a document whose own DOCTYPE would add
// to the card's DTD, a card copied into another encoding, a card nested far
// too deep, and a stop that comes during a long parse.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unicode/ucnv.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/launcher/launcher_home.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::FileExists;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;
using qrx::test::WaitFor;
using qrx::test::WriteFile;

// `text` (UTF-8) in encoding `to`, through ICU.
std::string Encode(const std::string& text, const char* to) {
  std::string out(text.size() * 4 + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = ucnv_convert(to, "UTF-8", out.data(), int32_t(out.size()), text.data(), int32_t(text.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status)) << to << ": " << u_errorName(status);
  out.resize(size_t(n > 0 ? n : 0));
  return out;
}

// xmllint's word on the file at `path`: true when it is a well-formed
// document (the reason in *why otherwise).
bool WellFormed(const std::string& path, std::string* why) {
  const std::string out = path + ".lint";
  const int status = std::system(("xmllint --noout --nonet '" + path + "' >'" + out + "' 2>&1").c_str());
  *why = ReadFile(out);
  std::remove(out.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A home whose watch on in/*.txt runs maps/check.qmc into out/.
struct Server {
  LauncherHome home;
  std::unique_ptr<qrx::test::Process> p;
  Server(const std::string& map, const std::vector<std::pair<std::string, std::string>>& files,
         const std::string& depthSetting = "") {
    if (!depthSetting.empty()) home.SetEnv("QRX_XML_MAX_DEPTH", depthSetting);
    // The parser library loses one block per document whose DOCTYPE names a
    // system id (see lsan_suppressions.cpp); the server's leak check is told
    // so, and of nothing else.
    WriteFile(home / "lsan.supp", "leak:xercesc_3_2::XMLScanner::scanProlog\n");
    const char* lsan = std::getenv("LSAN_OPTIONS");
    home.SetEnv("LSAN_OPTIONS", std::string(lsan && *lsan ? std::string(lsan) + ":" : "") + "print_suppressions=0:suppressions=" +
                                    (home / "lsan.supp"));
    for (const auto& [name, text] : files) WriteFile(home / ("maps/" + name), text);
    WriteFile(home / "maps/check.qmc", "QRXMAP 1\n" + map);
    auto w = LauncherHome::UpperWatch();
    w.mapFile = "maps/check.qmc";
    w.mapName = "check";
    w.inputs[0].rollback = 1;  // a failed run keeps its input
    w.outputs[0].rollback = 1;  // and writes no output
    home.WriteIni();
    home.WriteSystem("xml.qsl", {w});
    p = home.Start();
    EXPECT_TRUE(home.WaitRunning()) << home.Report() << home.MessageLog();
  }
  // Drops card `name` and waits for its run to end (the n-th run).
  void Run(const std::string& name, const std::string& card, size_t n) {
    WriteFile(home / ("in/" + name), card);
    EXPECT_TRUE(home.WaitRunsOver(n, p.get(), qrx::test::ScaledForSanitizers(std::chrono::seconds(60)))) << home.Journal();
  }
  std::string Out(const std::string& name) const { return ReadFile(home / ("out/" + name)); }
  bool Kept(const std::string& name) const { return FileExists(home / ("in/" + name)); }
  void Stop() { home.StopCleanly(*p); }
};

constexpr const char* kIo =
    "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
    "output\n  name Out\n  type file\n  resource out/data.txt\n";

// A copy map over <r a=".."><c>..</c><n>..</n></r> with its schema.
constexpr const char* kCopyTypes =
    "xmlcard 1 name In kind xsd location r.xsd root 1\n"
    "xmltype 1 doc role 2 importer 1 group components 2:1:1\n"
    "xmltype 2 r role 3 group components 3:1:1,4:1:1\n"
    "xmltype 3 attrs role 10 group components 5:1:1\n"
    "xmltype 4 content role 8 group components 6:1:1,7:1:1\n"
    "xmltype 5 a role 4\n"
    "xmltype 6 c role 3\n"
    "xmltype 7 n role 3\n";
constexpr const char* kCopySchema =
    "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
    "<xs:element name='r'><xs:complexType><xs:sequence>"
    "<xs:element name='c' type='xs:string'/><xs:element name='n' type='xs:string'/>"
    "</xs:sequence><xs:attribute name='a' type='xs:string'/></xs:complexType></xs:element></xs:schema>";

// A card in an encoding whose markup bytes are not ASCII's (EBCDIC code
// pages) is refused with the reason, its input kept; the same card in an
// ASCII-based encoding is copied whole.
TEST(XmlInputRuns, CardsInEncodingsTheLayerCannotFollowAreRefusedAndKept) {
  Server s(std::string(kCopyTypes) + kIo + "  rule xml(1, 2, from(1, in(1)))\nend\n", {{"r.xsd", kCopySchema}});
  const struct {
    const char* encoding;
    bool followed;
  } rows[] = {{"IBM037", false}, {"IBM1140", false}, {"IBM500", false}, {"EBCDIC-CP-US", false},
              {"ISO-8859-1", true}, {"windows-1252", true}, {"UTF-8", true}};
  size_t runs = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.encoding);
    const std::string name = std::string("c") + std::to_string(runs) + ".txt";
    const std::string card = Encode(std::string("<?xml version=\"1.0\" encoding=\"") + row.encoding +
                                        "\"?><r a=\"x1\"><c>value</c><n>42</n></r>",
                                    row.encoding);
    s.Run(name, card, ++runs);
    if (row.followed) {
      EXPECT_EQ(s.Out(name), "<r a=\"x1\">\n<c>value</c>\n<n>42</n>\n</r>\n") << s.home.Report();
      EXPECT_FALSE(s.Kept(name));
      continue;
    }
    EXPECT_FALSE(FileExists(s.home / ("out/" + name))) << s.Out(name) << s.home.Report();
    EXPECT_TRUE(s.Kept(name));
    EXPECT_NE(s.home.Report().find(std::string("The card's encoding \"") + row.encoding + "\""), std::string::npos)
        << s.home.Report();
  }
  s.Stop();
}

// A DTD card is validated against its own DTD whatever the document's own
// DOCTYPE says: an internal subset that declares elements or attribute
// lists is refused with the reason; entities of the document's own are
// kept; a DOCTYPE that names another DTD, or none, is read with the card's.
TEST(XmlInputRuns, ADocumentsOwnDoctypeNeverStandsInForTheCardsDtd) {
  Server s(std::string("xmlcard 1 name In kind dtd location \"r r.dtd\"\n") + kIo + "  rule validate(1, in(1))\nend\n",
           {{"r.dtd", "<!ELEMENT r (c+, n?)><!ELEMENT c (#PCDATA)><!ELEMENT n (#PCDATA)>"},
            {"loose.dtd", "<!ELEMENT r ANY><!ELEMENT zz ANY>"}});
  const struct {
    const char* what;
    const char* card;
    const char* reason;  // nullptr: the card runs good
  } rows[] = {
      {"a subset declaring elements", "<!DOCTYPE r [<!ELEMENT r ANY><!ELEMENT zz ANY>]><r><zz/></r>",
       "The document's own DOCTYPE declares an element (r)"},
      {"a subset of attribute lists only", "<!DOCTYPE r [<!ATTLIST r b CDATA #IMPLIED>]><r b='1'><zz/></r>",
       "The document's own DOCTYPE declares an attribute list (r)"},
      {"a parameter entity declaring an element",
       "<!DOCTYPE r [<!ENTITY % e '<!ELEMENT zz ANY>'> %e;]><r><c>x</c><zz/></r>",
       "The document's own DOCTYPE declares an element (zz)"},
      {"another DTD named", "<!DOCTYPE r SYSTEM 'loose.dtd'><r><zz/></r>", "zz"},
      {"a DOCTYPE naming no DTD", "<!DOCTYPE r><r><zz/></r>", "zz"},
      {"entities of its own", "<!DOCTYPE r [<!ENTITY co 'ACME'>]><r><c>&co;</c></r>", nullptr},
      {"its own DOCTYPE, valid", "<!DOCTYPE r SYSTEM 'loose.dtd'><r><c>x</c><n>y</n></r>", nullptr},
      {"no DOCTYPE", "<r><c>x</c></r>", nullptr},
  };
  size_t runs = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "d" + std::to_string(runs) + ".txt";
    s.Run(name, row.card, ++runs);
    if (!row.reason) {
      EXPECT_EQ(s.Out(name), row.card) << s.home.Report();
      EXPECT_FALSE(s.Kept(name));
      continue;
    }
    EXPECT_FALSE(FileExists(s.home / ("out/" + name))) << s.Out(name);
    EXPECT_TRUE(s.Kept(name));
    const std::string report = s.home.Report();
    EXPECT_NE(report.find(row.reason), std::string::npos) << report;
  }
  s.Stop();
}

// Text copied from a card into a card of another encoding is converted:
// the output card (no character set: UTF-8) holds the input's values as
// UTF-8, whatever encoding the input card was in.
TEST(XmlInputRuns, CopiedTextIsWrittenInTheOutputCardsEncoding) {
  Server s(std::string(kCopyTypes) + kIo + "  rule xml(1, 2, from(1, in(1)))\nend\n", {{"r.xsd", kCopySchema}});
  const std::string want = "<r a=\"\xC3\xA9t\xC3\xA9\">\n<c>na\xC3\xAFve \xE2\x82\xAC</c>\n<n>42</n>\n</r>\n";
  const std::string body = "<r a=\"\xC3\xA9t\xC3\xA9\"><c>na\xC3\xAFve \xE2\x82\xAC</c><n>42</n></r>";
  const struct {
    const char* encoding;
    std::string card;
  } rows[] = {
      {"UTF-16LE with a byte-order mark", Encode("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + body, "UTF-16LE")},
      {"UTF-16BE", Encode("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + body, "UTF-16BE")},
      {"windows-1252", Encode("<?xml version=\"1.0\" encoding=\"windows-1252\"?>" + body, "windows-1252")},
      {"UTF-8", body},
      // The parser reads these bytes as UTF-8 (and warns): so are its values.
      {"UTF-8 declared UTF-16", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + body},
  };
  size_t runs = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.encoding);
    const std::string name = "e" + std::to_string(runs) + ".txt";
    s.Run(name, row.card, ++runs);
    EXPECT_EQ(s.Out(name), want) << s.home.Report();
    std::string why;
    EXPECT_TRUE(WellFormed(s.home / ("out/" + name), &why)) << why;
  }
  s.Stop();
}

// What a copy writes is the document's text, whatever reference or line end
// wrote it and wherever it stands in the text (a reference first in a
// value included), escaped so that a reader gets it back (a CR as a
// reference); a reference to a character the card's encoding cannot write
// fails the run with the reason and keeps its input, never a substitute.
TEST(XmlInputRuns, ACopyWritesTheDocumentsTextOrFailsWithTheReason) {
  Server s(std::string(kCopyTypes) + kIo + "  rule xml(1, 2, from(1, in(1)))\nend\n", {{"r.xsd", kCopySchema}});
  const std::string body = "<r a=\"&#65;&amp;\tb\"><c>&#65;BC&#13;</c><n>&#52;2</n></r>";
  const std::string want = "<r a=\"A&amp; b\">\n<c>ABC&#13;</c>\n<n>42</n>\n</r>\n";
  const struct {
    const char* what;
    std::string card;
    std::string want;    // the output card, or
    const char* reason;  // the run fails with this reason, its input kept
  } rows[] = {
      {"UTF-8", body, want, nullptr},
      {"UTF-16LE", Encode("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + body, "UTF-16LE"), want, nullptr},
      {"windows-1252", Encode("<?xml version=\"1.0\" encoding=\"windows-1252\"?>" + body, "windows-1252"), want, nullptr},
      {"UTF-8 declared UTF-16, a reference in the middle", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r><c>x&#233;y</c><n>4&#50;</n></r>",
       "<r a=\"\">\n<c>x\xC3\xA9y</c>\n<n>42</n>\n</r>\n", nullptr},
      {"line ends", "<r a=\"x\r\ny\"><c>a\r\nb\rc</c><n>1</n></r>", "<r a=\"x y\">\n<c>a\nb\nc</c>\n<n>1</n>\n</r>\n", nullptr},
      {"the euro sign in ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><c>&#8364;</c><n>1</n></r>", "",
       "A value of the card holds U+20AC, which the card's encoding ISO-8859-1 cannot write (a reference, an entity "
       "or a default of the DTD made it)"},
      {"an accent in US-ASCII", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><r><c>caf&#233;</c><n>1</n></r>", "",
       "A value of the card holds U+00E9"},
      {"the euro sign in Shift_JIS", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><r a=\"&#8364;\"><c>x</c><n>1</n></r>", "",
       "which the card's encoding Shift_JIS cannot write"},
  };
  size_t runs = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "v" + std::to_string(runs) + ".txt";
    s.Run(name, row.card, ++runs);
    if (row.reason) {
      EXPECT_FALSE(FileExists(s.home / ("out/" + name))) << s.Out(name);
      EXPECT_TRUE(s.Kept(name));
      EXPECT_NE(s.home.Report().find(row.reason), std::string::npos) << s.home.Report();
      continue;
    }
    EXPECT_EQ(s.Out(name), row.want) << s.home.Report();
    EXPECT_FALSE(s.Kept(name));
    std::string why;
    EXPECT_TRUE(WellFormed(s.home / ("out/" + name), &why)) << why;
  }
  s.Stop();
}

// Data an output card cannot carry fails the run with the reason and keeps
// its input: control characters XML 1.0 has no place for, bytes that are
// not UTF-8 in a UTF-8 card; a CR is written as a reference, so that a
// reader gets it back; every card written is well-formed.
TEST(XmlInputRuns, OutputCardsTakeOnlyDataAReaderGetsBack) {
  Server s(std::string(kCopyTypes) + kIo + "  rule xml(1, 2, item(5, \"a\"), item(6, in(1)), item(7, \"n\"))\nend\n",
           {{"r.xsd", kCopySchema}});
  const struct {
    const char* what;
    std::string data;
    std::string want;    // the output card, or
    const char* reason;  // the run fails with this reason, its input kept
  } rows[] = {
      {"plain text", "text <&>", "<r a=\"a\">\n<c>text &lt;&amp;&gt;</c>\n<n>n</n>\n</r>\n", nullptr},
      {"a CR", "a\rb\r\n", "<r a=\"a\">\n<c>a&#13;b&#13;\n</c>\n<n>n</n>\n</r>\n", nullptr},
      {"NUL", std::string("a\0b", 3), "", "the data of type 6 holds U+0000, a character XML 1.0 cannot carry"},
      {"0x01", "a\x01" "b", "", "the data of type 6 holds U+0001, a character XML 1.0 cannot carry"},
      {"a form feed", "a\x0C", "", "holds U+000C"},
      {"ESC", "\x1B[1m", "", "holds U+001B"},
      {"Latin-1 bytes", "caf\xE9", "", "the data of type 6 is not whole characters of the card's encoding UTF-8"},
  };
  size_t runs = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "o" + std::to_string(runs) + ".txt";
    s.Run(name, row.data, ++runs);
    if (row.reason) {
      EXPECT_FALSE(FileExists(s.home / ("out/" + name))) << s.Out(name);
      EXPECT_TRUE(s.Kept(name));
      EXPECT_NE(s.home.Report().find(row.reason), std::string::npos) << s.home.Report();
      continue;
    }
    EXPECT_EQ(s.Out(name), row.want) << s.home.Report();
    std::string why;
    EXPECT_TRUE(WellFormed(s.home / ("out/" + name), &why)) << why;
  }
  s.Stop();
}

// Nested tags: `depth` levels of <a>, then `inner` empty elements at the
// bottom.
std::string Nested(size_t depth, size_t inner) {
  std::string card;
  card.reserve(depth * 7 + inner * 4);
  for (size_t i = 0; i < depth; ++i) card += "<a>";
  for (size_t i = 0; i < inner; ++i) card += "<b/>";
  for (size_t i = 0; i < depth; ++i) card += "</a>";
  return card;
}

constexpr const char* kWildcardSchema =
    "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
    "<xs:element name='a'><xs:complexType><xs:sequence>"
    "<xs:any processContents='lax' minOccurs='0' maxOccurs='unbounded'/>"
    "</xs:sequence></xs:complexType></xs:element>"
    "<xs:element name='b'><xs:complexType/></xs:element></xs:schema>";

// A card of 200,000 nested elements is refused with the depth the guide
// names, its input kept, and the server goes on running other cards.
TEST(XmlInputRuns, DeepNestingIsRefusedWithItsDepth) {
  Server s(std::string("xmlcard 1 name In kind xsd location w.xsd\n") + kIo + "  rule validate(1, in(1))\nend\n",
           {{"w.xsd", kWildcardSchema}});
  s.Run("deep.txt", Nested(200000, 0), 1);
  EXPECT_TRUE(s.Kept("deep.txt"));
  EXPECT_FALSE(FileExists(s.home / "out/deep.txt"));
  EXPECT_NE(s.home.Report().find("The card's elements nest deeper than 5000 levels (QRX_XML_MAX_DEPTH)"),
            std::string::npos)
      << s.home.Report();
  const std::string fine = Nested(4000, 3);
  s.Run("fine.txt", fine, 2);
  EXPECT_EQ(s.Out("fine.txt"), fine) << s.home.Report();
  s.Stop();
}

// Seconds of processor time process `pid` has used.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A stop that comes while a card is being parsed ends the parse: the server
// ends promptly and the card stays for the next start. (The depth bound is
// raised so that 200,000 levels are parsed: minutes of work.)
TEST(XmlInputRuns, AStopEndsAParseInProgress) {
  Server s(std::string("xmlcard 1 name In kind xsd location w.xsd\n") + kIo + "  rule validate(1, in(1))\nend\n",
           {{"w.xsd", kWildcardSchema}}, "1000000");
  WriteFile(s.home / "in/long.txt", Nested(200000, 0));
  ASSERT_TRUE(WaitFor([&] { return s.home.RunsInFlight(s.p->pid()) > 0; }, 60s)) << s.home.Journal();
  // The parse is under way once the server has spent seconds of processor
  // time on the run (all else it does for a run takes milliseconds).
  const double booked = CpuSeconds(s.p->pid());
  ASSERT_TRUE(WaitFor([&] { return CpuSeconds(s.p->pid()) > booked + 2.0 || s.home.RunsInFlight(s.p->pid()) == 0; }, 60s));
  ASSERT_GT(s.home.RunsInFlight(s.p->pid()), 0) << "the parse ended before the stop" << s.home.Report();
  const auto asked = std::chrono::steady_clock::now();
  s.p->Signal(SIGUSR1);
  const auto r = s.p->Wait(120s);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(r.exit_code, 0) << s.home.MessageLog();
  // Generous: the parse alone lasts minutes on any machine.
  EXPECT_LT(took, 60s);
  EXPECT_TRUE(s.Kept("long.txt"));
  EXPECT_FALSE(FileExists(s.home / "out/long.txt"));
  // The stop cut the run short.
  EXPECT_NE(s.home.Report().find("Stopped before it finished, inputs kept and no output written"), std::string::npos)
      << s.home.Report();
}

}  // namespace

namespace {

// A card whose parse meets no tag for seconds: one element holding a long
// comment, then `k` entity references that expand to pieces of text, each
// cut by a character reference (the comment makes the card big enough for
// the text: ten characters per byte read may be made by references).
std::string TextOnlyCard(size_t comment, int k) {
  std::string card = "<!DOCTYPE t [<!ENTITY e0 '";
  for (int i = 0; i < 1000; ++i) card += "x&#65;";
  card += "'>";
  for (int level = 1; level <= 3; ++level) {
    card += "<!ENTITY e" + std::to_string(level) + " '";
    for (int i = 0; i < 10; ++i) card += "&e" + std::to_string(level - 1) + ";";
    card += "'>";
  }
  card += "]><t><!--" + std::string(comment, '.') + "-->";
  for (int i = 0; i < k; ++i) card += "&e3;";
  return card + "</t>";
}

}  // namespace

// A stop that comes while the parser meets no tag ends the parse too: the
// parse looks at the server's stop every 256 of its events, pieces of text
// included, not only at tags. (Without the check in the text handler the
// parse reads on to the card's end, as the card's run log shows, and only
// then does the stopped run give up.)
TEST(XmlInputRuns, AStopEndsAParseThatMeetsNoTag) {
  Server s(std::string("xmlcard 1 name In kind dtd location \"t t.dtd\" log on\n") + kIo +
               "  rule validate(1, in(1))\nend\n",
           {{"t.dtd", "<!ELEMENT t (#PCDATA)>"}});
  // 21 MB that take seconds to parse (some 90 million characters of text
  // in pieces of two); a sanitizer's build parses as long a card that
  // many times smaller.
  const int slower = std::max(1, qrx::test::SanitizerSlowdown());
  const std::string card = TextOnlyCard((20u << 20) / static_cast<unsigned>(slower), std::max(1, 90 / slower));
  // Nothing stops it: the card is valid, the run writes it.
  s.Run("whole.txt", card, 1);
  ASSERT_TRUE(s.Out("whole.txt") == card) << "the output is not the card (" << s.Out("whole.txt").size() << " of "
                                          << card.size() << " bytes)\n" << s.home.Report();
  // Each run of the map writes the map's run log afresh: the layer makes
  // the file as the card's parse begins.
  const std::string runLog = s.home / "maps/check_log.xml";
  ASSERT_NE(ReadFile(runLog).find("<ReturnCode>0</ReturnCode>"), std::string::npos) << ReadFile(runLog);
  ASSERT_EQ(std::remove(runLog.c_str()), 0);
  WriteFile(s.home / "in/text.txt", card);
  ASSERT_TRUE(WaitFor([&] { return FileExists(runLog); }, 60s)) << s.home.Journal();
  ASSERT_GT(s.home.RunsInFlight(s.p->pid()), 0) << "the parse ended before the stop" << s.home.Report();
  s.p->Signal(SIGUSR1);
  const auto r = s.p->Wait(120s);
  EXPECT_EQ(r.exit_code, 0) << s.home.MessageLog();
  EXPECT_TRUE(s.Kept("text.txt"));
  EXPECT_FALSE(FileExists(s.home / "out/text.txt"));
  EXPECT_NE(s.home.Report().find("Stopped before it finished, inputs kept and no output written"), std::string::npos)
      << s.home.Report();
  // The parse itself was ended, before the card's end.
  const std::string log = ReadFile(runLog);
  EXPECT_NE(log.find("The server is stopping: the card's parse was ended before the card's end"), std::string::npos)
      << log;
  EXPECT_NE(log.find("<ReturnCode>-1</ReturnCode>"), std::string::npos) << log;
}
