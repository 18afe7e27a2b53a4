// Results, messages, locations and the run log of a card's parse.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "card_harness.h"
#include "parse_driver.h"
#include "run_log.h"
#include "sax_parser.h"
#include "tests/support/testenv.h"

using namespace xmlcard_test;
using xmlcard::QrixXMLDocHandlerHelper;
using xmlcard::QrixXMLLogger;

namespace {

// Root r is mixed, so text may stand beside its n children, and n is an xs:int, so a value such as
// "x" is a validation error while the card stays well-formed.
const char* kMixedSchema =
    "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
    "<xs:element name='r'><xs:complexType mixed='true'><xs:sequence>"
    "<xs:element name='n' type='xs:int' minOccurs='0' maxOccurs='unbounded'/>"
    "</xs:sequence></xs:complexType></xs:element></xs:schema>";

// The schema file and the map file share one temporary directory, because the declaration gives
// the location as a bare m.xsd, which is resolved against the map's directory. The object has to
// outlive the runs that use its setup, since the directory goes with it.
struct SchemaCard {
  qrx::test::TempDir dir{"xmlcard"};
  CardSetup setup;
  SchemaCard() {
    qrx::test::WriteFile(dir / "m.xsd", kMixedSchema);
    setup.declaration = "xmlcard 1 name M kind xsd location m.xsd\n";
    setup.mapFile = dir / "map.qmc";
  }
};

}  // namespace

// An override replaces the path but keeps the namespace: "urn:ns a.xsd" with b.xsd and map
// /maps/m1/x gives "urn:ns /maps/m1/b.xsd". Relative paths get the map's directory in front,
// absolute, UNC and drive paths do not. A blank separates namespace from path, so one in the map's
// directory becomes %20.
TEST(Locations, ComposedFromMetadataAndMapDirectory) {
  struct Case { const char* metadata; const char* override; const char* map; const char* want; };
  const Case cases[] = {
      {"urn:ns a.xsd", "", "/maps/m1/x", "urn:ns /maps/m1/a.xsd"},
      {"a.xsd", "", "/my maps/m1/x", "/my%20maps/m1/a.xsd"},
      {"/abs/a.xsd", "", "/maps/m1/x", "/abs/a.xsd"},
      {"\\\\server\\a.xsd", "", "/maps/m1/x", "\\\\server\\a.xsd"},
      {"C:\\a.xsd", "", "/maps/m1/x", "C:\\a.xsd"},
      {"a.xsd ", "", "/maps/m1/x", "/maps/m1/a.xsd "},
      {"urn:ns a.xsd", "b.xsd", "/maps/m1/x", "urn:ns /maps/m1/b.xsd"},
      {"", "/o/b.xsd", "/maps/m1/x", "/o/b.xsd"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QrixXMLDocHandlerHelper::composeLocation(c.metadata, c.override, c.map), c.want) << c.metadata;
  EXPECT_FALSE(QrixXMLDocHandlerHelper::namespacesUsedInSchema("/maps/a.xsd"));
  // A tab separates the namespace from the path as well as a blank does.
  EXPECT_TRUE(QrixXMLDocHandlerHelper::namespacesUsedInSchema("urn:x\t/maps/a.xsd"));
  EXPECT_TRUE(QrixXMLDocHandlerHelper::isRelativePath("a/b.xsd"));
}

TEST(Results, WhiteSpaceUnderSchemaValidationIsMarkedToSkip) {
  SchemaCard c;
  // The two blanks before n are white space alone, while "text" after it is real mixed content, so
  // one card shows both settings of skipText.
  CardRun r = runCard("<r>  <n>1</n>text</r>", c.setup);
  ASSERT_EQ(r.ep.nReturn, 0) << r.trace();
  std::vector<std::pair<std::string, int>> texts;
  for (const auto& e : r.events)
    if (e.kind == xmlcard::ParseEvent::Text) texts.emplace_back(e.name, e.pos.skipText);
  // Stops the test here on a wrong count, as the lines below index the vector.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], std::make_pair(std::string("  "), 1));
  EXPECT_EQ(texts[1], std::make_pair(std::string("1"), 0));
  EXPECT_EQ(texts[2], std::make_pair(std::string("text"), 0));
}

TEST(Results, RecoveredErrorsAndLaterFailures) {
  SchemaCard c;
  // Applies to the two runs that use c.setup; the warnings case below takes a fresh CardSetup.
  c.setup.recoverableLevel = 1;
  {
    // A validation error inside a recoverable type: a warning result, the
    // card left as it is.
    CardRun r = runCard("<r><n>x</n><n>2</n></r>", c.setup);
    EXPECT_EQ(r.ep.nReturn, 2) << r.trace();
    EXPECT_STREQ(r.ep.szErrMsg, "XMLParser: Input XML data is invalid.");
    EXPECT_EQ(r.cardStatus, 0);
    // The error keeps its own code in the trace even though the card's result is lowered to 2.
    EXPECT_NE(r.trace().find("Error (-1)"), std::string::npos);
  }
  {
    // A later fatal error still fails the card.
    CardRun r = runCard("<r><n>x</n><n>2</n></r><bad>", c.setup);
    // The element after the closed root breaks well-formedness, which no recoverable type covers,
    // so -1 replaces the 2 that the bad n alone would give.
    EXPECT_EQ(r.ep.nReturn, -1) << r.trace();
    EXPECT_EQ(r.cardStatus, 14);
  }
  {
    // Warnings only: code 2 with the invalid-data status text; the warning
    // text stands in the trace.
    CardRun r = runCard("<!DOCTYPE r [<!ELEMENT r (#PCDATA|s)*>]><r/>", CardSetup{});
    // The content model names s, which is never declared; that draws a warning, not an error.
    EXPECT_EQ(r.ep.nReturn, 2) << r.trace();
    EXPECT_STREQ(r.ep.szErrMsg, "XMLParser: Input XML data is invalid.");
    // With a start position of 0, rfind matches at the very beginning or not at all, so this is a
    // prefix test.
    EXPECT_EQ(r.trace().rfind("Warning (2), \"XMLParser: XML data is valid but warning(s) occurred.\"\n", 0), 0u);
    EXPECT_EQ(r.cardStatus, 0);
  }
}

TEST(RunLog, FileNameWindowAndAppend) {
  // The .qmc extension gives way to _log.xml in the same directory.
  EXPECT_EQ(QrixXMLLogger::fileNameFor("/maps/orders.qmc"), "/maps/orders_log.xml");
  EXPECT_EQ(QrixXMLLogger::fileNameFor(nullptr), "xmlparserlog.xml");
  EXPECT_STREQ(QrixXMLLogger::getDocumentTypeString(26), "XML_CONTENT");
  EXPECT_STREQ(QrixXMLLogger::getDocumentTypeString(30), "");

  qrx::test::TempDir dir("xmlcard");
  std::string mapFile = dir / "m.qmc";
  char err[100];
  CoreXmlMap* map = CoreXmlMapCreate("xmlcard 1 name First kind xsd\nxmlcard 2 name Second kind xsd\n",
                                     mapFile.c_str(), err, sizeof err);
  ASSERT_NE(map, nullptr) << err;
  CoreXmlInstance* inst = CoreXmlInstanceCreate(map);
  CoreXmlInstanceSetCard(inst, 1, "<a/>", 4, 0);
  {
    // The inner scope destroys the logger before the file is read back.
    QrixXMLLogger log(CoreXmlInstanceSet(inst), "UTF-8", 0, 4, true);
    QrixXMLLogger::TypeInfo t;
    t.name = "T";
    // Logs 31 objects, numbered 0 to 30. With these settings the window takes thirty of them, so
    // 29 is the last one in the file and 30 is missing.
    for (int i = 0; i < 31; ++i) log.log(t, nullptr, 1);
  }
  std::string text = qrx::test::ReadFile(dir / "m_log.xml");
  EXPECT_EQ(text.rfind("<?xml", 0), 0u);
  EXPECT_NE(text.find("<ObjectNumber>0</ObjectNumber>"), std::string::npos);
  EXPECT_NE(text.find("<ObjectNumber>29</ObjectNumber>"), std::string::npos);
  EXPECT_EQ(text.find("<ObjectNumber>30</ObjectNumber>"), std::string::npos);
  // A later card appends, without a second document start.
  CoreXmlInstanceSetCard(inst, 2, "<a/>", 4, 0);
  { QrixXMLLogger log(CoreXmlInstanceSet(inst), "UTF-8", 0, 4, true); }
  text = qrx::test::ReadFile(dir / "m_log.xml");
  // The search starts at 1 to pass over the declaration at offset 0; a hit would mean a second
  // document start.
  EXPECT_EQ(text.find("<?xml", 1), std::string::npos);
  EXPECT_NE(text.find("</Card><Card  Name=\"Second\">"), std::string::npos) << text;
  CoreXmlInstanceFree(inst);
  CoreXmlMapFree(map);
}

// The run log is written only into its own earlier file (or one an earlier
// version wrote, or a new one, the server's user's alone): an operator's
// file, a copy of /etc/passwd or an XML file of another kind at its name is
// refused with the reason on standard error, whether the map's first card
// would empty it or a later card append to it, and keeps its bytes and mode.
TEST(RunLog, WritesOnlyIntoItsOwnEarlierFiles) {
  // The start of the existing content decides. The last row opens with the same XML declaration as
  // a real log, so the declaration alone must not be enough, and a log begun by a later card has
  // no declaration at all.
  const struct {
    const char* what;
    const char* before;  // nullptr: no file at the name
    bool taken;
  } cases[] = {
      {"no file", nullptr, true},
      {"its own earlier log",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<XMLRunLog version=\"1.0\" TimeStamp=\"x\">\n", true},
      {"a log a later card started", "<Card  Name=\"Second\">\n<InputName Size=\"4\"", true},
      {"an operator's file", "the operator's notes\n", false},
      {"a copy of /etc/passwd", "root:x:0:0:root:/root:/bin/bash\n", false},
      {"an XML file of another kind", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config/>\n", false},
  };
  for (const auto& c : cases) {
    for (const uint16_t card : {1, 2}) {  // the map's first card empties the log, a later one appends
      SCOPED_TRACE(std::string(c.what) + (card == 1 ? ", first card" : ", later card"));
      // A fresh directory for each pass keeps the first card's log from becoming the later card's
      // starting file.
      qrx::test::TempDir dir("xmlcard");
      const std::string mapFile = dir / "m.qmc";
      const std::string log = dir / "m_log.xml";
      if (c.before != nullptr) {
        qrx::test::WriteFile(log, c.before);
        // Sets the mode explicitly, whatever the umask, so that a change to 0600 or its absence
        // shows.
        ASSERT_EQ(chmod(log.c_str(), 0644), 0);
      }
      char err[100];
      CoreXmlMap* map = CoreXmlMapCreate("xmlcard 1 name First kind xsd\nxmlcard 2 name Second kind xsd\n",
                                         mapFile.c_str(), err, sizeof err);
      ASSERT_NE(map, nullptr) << err;
      CoreXmlInstance* inst = CoreXmlInstanceCreate(map);
      CoreXmlInstanceSetCard(inst, card, "<a/>", 4, 0);
      // The capture spans just the logger's lifetime, so the text holds nothing from the map or
      // instance calls.
      testing::internal::CaptureStderr();
      { QrixXMLLogger writer(CoreXmlInstanceSet(inst), "UTF-8", 0, 4, true); }
      const std::string said = testing::internal::GetCapturedStderr();
      CoreXmlInstanceFree(inst);
      CoreXmlMapFree(map);
      const std::string text = qrx::test::ReadFile(log);
      struct stat st {};
      ASSERT_EQ(stat(log.c_str(), &st), 0);
      if (!c.taken) {
        // The row without a file is a taken one, so before is not null here.
        EXPECT_EQ(text, c.before);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        const std::string refusal =
            "XML run log file '" + log + "' not opened: it holds something other than a run log of XML cards";
        EXPECT_NE(said.find(refusal), std::string::npos) << said;
        continue;
      }
      EXPECT_EQ(said, "");
      // Holds for an existing log too: its 0644 is narrowed to 0600.
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      const std::string cardStart = card == 1 ? "<Card  Name=\"First\">" : "<Card  Name=\"Second\">";
      EXPECT_NE(text.find(cardStart), std::string::npos) << text;
      if (card == 1) {
        EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<XMLRunLog version=\"1.0\"", 0), 0u) << text;
        if (c.before != nullptr) {
          // The old time stamp must be gone, which shows that the first card emptied the file
          // instead of adding to it.
          EXPECT_EQ(text.find("TimeStamp=\"x\""), std::string::npos) << text;
        }
      } else if (c.before != nullptr) {
        // A later card leaves the earlier bytes in place as the file's beginning.
        EXPECT_EQ(text.rfind(c.before, 0), 0u) << text;
      }
    }
  }
}

TEST(Parser, OffsetBeforeAnyParseIsZero) {
  // Has to come first: Xerces sets fgMemoryManager, read on the next line, when the library is
  // initialized.
  startLibrary();
  xmlcard::QrixSAXParser parser(nullptr, xercesc::XMLPlatformUtils::fgMemoryManager, nullptr, nullptr);
  EXPECT_EQ(parser.srcOffset(), 0u);
  EXPECT_EQ(parser.lastErrorCode(), 0);
}
