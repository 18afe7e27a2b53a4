// XML input cards in event-server runs: the real launcher on a temporary
// home runs a watch whose map validates or copies each dropped card through
// the XML card layer. Every card either gives its values to the output or
// fails its run with the layer's reason, its input kept: a card in an
// encoding the layer cannot follow, a document whose own DOCTYPE would add
// to the card's DTD, a card copied into another encoding, a card nested far
// too deep, and a stop that comes during a long parse.
#include <gtest/gtest.h>

#include <signal.h>
#include <unicode/ucnv.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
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
    EXPECT_TRUE(home.WaitRunsOver(n, p.get())) << home.Journal();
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
  };
  size_t runs = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.encoding);
    const std::string name = "e" + std::to_string(runs) + ".txt";
    s.Run(name, row.card, ++runs);
    EXPECT_EQ(s.Out(name), want) << s.home.Report();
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
