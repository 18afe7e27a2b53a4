// The per-map bridge: name hash, type queries over the engine's records,
// cached engine answers, transcoders and text conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLString.hpp>

#include "bridge.h"
#include "card_harness.h"
#include "transcoder.h"
#include "xml_text.h"

using namespace xmlcard;
using xmlcard_test::startLibrary;

namespace {

// Only the pointer type changes, both sides being UTF-16 code units. Nothing is copied, so the
// string must outlive the result.
const XMLCh* u(const char16_t* s) { return reinterpret_cast<const XMLCh*>(s); }

// The order matters here: the library starts before the map is made, the instance is built on the
// map, and the record is filled after the card is set. The destructor runs backwards, instance
// before map. Handlers built on ep must therefore be declared after the Engine in a test, so that
// they go first.
struct Engine {
  CoreXmlMap* map;
  CoreXmlInstance* inst;
  EXITPARAM ep;
  explicit Engine(const char* decl) {
    startLibrary();
    char err[100] = "";
    map = CoreXmlMapCreate(decl, "/tmp/none/m.qmc", err, sizeof err);
    EXPECT_NE(map, nullptr) << err;
    inst = CoreXmlInstanceCreate(map);
    CoreXmlInstanceSetCard(inst, 1, "<a/>", 4, 0);
    CoreXmlInstanceFillRecord(inst, &ep);
  }
  ~Engine() {
    CoreXmlInstanceFree(inst);
    CoreXmlMapFree(map);
  }
  // The queries take addresses inside the engine's internal block, not the record itself: the type
  // handle lies 16 bytes in, the validation info 40 bytes in.
  void* handle() { return static_cast<char*>(ep.lpInternal) + 16; }
  void* vinfo() { return static_cast<char*>(ep.lpInternal) + 40; }
};

// Each component reads type:min:max, with a trailing r for recoverable, so 3:0:5:r is type 3, zero
// to five times, recoverable. Changing a line here changes the numbers expected in the tests
// below.
const char* kTypes =
    "xmlcard 1 name C kind xsd\n"
    "xmltype 1 doc role 1 group components 2:1:1,3:0:5:r,4:0:1\n"
    "xmltype 2 a role 3 parent 1 substitution\n"
    "xmltype 3 b role 3 parent 1 form 1 mixed abstract xsi\n"
    "xmltype 4 c role 3 parent 1 group choice unordered\n"
    "xmltype 5 p role 3 partitioned first 6\n"
    "xmltype 6 p1 role 3 link 7\n"
    "xmltype 7 p2 role 3\n"
    "xmltype 8 \"\" role 3\n";

}  // namespace

// The expected values fit h * 38 + c over the code units: "abc" gives (97 * 38 + 98) * 38 + 99 =
// 143891. A second string carries on from there, 143891 * 38 + 120 = 5467978 for "x", and an empty
// one adds nothing, just as null does.
TEST(Bridge, NameHash) {
  EXPECT_EQ(CoreEngineXSDHandler::hash2(u(u"abc"), nullptr), 143891);
  EXPECT_EQ(CoreEngineXSDHandler::hash2(u(u"abc"), u(u"x")), 5467978);
  EXPECT_EQ(CoreEngineXSDHandler::hash2(u(u"abc"), u(u"")), 143891);
  // Two names with one hash never match each other.
  EXPECT_EQ(CoreEngineXSDHandler::hash2(u(u"bA"), nullptr), CoreEngineXSDHandler::hash2(u(u"ag"), nullptr));
  // Both names hash to 3789, as 98 * 38 + 65 and as 97 * 38 + 103, so matches has to compare more
  // than the hash.
  EXPECT_FALSE(NameKey::of(u(u"bA"), nullptr).matches(NameKey::of(u(u"ag"), nullptr)));
  EXPECT_TRUE(NameKey::of(u(u"ag"), u(u"urn:x")).matches(NameKey::of(u(u"ag"), u(u"urn:x"))));
  EXPECT_FALSE(NameKey::of(u(u"ag"), u(u"urn:x")).matches(NameKey::of(u(u"ag"), nullptr)));
}

// The component and partition walks keep their place in the handle, so the calls depend on their
// order: a First call starts a walk, each Next call moves it on, and the occurrence and
// recoverable queries describe the component reached last.
TEST(Bridge, TypeQueriesReadTheEngineRecords) {
  Engine e(kTypes);
  CoreEngineXSDHandler b(&e.ep);
  void* h = e.handle();
  EXPECT_EQ(b.cardCount(), 1);
  EXPECT_EQ(b.DoesTypeHaveComponents(h, 1), 1);
  EXPECT_EQ(b.DoesTypeHaveComponents(h, 2), 0);
  EXPECT_EQ(b.GetFirstTypeComponent(h, 1), 2);
  EXPECT_EQ(b.GetTypeComponentMinOccurance(h, 1), 1);
  EXPECT_EQ(b.GetNextTypeComponent(h, 1), 3);
  EXPECT_EQ(b.GetTypeComponentMaxOccurance(h, 1), 5);
  EXPECT_TRUE(b.componentRecoverable(h));
  EXPECT_EQ(b.GetNextTypeComponent(h, 1), 4);
  // Type 4 was the last of the three components, so the walk ends with 0, which is no type number.
  EXPECT_EQ(b.GetNextTypeComponent(h, 1), 0);
  // Type 2 carries the substitution mark and names type 1 as its parent; the query answers for the
  // parent and gives 0 for type 2 itself.
  EXPECT_EQ(b.HasSubstitutionGroups(h, 1), 1);
  EXPECT_EQ(b.HasSubstitutionGroups(h, 2), 0);
  // Not a group: 0, and the cursor cleared.
  EXPECT_EQ(b.GetFirstTypeComponent(h, 2), 0);
  // The cursor is a pair of 16-bit fields at offsets 16 and 18 of the handle. The walk over type 1
  // used it before, so zeros here show that the failed start wiped the old position.
  EXPECT_EQ(xmlcard::peek<uint16_t>(h, 16), 0);
  EXPECT_EQ(xmlcard::peek<uint16_t>(h, 18), 0);
  EXPECT_EQ(b.IsTypeAChoiceGroup(h, 4), 1);
  EXPECT_EQ(b.IsTypeAnUnorderedGroup(h, 4), 2);  // the masked bit
  EXPECT_EQ(b.IsTypeAChoiceGroup(h, 1), 0);
  EXPECT_EQ(b.IsMixed(h, 3), 1);
  // Some of these queries return the flag's own bit, 8 or 32 here, so a caller must test for
  // nonzero and not compare with 1.
  EXPECT_EQ(b.IsAbstract(h, 3), 8);
  EXPECT_EQ(b.IsXsiType(h, 3), 32);
  EXPECT_EQ(b.IsFormDefault(h, 3), 1);
  EXPECT_EQ(b.GetTypeDocType(h, 3), 3);
  EXPECT_EQ(b.IsTypePartitioned(h, 5), 1);
  // Partitions form a chain: type 5 names 6 as its first, 6 links to 7, and 7 has no link, which
  // ends the walk with 0.
  EXPECT_EQ(b.GetFirstTypePartition(h, 5), 6);
  EXPECT_EQ(b.GetNextTypePartition(h, 5), 7);
  EXPECT_EQ(b.GetNextTypePartition(h, 5), 0);
  EXPECT_EQ(b.GetFirstTypePartition(h, 2), 0);
}

TEST(Bridge, EngineAnswersAreAskedOnce) {
  Engine e(kTypes);
  CoreEngineXSDHandler b(&e.ep);
  // Only differences from this count are checked, so queries made during set-up do not matter.
  unsigned before = CoreXmlInstanceQueries(e.inst);
  EXPECT_EQ(b.GetTypeDocumentType(e.vinfo(), e.handle(), 3), 3);
  EXPECT_EQ(b.GetTypeDocumentType(e.vinfo(), e.handle(), 3), 3);
  EXPECT_EQ(b.GetFormDefault(e.vinfo(), e.handle(), 3), 1);
  EXPECT_EQ(b.GetFormDefault(e.vinfo(), e.handle(), 3), 1);
  // Four calls but two queries: the repeat of each question is answered from the cache.
  EXPECT_EQ(CoreXmlInstanceQueries(e.inst) - before, 2u);
  QrixXMLTranscoder* t = b.GetTranscoder("UTF-8");
  EXPECT_EQ(t->GetElementName(e.vinfo(), e.handle(), 2), "a");
  EXPECT_EQ(t->GetElementName(e.vinfo(), e.handle(), 2), "a");
  EXPECT_EQ(t->GetParentElementName(e.vinfo(), e.handle(), 2), "doc");
  EXPECT_EQ(t->GetElementName(e.vinfo(), e.handle(), 8), "");
  // Three more queries on top of the two: the name of type 2, its parent's name, and the name of
  // type 8. The repeated name of type 2 adds none.
  EXPECT_EQ(CoreXmlInstanceQueries(e.inst) - before, 5u);
}

TEST(Bridge, TranscodersAndConversions) {
  Engine e(kTypes);
  CoreEngineXSDHandler b(&e.ep);
  QrixXMLTranscoder* utf8 = b.GetTranscoder("UTF-8");
  // Lookup ignores case and hands back the same object, not an equal one.
  EXPECT_EQ(b.GetTranscoder("utf-8"), utf8);
  for (unsigned i = 0; i < QrixXMLTranscoder::kTokenCount; ++i) {
    static const size_t lengths[] = {1, 1, 1, 2, 1, 2, 1, 1, 5, 3, 1, 2};
    EXPECT_EQ(utf8->getSpecialCharLength(i), lengths[i]) << i;
  }
  QrixXMLTranscoder* le = b.GetTranscoder("UTF-16LE");
  ASSERT_NE(le, utf8);
  // Special characters are measured in encoded bytes: token 3 takes 2 bytes in UTF-8 and 4 in
  // UTF-16LE, where each of its characters fills two.
  EXPECT_EQ(le->getSpecialCharLength(3), 4u);
  EXPECT_EQ(le->getSpecialCharLength(0), 2u);
  EXPECT_EQ(b.GetTranscoder("utf-16le"), le);

  std::u16string longText(2000, u'a');
  // The result is cut at 1023 bytes, however long the input is.
  EXPECT_EQ(CoreEngineXSDHandler::transcodeToUtf8(u(longText.c_str())).size(), 1023u);
  std::u16string accents(600, u'\u00e9');  // two bytes each: whole characters only
  // 511 characters make 1022 bytes; one more would need 1024, past the limit, and half a character
  // is not written.
  EXPECT_EQ(CoreEngineXSDHandler::transcodeToUtf8(u(accents.c_str())).size(), 1022u);
  EXPECT_EQ(CoreEngineXSDHandler::transcodeToPlatform("caf\xC3\xA9"), u"caf\u00e9");
  EXPECT_EQ(utf8->encode(u(u"\u00e9"), 1), "\xC3\xA9");
}

// Text runs skip the library for ASCII text only in encodings that write
// ASCII as itself: every encoding must give the library's own bytes.
TEST(Bridge, TextEncodesAsTheLibraryDoes) {
  Engine e(kTypes);
  CoreEngineXSDHandler b(&e.ep);
  const char* encodings[] = {"UTF-8", "ISO-8859-1", "UTF-16LE", "ibm-1047_P100-1995,swaplfnl"};
  const std::u16string texts[] = {u"plain <text> & \"quotes\"\t\n", u"caf\u00e9 cr\u00e8me", u""};
  for (const char* enc : encodings) {
    QrixXMLTranscoder* t = b.GetTranscoder(enc);
    ASSERT_NE(t, nullptr) << enc;
    XmlChars name(enc);
    xercesc::XMLTransService::Codes rc;
    std::unique_ptr<xercesc::XMLTranscoder> ref(
        xercesc::XMLPlatformUtils::fgTransService->makeNewTranscoderFor(name.get(), rc, 1024));
    ASSERT_NE(ref, nullptr) << enc;
    // The old content must be replaced, not appended to. The empty text comes last in the list, so
    // it also has to clear what the text before it left.
    std::string out = "left over";
    for (const std::u16string& text : texts) {
      XMLByte buf[4096];
      XMLSize_t eaten = 0;
      // The library is not called for empty text; the expected output is simply no bytes.
      const XMLSize_t n = text.empty() ? 0
                                       : ref->transcodeTo(u(text.c_str()), text.size(), buf, sizeof buf, eaten,
                                                          xercesc::XMLTranscoder::UnRep_RepChar);
      const bool ascii = std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
      // The return value tells whether the text was all ASCII, whatever the encoding, and it is
      // true for empty text because all_of holds on an empty range.
      EXPECT_EQ(t->encodeInto(u(text.c_str()), text.size(), out), ascii) << enc;
      EXPECT_EQ(out, std::string(reinterpret_cast<const char*>(buf), n)) << enc;
    }
  }
}
