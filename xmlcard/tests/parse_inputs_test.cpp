// The parse driver's input helpers called as a host calls them: the DOCTYPE
// supplied for a DTD card ahead of its root (getDTDLocation), the prefix
// converted to XML characters (getBytes), and formatted bytes collected in
// memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <xercesc/framework/XMLFormatter.hpp>

#include "engine_records.h"
#include "entity_resolver.h"
#include "input_source.h"
#include "mem_format_target.h"
#include "parse_driver.h"
#include "platform/coreapi_xml.h"
#include "tests/support/hostile_links.h"
#include "tests/support/testenv.h"
#include "xmlcard/tests/card_harness.h"

namespace {

using xmlcard::ParserInfo;

struct DtdCard {
  CoreXmlMap* map = nullptr;
  CoreXmlInstance* inst = nullptr;
  EXITPARAM ep{};
  std::string mapFile;
  DtdCard(const std::string& declaration, const std::string& dir, const std::string& data) {
    mapFile = dir + "/map.qmc";
    char err[100] = "";
    map = CoreXmlMapCreate(declaration.c_str(), mapFile.c_str(), err, sizeof err);
    EXPECT_NE(map, nullptr) << err;
    inst = CoreXmlInstanceCreate(map);
    CoreXmlInstanceSetCard(inst, 1, data.data(), data.size(), 0);
    CoreXmlInstanceFillRecord(inst, &ep);
  }
  ~DtdCard() {
    CoreXmlInstanceFree(inst);
    CoreXmlMapFree(map);
  }
  // What the engine reads from its current position on.
  std::string rest() {
    ParserInfo pi(ep.lpInternal);
    auto read = pi.callback<xmlcard::FnRead>(xmlcard::vinfo::kRead);
    std::string out;
    char buf[64];
    for (int32_t n; (n = read(pi.dataHandle(), buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    return out;
  }
};

TEST(ParseInputs, DtdLocationGoesBeforeTheRootAndTheEngineReadsOnFromIt) {
  xmlcard_test::startLibrary();
  qrx::test::TempDir dir("dtdloc");
  const std::string prolog = "<?xml version='1.0'?>\n<!-- rows -->\n";
  const std::string body = "<rows a='1'><row/></rows>";
  {
    DtdCard c("xmlcard 1 name Rows kind dtd location \"rows rows.dtd\"\n", dir.path(), prolog + body);
    uint32_t len = 7;
    char* got = xmlcard::QrixXMLDocHandlerHelper::getDTDLocation(&c.ep, &len);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got, len), prolog + "<!DOCTYPE rows SYSTEM \"" + dir.path() + "/rows.dtd\">");
    EXPECT_EQ(got[len], '\0');
    std::free(got);
    EXPECT_EQ(c.rest(), body);
  }
  {
    // A card with a DOCTYPE of its own gets none, and is read from its start.
    const std::string own = "<!DOCTYPE rows SYSTEM 'rows.dtd'>" + body;
    DtdCard c("xmlcard 1 name Rows kind dtd location \"rows rows.dtd\"\n", dir.path(), own);
    uint32_t len = 7;
    EXPECT_EQ(xmlcard::QrixXMLDocHandlerHelper::getDTDLocation(&c.ep, &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(c.rest(), own);
  }
  {
    // A card that names no DTD.
    DtdCard c("xmlcard 1 name Rows kind dtd\n", dir.path(), body);
    uint32_t len = 7;
    EXPECT_EQ(xmlcard::QrixXMLDocHandlerHelper::getDTDLocation(&c.ep, &len), nullptr);
    EXPECT_EQ(c.rest(), body);
  }
  EXITPARAM empty{};
  uint32_t len = 7;
  EXPECT_EQ(xmlcard::QrixXMLDocHandlerHelper::getDTDLocation(&empty, &len), nullptr);
  EXPECT_EQ(len, 0u);
}

// A card's schema named through another user's link in a folder every user
// may write is not read, neither as the card's own schema nor later by the
// same spelling once the file itself is allowed (before, the name was
// resolved through the link and the link's target read).
TEST(ParseInputs, AGrammarFileThroughAnotherUsersLinkIsNotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user needs root";
  qrx::test::TempDir top("xmlgrammar");
  const std::string pub = top / "pub", vault = top / "vault";
  ASSERT_TRUE(qrx::test::MakePublicFolder(pub));
  ASSERT_TRUE(qrx::test::MakeVault(vault, "s.xsd"));
  ASSERT_TRUE(qrx::test::PlantOthersLink(pub + "/g", vault));
  xmlcard::QrixEntityResolver resolver(top.path());
  resolver.allow(pub + "/g/s.xsd");
  EXPECT_FALSE(resolver.allowed(pub + "/g/s.xsd", true));
  resolver.allow(vault + "/s.xsd");
  EXPECT_TRUE(resolver.allowed(vault + "/s.xsd", false));
  EXPECT_FALSE(resolver.allowed(pub + "/g/s.xsd", false));
}

TEST(ParseInputs, GetBytesConvertsThePrefixFromItsEncoding) {
  xmlcard_test::startLibrary();
  const std::string latin = "caf\xe9 cr\xe8me";
  xmlcard::QrixMemBufInputSource in("inputBuffer", nullptr, nullptr, nullptr);
  in.setPrefix(std::vector<uint8_t>(latin.begin(), latin.end()));
  in.setBytesEncoding("ISO-8859-1");
  std::u16string out(xmlcard::QrixMemBufInputSource::kMaxChars + 1, u'x');
  auto chars = [&](size_t position, size_t count) {
    size_t n = in.getBytes(position, count, reinterpret_cast<XMLCh*>(out.data()));
    EXPECT_EQ(out[n], u'\0');
    return out.substr(0, n);
  };
  EXPECT_EQ(chars(0, 4), u"caf\u00e9");
  EXPECT_EQ(chars(5, 100), u"cr\u00e8me");  // no further than the prefix
  EXPECT_EQ(chars(20, 3), u"");
  // UTF-8: a character cut at the end of the count is left out.
  const std::string utf8 = "a\xc3\xa9z";
  in.setPrefix(std::vector<uint8_t>(utf8.begin(), utf8.end()));
  in.setBytesEncoding("UTF-8");
  EXPECT_EQ(chars(0, 4), u"a\u00e9z");
  EXPECT_EQ(chars(0, 2), u"a");
  in.setBytesEncoding("no-such-encoding");
  EXPECT_EQ(chars(0, 4), u"");
}

TEST(ParseInputs, MemoryFormatTargetGrowsAndTerminates) {
  xmlcard_test::startLibrary();
  xmlcard::QrixMemBufFormatTarget target(8);
  {
    xercesc::XMLFormatter f(u"UTF-16LE", &target, xercesc::XMLFormatter::CharEscapes);
    f << u"a<b&c";
  }
  const std::string want("a\0&\0l\0t\0;\0b\0&\0a\0m\0p\0;\0c\0", 24);
  ASSERT_EQ(target.getLen(), want.size());
  EXPECT_GE(target.capacity(), 24u);
  const XMLByte* raw = target.getRawBuffer();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw), target.getLen()), want);
  EXPECT_EQ(std::memcmp(raw + target.getLen(), "\0\0\0\0", 4), 0);
  target.reset();
  EXPECT_EQ(target.getLen(), 0u);
  EXPECT_EQ(std::memcmp(target.getRawBuffer(), "\0\0\0\0", 4), 0);
}

}  // namespace
