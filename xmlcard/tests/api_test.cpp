// The library as the runtime's validator exit uses it: loaded by name with
// dlopen, its entries bound by name and called with call records that the
// stand-in engine builds for XML cards.
#include <dlfcn.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <xercesc/util/PlatformUtils.hpp>

#include "exitparam.h"
#include "platform/coreapi_xml.h"
#include "tests/support/testenv.h"
#include "xmlcard/tests/layer_fixture.h"

using qrx::test::TempDir;
using xmlcard::test::layer;
using xmlcard::test::Entry;

namespace {

const char* kSchema =
    "<?xml version='1.0'?>\n"
    "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>\n"
    " <xs:element name='order'><xs:complexType><xs:sequence>\n"
    "  <xs:element name='id' type='xs:int'/>\n"
    "  <xs:element name='note' type='xs:string' minOccurs='0'/>\n"
    " </xs:sequence></xs:complexType></xs:element>\n"
    "</xs:schema>\n";

struct Fixture {
  TempDir dir{"xmlcard"};
  CoreXmlMap* map = nullptr;
  std::string mapFile;
  explicit Fixture(const std::string& cards, const std::string& mapName = "orders.qmc") {
    qrx::test::WriteFile(dir / "orders.xsd", kSchema);
    qrx::test::WriteFile(dir / "r.dtd", "<!ELEMENT r (#PCDATA)>\n<!ATTLIST r a CDATA #IMPLIED>\n");
    mapFile = dir / mapName;
    char err[200] = "";
    map = CoreXmlMapCreate(cards.c_str(), mapFile.c_str(), err, sizeof err);
    EXPECT_NE(map, nullptr) << err;
  }
  ~Fixture() {
    EXITPARAM ep;
    ExitParamInit(&ep);
    ep.lpInternal = CoreXmlMapSet(map);
    layer().call("TerminateMap", &ep);
    CoreXmlMapFree(map);
  }
};

struct Call {
  CoreXmlInstance* inst;
  EXITPARAM ep;
  Call(Fixture& f, const std::string& data, uint16_t card = 1, uint32_t base = 0) {
    inst = CoreXmlInstanceCreate(f.map);
    CoreXmlInstanceSetCard(inst, card, data.data(), data.size(), base);
    CoreXmlInstanceFillRecord(inst, &ep);
  }
  ~Call() {
    free(ep.lpDataFromApp);
    EXITPARAM fr;
    CoreXmlInstanceFillRecord(inst, &fr);
    layer().call("HandleXMLFreeInstance", &fr);
    CoreXmlInstanceFree(inst);
  }
  int validate() { return layer().call("ValidateXMLInput", &ep); }
  std::string trace() const {
    return ep.lpDataFromApp ? std::string(static_cast<const char*>(ep.lpDataFromApp), ep.dwFromLen) : "";
  }
};

const char* kCards = "xmlcard 1 name Orders kind xsd location orders.xsd\n"
                     "xmlcard 2 name Strict kind xsd location orders.xsd status 8\n"
                     "xmlcard 3 name Rows kind dtd location \"r r.dtd\"\n";

}  // namespace

TEST(Entries, ExportsExactlyTheEntryPoints) {
  for (const char* name : {"ValidateXMLInput", "HandleItemData", "HandleGroupStart", "HandleGroupEnd", "TerminateMap",
                           "GetXmlSyntax", "InitiateLibrary", "TerminateLibrary", "HandleXMLFreeInstance",
                           "GetXMLCardErrorMsg", "VerifyXMLInput", "GetQrixXMLDocHandlerImpl", "startCriticalSection",
                           "endCriticalSection", "InitializeCriticalSection", "EnterCriticalSection",
                           "LeaveCriticalSection", "DeleteCriticalSection"})
    EXPECT_NE(layer().sym(name), nullptr) << name;
  // Nothing of the parser library or the layer's classes leaks out.
  EXPECT_EQ(layer().sym("_ZN7xmlcard20CoreEngineXSDHandler5hash2EPKDsS2_"), nullptr);
}

TEST(Entries, ValidCardGivesZero) {
  Fixture f(kCards);
  Call c(f, "<order><id>7</id><note>x</note></order>");
  EXPECT_EQ(c.validate(), 0);
  EXPECT_EQ(c.ep.nReturn, 0);
  EXPECT_STREQ(c.ep.szErrMsg, "XMLParser: XML data is valid.");
  EXPECT_EQ(c.ep.lpDataFromApp, nullptr);
  EXPECT_EQ(c.ep.dwFromLen, 0u);
  EXPECT_EQ(CoreXmlInstanceCardStatus(c.inst), 0);
}

TEST(Entries, InvalidCardGivesCodeTraceAndCardStatus) {
  struct Case { uint16_t card; uint16_t status; };
  for (Case k : {Case{1, 14}, Case{2, 8}}) {
    Fixture f(kCards);
    Call c(f, "<order>\n<id>seven</id></order>", k.card);
    EXPECT_EQ(c.validate(), -1);
    EXPECT_STREQ(c.ep.szErrMsg, "XMLParser: Input XML data is invalid.");
    std::string t = c.trace();
    EXPECT_EQ(t.rfind("Error (-1), \"XMLParser: Input XML data is invalid.\"\nSAXParseException, ", 0), 0u) << t;
    EXPECT_NE(t.find("[line: 2 column: "), std::string::npos) << t;
    EXPECT_NE(t.find("seven"), std::string::npos) << t;
    EXPECT_EQ(t.substr(t.size() - 2), "\n\n");
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 3);
    EXPECT_EQ(CoreXmlInstanceCardStatus(c.inst), k.status);
    EXPECT_EQ(CoreXmlInstanceLevelStatus(c.inst), ' ');

    // The engine asks for the card's message afterwards.
    EXITPARAM m;
    CoreXmlInstanceFillRecord(c.inst, &m);
    CoreXmlInstanceSetMessageCard(c.inst, k.card);
    layer().call("GetXMLCardErrorMsg", &m);
    ASSERT_NE(m.lpDataFromApp, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(m.lpDataFromApp), m.dwFromLen), t);
    EXPECT_EQ(m.nReturn, 0);
    free(m.lpDataFromApp);
  }
}

TEST(Entries, MalformedAndUnreadableInputs) {
  Fixture f(kCards);
  {
    Call c(f, "<order><id>7</id>");  // truncated
    EXPECT_EQ(c.validate(), -1);
    EXPECT_NE(c.trace().find("Fatal error"), std::string::npos);
  }
  {
    Call c(f, "");  // nothing at all
    EXPECT_EQ(c.validate(), -1);
  }
  {
    // No lpv: outside the contract of the call record.
    Call c(f, "<order><id>7</id></order>");
    c.ep.lpv = nullptr;
    EXPECT_EQ(c.validate(), -3);
    EXPECT_STREQ(c.ep.szErrMsg, "XMLParser: Invalid input parameters.");
    EXPECT_NE(c.trace().find("Invalid Exit Parameter"), std::string::npos);
  }
  {
    Call c(f, "<order><id>7</id></order>");
    CoreXmlInstanceSetCardStatus(c.inst, 1);  // the engine asks to stop
    EXPECT_EQ(c.validate(), -12);
    EXPECT_STREQ(c.ep.szErrMsg, "XMLParser: User Aborted the execution");
    EXPECT_NE(c.trace().find("Execution error."), std::string::npos);
  }
}

TEST(Entries, DtdCards) {
  Fixture f(kCards);
  {
    Call c(f, "<!DOCTYPE r SYSTEM 'r.dtd'><r>text</r>", 3);
    EXPECT_EQ(c.validate(), 0) << c.trace();
  }
  {
    Call c(f, "<!DOCTYPE r SYSTEM 'r.dtd'><r><x/></r>", 3);
    EXPECT_EQ(c.validate(), -1);
    EXPECT_EQ(CoreXmlInstanceCardStatus(c.inst), 14);
  }
}

TEST(Entries, NothingButTheCardsOwnGrammarIsRead) {
  Fixture f(kCards);
  qrx::test::WriteFile(f.dir / "secret.txt", "TOPSECRET");
  qrx::test::WriteFile(f.dir / "other.dtd", "<!ELEMENT r ANY><!ENTITY s SYSTEM 'secret.txt'>");
  // A listener where the remote grammars point: a fetch would connect to it.
  int port = 0;
  const int listener = qrx::test::ListenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  const std::string remote = "http://127.0.0.1:" + std::to_string(port);
  struct Case { const char* label; std::string data; uint16_t card; int rc; const char* says; };
  const Case cases[] = {
      {"entity naming a local file",
       "<!DOCTYPE r [<!ENTITY s SYSTEM '" + (f.dir / "secret.txt") + "'>]><r>&s;</r>", 3, -1,
       "unable to open external entity"},
      // A DOCTYPE's external subset is the card's own DTD, whatever it names.
      {"DOCTYPE naming another DTD", "<!DOCTYPE r SYSTEM 'other.dtd'><r>&s;</r>", 3, -1, "entity 's' not found"},
      {"remote DTD", "<!DOCTYPE r SYSTEM '" + remote + "/r.dtd'><r><x/></r>", 3, -1, "no declaration found for element 'x'"},
      // The card's own schema is used; the hint is not fetched.
      {"schema hint in the data", "<order xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' "
                                  "xsi:noNamespaceSchemaLocation='" + remote + "/o.xsd'><id>7</id></order>", 1, 0, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    Call c(f, k.data, k.card);
    EXPECT_EQ(c.validate(), k.rc);
    EXPECT_NE(c.trace().find(k.says), std::string::npos) << c.trace();
    EXPECT_EQ(c.trace().find("TOPSECRET"), std::string::npos);
  }
  // A connection would be waiting by now: the validations ran on this thread.
  pollfd pending = {listener, POLLIN, 0};
  EXPECT_EQ(poll(&pending, 1, 0), 0) << "the layer connected to " << remote;
  close(listener);
}

// The parser's count of entity expansions refuses a card past it. Each
// expansion makes the parser a reader of its own (buffers and all), so the
// count is shown at a bound set lower: a nest of 1111 expansions passes at
// the default and is refused at 500, with the same reason as at the default.
TEST(Entries, EntityExpansionIsBounded) {
  Fixture f(kCards);
  std::string bomb = "<!DOCTYPE r [<!ENTITY a0 'xxxxxxxxxx'>";
  for (int i = 1; i < 4; ++i)
    bomb += "<!ENTITY a" + std::to_string(i) + " '" + std::string() +
            [&] { std::string s; for (int k = 0; k < 10; ++k) s += "&a" + std::to_string(i - 1) + ";"; return s; }() + "'>";
  bomb += "]><r>&a3;</r>";
  {
    Call c(f, bomb, 3);
    EXPECT_EQ(c.validate(), 0) << c.trace().substr(0, 400);
  }
  setenv("QRX_XML_MAX_ENTITY_EXPANSIONS", "500", 1);
  {
    Call c(f, bomb, 3);
    EXPECT_EQ(c.validate(), -1);
    EXPECT_NE(c.trace().find("entity expansions"), std::string::npos) << c.trace();
  }
  unsetenv("QRX_XML_MAX_ENTITY_EXPANSIONS");
}

// Few expansions of one large entity: under the parser's count, but their
// text would take gigabytes. A card of about 115 KB whose references would
// expand to 500 million characters, in content or in an attribute value
// (which the parser expands whole before the layer sees it: its memory is
// what is bounded there), is refused with the reason; ordinary use of
// entities is not.
TEST(Entries, EntityExpansionIsBoundedInSizeToo) {
  Fixture f(kCards);
  const std::string decl = "<!DOCTYPE r [<!ENTITY b '" +
                           std::string(100000, 'x') + "'>]>";
  std::string refs;
  for (int i = 0; i < 5000; ++i) refs += "&b;";
  struct Case { const char* label; std::string data; int rc; const char* says; };
  const Case cases[] = {
      {"references in content", decl + "<r>" + refs + "</r>", -1,
       "Entity references expand to more than 10000000 characters, the most a card of "},
      {"references in an attribute value", decl + "<r a='" + refs + "'/>", -1,
       "The card needs more than 268435456 bytes of parser memory"},
      {"a few references", decl + "<r a='&b;'>&b;&b;</r>", 0, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    Call c(f, k.data, 3);
    EXPECT_EQ(c.validate(), k.rc) << c.trace().substr(0, 400);
    if (k.rc == 0) continue;
    EXPECT_STREQ(c.ep.szErrMsg, "XMLParser: Input XML data is invalid.");
    EXPECT_NE(c.trace().find(k.says), std::string::npos) << c.trace().substr(0, 400);
  }
}

// The memory of every card parsed at once counts against one budget for the
// process (QRX_XML_MEMORY_MB): cards well within their own caps, that pass
// with the default budget, are refused with the budget's text when the
// process may hold less than they need, whether the text goes into content
// or into an attribute value.
TEST(Entries, ProcessBudgetBoundsWhatCardsHoldTogether) {
  Fixture f(kCards);
  const std::string decl = "<!DOCTYPE r [<!ENTITY b '" +
                           std::string(100000, 'x') + "'>]>";
  std::string refs;
  for (int i = 0; i < 90; ++i) refs += "&b;";  // 9 million characters: under a card's own cap
  struct Case { const char* label; std::string data; };
  const Case cases[] = {
      {"references in content", decl + "<r>" + refs + "</r>"},
      {"references in an attribute value", decl + "<r a='" + refs + "'/>"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    {
      Call c(f, k.data, 3);
      EXPECT_EQ(c.validate(), 0) << c.trace().substr(0, 400);
    }
    setenv("QRX_XML_MEMORY_MB", "16", 1);
    {
      Call c(f, k.data, 3);
      EXPECT_EQ(c.validate(), -1) << c.trace().substr(0, 400);
      EXPECT_STREQ(c.ep.szErrMsg, "XMLParser: Input XML data is invalid.");
      EXPECT_NE(c.trace().find("The XML cards being parsed at once would hold more than 16777216 bytes of parser "
                               "memory and expanded entity text together (QRX_XML_MEMORY_MB): the card is refused"),
                std::string::npos)
          << c.trace().substr(0, 400);
    }
    unsetenv("QRX_XML_MEMORY_MB");
  }
}

TEST(Entries, RunLogIsWrittenNextToTheMap) {
  Fixture f(kCards);
  {
    Call c(f, "<order><id>7</id></order>");
    CoreXmlInstanceSetRunLog(c.inst, 1);
    EXPECT_EQ(c.validate(), 0);
  }  // freeing the instance closes the log
  std::string log = qrx::test::ReadFile(f.dir / "orders_log.xml");
  EXPECT_EQ(log.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<XMLRunLog version=\"1.0\" TimeStamp=\"", 0), 0u)
      << log;
  EXPECT_NE(log.find("\n\">\n<Card  Name=\"Orders\">\n<InputName Size=\"25\" BaseOffset=\"0\">Orders</InputName>"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("<!--schema location :" + f.dir.path() + "/orders.xsd --> "), std::string::npos) << log;
  EXPECT_NE(log.find("<!--Document Verification :  ON --> "), std::string::npos) << log;
  EXPECT_NE(log.find("\n<StatusMessage>XMLParser: XML data is valid.</StatusMessage>"), std::string::npos) << log;
  EXPECT_NE(log.find("\n<ReturnCode>0</ReturnCode>\n</Card>\n</XMLRunLog>"), std::string::npos) << log;
}

TEST(Entries, LibraryTerminatedBeforeItsMapsEnd) {
  {
    Fixture f(kCards);
    Call c(f, "<order><id>7</id></order>");
    EXPECT_EQ(c.validate(), 0);
    EXITPARAM ep;
    ExitParamInit(&ep);
    EXPECT_EQ(layer().call("TerminateLibrary", &ep), 0);
  }  // the instance and the map end afterwards
  // A later map starts the library again.
  Fixture f(kCards);
  Call c(f, "<order><id>7</id></order>");
  EXPECT_EQ(c.validate(), 0);
}

TEST(Entries, LookupEdges) {
  Fixture f(kCards);
  CoreXmlInstance* inst = CoreXmlInstanceCreate(f.map);
  CoreXmlInstanceSetCard(inst, 1, "<order/>", 8, 0);
  EXITPARAM ep;
  CoreXmlInstanceFillRecord(inst, &ep);
  // Before any bridge: the message request leaves the record alone.
  ep.lpDataFromApp = reinterpret_cast<void*>(0x1);
  ep.dwFromLen = 77;
  layer().call("GetXMLCardErrorMsg", &ep);
  EXPECT_EQ(ep.lpDataFromApp, reinterpret_cast<void*>(0x1));
  EXPECT_EQ(ep.dwFromLen, 77u);
  ep.lpDataFromApp = nullptr;
  // Freeing an instance that never had a handler only clears its slot.
  EXPECT_EQ(layer().call("HandleXMLFreeInstance", &ep), 0);
  auto lookup = reinterpret_cast<void* (*)(EXITPARAM*, int)>(layer().sym("GetQrixXMLDocHandlerImpl"));
  EXPECT_EQ(lookup(&ep, 0), nullptr);
  // Terminating a null map does nothing.
  EXITPARAM none;
  ExitParamInit(&none);
  EXPECT_EQ(layer().call("TerminateMap", &none), 0);
  CoreXmlInstanceFree(inst);
}

TEST(Entries, ConcurrentFirstCallsShareOneBridge) {
  {
    Fixture f(kCards);
    constexpr int kThreads = 8;
    std::vector<CoreXmlInstance*> insts;
    for (int i = 0; i < kThreads; ++i) {
      insts.push_back(CoreXmlInstanceCreate(f.map));
      const char* data = (i % 2) ? "<order><id>1</id></order>" : "<order><id>x</id></order>";
      CoreXmlInstanceSetCard(insts.back(), 1, data, strlen(data), 0);
    }
    std::atomic<int> ready{0};
    std::vector<int> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        EXITPARAM ep;
        CoreXmlInstanceFillRecord(insts[i], &ep);
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        for (int round = 0; round < 5; ++round) {
          results[i] = layer().call("ValidateXMLInput", &ep);
          free(ep.lpDataFromApp);
          ep.lpDataFromApp = nullptr;
        }
      });
    for (auto& t : threads) t.join();
    void* bridge = *reinterpret_cast<void**>(static_cast<char*>(CoreXmlMapSet(f.map)) + 0x12680);
    EXPECT_NE(bridge, nullptr);
    auto lookup = reinterpret_cast<void* (*)(EXITPARAM*, int)>(layer().sym("GetQrixXMLDocHandlerImpl"));
    std::vector<void*> handlers;
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(results[i], (i % 2) ? 0 : -1);
      EXITPARAM ep;
      CoreXmlInstanceFillRecord(insts[i], &ep);
      void* h = lookup(&ep, 0);
      EXPECT_NE(h, nullptr);
      for (void* o : handlers) EXPECT_NE(o, h);
      handlers.push_back(h);
      layer().call("HandleXMLFreeInstance", &ep);
      EXPECT_EQ(lookup(&ep, 0), nullptr);
      CoreXmlInstanceFree(insts[i]);
    }
  }  // the map ends here
  // A second bridge built by a racing first call would be leaked and, as a
  // user of the XML library, keep it started once everything else is gone.
  EXITPARAM stop;
  ExitParamInit(&stop);
  EXPECT_EQ(layer().call("TerminateLibrary", &stop), 0);
  EXPECT_EQ(xercesc::XMLPlatformUtils::fgMemoryManager, nullptr) << "a bridge or handler outlived its map";
  // The lock is free again.
  auto start = reinterpret_cast<int (*)()>(layer().sym("startCriticalSection"));
  auto end = reinterpret_cast<int (*)()>(layer().sym("endCriticalSection"));
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(end(), 0);
}

// Length facets on a string count what the parser library counts: UTF-16
// code units, so a character outside the Basic Multilingual Plane (an emoji)
// counts two, where pattern facets count characters. The docs state it as
// a limit of the layer; this shows it so that a change of either is seen.
TEST(Entries, LengthFacetsCountUtf16CodeUnits) {
  Fixture f("xmlcard 1 name Len kind xsd location len.xsd\n", "len.qmc");
  qrx::test::WriteFile(f.dir / "len.xsd",
                       "<?xml version='1.0'?>\n"
                       "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>\n"
                       " <xs:element name='r'><xs:complexType><xs:sequence>\n"
                       "  <xs:element name='min6' minOccurs='0'><xs:simpleType><xs:restriction base='xs:string'>"
                       "<xs:minLength value='6'/></xs:restriction></xs:simpleType></xs:element>\n"
                       "  <xs:element name='max5' minOccurs='0'><xs:simpleType><xs:restriction base='xs:string'>"
                       "<xs:maxLength value='5'/></xs:restriction></xs:simpleType></xs:element>\n"
                       "  <xs:element name='pat5' minOccurs='0'><xs:simpleType><xs:restriction base='xs:string'>"
                       "<xs:pattern value='.{5}'/></xs:restriction></xs:simpleType></xs:element>\n"
                       " </xs:sequence></xs:complexType></xs:element>\n"
                       "</xs:schema>\n");
  const std::string emoji = "\xf0\x9f\x98\x80";  // one character, two UTF-16 code units
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const struct Row {
    std::string element, text;
    int rc;  // 0 valid, -1 invalid
  } rows[] = {
      {"min6", times(emoji, 3), 0},    // 3 characters pass a minimum of 6
      {"min6", times("e", 3), -1},     // 3 ASCII characters do not
      {"max5", times(emoji, 5), -1},   // 5 characters fail a maximum of 5
      {"max5", times(emoji, 2), 0},    // 2 characters (4 units) pass
      {"max5", times(emoji, 3), -1},   // 3 characters (6 units) fail
      {"max5", times("e", 5), 0},
      {"pat5", times(emoji, 5), 0},    // a pattern counts characters
      {"pat5", times(emoji, 3), -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.element + " with " + std::to_string(row.text.size()) + " bytes");
    Call c(f, "<r><" + row.element + ">" + row.text + "</" + row.element + "></r>");
    EXPECT_EQ(c.validate(), row.rc) << c.trace();
  }
}

// ------------------------------------------ verdicts compared with xmllint

namespace {

// UTF-8 text in encoding `name` (ICU's), nothing substituted; false when the
// encoding cannot carry every character.
bool EncodeIn(const std::string& utf8, const char* name, std::string& out) {
  std::u16string units(utf8.size() + 1, u'\0');
  int32_t n = 0;
  UErrorCode st = U_ZERO_ERROR;
  u_strFromUTF8(units.data(), int32_t(units.size()), &n, utf8.data(), int32_t(utf8.size()), &st);
  UConverter* cnv = U_SUCCESS(st) ? ucnv_open(name, &st) : nullptr;
  if (!cnv) return false;
  ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
  out.assign(size_t(n) * 4 + 16, '\0');
  const int32_t k = ucnv_fromUChars(cnv, out.data(), int32_t(out.size()), units.data(), n, &st);
  ucnv_close(cnv);
  out.resize(U_SUCCESS(st) ? size_t(k) : 0);
  return U_SUCCESS(st);
}

// xmllint's verdict on `file` against the schema or the DTD: true when valid.
bool XmllintValid(const std::string& file, bool dtd, const std::string& grammar) {
  const std::string command = std::string("xmllint --noout --nonet ") + (dtd ? "--dtdvalid '" : "--schema '") +
                              grammar + "' '" + file + "' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// The layer's verdict on each card of a corpus (valid, invalid by type, by
// structure, not well-formed; XML Schema and DTD cards) agrees with
// xmllint's, in every input encoding the guide names; a card in an encoding
// the layer cannot give offsets for is refused with the reason whatever
// xmllint says.
TEST(Entries, VerdictsAgreeWithXmllintInEveryEncoding) {
  ASSERT_EQ(std::system("xmllint --version >/dev/null 2>&1"), 0) << "xmllint (libxml2-utils) is needed";
  Fixture f(kCards);
  const struct {
    const char* encoding;  // ICU's name for the bytes
    const char* declared;
    const char* bom;
    bool followed;
  } rows[] = {
      {"UTF-8", "UTF-8", "", true},           {"UTF-8", "UTF-8", "\xEF\xBB\xBF", true},
      {"UTF-16LE", "UTF-16", "\xFF\xFE", true}, {"UTF-16BE", "UTF-16", "\xFE\xFF", true},
      {"UTF-16LE", "UTF-16", "", true},       {"ISO-8859-1", "ISO-8859-1", "", true},
      {"windows-1252", "windows-1252", "", true}, {"Shift_JIS", "Shift_JIS", "", true},
      {"EUC-JP", "EUC-JP", "", true},         {"IBM037", "IBM037", "", false},
      {"IBM500", "IBM500", "", false},        {"ISO-2022-JP", "ISO-2022-JP", "", false},
  };
  const struct {
    const char* label;
    uint16_t card;  // 1: the order schema, 3: the rows DTD
    const char* body;
  } corpus[] = {
      {"valid order", 1, "<order><id>7</id><note>caf\xC3\xA9 &amp; co</note></order>"},
      {"valid order, Japanese note", 1, "<order><id>7</id><note>\xE8\xA1\xA8\xE7\xA4\xBA</note></order>"},
      {"valid order without note", 1, "<order><id>7</id></order>"},
      {"id not an int", 1, "<order><id>seven</id></order>"},
      {"note before id", 1, "<order><note>x</note><id>7</id></order>"},
      {"unknown element", 1, "<order><id>7</id><zz/></order>"},
      {"not well-formed", 1, "<order><id>7</id></ordre>"},
      {"valid row", 3, "<r a='\xC3\xA9t\xC3\xA9'>text</r>"},
      {"row with an element", 3, "<r><x/></r>"},
      {"row with an undeclared attribute", 3, "<r b='1'>text</r>"},
  };
  for (const auto& row : rows) {
    for (const auto& c : corpus) {
      SCOPED_TRACE(std::string(c.label) + " in " + row.encoding + (*row.bom ? " with a byte-order mark" : ""));
      std::string body;
      if (!EncodeIn(std::string("<?xml version=\"1.0\" encoding=\"") + row.declared + "\"?>\n" + c.body,
                    row.encoding, body))
        continue;  // characters the encoding lacks: no card of this row
      const std::string card = row.bom + body;
      const std::string file = f.dir / "card.xml";
      qrx::test::WriteFile(file, card);
      const bool dtd = c.card == 3;
      const bool lint = XmllintValid(file, dtd, f.dir / (dtd ? "r.dtd" : "orders.xsd"));
      Call call(f, card, c.card);
      const int rc = call.validate();
      if (!row.followed) {
        EXPECT_EQ(rc, -1);
        EXPECT_NE(call.trace().find(std::string("The card's encoding \"") + row.declared + "\""), std::string::npos)
            << call.trace();
        continue;
      }
      EXPECT_EQ(rc == 0, lint) << "layer " << rc << ", xmllint " << (lint ? "valid" : "invalid") << "\n"
                               << call.trace();
    }
  }
}
