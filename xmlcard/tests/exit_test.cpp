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
#include "tests/support/testenv.h"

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
