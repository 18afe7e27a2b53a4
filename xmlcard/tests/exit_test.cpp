// The layer reached as the runtime reaches it: the engine's exit callback
// with exit type 8 (validator), a row record in lpv naming the service, and
// the stand-in engine's records behind lpInternal. The runtime loads
// libqrixxmlparser by its base name, initialises it once and trims the text
// it returns.
#include <gtest/gtest.h>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

#include <cstdlib>
#include <cstring>
#include <string>

#include "exitparam.h"
#include "platform/coreapi_xml.h"
#include "runtime/exits/exitproc.h"
#include "tests/support/runmap/runmap_fixture.h"
#include "platform/coreapi_test.h"
#include "tests/support/testenv.h"
#include "xmlcard/tests/order_card.h"

namespace {

enum Row : uint16_t { kValidate = 1, kTerminateMap = 5, kFreeInstance = 13, kCardMessage = 14 };

struct RowRecord {
  uint16_t row;
  uint8_t rest[62];
};

int callRow(uint16_t row, EXITPARAM* ep) {
  RowRecord r{};
  r.row = row;
  ep->lpv = &r;
  int served = TavrExitProc(nullptr, EXIT_TYPE_VALIDATOR, nullptr, nullptr, ep);
  ep->lpv = nullptr;
  return served;
}

const char* kSchema =
    "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
    "<xs:element name='order'><xs:complexType><xs:sequence>"
    "<xs:element name='id' type='xs:int'/></xs:sequence></xs:complexType></xs:element></xs:schema>";

}  // namespace

TEST(ValidatorExit, CardsThroughTheRuntimesValidatorRows) {
  qrx::test::TempDir dir("xmlcard");
  qrx::test::WriteFile(dir / "orders.xsd", kSchema);
  std::string mapFile = dir / "orders.qmc";
  char err[100] = "";
  CoreXmlMap* map = CoreXmlMapCreate("xmlcard 1 name Orders kind xsd location orders.xsd status 8\n",
                                     mapFile.c_str(), err, sizeof err);
  ASSERT_NE(map, nullptr) << err;
  CoreXmlInstance* inst = CoreXmlInstanceCreate(map);
  CoreXmlInstanceSetRunLog(inst, 1);

  // A valid card.
  const std::string good = "<order><id>1</id></order>";
  CoreXmlInstanceSetCard(inst, 1, good.data(), good.size(), 0);
  EXITPARAM ep;
  CoreXmlInstanceFillRecord(inst, &ep);
  callRow(kValidate, &ep);
  EXPECT_EQ(ep.nReturn, 0);
  EXPECT_STREQ(ep.szErrMsg, "XMLParser: XML data is valid.");
  EXPECT_EQ(ep.lpDataFromApp, nullptr);

  // An invalid one: code, status text, the trace (trimmed by the runtime)
  // with line and column, and the card rejected with status 8.
  const std::string bad = "<order>\n  <id>one</id>\n</order>";
  CoreXmlInstanceSetCard(inst, 1, bad.data(), bad.size(), 0);
  CoreXmlInstanceFillRecord(inst, &ep);
  callRow(kValidate, &ep);
  EXPECT_EQ(ep.nReturn, -1);
  EXPECT_STREQ(ep.szErrMsg, "XMLParser: Input XML data is invalid.");
  ASSERT_NE(ep.lpDataFromApp, nullptr);
  std::string trace(static_cast<char*>(ep.lpDataFromApp), ep.dwFromLen);
  EXPECT_EQ(trace.rfind("Error (-1), \"XMLParser: Input XML data is invalid.\"\n", 0), 0u) << trace;
  EXPECT_NE(trace.find("[line: 2 column: "), std::string::npos) << trace;
  EXPECT_EQ(CoreXmlInstanceCardStatus(inst), 8);
  free(ep.lpDataFromApp);

  // The engine asks for the card's message.
  CoreXmlInstanceFillRecord(inst, &ep);
  CoreXmlInstanceSetMessageCard(inst, 1);
  callRow(kCardMessage, &ep);
  ASSERT_NE(ep.lpDataFromApp, nullptr);
  EXPECT_NE(std::string(static_cast<char*>(ep.lpDataFromApp), ep.dwFromLen).find("[line: 2 column: "),
            std::string::npos);
  free(ep.lpDataFromApp);

  // End of the instance and of the map; the run log stands next to the map.
  CoreXmlInstanceFillRecord(inst, &ep);
  callRow(kFreeInstance, &ep);
  ExitParamInit(&ep);
  ep.lpInternal = CoreXmlMapSet(map);
  callRow(kTerminateMap, &ep);
  EXPECT_EQ(*reinterpret_cast<void**>(static_cast<char*>(CoreXmlMapSet(map)) + 0x12680), nullptr);
  std::string log = qrx::test::ReadFile(dir / "orders_log.xml");
  EXPECT_NE(log.find("<ReturnCode>-1</ReturnCode>"), std::string::npos) << log;
  EXPECT_NE(log.find("</XMLRunLog>"), std::string::npos) << log;
  CoreXmlInstanceFree(inst);
  CoreXmlMapFree(map);
}

namespace {

class XmlCardMapTest : public qrx::test::RunMapFixture {};

}  // namespace

// A map whose rule validates its input as an XML card: the stand-in engine
// builds the full XML records, the runtime's validator exit loads the layer.
TEST_F(XmlCardMapTest, MapRunValidatesItsXmlCard) {
  qrx::test::WriteFile(dir_ / "orders.xsd", kSchema);
  std::string map = Map("orders", "xmlcard 1 name Orders kind xsd location orders.xsd log on\n"
                                  "input\n  type echo\nend\noutput\n  type echo\n  rule validate(1, in(1))\nend\n");
  const std::string good = "<order><id>5</id></order>";
  Result ok = Run(map + " -IE1S" + std::to_string(good.size()) + " " + good + " -OE1");
  EXPECT_EQ(ok.code, 0) << ok.message;
  EXPECT_EQ(ok.echo, good);
  const std::string bad = "<order><id>five</id></order>";
  Result no = Run(map + " -IE1S" + std::to_string(bad.size()) + " " + bad + " -OE1");
  EXPECT_EQ(no.code, 30);  // the rule's function failed
  // The run log beside the map holds the card's status and trace.
  std::string log = qrx::test::ReadFile(dir_ / "orders_log.xml");
  EXPECT_NE(log.find("<StatusMessage>XMLParser: Input XML data is invalid.</StatusMessage>"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[line: 1 column: "), std::string::npos) << log;
  EXPECT_NE(log.find("<ReturnCode>-1</ReturnCode>\n</Card>\n</XMLRunLog>"), std::string::npos) << log;
}

namespace {

// Parses a whole document with a plain XML parser; "" when it is
// well-formed, else the parser's first complaint.
std::string WellFormedness(const std::string& doc) {
  xercesc::XMLPlatformUtils::Initialize();
  std::string why;
  {
    xercesc::SAXParser p;
    p.setValidationScheme(xercesc::SAXParser::Val_Never);
    p.setDoNamespaces(false);
    xercesc::HandlerBase errors;  // throws on fatal errors
    p.setErrorHandler(&errors);
    xercesc::MemBufInputSource in(reinterpret_cast<const XMLByte*>(doc.data()), doc.size(), "log");
    try {
      p.parse(in);
    } catch (const xercesc::SAXParseException& e) {
      char* m = xercesc::XMLString::transcode(e.getMessage());
      why = "line " + std::to_string(e.getLineNumber()) + ": " + m;
      xercesc::XMLString::release(&m);
    }
  }
  xercesc::XMLPlatformUtils::Terminate();
  return why;
}

}  // namespace

// Error texts that hold markup characters (the parser's own message quotes
// "]]>"), the input's encoding comment and a card name with markup
// characters all land in the run log, which stays a well-formed document.
TEST_F(XmlCardMapTest, RunLogStaysWellFormedWithMarkupInItsTexts) {
  qrx::test::WriteFile(dir_ / "orders.xsd", kSchema);
  std::string map = Map("orders", "xmlcard 1 name O<&>' kind xsd location orders.xsd log on\n"
                                  "input\n  type echo\nend\noutput\n  type echo\n  rule validate(1, in(1))\nend\n");
  const std::string bad = "<?xml version='1.0' encoding='UTF-8'?><order><id>1]]></id></order>";
  Result no = Run(map + " -IE1S" + std::to_string(bad.size()) + " " + bad + " -OE1");
  EXPECT_EQ(no.code, 30);
  const std::string log = qrx::test::ReadFile(dir_ / "orders_log.xml");
  ASSERT_NE(log.find("]]&gt;"), std::string::npos) << log;  // the parser's message kept, escaped
  EXPECT_NE(log.find("<!--Input document encoding=\"UTF-8\" --> "), std::string::npos) << log;
  EXPECT_EQ(WellFormedness(log), "") << log;
}

namespace {

std::string Sized(const std::string& data) { return " -IE1S" + std::to_string(data.size()) + " " + data; }

}  // namespace

// A map whose output card is an XML card: the stand-in engine walks the
// card's types and takes the markup from the layer's rows through the
// runtime's validator exit. The card is the golden one, and a second map
// reads it back as an input card against a schema whose fixed values are the
// data that went in.
TEST_F(XmlCardMapTest, MapRunWritesItsXmlOutputCardThroughTheLayer) {
  using namespace xmlcard::test;
  std::string out = Map("order", std::string(kOrderCard) + kOrderTypes + "input\n  type echo\nend\n" +
                                     "output\n  type echo\n  rule " + kOrderRule + "\nend\n");
  Result r = Run(out + Sized(kOrderNote) + " -OE1");
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(r.echo, golden("order_utf8.xml"));

  qrx::test::WriteFile(dir_ / "out.xsd", kOrderSchema);
  std::string check = Map("check", "xmlcard 1 name In kind xsd location \"urn:o out.xsd\"\n"
                                   "input\n  type echo\nend\noutput\n  type echo\n  rule validate(1, in(1))\nend\n");
  Result back = Run(check + Sized(r.echo) + " -OE1");
  EXPECT_EQ(back.code, 0) << back.message;
  EXPECT_EQ(back.echo, r.echo);
  // Other data is refused.
  Result other = Run(out + Sized("a<b") + " -OE1");
  ASSERT_EQ(other.code, 0) << other.message;
  EXPECT_EQ(Run(check + Sized(other.echo) + " -OE1").code, 30);
}

// A map that copies an XML input card to an XML output card of the same
// types: the engine asks the layer for each copied element's syntax with its
// input offset, so an element the input wrote as an empty-element tag stays
// one, while elements with content, and data a rule item gives, are written
// in full.
TEST_F(XmlCardMapTest, CopiedXmlCardKeepsItsEmptyElementTags) {
  qrx::test::WriteFile(dir_ / "orders.xsd",
                       "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
                       "<xs:element name='order'><xs:complexType><xs:sequence>"
                       "<xs:element name='id' type='xs:int'/><xs:element name='note' type='xs:string'/>"
                       "<xs:element name='tag' type='xs:string'/>"
                       "</xs:sequence></xs:complexType></xs:element></xs:schema>");
  const std::string types =
      "xmlcard 1 name Orders kind xsd location orders.xsd root 1\n"
      "xmltype 1 doc role 2 importer 1 group components 2:1:1\n"
      "xmltype 2 order role 3 group components 3:1:1\n"
      "xmltype 3 content role 8 group components 4:1:1,5:1:1,6:1:1\n"
      "xmltype 4 id role 3\n"
      "xmltype 5 note role 3\n"
      "xmltype 6 tag role 3\n";
  std::string copy = Map("copy", types + "input\n  type echo\nend\noutput\n  type echo\n"
                                         "  rule xml(1, 2, from(1, in(1)))\nend\n");
  const std::string in = "<order><id>5</id><note/><tag>x&amp;y</tag></order>";
  Result r = Run(copy + Sized(in) + " -OE1");
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(r.echo, "<order>\n<id>5</id>\n<note/>\n<tag>x&amp;y</tag>\n</order>\n");
  // Data a rule gives the element is written whole.
  std::string given = Map("given", types + "input\n  type echo\nend\noutput\n  type echo\n"
                                           "  rule xml(1, 2, from(1, in(1)), item(5, \"n\"))\nend\n");
  Result g = Run(given + Sized(in) + " -OE1");
  ASSERT_EQ(g.code, 0) << g.message;
  EXPECT_EQ(g.echo, "<order>\n<id>5</id>\n<note>n</note>\n<tag>x&amp;y</tag>\n</order>\n");
  // An invalid input card fails the run with the layer's code and text.
  Result bad = Run(copy + Sized("<order><id>five</id><note/><tag/></order>") + " -OE1");
  EXPECT_EQ(bad.code, 30);
}

// UTF-16LE text of ASCII.
std::string Wide(const std::string& ascii) {
  std::string w;
  for (char ch : ascii) w += std::string{ch, '\0'};
  return w;
}

// A card in UTF-16LE (the declaration's character set), its data read from
// files; data the output encoding cannot carry (an odd byte count) fails the
// run with the layer's code, and so do a card and a type the map does not
// declare.
TEST_F(XmlCardMapTest, XmlOutputCardErrorsFailTheRun) {
  const std::string types = "xmltype 1 doc role 2 group components 2:1:1,4:1:1\n"
                            "xmltype 2 decl role 14 group components 3:1:1\n"
                            "xmltype 3 version role 4 charset 9\n"
                            "xmltype 4 v role 3 charset 9\n"
                            "input\n  resource " + (dir_ / "version") + "\nend\n"
                            "input\n  resource " + (dir_ / "v") + "\nend\n";
  qrx::test::WriteFile(dir_ / "version", Wide("1.0"));
  // The engine's journal keeps each failed card's code and text.
  // (Switched on here, not through QRX_ENGINE_JOURNAL, which the engine
  // reads once per process.)
  ASSERT_EQ(CoreApiJournalEnable((dir_ / "journal").c_str()), 1);
  auto map = [&](const std::string& name, const std::string& rule) {
    return Map(name, "xmlcard 1 name Wide\n" + types + "output\n  type echo\n  rule " + rule + "\nend\n");
  };
  auto run = [&](const std::string& map, const std::string& v) {
    qrx::test::WriteFile(dir_ / "v", v);
    return Run(map + " -OE1");
  };
  std::string wide = map("wide", "xml(1, 1, item(3, in(1)), item(4, in(2)))");
  Result ok = run(wide, Wide("a<"));
  EXPECT_EQ(ok.code, 0) << ok.message;
  EXPECT_EQ(ok.echo, Wide("<?xml version=\"") + Wide("1.0") + Wide("\"?>\n<v>a&lt;</v>\n"));
  EXPECT_EQ(run(wide, "odd").code, 30);
  EXPECT_EQ(run(map("nocard", "xml(2, 1, item(4, in(2)))"), Wide("a")).code, 30);
  EXPECT_EQ(run(map("notype", "xml(1, 7, item(4, in(2)))"), Wide("a")).code, 30);
  std::string journal = qrx::test::ReadFile(dir_ / "journal");
  for (const char* text : {"\"-1 XML output: the data of type 4 is not whole characters of the card's encoding UTF-16LE\"",
                           "\"-3 XML output: card 2 is not declared\"",
                           "\"-3 XML output: type 7 is not declared\""})
    EXPECT_NE(journal.find(text), std::string::npos) << text << "\n" << journal;
  CoreApiJournalEnable(nullptr);
}
