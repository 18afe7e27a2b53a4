// Typed data objects: XML input cards validated through the library's
// ValidateXMLInput entry with small type trees, checked against the exact
// sequence of begin, value and end reports (with offsets) that the stand-in
// engine records; the layer's own errors; and many instances of one map
// parsing at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "exitparam.h"
#include "platform/coreapi_xml.h"
#include "tests/support/testenv.h"
#include "xmlcard/tests/layer_fixture.h"

using qrx::test::TempDir;
using xmlcard::test::layer;

namespace {

// One map: its declaration lines and the grammar files beside it.
struct Map {
  // The destructor's body runs before members are destroyed, so this directory object still exists
  // while TerminateMap runs and the map is freed.
  TempDir dir{"xmlobjects"};
  CoreXmlMap* map = nullptr;
  // Grammar files are written before the map is created, so a location such as orders.xsd in the
  // declaration already has its file beside the map's path. The map.qmc path itself is not
  // written. It fixes the directory and the base name, and the run log tests later read
  // map_log.xml from there.
  Map(const std::string& decl, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, text] : files) qrx::test::WriteFile(dir / name, text);
    char err[200] = "";
    map = CoreXmlMapCreate(decl.c_str(), (dir / "map.qmc").c_str(), err, sizeof err);
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // does not allow. A failed creation is therefore recorded and construction goes on with a null
    // map.
    EXPECT_NE(map, nullptr) << err;
  }
  // The layer gives up what it keeps for the map first, reached through the set pointer that is
  // read from the map, and only then is the map freed. Reversing the two would read freed memory.
  // Instances of the map must be gone by now, which the tests get by declaring each Instance after
  // its Map.
  ~Map() {
    EXITPARAM ep;
    ExitParamInit(&ep);
    ep.lpInternal = CoreXmlMapSet(map);
    layer().call("TerminateMap", &ep);
    CoreXmlMapFree(map);
  }
};

// One map instance.
struct Instance {
  CoreXmlInstance* inst;
  explicit Instance(Map& m) : inst(CoreXmlInstanceCreate(m.map)) {}
  // The layer's state for the instance is released through a record filled from the live instance,
  // so HandleXMLFreeInstance has to come before CoreXmlInstanceFree. The map must outlive this,
  // because the instance was created from it.
  ~Instance() {
    EXITPARAM fr;
    CoreXmlInstanceFillRecord(inst, &fr);
    layer().call("HandleXMLFreeInstance", &fr);
    CoreXmlInstanceFree(inst);
  }
  // The outcome of one parse: the entry's return value, the status text from the record, the error
  // trace the layer handed back, and the engine's journal of begin, value and end reports.
  struct Result {
    int rc = 0;
    std::string message, trace, reports;
  };
  // Runs one card through the layer and collects everything it left behind. The base is the number
  // of leading bytes that are not part of the document, and reported offsets still count from the
  // first byte of data. The data is passed by pointer and must stay alive during the call. An
  // instance may be used for several cards in turn, and the tests expect the journal to cover just
  // the latest one.
  Result validate(const std::string& data, uint16_t card = 1, uint32_t base = 0) {
    CoreXmlInstanceSetCard(inst, card, data.data(), data.size(), base);
    EXITPARAM ep;
    CoreXmlInstanceFillRecord(inst, &ep);
    Result r;
    r.rc = layer().call("ValidateXMLInput", &ep);
    r.message = ep.szErrMsg;
    // The trace is taken by its length rather than up to a terminator, and a null pointer leaves
    // it empty. The buffer belongs to the caller, hence the free below, which does nothing for
    // null.
    if (ep.lpDataFromApp) r.trace.assign(static_cast<const char*>(ep.lpDataFromApp), ep.dwFromLen);
    std::free(ep.lpDataFromApp);
    // The journal is fetched in two calls: the first, with no buffer, gives the length, and the
    // second fills a string with one byte more for the terminator. That extra byte is dropped
    // afterwards so that comparisons with the expected text hold.
    std::string j(CoreXmlInstanceJournal(inst, nullptr, 0) + 1, '\0');
    CoreXmlInstanceJournal(inst, j.data(), j.size());
    j.pop_back();
    r.reports = j;
    return r;
  }
};

// Wraps declarations in a schema without a target namespace, so the elements declared in it belong
// to no namespace and the card's location can be the bare file name. A schema that needs a target
// namespace, such as kNsOrderXsd, has to write its own root element.
std::string xsd(const std::string& body) {
  return "<?xml version='1.0'?>\n<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>\n" + body +
         "</xs:schema>\n";
}

// ------------------------------------------------------------ type trees

const std::string kOrderXsd = xsd(
    "<xs:element name='order'><xs:complexType><xs:sequence>\n"
    " <xs:element name='id' type='xs:int'/>\n"
    " <xs:element name='note' type='xs:string' minOccurs='0'/>\n"
    "</xs:sequence></xs:complexType></xs:element>\n");

// The components of a type read as type:min:max and mirror the schema: 5:0:1 is the note with
// minOccurs 0, and a max of 0, as in 4:1:0 of the shapes tree, means no upper bound. The numbers
// after xmltype are what the begin reports name, so renumbering a type changes the expected
// journals.
const char* kOrderTree =
    "xmlcard 1 name Orders kind xsd location orders.xsd root 1\n"
    "xmltype 1 doc role 2 importer 1 group components 2:1:1\n"
    "xmltype 2 order role 3 group components 3:1:1\n"
    "xmltype 3 content role 8 group components 4:1:1,5:0:1\n"
    "xmltype 4 id role 3\n"
    "xmltype 5 note role 3\n";

// The lax wildcard lets an attribute without a declaration pass validation, which is what sends
// x:extra to the wildcard type 6 while code goes to type 5. In the golden card x:extra starts at
// byte 16 and the wildcard's item is 15 bytes long, through the closing quote at byte 30. The name
// part covers the first 7 bytes. The xmlns:x declaration gets no item of its own but counts in the
// length of the attribute list.
const std::string kItemXsd = xsd(
    "<xs:element name='item'><xs:complexType><xs:simpleContent><xs:extension base='xs:string'>\n"
    " <xs:attribute name='code' type='xs:string'/>\n"
    " <xs:anyAttribute processContents='lax'/>\n"
    "</xs:extension></xs:simpleContent></xs:complexType></xs:element>\n");

// A body type, an attribute list with a named attribute and the attribute
// wildcard (its two parts: qualified name and value).
const char* kItemTree =
    "xmlcard 1 name Items kind xsd location items.xsd root 1\n"
    "xmltype 1 doc role 2 importer 1 group components 2:1:1\n"
    "xmltype 2 body role 13 group components 3:1:1\n"
    "xmltype 3 item role 3 group components 4:1:1\n"
    "xmltype 4 attrs role 10 group components 5:0:1,6:0:0\n"
    "xmltype 5 code role 4\n"
    "xmltype 6 - role 4 group components 7:1:1,8:1:1\n"
    "xmltype 7 - role 26\n"
    "xmltype 8 - role 26\n";

// Each item of the content type holds at most one text and one b, in that order. In "<p>hello
// <b>bold</b> tail</p>" the text at 3 and the b at 12 fill the first item, so the text behind the
// b, at 20, has to open a second one. That is why the journal begins type 3 twice.
const std::string kParaXsd = xsd(
    "<xs:element name='p'><xs:complexType mixed='true'><xs:sequence>\n"
    " <xs:element name='b' type='xs:string' minOccurs='0' maxOccurs='unbounded'/>\n"
    "</xs:sequence></xs:complexType></xs:element>\n");

// Mixed content: a text type stands before the child element's type.
const char* kParaTree =
    "xmlcard 1 name Para kind xsd location para.xsd root 1\n"
    "xmltype 1 doc role 2 importer 1 group components 2:1:1\n"
    "xmltype 2 p role 3 mixed group components 3:1:1\n"
    "xmltype 3 content role 8 mixed group components 4:0:1,5:0:1\n"
    "xmltype 4 - role 29\n"
    "xmltype 5 b role 3\n";

// Just one of the two children may occur. For a card with cash the journal shows type 5 inside the
// choice group and no report for type 4, the branch not taken.
const std::string kPayXsd = xsd(
    "<xs:element name='pay'><xs:complexType><xs:choice>\n"
    " <xs:element name='card' type='xs:string'/>\n"
    " <xs:element name='cash' type='xs:int'/>\n"
    "</xs:choice></xs:complexType></xs:element>\n");

const char* kPayTree =
    "xmlcard 1 name Pay kind xsd location pay.xsd root 1\n"
    "xmltype 1 doc role 2 importer 1 group components 2:1:1\n"
    "xmltype 2 pay role 3 group components 3:1:1\n"
    "xmltype 3 choice role 8 group choice components 4:1:1,5:1:1\n"
    "xmltype 4 card role 3\n"
    "xmltype 5 cash role 3\n";

// The element to is declared as Addr, and since USAddr extends Addr a document may name USAddr in
// its schema-instance type attribute. The tree therefore has no type called to: it offers Addr and
// USAddr as optional alternatives. The golden card names USAddr, so type 7 is begun instead of
// type 4, at byte 64, where the attributes of the tag start.
const std::string kShipXsd = xsd(
    "<xs:complexType name='Addr'><xs:sequence><xs:element name='street' type='xs:string'/></xs:sequence>"
    "</xs:complexType>\n"
    "<xs:complexType name='USAddr'><xs:complexContent><xs:extension base='Addr'><xs:sequence>"
    "<xs:element name='zip' type='xs:string'/></xs:sequence></xs:extension></xs:complexContent></xs:complexType>\n"
    "<xs:element name='ship'><xs:complexType><xs:sequence><xs:element name='to' type='Addr'/></xs:sequence>"
    "</xs:complexType></xs:element>\n");

// An element whose type the document names by a schema-instance type.
const char* kShipTree =
    "xmlcard 1 name Ship kind xsd location ship.xsd root 1\n"
    "xmltype 1 doc role 2 importer 1 group components 2:1:1\n"
    "xmltype 2 ship role 3 group components 3:1:1\n"
    "xmltype 3 content role 8 group components 4:0:1,7:0:1\n"
    "xmltype 4 Addr role 3 xsi group components 5:1:1\n"
    "xmltype 5 content role 8 group components 6:1:1\n"
    "xmltype 6 street role 3\n"
    "xmltype 7 USAddr role 3 xsi group components 8:1:1\n"
    "xmltype 8 content role 8 group components 9:1:1,10:1:1\n"
    "xmltype 9 street role 3\n"
    "xmltype 10 zip role 3\n";

// With processContents skip the parser accepts any well-formed element in that place without
// looking for its declaration. The item for it starts at the tag itself, byte 15 in the golden
// card, not behind it. The copied text is written anew: <y/> comes out as <y></y>, so 18 bytes of
// the card become a value of 21.
const std::string kEnvXsd = xsd(
    "<xs:element name='env'><xs:complexType><xs:sequence>\n"
    " <xs:element name='id' type='xs:int'/>\n"
    " <xs:any processContents='skip'/>\n"
    "</xs:sequence></xs:complexType></xs:element>\n");

// An element wildcard: what it matches is copied as text into its item.
const char* kEnvTree =
    "xmlcard 1 name Env kind xsd location env.xsd root 1\n"
    "xmltype 1 doc role 2 importer 1 group components 2:1:1\n"
    "xmltype 2 env role 3 group components 4:1:1,5:1:1\n"
    "xmltype 4 id role 3\n"
    "xmltype 5 - role 3\n";

// The optional parts, b and the implied attribute k, match the components with a minimum of 0 in
// kRowsTree. The prolog tree uses the same grammar but has no attribute list under a, so its cards
// leave k out.
const char* kRowsDtd =
    "<!ELEMENT r (a, b?)>\n<!ELEMENT a (#PCDATA)>\n<!ELEMENT b (#PCDATA)>\n<!ATTLIST a k CDATA #IMPLIED>\n";

// A DTD card: DOCTYPE type, elements, an attribute list.
const char* kRowsTree =
    "xmlcard 1 name Rows kind dtd location \"r r.dtd\" root 1\n"
    "xmltype 1 doc role 2 importer 2 group components 2:0:1,3:1:1\n"
    "xmltype 2 dt role 15\n"
    "xmltype 3 r role 3 group components 4:1:1\n"
    "xmltype 4 content role 8 group components 5:1:1,7:0:1\n"
    "xmltype 5 a role 3 group components 6:1:1\n"
    "xmltype 6 attrs role 10 group components 8:0:1\n"
    "xmltype 7 b role 3\n"
    "xmltype 8 k role 4\n";

// A document with an XML declaration type and a DOCTYPE type.
const char* kDeclTree =
    "xmlcard 1 name Decl kind xsd location orders.xsd root 1\n"
    "xmltype 1 doc role 2 importer 1 group components 11:0:1,2:1:1\n"
    "xmltype 11 decl role 14 group components 12:0:1,13:0:1\n"
    "xmltype 12 version role 4\n"
    "xmltype 13 encoding role 4\n"
    "xmltype 2 order role 3 group components 3:1:1\n"
    "xmltype 3 content role 8 group components 4:1:1,5:0:1\n"
    "xmltype 4 id role 3\n"
    "xmltype 5 note role 3\n";

// The qualified form puts the local element id into urn:o as well as order, so both types in the
// tree carry the uri. The location pairs the namespace with the file. Types are matched by
// namespace and local name, which is why the golden card may use the prefix p although the tree
// mentions none.
const std::string kNsOrderXsd =
    "<?xml version='1.0'?>\n<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema' targetNamespace='urn:o' "
    "elementFormDefault='qualified'>\n"
    "<xs:element name='order'><xs:complexType><xs:sequence>\n"
    " <xs:element name='id' type='xs:int'/>\n"
    "</xs:sequence></xs:complexType></xs:element>\n</xs:schema>\n";

// Elements in a namespace, whatever prefix the document gives them.
const char* kNsOrderTree =
    "xmlcard 1 name Orders kind xsd location \"urn:o orders.xsd\" root 1\n"
    "xmltype 1 doc role 2 importer 1 group components 2:1:1\n"
    "xmltype 2 order role 3 uri urn:o group components 3:1:1\n"
    "xmltype 3 content role 8 group components 4:1:1\n"
    "xmltype 4 id role 3 uri urn:o\n";

// The repetition sits on the sequence, not on b, so each b needs a new item of the group. For
// "<r><b/><b/></r>" the journal begins type 3 at byte 3 and again at byte 7. The empty b elements
// start at their slash, bytes 5 and 9, and have length 0.
const std::string kRepeatXsd = xsd(
    "<xs:element name='r'><xs:complexType><xs:sequence maxOccurs='unbounded'>"
    "<xs:element name='b'><xs:complexType/></xs:element></xs:sequence></xs:complexType></xs:element>\n");

// A content group without upper bound whose element occurs once per item.
const char* kRepeatTree =
    "xmlcard 1 name Rep kind xsd location rep.xsd root 1\n"
    "xmltype 1 doc role 2 importer 1 group components 2:1:1\n"
    "xmltype 2 r role 3 group components 3:1:0\n"
    "xmltype 3 content role 8 group components 4:1:1\n"
    "xmltype 4 b role 3\n";

// A prolog type holding the XML declaration (with its attribute list) and
// the DOCTYPE.
const char* kPrologTree =
    "xmlcard 1 name Rows kind dtd location \"r r.dtd\" root 1\n"
    "xmltype 1 doc role 2 importer 2 group components 2:0:1,3:1:1\n"
    "xmltype 2 prolog role 24 group components 5:0:1,6:0:1\n"
    "xmltype 5 decl role 14 group components 7:1:1\n"
    "xmltype 7 pseudo role 10 group components 8:0:1\n"
    "xmltype 8 version role 4\n"
    "xmltype 6 dt role 15\n"
    "xmltype 3 r role 3 group components 4:1:1\n"
    "xmltype 4 content role 8 group components 9:1:1,10:0:1\n"
    "xmltype 9 a role 3\n"
    "xmltype 10 b role 3\n";

// An abstract element cannot stand in a document itself, so a valid card has circle in its place.
// The tree keeps shape as the parent type, and the journal begins both shape and circle at byte
// 16, where the text of circle starts.
const std::string kShapesXsd = xsd(
    "<xs:element name='shape' abstract='true' type='xs:string'/>\n"
    "<xs:element name='circle' substitutionGroup='shape' type='xs:string'/>\n"
    "<xs:element name='shapes'><xs:complexType><xs:sequence>"
    "<xs:element ref='shape' maxOccurs='unbounded'/></xs:sequence></xs:complexType></xs:element>\n");

// An abstract element found through its substitution group.
const char* kShapesTree =
    "xmlcard 1 name Shapes kind xsd location shapes.xsd root 1\n"
    "xmltype 1 doc role 2 importer 1 group components 2:1:1\n"
    "xmltype 2 shapes role 3 group components 3:1:1\n"
    "xmltype 3 content role 8 group components 4:1:0\n"
    "xmltype 4 shape role 3 abstract substitution group components 5:0:1\n"
    "xmltype 5 circle role 3\n";

// A begin line gives the type, the byte offset in the card and, behind the arrow, the handle of
// the new item. An end line names that handle, not the type, and then a length. Handles count up
// from 1 in the order of the begins, so one additional or missing item shifts the numbers of all
// that follow. Item lines give a type, an offset and a length with no handle. Bytes such as quotes
// and zeros appear in a value as a backslash escape.
struct Golden {
  const char* label;
  std::string decl;
  std::vector<std::pair<std::string, std::string>> files;
  std::string data;
  int rc;
  std::string reports;
};

// A new map and instance for each case keep handles and grammars of one case out of the next. The
// instance is declared after the map and so is destroyed first, as both destructors need.
void checkGolden(const Golden& g) {
  SCOPED_TRACE(g.label);
  Map m(g.decl, g.files);
  Instance in(m);
  auto r = in.validate(g.data);
  EXPECT_EQ(r.rc, g.rc) << r.trace;
  EXPECT_EQ(r.reports, g.reports) << g.label << "\n" << r.reports;
}

}  // namespace

// Each case: the reports, checked by hand against the card bytes.
TEST(Objects, GoldenReportsForSmallTypeTrees) {
  // In the first case "<order>" takes bytes 0 to 6, so order and its content group begin at 7. The
  // text of id is byte 11, and note begins at 23. The text of note takes 7 bytes in the card,
  // a&amp;b, but is 3 characters long once the reference is replaced, so it is passed as a value
  // while the 5 of id is not. The content ends at byte 37, the start of the closing tag: 7 plus
  // 30. With a byte-order mark in front, the prolog card's element offsets move by three, as from
  // 51 to 54.
  const Golden all[] = {
      {"elements", kOrderTree, {{"orders.xsd", kOrderXsd}}, "<order><id>5</id><note>a&amp;b</note></order>", 0,
       "begin 2 7 1 -> 1\n"
       "begin 3 7 1 -> 2\n"
       "begin 4 11 1 -> 3\n"
       "end 3 1\n"
       "begin 5 23 1 -> 4\n"
       "value 3 flag 0 ctx 0\n"
       "end 4 7 = \"a&b\" flags 1\n"
       "end 2 30\n"
       "end 1 30\n"},
      {"declaration", kDeclTree, {{"orders.xsd", kOrderXsd}},
       "<?xml version=\"1.0\" encoding='UTF-8'?>\n<order><id>5</id></order>", 0,
       "begin 11 5 1 -> 1\n"
       "begin 12 15 1 -> 2\n"
       "end 2 3\n"
       "begin 13 30 1 -> 3\n"
       "end 3 5\n"
       "end 1 31\n"
       "begin 2 46 1 -> 4\n"
       "begin 3 46 1 -> 5\n"
       "begin 4 50 1 -> 6\n"
       "end 6 1\n"
       "end 5 10\n"
       "end 4 10\n"},
      {"body and attributes", kItemTree, {{"items.xsd", kItemXsd}},
       "<item code=\"A1\" x:extra='v&lt;' xmlns:x='urn:x'>text</item>", 0,
       "begin 2 0 1 -> 1\n"
       "begin 3 6 1 -> 2\n"
       "begin 4 6 1 -> 3\n"
       "begin 5 12 1 -> 4\n"
       "end 4 2\n"
       "begin 6 16 1 -> 5\n"
       "begin 7 16 1 -> 6\n"
       "end 6 7\n"
       "begin 8 25 1 -> 7\n"
       "value 4 flag 0 ctx 0\n"
       "end 7 2 = \"v<\" flags 0\n"
       "end 5 15\n"
       "end 3 41\n"
       "end 2 46\n"
       "end 1 59\n"},
      {"mixed content", kParaTree, {{"para.xsd", kParaXsd}}, "<p>hello <b>bold</b> tail</p>", 0,
       "begin 2 3 1 -> 1\n"
       "begin 3 3 1 -> 2\n"
       "begin 4 3 1 -> 3\n"
       "value 6 flag 0 ctx 0\n"
       "end 3 6 = \"hello \" flags 0\n"
       "begin 5 12 1 -> 4\n"
       "end 4 4\n"
       "end 2 22\n"
       "begin 3 20 1 -> 5\n"
       "begin 4 20 1 -> 6\n"
       "value 5 flag 0 ctx 0\n"
       "end 6 5 = \" tail\" flags 0\n"
       "end 5 9\n"
       "end 1 26\n"},
      {"prefixed namespace", kNsOrderTree, {{"orders.xsd", kNsOrderXsd}},
       "<p:order xmlns:p='urn:o'><p:id>5</p:id></p:order>", 0,
       "begin 2 9 1 -> 1\n"
       "begin 3 9 1 -> 2\n"
       "begin 4 31 1 -> 3\n"
       "end 3 1\n"
       "end 2 30\n"
       "end 1 30\n"},
      {"repeated group", kRepeatTree, {{"rep.xsd", kRepeatXsd}}, "<r><b/><b/></r>", 0,
       "begin 2 3 1 -> 1\n"
       "begin 3 3 1 -> 2\n"
       "begin 4 5 1 -> 3\n"
       "end 3 0\n"
       "end 2 2\n"
       "begin 3 7 1 -> 4\n"
       "begin 4 9 1 -> 5\n"
       "end 5 0\n"
       "end 4 4\n"
       "end 1 8\n"},
      {"prolog", kPrologTree, {{"r.dtd", kRowsDtd}},
       "<?xml version='1.0'?><!DOCTYPE r SYSTEM 'r.dtd'><r><a>x</a></r>", 0,
       "item 7 15 3\n"
       "item 5 0 21\n"
       "item 6 21 27\n"
       "item 2 0 21\n"
       "begin 3 51 1 -> 1\n"
       "begin 4 51 1 -> 2\n"
       "begin 9 54 1 -> 3\n"
       "value 1 flag 0 ctx 0\n"
       "end 3 1 = \"x\" flags 0\n"
       "end 2 8\n"
       "end 1 8\n"},
      {"prolog behind a byte-order mark", kPrologTree, {{"r.dtd", kRowsDtd}},
       "\xEF\xBB\xBF<?xml version='1.0'?><!DOCTYPE r SYSTEM 'r.dtd'><r><a>x</a></r>", 0,
       "item 7 18 3\n"
       "item 5 3 21\n"
       "item 6 24 27\n"
       "item 2 0 21\n"
       "begin 3 54 1 -> 1\n"
       "begin 4 54 1 -> 2\n"
       "begin 9 57 1 -> 3\n"
       "value 1 flag 0 ctx 0\n"
       "end 3 1 = \"x\" flags 0\n"
       "end 2 8\n"
       "end 1 8\n"},
      {"substitution group", kShapesTree, {{"shapes.xsd", kShapesXsd}}, "<shapes><circle>r</circle></shapes>", 0,
       "begin 2 8 1 -> 1\n"
       "begin 3 8 1 -> 2\n"
       "begin 4 16 1 -> 3\n"
       "begin 5 16 1 -> 4\n"
       "end 4 1\n"
       "end 3 10\n"
       "end 2 18\n"
       "end 1 18\n"},
      {"choice", kPayTree, {{"pay.xsd", kPayXsd}}, "<pay><cash>10</cash></pay>", 0,
       "begin 2 5 1 -> 1\n"
       "begin 3 5 1 -> 2\n"
       "begin 5 11 1 -> 3\n"
       "end 3 2\n"
       "end 2 15\n"
       "end 1 15\n"},
      {"schema-instance type", kShipTree, {{"ship.xsd", kShipXsd}},
       "<ship xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'><to xsi:type='USAddr'><street>s</street>"
       "<zip>z</zip></to></ship>",
       0, 
       "begin 2 6 1 -> 1\n"
       "begin 3 6 1 -> 2\n"
       "begin 7 64 1 -> 3\n"
       "begin 8 64 1 -> 4\n"
       "begin 9 90 1 -> 5\n"
       "end 5 1\n"
       "begin 10 105 1 -> 6\n"
       "end 6 1\n"
       "end 4 48\n"
       "end 3 48\n"
       "end 2 111\n"
       "end 1 111\n"},
      {"element wildcard", kEnvTree, {{"env.xsd", kEnvXsd}}, "<env><id>1</id><x a=\"1\">t<y/></x></env>", 0,
       "begin 2 5 1 -> 1\n"
       "begin 4 9 1 -> 2\n"
       "end 2 1\n"
       "begin 5 15 1 -> 3\n"
       "value 21 flag 0 ctx 0\n"
       "end 3 18 = \"<x a=\\x221\\x22>t<y></y></x>\" flags 0\n"
       "end 1 28\n"},
      {"DTD card", kRowsTree, {{"r.dtd", kRowsDtd}}, "<!DOCTYPE r SYSTEM 'r.dtd'><r><a k=\"1\">x</a><b>y</b></r>", 0,
       
       "begin 2 0 1 -> 1\n"
       "value 27 flag 1 ctx 0\n"
       "end 1 27\n"
       "begin 3 30 1 -> 2\n"
       "begin 4 30 1 -> 3\n"
       "begin 5 33 1 -> 4\n"
       "begin 6 33 1 -> 5\n"
       "begin 8 36 1 -> 6\n"
       "end 6 1\n"
       "end 5 5\n"
       "value 1 flag 0 ctx 0\n"
       "end 4 7 = \"x\" flags 0\n"
       "begin 7 47 1 -> 7\n"
       "value 1 flag 0 ctx 0\n"
       "end 7 1 = \"y\" flags 0\n"
       "end 3 22\n"
       "end 2 22\n"},
  };
  for (const auto& g : all) checkGolden(g);
}

// The layer's own errors, each with its code, status text and trace.
TEST(Objects, OwnErrorsGiveTheirCodesAndTexts) {
  // The schema allows note but no type describes it, so the card is valid and the failure comes
  // from the layer's search for a type. The offset 23 in the trace is where the text of note
  // starts.
  const std::string noNoteTree =
      "xmlcard 1 name Orders kind xsd location orders.xsd root 1\n"
      "xmltype 1 doc role 2 importer 1 group components 6:1:1\n"
      "xmltype 6 body role 13 group components 2:1:1\n"
      "xmltype 2 order role 3 group components 3:1:1\n"
      "xmltype 3 content role 8 group components 4:1:1\n"
      "xmltype 4 id role 3\n";
  // There is neither a type for other nor an attribute wildcard, although the schema's lax
  // wildcard accepts it. The trace gives offset 26, the first byte behind the whole start tag, not
  // the place of the attribute. A schema location hint that meets the same tree is dropped instead
  // and gives no error.
  const std::string noWildcardTree =
      "xmlcard 1 name Items kind xsd location items.xsd root 1\n"
      "xmltype 1 doc role 2 importer 1 group components 2:1:1\n"
      "xmltype 2 item role 3 group components 3:1:1\n"
      "xmltype 3 attrs role 10 group components 4:0:1\n"
      "xmltype 4 code role 4\n";
  // This is the order tree with an r added to the component of the content group. The value five
  // is no xs:int, and with this mark the run ends with 2 and the invalid-data text, while its
  // trace still records the parser's error -1.
  const std::string recoverableTree =
      "xmlcard 1 name Orders kind xsd location orders.xsd root 1\n"
      "xmltype 1 doc role 2 importer 1 group components 2:1:1\n"
      "xmltype 2 order role 3 group components 3:1:1:r\n"
      "xmltype 3 content role 8 group components 4:1:1,5:0:1\n"
      "xmltype 4 id role 3\n"
      "xmltype 5 note role 3\n";
  // The decl and files make the map, and abort asks for the user abort before the parse. The
  // message must match in full, but the trace is compared only from its start, so a case can give
  // just the part that does not depend on the parser's own wording.
  struct Case {
    const char* label;
    std::string decl;
    std::vector<std::pair<std::string, std::string>> files;
    std::string data;
    bool abort;
    int rc;
    const char* message;
    const char* trace;
  };
  const Case cases[] = {
      {"element without a type", noNoteTree, {{"orders.xsd", kOrderXsd}}, "<order><id>5</id><note>n</note></order>",
       false, -9, "XMLParser: Could not find type to assign XML data.",
       "Error (-9), \"XMLParser: Could not find type to assign XML data.\"\nNo type to assign data was found \n"
       "[element name: note, namespace: , current input data offset: 23]\n\n"},
      {"attribute without a type", noWildcardTree, {{"items.xsd", kItemXsd}},
       "<item code='A1' other='x'>t</item>", false, -10,
       "XMLParser: Could not find type to assign attribute XML data.",
       "Error (-10), \"XMLParser: Could not find type to assign attribute XML data.\"\nNo type to assign attribute "
       "data was found \n[element name: item, namespace: , attribute name: other, current input data offset: 26]\n\n"},
      {"user abort", kOrderTree, {{"orders.xsd", kOrderXsd}}, "<order><id>5</id></order>", true, -12,
       "XMLParser: User Aborted the execution", "Error (-12), \"XMLParser: User Aborted the execution\"\n"
       "Execution error.\n\n"},
      {"schema hint without a type: dropped silently", noWildcardTree, {{"items.xsd", kItemXsd}},
       "<item xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' xsi:noNamespaceSchemaLocation='items.xsd' "
       "code='A1'>t</item>",
       false, 0, "XMLParser: XML data is valid.", ""},
      {"root type without a model: validated only", "xmlcard 1 name Orders kind xsd location orders.xsd root 1\n"
       "xmltype 1 order role 6\n", {{"orders.xsd", kOrderXsd}}, "<order><id>5</id></order>", false, 0,
       "XMLParser: XML data is valid.", ""},
      {"recovered validation error", recoverableTree, {{"orders.xsd", kOrderXsd}},
       "<order><id>five</id></order>", false, 2, "XMLParser: Input XML data is invalid.", "Error (-1), "},
  };
  // The steps of Instance::validate are written out here because the abort status has to be set
  // between handing over the card and calling the entry.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    Map m(k.decl, k.files);
    Instance in(m);
    if (k.abort) CoreXmlInstanceSetCardStatus(in.inst, 1);
    CoreXmlInstanceSetCard(in.inst, 1, k.data.data(), k.data.size(), 0);
    // Set again after the card is handed over, so the abort request stands when ValidateXMLInput
    // is called, whatever setting the card did to the status.
    if (k.abort) CoreXmlInstanceSetCardStatus(in.inst, 1);
    EXITPARAM ep;
    CoreXmlInstanceFillRecord(in.inst, &ep);
    EXPECT_EQ(layer().call("ValidateXMLInput", &ep), k.rc);
    EXPECT_STREQ(ep.szErrMsg, k.message);
    std::string trace = ep.lpDataFromApp ? std::string(static_cast<char*>(ep.lpDataFromApp), ep.dwFromLen) : "";
    std::free(ep.lpDataFromApp);
    // rfind with position 0 tries a match at the very start only, so this is a test for a prefix.
    EXPECT_EQ(trace.rfind(k.trace, 0), 0u) << trace;
  }
}

// "bA" and "ag" have one name hash: each sibling still gets its own type,
// in the first document and in the next one the instance parses.
TEST(Objects, SiblingsWhoseNamesShareAHashGetTheirOwnTypes) {
  // Both names come to 3789 in a hash that multiplies by 38 and adds the next character: 98 * 38 +
  // 65 for bA and 97 * 38 + 103 for ag. Names put in their place must collide as well, or the test
  // no longer covers a lookup that has to compare the names themselves.
  const std::string tree =
      "xmlcard 1 name Pair kind xsd location pair.xsd root 1\n"
      "xmltype 1 doc role 2 importer 1 group components 2:1:1\n"
      "xmltype 2 r role 3 group components 3:1:1\n"
      "xmltype 3 content role 8 group components 4:0:1,5:0:1\n"
      "xmltype 4 bA role 3\n"
      "xmltype 5 ag role 3\n";
  const std::string schema = xsd(
      "<xs:element name='r'><xs:complexType><xs:sequence>"
      "<xs:element name='bA' type='xs:string' minOccurs='0'/><xs:element name='ag' type='xs:string' minOccurs='0'/>"
      "</xs:sequence></xs:complexType></xs:element>\n");
  Map m(tree, {{"pair.xsd", schema}});
  Instance in(m);
  const std::string expected =
      "begin 2 3 1 -> 1\nbegin 3 3 1 -> 2\nbegin 4 7 1 -> 3\nend 3 1\nbegin 5 17 1 -> 4\nend 4 1\nend 2 20\nend 1 20\n";
  // The second round uses the same instance, so anything remembered from the first document is in
  // place. Handles and offsets must still come out the same, starting again from handle 1.
  for (int round = 0; round < 2; ++round) {
    auto r = in.validate("<r><bA>1</bA><ag>2</ag></r>");
    EXPECT_EQ(r.rc, 0) << r.trace;
    EXPECT_EQ(r.reports, expected) << "round " << round;
  }
}

// Instances of one map parse the card at the same time on several threads:
// every instance gets exactly the reports a lone instance gets.
TEST(Objects, ConcurrentInstancesReportAsALoneInstanceDoes) {
  const std::vector<std::string> docs = {
      "<order><id>5</id><note>a&amp;b</note></order>",
      "<order>\n  <id>17</id>\n</order>",
      "<order><id>x</id></order>",  // invalid: its reports up to the error
  };
  Map m(kOrderTree, {{"orders.xsd", kOrderXsd}});
  // Each document's reference joins the return code, reports and trace into one string, so a
  // difference in any of them counts. They come from a lone instance that is destroyed before the
  // threads start.
  std::vector<std::string> reference;
  {
    Instance lone(m);
    for (const auto& d : docs) {
      auto r = lone.validate(d);
      reference.push_back(std::to_string(r.rc) + "\n" + r.reports + r.trace);
    }
  }
  // Makes sure that the reference really contains the item for note. Without this check, empty
  // journals on both sides would compare as equal.
  ASSERT_NE(reference[0].find("begin 5 "), std::string::npos) << reference[0];
  constexpr int kThreads = 4, kInstances = 3, kRounds = 5;
  // One list for each thread, written by that thread alone, so no lock is needed. The lists are
  // read only after the joins.
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // The instances are created, used and destroyed on their own thread, while the map is
      // shared. All of them are gone when the thread ends, so the map outlives them.
      std::vector<std::unique_ptr<Instance>> mine;
      for (int i = 0; i < kInstances; ++i) mine.push_back(std::make_unique<Instance>(m));
      for (int round = 0; round < kRounds; ++round)
        for (auto& in : mine)
          for (size_t d = 0; d < docs.size(); ++d) {
            // The thread number shifts the starting document: threads 0 and 3 begin with the
            // first, thread 1 with the second and thread 2 with the invalid third. Different
            // documents, good and bad, thus tend to be parsed side by side. The reference below
            // has to be picked with the same index.
            auto r = in->validate(docs[(d + size_t(t)) % docs.size()]);
            std::string got = std::to_string(r.rc) + "\n" + r.reports + r.trace;
            if (got != reference[(d + size_t(t)) % docs.size()]) failures[t].push_back(got);
          }
    });
  for (auto& th : threads) th.join();
  // The message behind EXPECT_TRUE is evaluated only when the check fails, so front() is not
  // called on an empty list.
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(failures[t].empty()) << failures[t].front();
}

// An element written as an empty-element tag in the input ends in two bytes
// when the output side asks for its syntax with the element's input offset.
TEST(Objects, EmptyElementTagsReachTheOutputSyntax) {
  Map m(kOrderTree, {{"orders.xsd", kOrderXsd}});
  Instance in(m);
  // Asks the layer for the start and end syntax of a type, given the input offset of the item to
  // be written, and returns the two joined by a bar. An end of two bytes that does not begin with
  // '<' is shown as (2), which tells an empty-element ending from a full closing tag.
  auto syntax = [&](uint16_t type, uint32_t offset) {
    EXITPARAM ep;
    CoreXmlInstanceFillRecord(in.inst, &ep);
    // The output fields lie 280 bytes into the parser info block and are filled by their byte
    // positions: the type at 0, the two buffers at 8 and 16, pointers to their lengths at 40 and
    // 48, and a pointer to the input offset at 56. The positions assume pointers of 8 bytes. The
    // pointers lead to locals of this lambda, so they hold good for this one call and are set
    // afresh each time.
    char* out = static_cast<char*>(CoreXmlInstanceParserInfo(in.inst)) + 280;
    char start[64], end[64];
    // The lengths go in as the room in the buffers and come back as the bytes written, which is
    // how the result is cut to size below.
    uint32_t startLen = sizeof start, endLen = sizeof end;
    char* s = start;
    char* e = end;
    uint32_t* sl = &startLen;
    uint32_t* el = &endLen;
    uint32_t* from = &offset;
    std::memcpy(out, &type, 2);
    std::memcpy(out + 8, &s, sizeof s);
    std::memcpy(out + 16, &e, sizeof e);
    std::memcpy(out + 40, &sl, sizeof sl);
    std::memcpy(out + 48, &el, sizeof el);
    std::memcpy(out + 56, &from, sizeof from);
    layer().call("GetXmlSyntax", &ep);
    return std::string(start, startLen) + "|" + (endLen == 2 && end[0] != '<' ? "(2)" : std::string(end, endLen));
  };
  // <note/> begins (its content) at the '/', offset 22.
  auto r = in.validate("<order><id>5</id><note/></order>");
  ASSERT_EQ(r.rc, 0) << r.trace;
  ASSERT_NE(r.reports.find("begin 5 22 1"), std::string::npos) << r.reports;
  // Only the offset at which the empty note was reported gives the short ending. One byte further,
  // at 23, there is no such record and the same type gets its full closing tag, as id does at 11,
  // where the input had a normal element.
  EXPECT_EQ(syntax(5, 22), "<note>|(2)");
  EXPECT_EQ(syntax(5, 23), "<note>|</note>");
  EXPECT_EQ(syntax(4, 11), "<id>|</id>");

  // The same card in UTF-16: no empty-tag record (two bytes would not be "/>").
  std::string wide = "\xff\xfe";
  // The braces build a string of two characters, the letter and a zero byte, which is UTF-16 with
  // the low byte first for these ASCII letters. Parentheses would instead be read as a count and a
  // character.
  for (char ch : std::string("<order><id>6</id><note/></order>")) wide += std::string{ch, '\0'};
  Instance in16(m);
  auto w = in16.validate(wide);
  ASSERT_EQ(w.rc, 0) << w.trace;
  // The slash is character 22, so its offset is 22 * 2 plus 2 for the byte-order mark, which makes
  // 46.
  EXPECT_NE(w.reports.find("begin 5 46 1"), std::string::npos) << w.reports;
}

// A UTF-16 card behind a base offset: offsets count the card's bytes, and a
// value handed over is in the card's own encoding.
TEST(Objects, WideCardBehindABaseOffset) {
  Map m(kOrderTree, {{"orders.xsd", kOrderXsd}});
  Instance in(m);
  // Four bytes that do not belong to the document stand before the byte-order mark, and the base
  // of 4 passed below skips them.
  std::string card = "HDR:\xff\xfe";
  for (char ch : std::string("<order><id>5</id><note>a&amp;b</note></order>")) card += std::string{ch, '\0'};
  auto r = in.validate(card, 1, 4);
  ASSERT_EQ(r.rc, 0) << r.trace;
  // Character n of the document lies at byte 4 + 2 + 2n: the content of order, character 7, at 20
  // and the text of note, character 23, at 52. Lengths double too: the 7 characters of a&amp;b are
  // 14 bytes, and the value a&b is 6 bytes, each letter followed by a zero byte.
  EXPECT_EQ(r.reports,
            "begin 2 20 1 -> 1\n"
            "begin 3 20 1 -> 2\n"
            "begin 4 28 1 -> 3\n"
            "end 3 2\n"
            "begin 5 52 1 -> 4\n"
            "value 6 flag 0 ctx 0\n"
            "end 4 14 = \"a\\x00&\\x00b\\x00\" flags 1\n"
            "end 2 60\n"
            "end 1 60\n");
}

// An attribute that only the wildcard matches: the wildcard and its name
// part start at the name's first byte, and the name part holds the whole
// name, whatever its characters take in the card's encoding.
TEST(Objects, WildcardAttributeNameKeepsItsWholeExtent) {
  Map m(kItemTree, {{"items.xsd", kItemXsd}});
  {
    // "x:\xc3\xa9t" is four characters in five bytes: the name part is its
    // five bytes in the card (no value goes along, the text being its bytes).
    Instance in(m);
    auto r = in.validate("<item x:\xc3\xa9t='v' xmlns:x='urn:x'>t</item>");
    ASSERT_EQ(r.rc, 0) << r.trace;
    // The name takes bytes 6 to 10, so its length is 5 and not the 4 characters. The value follows
    // at 13, behind the equals sign and the quote. The wildcard's item runs to byte 14, the
    // closing quote, which gives 9.
    EXPECT_NE(r.reports.find("begin 6 6 1 -> 4\nbegin 7 6 1 -> 5\nend 5 5\nbegin 8 13 1 -> 6\nend 6 1\nend 4 9\n"),
              std::string::npos)
        << r.reports;
  }
  {
    // In UTF-16 a name of odd length ("x:ext", five characters) is ten bytes.
    std::string wide = "\xff\xfe";
    for (char ch : std::string("<item x:ext='v' xmlns:x='urn:x'>t</item>")) wide += std::string{ch, '\0'};
    Instance in(m);
    auto r = in.validate(wide);
    ASSERT_EQ(r.rc, 0) << r.trace;
    // The name starts at character 6, which is byte 14, and the value at character 13, which is
    // byte 28. Counting characters instead of bytes would give 5 and 1 where 10 and 2 are
    // expected.
    EXPECT_NE(r.reports.find("begin 6 14 1 -> 4\nbegin 7 14 1 -> 5\nend 5 10\nbegin 8 28 1 -> 6\nend 6 2\n"),
              std::string::npos)
        << r.reports;
  }
}

// With the run log on, every object closed is logged with its type.
TEST(Objects, RunLogListsTheObjects) {
  std::string decl = kOrderTree;
  // The 6 is the length of "root 1", so the option is placed at the end of the xmlcard line and
  // the xmltype lines stay as they are.
  decl.replace(decl.find("root 1"), 6, "root 1 log on");
  Map m(decl, {{"orders.xsd", kOrderXsd}});
  {
    // The inner block ends the instance, and with it the layer's work for this run, before the log
    // is read.
    Instance in(m);
    auto r = in.validate("<order><id>5</id></order>");
    ASSERT_EQ(r.rc, 0) << r.trace;
  }
  std::string log = qrx::test::ReadFile(m.dir / "map_log.xml");
  // The same item as "begin 4 11" with length 1 in the journal: type 4 under the content group 3,
  // at the third level below the document.
  const char* entry =
      "<TypeEntry>\n\t<TypeName>id</TypeName>\n\t<Type>4</Type>\n\t<ParentType>3</ParentType>\n\t<Level>3</Level>\n"
      "\t<DocumentType>XML_ELEMENT</DocumentType>\n\t<LogicalOffset>11</LogicalOffset>\n"
      "\t<LogicalLength>1</LogicalLength>";
  EXPECT_NE(log.find(entry), std::string::npos) << log;
  EXPECT_NE(log.find("<TypeName>order</TypeName>"), std::string::npos) << log;
}

// Runs of one map at once share its run log: a run may find it just emptied
// by another and holding part of that run's heading, or what a third run
// appended since. Such a file is still the map's run log and is taken; an
// XML file of another kind is not.
TEST(Objects, RunLogAnotherRunIsWritingIsTaken) {
  std::string decl = kOrderTree;
  decl.replace(decl.find("root 1"), 6, "root 1 log on");
  const struct {
    const char* before;
    bool taken;
  } rows[] = {{"<?xml vers", true},
              {"<?xml version=\"1.0\" encoding=\"UT", true},
              {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<XMLRun", true},
              {"\n</Card>\n<Card  Name=\"Orders\">\n", true},
              {"\n<TypeEntry>\n\t<TypeName>id</TypeName>", true},
              {"\n<ReturnCode>0</ReturnCode>\n</Card>", true},
              {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config/>\n", false},
              {"\n<!-- an operator's notes -->\n", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.before);
    Map m(decl, {{"orders.xsd", kOrderXsd}});
    // The earlier content has to be there before the instance runs, because the layer decides from
    // it whether it may write to the file. For the rows not taken the file must keep every byte,
    // while the run itself still ends with 0.
    qrx::test::WriteFile(m.dir / "map_log.xml", row.before);
    {
      Instance in(m);
      ASSERT_EQ(in.validate("<order><id>5</id></order>").rc, 0);
    }
    const std::string log = qrx::test::ReadFile(m.dir / "map_log.xml");
    if (row.taken) EXPECT_NE(log.find("<ReturnCode>0</ReturnCode>"), std::string::npos) << log;
    else EXPECT_EQ(log, row.before);
  }
}

// An attribute list's entry in the run log gives the offset the engine was
// given for it.
TEST(Objects, RunLogGivesAnAttributeListItsOffset) {
  std::string decl = kItemTree;
  decl.replace(decl.find("root 1"), 6, "root 1 log on");
  Map m(decl, {{"items.xsd", kItemXsd}});
  std::string reports;
  {
    Instance in(m);
    auto r = in.validate("<item code='x'>v</item>");
    ASSERT_EQ(r.rc, 0) << r.trace;
    reports = r.reports;
  }
  ASSERT_NE(reports.find("begin 4 6 "), std::string::npos) << reports;
  const std::string log = qrx::test::ReadFile(m.dir / "map_log.xml");
  const size_t at = log.find("<Type>4</Type>");
  ASSERT_NE(at, std::string::npos) << log;
  // The search starts at the entry of type 4, so the offset found is that entry's own. The 18
  // characters include "</" after the digit, so an offset such as 60 would not pass for 6. The
  // engine was given 6, the place of the name code in the tag.
  EXPECT_EQ(log.substr(log.find("<LogicalOffset>", at), 18), "<LogicalOffset>6</") << log.substr(at, 300);
}

// The schema-instance prefix an input document used is declared on the root
// of the same instance's output card; an instance that never saw one does not
// declare it.
TEST(Objects, OutputDeclaresTheSchemaInstancePrefixTheInputUsed) {
  // One map holds both directions: card 1 is the output, with types 1 to 3, and card 2 is the
  // input, whose root is type 11. Type numbers are shared by the whole map, so the two trees must
  // not overlap.
  const std::string decl =
      "xmlcard 1 name Out namespaces \"urn:o o\"\n"
      "xmlcard 2 name In kind xsd location ship.xsd root 11\n"
      "xmltype 1 doc role 2 group components 2:1:1\n"
      "xmltype 2 order role 3 uri urn:o form 1 group components 3:1:1\n"
      "xmltype 3 id role 3 uri urn:o form 1\n"
      "xmltype 11 doc role 2 importer 1 group components 12:1:1\n"
      "xmltype 12 ship role 3 group components 13:1:1\n"
      "xmltype 13 content role 8 group components 17:0:1\n"
      "xmltype 17 USAddr role 3 xsi group components 18:1:1\n"
      "xmltype 18 content role 8 group components 19:1:1,20:1:1\n"
      "xmltype 19 street role 3\n"
      "xmltype 20 zip role 3\n";
  Map m(decl, {{"ship.xsd", kShipXsd}});
  // The braces clear the whole structure first, so an entry not bound below stays null instead of
  // holding a random address.
  CoreXmlOutputEntries entries{};
  entries.groupStart = reinterpret_cast<xmlcard::test::Entry>(layer().sym("HandleGroupStart"));
  entries.itemData = reinterpret_cast<xmlcard::test::Entry>(layer().sym("HandleItemData"));
  entries.groupEnd = reinterpret_cast<xmlcard::test::Entry>(layer().sym("HandleGroupEnd"));
  // Writes the output card of an instance with the layer's group and item entries. The value at
  // index 3 is the text of id, type 3, and the other places are null because those types only hold
  // other types.
  auto write = [&](Instance& in) {
    const char* values[4] = {nullptr, nullptr, nullptr, "5"};
    uint32_t lengths[4] = {0, 0, 0, 1};
    std::string out(4096, '\0');
    char err[200] = "";
    long n = CoreXmlInstanceWriteCard(in.inst, 1, 1, &entries, values, lengths, 4, out.data(), out.size(), err,
                                      sizeof err);
    EXPECT_GE(n, 0) << err;
    // A negative result means failure. It is turned into an empty string, since cast to size_t it
    // would ask for an enormous one.
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
  };
  Instance reader(m);
  // The prefix is si instead of the usual xsi, so the expected output shows that the document's
  // own prefix is carried over and not a fixed one. The 2 selects the input card of the map.
  auto r = reader.validate(
      "<ship xmlns:si='http://www.w3.org/2001/XMLSchema-instance'><to si:type='USAddr'><street>s</street>"
      "<zip>z</zip></to></ship>",
      2);
  ASSERT_EQ(r.rc, 0) << r.trace;
  EXPECT_NE(r.reports.find("begin 17 "), std::string::npos) << r.reports;
  EXPECT_EQ(write(reader),
            "<o:order xmlns:o=\"urn:o\" xmlns:si=\"http://www.w3.org/2001/XMLSchema-instance\">\n<o:id>5</o:id>\n"
            "</o:order>\n");
  // A second instance of the same map that has parsed nothing. Its output has no si declaration,
  // which shows that the prefix is kept with the instance and not with the map.
  Instance other(m);
  EXPECT_EQ(write(other), "<o:order xmlns:o=\"urn:o\">\n<o:id>5</o:id>\n</o:order>\n");
}

// An engine type that includes itself (an abstract element in its own
// substitution group): lookups stop at a bounded depth, the parse goes on.
TEST(Objects, SelfIncludingTypeTreeEndsTheLookup) {
  // Type 4 lists itself as its only substitute and there is no type for circle. A lookup for
  // circle that followed components without a bound would go round in type 4 for ever. The parse
  // is expected to end with 0 and without a report for type 4.
  const std::string tree =
      "xmlcard 1 name Shapes kind xsd location shapes.xsd root 1\n"
      "xmltype 1 doc role 2 importer 1 group components 2:1:1\n"
      "xmltype 2 shapes role 3 group components 3:1:1\n"
      "xmltype 3 content role 8 group components 4:1:0\n"
      "xmltype 4 shape role 3 abstract substitution group components 4:0:1\n";
  Map m(tree, {{"shapes.xsd", kShapesXsd}});
  Instance in(m);
  auto r = in.validate("<shapes><circle>r</circle></shapes>");
  EXPECT_EQ(r.rc, 0) << r.trace;
  EXPECT_EQ(r.reports.find("begin 4 "), std::string::npos) << r.reports;
}

// A recursive element type under a card nested 60,000 deep (the depth bound
// raised for it): the type tree the parse built is as deep as the card, and
// the instance and the map are freed on a thread of the default stack size,
// which a destructor calling itself once per level would overflow.
TEST(Objects, ADeepTypeTreeIsFreedOnAThreadOfDefaultStack) {
  // Type 2 holds the content group 3, which holds type 2 again, so the declaration is a loop of
  // two types while the tree built during a parse grows by one element and one group for each
  // level of the card.
  const std::string tree =
      "xmlcard 1 name Deep kind xsd location deep.xsd root 1\n"
      "xmltype 1 doc role 2 importer 1 group components 2:1:1\n"
      "xmltype 2 a role 3 group components 3:1:1\n"
      "xmltype 3 content role 8 group components 2:0:1\n";
  const std::string schema = xsd(
      "<xs:element name='a'><xs:complexType><xs:sequence>\n"
      " <xs:element ref='a' minOccurs='0'/>\n"
      "</xs:sequence></xs:complexType></xs:element>\n");
  constexpr size_t kDepth = 60000;
  std::string card;
  for (size_t i = 0; i < kDepth; ++i) card += "<a>";
  for (size_t i = 0; i < kDepth; ++i) card += "</a>";
  // The limit is raised before the map and the instance are created, so it is in force whenever
  // the layer reads it. It is removed right after the parse and before the first ASSERT, so an
  // early return cannot leave it set for later tests.
  setenv("QRX_XML_MAX_DEPTH", "100000", 1);
  // The map and the instance are held by pointers so that they can be destroyed on another thread
  // instead of at the end of this scope.
  auto m = std::make_unique<Map>(tree, std::vector<std::pair<std::string, std::string>>{{"deep.xsd", schema}});
  auto in = std::make_unique<Instance>(*m);
  auto r = in->validate(card);
  unsetenv("QRX_XML_MAX_DEPTH");
  ASSERT_EQ(r.rc, 0) << r.trace.substr(0, 400);
  // The deepest element was reported: the tree reached the card's depth.
  EXPECT_NE(r.reports.rfind("begin 2 " + std::to_string(3 * (kDepth - 1))), std::string::npos)
      << r.reports.substr(r.reports.size() > 400 ? r.reports.size() - 400 : 0);
  // The instance goes first, since its destructor still uses the layer and was made from the map.
  // The join keeps the captured pointers valid for the thread and orders the checks below after
  // both resets.
  std::thread([&] {
    in.reset();
    m.reset();
  }).join();
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(m, nullptr);
}
