// The output side and the instance's document handler: moving to another
// output card or to another output encoding starts a new document on the
// handler, so what the last input card left behind is dropped.
#include <gtest/gtest.h>

#include <cstring>

#include "bridge.h"
#include "card_harness.h"
#include "doc_handler.h"
#include "output_markup.h"

using namespace xmlcard;

namespace {

const char* kMap =
    "xmlcard 1 name In kind xsd\n"
    "xmlcard 2 name Out\n"
    "xmltype 1 doc role 2 group components 2:1:1\n"
    "xmltype 2 decl role 14 group components 3:1:1\n"
    "xmltype 3 version role 4 charset 9\n";

}  // namespace

TEST(OutputDocument, AnotherCardOrEncodingStartsANewDocumentOnTheHandler) {
  xmlcard_test::startLibrary();
  char err[100] = "";
  CoreXmlMap* map = CoreXmlMapCreate(kMap, "/tmp/none/m.qmc", err, sizeof err);
  ASSERT_NE(map, nullptr) << err;
  CoreXmlInstance* inst = CoreXmlInstanceCreate(map);
  const std::string input = "<a>x</a>";
  CoreXmlInstanceSetCard(inst, 1, input.data(), input.size(), 0);
  EXITPARAM ep;
  CoreXmlInstanceFillRecord(inst, &ep);
  {
    CoreEngineXSDHandler bridge(&ep);
    QrixXMLDocHandlerImpl h(CoreXmlMapSet(map), &bridge);
    h.setInstance(CoreXmlInstanceSet(inst));
    h.reset(ep.lpInternal);
    auto parse = [&] {
      h.validateXMLInput(&ep);
      std::free(ep.lpDataFromApp);
      ep.lpDataFromApp = nullptr;
      return h.documentEnded() && h.positions().documentEnd != 0;
    };
    // The engine's output record: type, markup buffers and their lengths.
    char* out = static_cast<char*>(CoreXmlInstanceParserInfo(inst)) + 280;
    char start[64], end[64];
    uint32_t startLen = 0, endLen = 0;
    auto groupStart = [&](uint16_t type) {
      startLen = endLen = sizeof start;
      char* s = start;
      char* e = end;
      uint32_t* sl = &startLen;
      uint32_t* el = &endLen;
      std::memcpy(out, &type, 2);
      std::memcpy(out + 8, &s, sizeof s);
      std::memcpy(out + 16, &e, sizeof e);
      std::memcpy(out + 40, &sl, sizeof sl);
      std::memcpy(out + 48, &el, sizeof el);
      return h.output().HandleGroupStart(&ep);
    };
    const uint16_t outputCard = 2;
    std::memcpy(static_cast<char*>(CoreXmlInstanceSet(inst)) + 0x2458, &outputCard, 2);

    ASSERT_TRUE(parse());
    // The first call for output card 2: a new document.
    ASSERT_EQ(groupStart(1), 0);
    EXPECT_FALSE(h.documentEnded());
    EXPECT_EQ(h.positions().documentEnd, 0u);
    // Same card, same encoding: the handler's state stays.
    ASSERT_TRUE(parse());
    ASSERT_EQ(groupStart(1), 0);
    EXPECT_TRUE(h.documentEnded());
    // The declaration's character set moves the card to UTF-16LE: a new
    // document, and "<?xml" in the new encoding.
    ASSERT_EQ(groupStart(2), 0);
    EXPECT_FALSE(h.documentEnded());
    EXPECT_EQ(h.positions().documentEnd, 0u);
    EXPECT_EQ(std::string(start, startLen), std::string("<\0?\0x\0m\0l\0", 10));
  }
  CoreXmlInstanceFree(inst);
  CoreXmlMapFree(map);
}
