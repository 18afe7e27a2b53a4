// The layer reached as the runtime reaches it: the engine's exit callback
// with exit type 8 (validator), a row record in lpv naming the service, and
// the stand-in engine's records behind lpInternal. The runtime loads
// libqrixxmlparser by its base name, initialises it once and trims the text
// it returns.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "exitparam.h"
#include "platform/coreapi_xml.h"
#include "runtime/exits/exitproc.h"
#include "runtime/runmap/tests/runmap_fixture.h"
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
  for (const char* text : {"\"-8 XMLParser: Unexpected parser error.\"", "\"-3 XML output: card 2 is not declared\"",
                           "\"-3 XML output: type 7 is not declared\""})
    EXPECT_NE(journal.find(text), std::string::npos) << text << "\n" << journal;
  CoreApiJournalEnable(nullptr);
}
