// The records that travel between the document handler and the type model.
#include <gtest/gtest.h>

#include <xercesc/util/XMLString.hpp>

#include "types/data_objects.h"

using namespace xmlcard;

// The capacity is the text's UTF-8 length times the character width: "abc" at width 2 gives 3 * 2
// = 6, while the second text has characters of one, two and three bytes.
TEST(DataObjects, TextRunCapacityCountsUtf8BytesTimesCharacterWidth) {
  EXPECT_EQ(QrixXMLCurrentData::capacityFor(u"abc", 3, 2), 6);
  EXPECT_EQ(QrixXMLCurrentData::capacityFor(u"a\u00e9\u4e26", 3, 1), 1 + 2 + 3);
  QrixXMLCurrentData run(6);
  EXPECT_EQ(run.len, 0);
  EXPECT_EQ(run.capacity, 6);
}

// A capacity counts the terminator: "longname" has 8 characters and gets 9. A shorter name keeps
// that buffer, but 9 characters need 10 and force a new one.
TEST(DataObjects, AttributeBuffersGrowOnlyWhenTheTextDoesNotFit) {
  QrixXMLAttribute a(u"longname", u"v");
  EXPECT_EQ(a.getAttrType(), 1);
  EXPECT_EQ(a.nameCapacity(), 9u);
  a.setAttName(u"ab");
  EXPECT_EQ(a.nameCapacity(), 9u);
  EXPECT_TRUE(xercesc::XMLString::equals(a.getAttName(), u"ab"));
  a.setAttName(u"123456789");  // as long as the capacity: reallocated
  EXPECT_EQ(a.nameCapacity(), 10u);
  // A null value is stored as empty text, unlike the document type's URI, which stays null.
  a.setAttValue(nullptr);
  EXPECT_TRUE(xercesc::XMLString::equals(a.getAttValue(), u""));
  QrixXMLNamespaceAttribute ns(u"xmlns:p", u"urn:p");
  EXPECT_EQ(ns.getAttrType(), 2);
  EXPECT_EQ(ns.getPrefixSrcOffset(), 0u);
}

TEST(DataObjects, DocTypeRecordStartsEmpty) {
  QrixXMLDocType d(u"root", u"<!ELEMENT root ANY>");
  EXPECT_TRUE(xercesc::XMLString::equals(d.getRootName(), u"root"));
  EXPECT_TRUE(xercesc::XMLString::equals(d.getContent(), u"<!ELEMENT root ANY>"));
  EXPECT_EQ(d.getRootNameOffset() + d.getSystemLength() + d.getUriOffset() + d.getContentLength() +
                d.getPublicIdOffset(),
            0u);
  EXPECT_FALSE(d.getHasSystemOrPublic());
  // This starts true even with no identifier present, so it cannot show by itself that there is
  // one.
  EXPECT_TRUE(d.getIsSystem());
  d.setUri(nullptr);
  EXPECT_EQ(d.getUri(), nullptr);
}

// A reset clears the length and the pending close but leaves both offsets and the object id.
TEST(DataObjects, ResetKeepsWhereTheItemBegan) {
  QrixXMLDataObject o;
  o.startOffset = 7;
  o.objectId = 3;
  o.contentOffset = 9;
  o.length = 4;
  o.closePending = 1;
  o.reset();
  EXPECT_EQ(o.startOffset, 7u);
  EXPECT_EQ(o.objectId, 3u);
  EXPECT_EQ(o.contentOffset, 9u);
  EXPECT_EQ(o.length, 0u);
  EXPECT_EQ(o.closePending, 0);
}
