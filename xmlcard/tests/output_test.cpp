// XML output cards end to end: the stand-in engine walks a card's type tree
// through the library's exported entries and writes what they return; the
// bytes are compared with golden files, and cards that a parser can read
// are validated again through the input side against a schema whose fixed
// values are the data that went in.
#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exitparam.h"
#include "platform/coreapi_xml.h"
#include "tests/support/testenv.h"
#include "xmlcard/tests/layer_fixture.h"
#include "xmlcard/tests/order_card.h"

using qrx::test::TempDir;
using xmlcard::test::Entry;
using xmlcard::test::layer;
using namespace xmlcard::test;

namespace {

// A map and one instance of it, with the output entries bound.
class OutputCard {
 public:
  OutputCard(const std::string& decl, const std::string& mapFile = "/tmp/out.qmc") {
    char err[200] = "";
    map_ = CoreXmlMapCreate(decl.c_str(), mapFile.c_str(), err, sizeof err);
    EXPECT_NE(map_, nullptr) << err;
    ownsMap_ = true;
    bind();
  }
  // Another instance of a map that `first` owns.
  explicit OutputCard(const OutputCard& first) : map_(first.map_) { bind(); }
  void bind() {
    inst_ = map_ ? CoreXmlInstanceCreate(map_) : nullptr;
    entries_.groupStart = reinterpret_cast<Entry>(layer().sym("HandleGroupStart"));
    entries_.itemData = reinterpret_cast<Entry>(layer().sym("HandleItemData"));
    entries_.groupEnd = reinterpret_cast<Entry>(layer().sym("HandleGroupEnd"));
  }
  ~OutputCard() {
    if (!inst_) return;
    EXITPARAM fr;
    CoreXmlInstanceFillRecord(inst_, &fr);
    layer().call("HandleXMLFreeInstance", &fr);
    CoreXmlInstanceFree(inst_);
    if (!ownsMap_) return;
    EXITPARAM ep;
    ExitParamInit(&ep);
    ep.lpInternal = CoreXmlMapSet(map_);
    layer().call("TerminateMap", &ep);
    CoreXmlMapFree(map_);
  }
  void value(uint16_t type, const std::string& v) {
    if (values_.size() <= type) values_.resize(type + 1);
    values_[type] = v;
  }
  // The card's bytes, or "error: <message>".
  std::string write(uint16_t card, uint32_t markupRoom = 0) {
    std::vector<const char*> ptrs;
    std::vector<uint32_t> lens;
    for (const auto& v : values_) {
      ptrs.push_back(v.empty() ? nullptr : v.data());
      lens.push_back(uint32_t(v.size()));
    }
    entries_.markupRoom = markupRoom;
    std::string out(1 << 20, '\0');
    char err[200] = "";
    long n = CoreXmlInstanceWriteCard(inst_, card, 1, &entries_, ptrs.data(), lens.data(), ptrs.size(), out.data(),
                                      out.size(), err, sizeof err);
    if (n < 0) return std::string("error: ") + err;
    out.resize(size_t(n));
    return out;
  }
  // Validates bytes as input card `card` through the layer; nReturn.
  int validate(uint16_t card, const std::string& bytes) {
    CoreXmlInstanceSetCard(inst_, card, bytes.data(), bytes.size(), 0);
    EXITPARAM ep;
    CoreXmlInstanceFillRecord(inst_, &ep);
    layer().call("ValidateXMLInput", &ep);
    std::free(ep.lpDataFromApp);  // the caller owns the returned text
    return ep.nReturn;
  }
  CoreXmlInstance* instance() const { return inst_; }

 private:
  CoreXmlMap* map_ = nullptr;
  bool ownsMap_ = false;
  CoreXmlInstance* inst_ = nullptr;
  CoreXmlOutputEntries entries_{};
  std::vector<std::string> values_;
};

const std::string kOrderMap = std::string(kOrderCard) + "xmlcard 2 name In kind xsd location \"urn:o out.xsd\"\n" +
                              kOrderTypes;

const char* kWideMap =
      "xmlcard 1 name Wide namespaces \"urn:w w\"\n"
      "xmltype 1 doc role 2 group components 2:1:1,3:1:1\n"
      "xmltype 2 decl role 14 group components 4:1:1,5:1:1\n"
      "xmltype 3 row role 3 uri urn:w form 1 group components 7:1:1,6:1:1\n"
      "xmltype 4 version role 4\n"
      "xmltype 5 encoding role 4\n"
      "xmltype 6 v role 3\n"
      "xmltype 7 attrs role 10 group components 8:1:1\n"
      "xmltype 8 n role 4\n";

// UTF-8 text in another encoding.
std::string encode(const char* encoding, const std::string& utf8) {
  iconv_t cd = iconv_open(encoding, "UTF-8");
  EXPECT_NE(cd, (iconv_t)-1) << encoding;
  std::string out(utf8.size() * 4 + 8, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size(), outLeft = out.size();
  char* o = out.data();
  iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

// The schema that reads the wide card back: v's fixed value as given.
std::string wideSchema(const std::string& fixedV) {
  return "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema' targetNamespace='urn:w'>"
         "<xs:element name='row'><xs:complexType><xs:sequence>"
         "<xs:element name='v' form='unqualified' type='xs:string' fixed='" + fixedV + "'/>"
         "</xs:sequence><xs:attribute name='n' type='xs:int' fixed='1'/></xs:complexType>"
         "</xs:element></xs:schema>";
}

void fillWide(OutputCard& c) {
  c.value(4, "1.0");
  c.value(5, "UTF-16LE");
  // U+4E26, "&", U+3C26: bytes 26 4E 26 00 26 3C. Only the real "&" is
  // escaped; the bytes that look like "&" and "<" belong to other characters.
  c.value(6, std::string("\x26\x4e\x26\x00\x26\x3c", 6));
  c.value(8, std::string("1\0", 2));
}

}  // namespace

TEST(OutputCards, MarkupPrefixesDeclarationsAndEscapingInUtf8) {
  TempDir dir("xmlout");
  qrx::test::WriteFile(dir / "out.xsd", kOrderSchema);
  OutputCard c(kOrderMap, dir / "out.qmc");
  c.value(4, "1.0");
  c.value(6, kOrderNote);
  c.value(8, "7");
  c.value(9, "t");
  std::string first = c.write(1);
  EXPECT_EQ(first, golden("order_utf8.xml"));
  // The next card of the instance declares its root's namespaces again.
  EXPECT_EQ(c.write(1), first);

  // Read back through the input side: the schema's fixed values are the
  // data written, so a changed value is refused.
  EXPECT_EQ(c.validate(2, first), 0);
  std::string changed = first;
  changed.replace(changed.find("<text>t<"), 8, "<text>u<");
  EXPECT_NE(c.validate(2, changed), 0);

  // Bytes that are not UTF-8 make no card a reader takes: the item fails
  // with the reason.
  c.value(9, "\xff<");
  EXPECT_EQ(c.write(1), "error: -1 XML output: the data of type 9 is not whole characters of the card's encoding UTF-8");
}

TEST(OutputCards, EncodingItemSwitchesTheMarkupAfterTheDeclarationToUtf16LE) {
  OutputCard c(kWideMap);
  fillWide(c);
  EXPECT_EQ(c.write(1), golden("wide_utf16le.xml"));
  // The instance's next run of the same card starts in UTF-8 again.
  EXPECT_EQ(c.write(1), golden("wide_utf16le.xml"));
}

// The card reads back: the parser takes UTF-16LE up right after "?>", so
// the body, its line end included, must be in it; the schema's fixed values
// are the data that went in.
TEST(OutputCards, Utf16LECardAfterAUtf8DeclarationReadsBackToItsData) {
  TempDir dir("xmlout");
  qrx::test::WriteFile(dir / "wide.xsd", wideSchema("&#x4E26;&amp;&#x3C26;"));
  OutputCard c(std::string(kWideMap) + "xmlcard 2 name In kind xsd location \"urn:w wide.xsd\"\n", dir / "w.qmc");
  fillWide(c);
  const std::string card = c.write(1);
  ASSERT_EQ(card, golden("wide_utf16le.xml"));
  EXPECT_EQ(c.validate(2, card), 0);
  // Other data is refused: U+4E27 for U+4E26, or attribute 2 for 1.
  std::string changed = card;
  changed[changed.find(std::string("\x26\x4e", 2))] = '\x27';
  EXPECT_NE(c.validate(2, changed), 0);
  changed = card;
  changed[changed.find(std::string("1\0\"", 3))] = '2';
  EXPECT_NE(c.validate(2, changed), 0);
  // A one-byte line end after "?>" puts the body out of step.
  std::string oneByte = card;
  oneByte.erase(oneByte.find("?>\n") + 3, 1);
  EXPECT_NE(c.validate(2, oneByte), 0);
}

// The declaration's types in UTF-16LE: the whole card is, from "<?xml" on
// (the form every reader takes; the "encoding" item's data is UTF-16LE too).
TEST(OutputCards, DeclarationTypesInUtf16LEMakeTheWholeCardUtf16LE) {
  TempDir dir("xmlout");
  qrx::test::WriteFile(dir / "wide.xsd", wideSchema("&#x4E26;&amp;&#x3C26;"));
  std::string map = kWideMap;
  map.replace(map.find("version role 4"), 14, "version role 4 charset 9");
  map.replace(map.find("encoding role 4"), 15, "encoding role 4 charset 9");
  OutputCard c(map + "xmlcard 2 name In kind xsd location \"urn:w wide.xsd\"\n", dir / "w.qmc");
  fillWide(c);
  c.value(4, encode("UTF-16LE", "1.0"));
  c.value(5, encode("UTF-16LE", "UTF-16LE"));
  const std::string card = c.write(1);
  EXPECT_EQ(card, golden("whole_utf16le.xml"));
  EXPECT_EQ(c.validate(2, card), 0);
}

// Cards in the encodings an "encoding" item may name after a UTF-8
// declaration read back to their data, escaped in their own encoding. (A
// plain "UTF-16" or "UCS-4" gives no byte order, and a reader keeps to what
// the declaration's bytes showed: such a card needs its declaration's types
// in that character set.)
TEST(OutputCards, CardsInTheEncodingTheDeclarationNamesReadBack) {
  TempDir dir("xmlout");
  qrx::test::WriteFile(dir / "wide.xsd", wideSchema("&#xE9;&amp;&lt;"));
  const std::string map = std::string(kWideMap) + "xmlcard 2 name In kind xsd location \"urn:w wide.xsd\"\n";
  for (const char* encoding : {"UTF-8", "ISO-8859-1", "UTF-16LE", "UTF-16BE", "UCS-4LE", "UCS-4BE"}) {
    SCOPED_TRACE(encoding);
    OutputCard c(map, dir / "w.qmc");
    c.value(4, "1.0");
    c.value(5, encoding);
    c.value(6, encode(encoding, "\xc3\xa9&<"));
    c.value(8, encode(encoding, "1"));
    const std::string card = c.write(1);
    EXPECT_NE(card.find(encode(encoding, "&amp;&lt;</v>")), std::string::npos);
    EXPECT_EQ(c.validate(2, card), 0);
  }
}

// A card whose writing stopped part-way (markup did not fit) leaves nothing
// behind: the card's next document starts in UTF-8 and its root declares its
// namespaces again.
TEST(OutputCards, ACardThatFailedPartWayIsWrittenWholeNextTime) {
  OutputCard c(kWideMap);
  fillWide(c);
  // The declaration fits, the root's start tag in UTF-16LE does not.
  std::string failed = c.write(1, 40);
  EXPECT_EQ(failed.rfind("error: -1 XML output: start tag", 0), 0u) << failed;
  EXPECT_EQ(c.write(1), golden("wide_utf16le.xml"));
}

TEST(OutputCards, CharacterSetCodeSwitchesTheCardToShiftJis) {
  TempDir dir("xmlout");
  qrx::test::WriteFile(dir / "sj.xsd",
                       "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
                       "<xs:element name='name' type='xs:string' fixed='\xe8\xa1\xa8&lt;'/></xs:schema>");
  OutputCard c(
      "xmlcard 1 name Sj\n"
      "xmlcard 2 name In kind xsd location sj.xsd\n"
      "xmltype 1 doc role 2 group components 2:1:1,3:1:1\n"
      "xmltype 2 decl role 14 group components 4:1:1,5:1:1\n"
      "xmltype 3 name role 3\n"
      "xmltype 4 version role 4 charset 5\n"
      "xmltype 5 encoding role 4\n",
      dir / "sj.qmc");
  c.value(4, "1.0");
  c.value(5, "Shift_JIS");
  c.value(3, "\x95\x5c<");  // U+8868 (trail byte 5C) and "<"
  std::string out = c.write(1);
  EXPECT_EQ(out, golden("name_shiftjis.xml"));
  EXPECT_EQ(c.validate(2, out), 0);
}

TEST(OutputCards, TypesWithoutTagsAndDeclarationsThatAreNeverCut) {
  OutputCard c(
      "xmlcard 1 name A\n"
      "xmltype 1 doc role 2 group components 2:1:1,3:1:1\n"
      "xmltype 2 abs role 3 abstract group components 4:1:1\n"
      "xmltype 3 both role 3 abstract xsi group components 5:1:1\n"
      "xmltype 4 x role 5\n"
      "xmltype 5 y role 5\n");
  c.value(4, "1");
  c.value(5, "2");
  // Abstract only: no tags (the group's end still ends the line).
  EXPECT_EQ(c.write(1), "1\n<both>2</both>\n");

  std::string uri = "urn:" + std::string(6000, 'a');
  OutputCard big("xmlcard 1 name B namespaces \"" + uri + " l\"\n"
                 "xmltype 1 doc role 2 group components 2:1:1\n"
                 "xmltype 2 r role 3 uri " + uri + " form 1\n"
                 "xmltype 3 unused role 3\n");
  // Root declarations are written whole (an item element carries none).
  EXPECT_EQ(big.write(1), "<l:r></l:r>\n");
  OutputCard root("xmlcard 1 name B namespaces \"" + uri + " l\"\n"
                  "xmltype 1 doc role 2 group components 2:1:1\n"
                  "xmltype 2 r role 3 uri " + uri + " form 1 group components 3:1:1\n"
                  "xmltype 3 c role 3\n");
  EXPECT_EQ(root.write(1), "<l:r xmlns:l=\"" + uri + "\">\n<c></c>\n</l:r>\n");
}

TEST(OutputCards, MarkupThatDoesNotFitIsAnError) {
  OutputCard c(kOrderMap);
  c.value(4, "1.0");
  std::string out = c.write(1, 8);
  EXPECT_EQ(out.rfind("error: -1 XML output:", 0), 0u) << out;
  EXPECT_NE(out.find("does not fit"), std::string::npos) << out;

  // Entries that write nothing at all (no layer behind them) are no card.
  CoreXmlOutputEntries silent{};
  silent.groupStart = silent.itemData = silent.groupEnd = [](EXITPARAM*) { return 0; };
  char buf[64], err[100] = "";
  EXPECT_EQ(CoreXmlInstanceWriteCard(c.instance(), 1, 1, &silent, nullptr, nullptr, 0, buf, sizeof buf, err,
                                     sizeof err),
            -1);
  EXPECT_STREQ(err, "-3 XML output: no answer from the XML card layer");
}

TEST(OutputCards, SyntaxOfATypeWithoutSideEffects) {
  OutputCard c(kOrderMap);
  EXITPARAM ep;
  CoreXmlInstanceFillRecord(c.instance(), &ep);
  char* out = static_cast<char*>(CoreXmlInstanceParserInfo(c.instance())) + 280;
  char start[64], end[64];
  uint32_t startLen, endLen;
  auto syntax = [&](uint16_t type) {
    startLen = endLen = sizeof start;
    std::memcpy(out, &type, 2);
    char* s = start;
    char* e = end;
    uint32_t* sl = &startLen;
    uint32_t* el = &endLen;
    std::memcpy(out + 8, &s, sizeof s);
    std::memcpy(out + 16, &e, sizeof e);
    std::memcpy(out + 40, &sl, sizeof sl);
    std::memcpy(out + 48, &el, sizeof el);
    layer().call("GetXmlSyntax", &ep);
    return std::string(start, startLen) + "|" + std::string(end, endLen);
  };
  // The current output card's prefixes apply once a card is being written.
  c.write(1);
  EXPECT_EQ(syntax(6), "<o:note>|</o:note>");
  EXPECT_EQ(syntax(8), "id=\"|\"");
  syntax(2);
  EXPECT_EQ(startLen, 5u);
  EXPECT_EQ(endLen, 2u);
  EXPECT_EQ(syntax(7), "<line>|</line>");
}

TEST(OutputCards, InstancesOfOneMapWriteAtTheSameTime) {
  OutputCard first(kWideMap);
  fillWide(first);
  const std::string want = golden("wide_utf16le.xml");
  std::vector<std::unique_ptr<OutputCard>> cards;
  for (int i = 0; i < 4; ++i) {
    cards.push_back(std::make_unique<OutputCard>(first));
    fillWide(*cards.back());
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (auto& c : cards)
    threads.emplace_back([&, card = c.get()] {
      for (int n = 0; n < 50; ++n)
        if (card->write(1) != want) ++wrong;
    });
  for (auto& t : threads) t.join();
  cards.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(first.write(1), want);
}
