// The values the map receives, compared with what other readers make of
// the same bytes. The earlier tables compare verdicts and positions; these
// compare values:
// - input cards: for every encoding the layer takes and every reference
//   form (character references at the start, middle and end of text,
//   predefined and internal entities, entities and attribute defaults of the
//   card's DTD, white-space normalization of attributes, line ends), the
//   engine's value records (what the stand-in keeps of each object: the
//   value the layer handed over, else the card's own bytes) hold expat's
//   parsed text in the card's encoding; a value the encoding cannot write
//   fails the card with the reason instead of reaching the map as a
//   substitute;
// - output cards: every card written is well-formed for xmllint and expat
//   reads its data back as it went in; data that is not whole characters of
//   the card's encoding, or holds a character XML 1.0 cannot carry, fails
//   the item with the reason.
// The layer is loaded by name and called through its entries, as the
// runtime calls it.
#include <expat.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unicode/ucnv.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "exitparam.h"
#include "platform/coreapi_xml.h"
#include "tests/support/testenv.h"
#include "xmlcard/tests/expat_icu.h"
#include "xmlcard/tests/layer_fixture.h"

using qrx::test::TempDir;
using xmlcard::test::layer;
using xmlcard_test::ExpatIcu;

namespace {

// ------------------------------------------------------------ helpers

// Text from encoding `from` to encoding `to` (ICU's names), nothing
// substituted; false when a character cannot be read or written.
bool Convert(const char* from, const char* to, const std::string& in, std::string& out) {
  out.clear();
  UErrorCode st = U_ZERO_ERROR;
  UConverter* src = ucnv_open(from, &st);
  UConverter* dst = U_SUCCESS(st) ? ucnv_open(to, &st) : nullptr;
  bool ok = U_SUCCESS(st);
  if (ok) {
    ucnv_setToUCallBack(src, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
    ucnv_setFromUCallBack(dst, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
    std::u16string units(in.size() * 2 + 8, u'\0');
    const int32_t n = ucnv_toUChars(src, units.data(), int32_t(units.size()), in.data(), int32_t(in.size()), &st);
    if (U_SUCCESS(st)) {
      out.assign(size_t(n) * 4 + 8, '\0');
      const int32_t k = ucnv_fromUChars(dst, out.data(), int32_t(out.size()), units.data(), n, &st);
      out.resize(U_SUCCESS(st) ? size_t(k) : 0);
    }
    ok = U_SUCCESS(st);
  }
  if (src) ucnv_close(src);
  if (dst) ucnv_close(dst);
  return ok;
}

// Bytes for a failure message: printable ASCII as it is, the rest as \xHH.
std::string Shown(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += char(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// What expat reads in a card: the root's attributes (those the DTD gives
// included) and the text of each element, by name. The card's DTD is read
// from `dir` when the DOCTYPE names it.
struct ExpatReading {
  bool ok = false;
  std::string error;
  std::map<std::string, std::string> attributes;  // of the root element
  std::map<std::string, std::string> text;        // by element name
};

ExpatReading ReadWithExpat(const std::string& bytes, const std::string& dir) {
  ExpatReading r;
  ExpatIcu icu;
  XML_Parser p = XML_ParserCreate(nullptr);
  struct Ctx {
    ExpatReading* r;
    std::string dir;
    std::vector<std::string> open;
  } ctx{&r, dir, {}};
  XML_SetUserData(p, &ctx);
  XML_SetUnknownEncodingHandler(p, ExpatIcu::handler, &icu);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_ALWAYS);
  XML_SetExternalEntityRefHandler(
      p, [](XML_Parser parser, const XML_Char* context, const XML_Char*, const XML_Char* systemId,
            const XML_Char*) -> int {
        auto* c = static_cast<Ctx*>(XML_GetUserData(parser));
        const std::string text = qrx::test::ReadFile(c->dir + "/" + systemId);
        XML_Parser ext = XML_ExternalEntityParserCreate(parser, context, nullptr);
        const int ok = XML_Parse(ext, text.data(), int(text.size()), 1) == XML_STATUS_OK;
        XML_ParserFree(ext);
        return ok ? XML_STATUS_OK : XML_STATUS_ERROR;
      });
  XML_SetElementHandler(
      p,
      [](void* d, const XML_Char* name, const XML_Char** atts) {
        auto* c = static_cast<Ctx*>(d);
        if (c->open.empty())
          for (size_t i = 0; atts[i]; i += 2) c->r->attributes[atts[i]] = atts[i + 1];
        c->open.push_back(name);
        c->r->text[name];  // an element without text has an empty one
      },
      [](void* d, const XML_Char*) { static_cast<Ctx*>(d)->open.pop_back(); });
  XML_SetCharacterDataHandler(p, [](void* d, const XML_Char* s, int n) {
    auto* c = static_cast<Ctx*>(d);
    if (!c->open.empty()) c->r->text[c->open.back()].append(s, size_t(n));
  });
  r.ok = XML_Parse(p, bytes.data(), int(bytes.size()), 1) == XML_STATUS_OK;
  if (!r.ok)
    r.error = std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
              std::to_string(XML_GetCurrentLineNumber(p));
  XML_ParserFree(p);
  return r;
}

// xmllint's word on `bytes` as a document: true when well-formed.
bool XmllintWellFormed(const std::string& bytes, const TempDir& dir, std::string* why) {
  const std::string file = dir / "lint.xml";
  qrx::test::WriteFile(file, bytes);
  const std::string out = dir / "lint.txt";
  const std::string command = "xmllint --noout --nonet '" + file + "' >'" + out + "' 2>&1";
  const int status = std::system(command.c_str());
  *why = qrx::test::ReadFile(out);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One map: its declaration lines and the grammar files beside it.
struct Map {
  TempDir dir{"xmlvalues"};
  CoreXmlMap* map = nullptr;
  Map(const std::string& decl, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, text] : files) qrx::test::WriteFile(dir / name, text);
    char err[200] = "";
    map = CoreXmlMapCreate(decl.c_str(), (dir / "map.qmc").c_str(), err, sizeof err);
    EXPECT_NE(map, nullptr) << err;
  }
  ~Map() {
    EXITPARAM ep;
    ExitParamInit(&ep);
    ep.lpInternal = CoreXmlMapSet(map);
    layer().call("TerminateMap", &ep);
    CoreXmlMapFree(map);
  }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
};

// One instance of a map, validating input cards and writing output cards
// through the layer's entries.
struct Instance {
  CoreXmlInstance* inst;
  explicit Instance(Map& m) : inst(CoreXmlInstanceCreate(m.map)) {}
  ~Instance() {
    EXITPARAM fr;
    CoreXmlInstanceFillRecord(inst, &fr);
    layer().call("HandleXMLFreeInstance", &fr);
    CoreXmlInstanceFree(inst);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  struct Result {
    int rc = 0;
    std::string trace;
  };
  Result validate(const std::string& data, uint16_t card = 1, uint32_t base = 0) {
    CoreXmlInstanceSetCard(inst, card, data.data(), data.size(), base);
    EXITPARAM ep;
    CoreXmlInstanceFillRecord(inst, &ep);
    layer().call("ValidateXMLInput", &ep);
    Result r;
    r.rc = ep.nReturn;
    r.trace = ep.szErrMsg;
    if (ep.lpDataFromApp) r.trace += std::string("\n") + std::string(static_cast<const char*>(ep.lpDataFromApp), ep.dwFromLen);
    std::free(ep.lpDataFromApp);
    return r;
  }
  // The data the map has of the last object of `type`, or false.
  bool object(uint16_t type, std::string& data) {
    const char* bytes = nullptr;
    uint32_t length = 0;
    if (!CoreXmlInstanceObject(inst, type, nullptr, &bytes, &length)) return false;
    data.assign(bytes, length);
    return true;
  }
  // Output card `card` from root type 1 with values by type: the card's
  // bytes, or "error: <message>".
  std::string write(uint16_t card, const std::map<uint16_t, std::string>& values) {
    static const auto entry = [](const char* name) { return reinterpret_cast<xmlcard::test::Entry>(layer().sym(name)); };
    CoreXmlOutputEntries entries{};
    entries.groupStart = entry("HandleGroupStart");
    entries.itemData = entry("HandleItemData");
    entries.groupEnd = entry("HandleGroupEnd");
    std::vector<const char*> ptrs(CoreXmlInstanceTypeCount(inst), nullptr);
    std::vector<uint32_t> lens(ptrs.size(), 0);
    for (const auto& [type, v] : values) {
      ptrs[type] = v.data();
      lens[type] = uint32_t(v.size());
    }
    std::string out(1 << 16, '\0');
    char err[300] = "";
    const long n = CoreXmlInstanceWriteCard(inst, card, 1, &entries, ptrs.data(), lens.data(), ptrs.size(),
                                            out.data(), out.size(), err, sizeof err);
    if (n < 0) return std::string("error: ") + err;
    out.resize(size_t(n));
    return out;
  }
};

// ------------------------------------------------------------ input cards

// An XML Schema card <r a=".." b=".."><c>..</c></r>, every value a string.
const char* const kSchemaTree =
    "xmlcard 1 name V kind xsd location v.xsd root 1\n"
    "xmltype 1 doc role 2 importer 1 group components 2:1:1\n"
    "xmltype 2 r role 3 group components 3:1:1,4:1:1\n"
    "xmltype 3 attrs role 10 group components 5:0:1,6:0:1\n"
    "xmltype 4 content role 8 group components 7:1:1\n"
    "xmltype 5 a role 4\n"
    "xmltype 6 b role 4\n"
    "xmltype 7 c role 3\n";
const char* const kSchema =
    "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
    "<xs:element name='r'><xs:complexType><xs:sequence><xs:element name='c' type='xs:string'/></xs:sequence>"
    "<xs:attribute name='a' type='xs:string'/><xs:attribute name='b' type='xs:string'/>"
    "</xs:complexType></xs:element></xs:schema>";
const std::map<std::string, uint16_t> kSchemaTypes = {{"@a", 5}, {"@b", 6}, {"c", 7}};

// A DTD card of the same shape whose DTD declares entities, an attribute
// default that holds one, and a tokenized attribute.
const char* const kDtdTree =
    "xmlcard 1 name D kind dtd location \"r r.dtd\" root 1\n"
    "xmltype 1 doc role 2 importer 2 group components 2:0:1,3:1:1\n"
    "xmltype 2 dt role 15\n"
    "xmltype 3 r role 3 group components 4:1:1,5:1:1\n"
    "xmltype 4 attrs role 10 group components 6:0:1,7:0:1,8:0:1\n"
    "xmltype 5 content role 8 group components 9:1:1\n"
    "xmltype 6 a role 4\n"
    "xmltype 7 d role 4\n"
    "xmltype 8 t role 4\n"
    "xmltype 9 c role 3\n";
const char* const kDtd =
    "<!ENTITY co \"ACME\">\n"
    "<!ENTITY eacute \"&#233;\">\n"
    "<!ELEMENT r (c)>\n"
    "<!ATTLIST r a CDATA #IMPLIED d CDATA \"dflt &co;\" t NMTOKENS #IMPLIED>\n"
    "<!ELEMENT c (#PCDATA)>\n";
const std::map<std::string, uint16_t> kDtdTypes = {{"@a", 6}, {"@d", 7}, {"@t", 8}, {"c", 9}};
// The DOCTYPE of every DTD card: the card's DTD named (so that expat reads
// it too) and an internal subset with entities of the document's own.
const char* const kDocType = "<!DOCTYPE r SYSTEM \"r.dtd\" [<!ENTITY e \"inner\"><!ENTITY nl \"x&#13;&#10;y\">]>\n";

struct Encoding {
  const char* icu;       // ICU's name for the bytes
  const char* declared;  // the declaration's name
  const char* bom;
  const char* read;      // the encoding the parser reads the bytes in
  bool expatReads;       // else expat reads the same document in UTF-8
};

// Every encoding the layer takes: the Unicode forms, one-byte and multi-byte
// ASCII-based encodings; and a UTF-8 card declared "UTF-16", which the
// parser reads as UTF-8 (with a warning).
const Encoding kEncodings[] = {
    {"UTF-8", "UTF-8", "", "UTF-8", true},
    {"UTF-8", "UTF-8", "\xEF\xBB\xBF", "UTF-8", true},
    {"UTF-16LE", "UTF-16", "\xFF\xFE", "UTF-16LE", true},
    {"UTF-16BE", "UTF-16", "\xFE\xFF", "UTF-16BE", true},
    {"UTF-16LE", "UTF-16", "", "UTF-16LE", true},
    {"UTF-16BE", "UTF-16", "", "UTF-16BE", true},
    {"UTF-32LE", "UCS-4LE", "", "UTF-32LE", false},
    {"UTF-32BE", "UCS-4BE", "", "UTF-32BE", false},
    {"ISO-8859-1", "ISO-8859-1", "", "ISO-8859-1", true},
    {"windows-1252", "windows-1252", "", "windows-1252", true},
    {"ISO-8859-15", "ISO-8859-15", "", "ISO-8859-15", true},
    {"windows-1251", "windows-1251", "", "windows-1251", true},
    {"US-ASCII", "US-ASCII", "", "US-ASCII", true},
    {"Shift_JIS", "Shift_JIS", "", "Shift_JIS", true},
    {"EUC-JP", "EUC-JP", "", "EUC-JP", true},
    {"EUC-KR", "EUC-KR", "", "EUC-KR", true},
    {"Big5", "Big5", "", "Big5", true},
    {"GB18030", "GB18030", "", "GB18030", false},
    {"UTF-8", "UTF-16", "", "UTF-8", false},
};

struct Form {
  const char* label;
  bool dtd;                    // the DTD card, else the XML Schema card
  std::string c;               // the element's content as written (UTF-8)
  std::vector<std::pair<std::string, std::string>> attributes;  // as written
  // A DTD card's own DOCTYPE when not kDocType ("-": none). The layer reads
  // such a card with the card's DTD as the external subset; expat is given
  // the DOCTYPE that names it.
  const char* doctype = nullptr;
  const char* expatDoctype = nullptr;
};

const std::vector<Form>& Forms() {
  static const std::vector<Form> forms = {
      {"plain text", false, "plain", {{"a", "v"}}},
      {"characters outside ASCII written as they are", false, "caf\xC3\xA9 \xE8\xA1\xA8", {{"a", "\xC3\xA9t\xC3\xA9"}}},
      {"a character reference at the start", false, "&#65;BC", {{"a", "&#65;BC"}}},
      {"a number that begins with a reference", false, "&#52;2", {{"a", "&#x34;2"}}},
      {"a character reference in the middle", false, "A&#66;C", {{"a", "A&#x42;C"}}},
      {"a character reference at the end", false, "AB&#67;", {{"a", "AB&#x43;"}}},
      {"references to characters outside ASCII", false, "&#xE9;t&#233;", {{"a", "&#xE9;"}}},
      {"a reference to a character outside the BMP", false, "&#x1F602;", {{"a", "x&#x1F602;"}}},
      {"a reference to the euro sign", false, "&#8364;", {{"a", "&#x20AC;"}}},
      {"a reference after ASCII text", false, "caf&#233;", {{"b", "caf&#233;"}}},
      {"predefined entities", false, "&amp;x&lt;y&gt;", {{"a", "&quot;q&apos;&amp;"}}},
      {"only a predefined entity", false, "&lt;", {{"a", "&gt;"}, {"b", "&amp;"}}},
      {"a CDATA section", false, "<![CDATA[<&>]]>x", {}},
      {"line ends in text", false, "a\r\nb\rc\nd", {}},
      {"a line end at the start of text", false, "\r\nx", {}},
      {"text of a reference to a blank only", false, "&#32;", {}},
      {"text of a line end only", false, "\r\n", {}},
      {"text of blanks around a comment", false, " <!-- x --> ", {}},
      {"text of blanks written as they are", false, "  ", {}},
      {"a reference to a blank at the end", false, "a&#32;", {}},
      {"a CR by reference at the end", false, "&#65;BC&#13;", {}},
      {"blanks by reference between text", false, "a&#32;&#9;b", {}},
      {"white space in attributes", false, "x", {{"a", "x\ty\nz\r\nw"}, {"b", "\t"}}},
      {"white space in attributes by reference", false, "x", {{"a", "x&#9;y&#10;z&#13;w"}, {"b", "&#13;&#10;"}}},
      {"an entity of the document's own at the start", true, "&e;x", {{"a", "&e;"}}},
      {"an entity of the card's DTD as long as its reference", true, "&co;", {{"a", "&co;"}}},
      {"an entity of the card's DTD made by a character reference", true, "caf&eacute;", {}},
      {"an entity holding line ends by reference", true, "&nl;", {{"a", "&nl;"}}},
      {"an attribute default of the card's DTD", true, "x", {}},
      {"a tokenized attribute normalized", true, "x", {{"t", "  x   y  "}}},
      {"a tokenized attribute with line ends", true, "x", {{"t", "\tx\r\ny\r"}}},
      {"line ends in a DTD card", true, "a\r\nb\rc", {{"a", "p\r\nq"}}},
      {"plain text in a DTD card", true, "plain", {{"a", "v"}}},
      {"a DTD card without a DOCTYPE", true, "&#65;b\r\nc", {{"a", "x\ty&#65;"}, {"t", "tok"}}, "-",
       "<!DOCTYPE r SYSTEM \"r.dtd\">"},
      {"a DTD card whose DOCTYPE names no DTD", true, "&e;&#65; z", {{"a", "&co;"}}, "<!DOCTYPE r [<!ENTITY e \"in\">]>",
       "<!DOCTYPE r SYSTEM \"r.dtd\" [<!ENTITY e \"in\">]>"},
  };
  return forms;
}

std::string DocumentOf(const Form& f, const char* declared, bool forExpat = false) {
  std::string doc = std::string("<?xml version=\"1.0\" encoding=\"") + declared + "\"?>\n";
  if (f.dtd) doc += !f.doctype ? kDocType : forExpat ? f.expatDoctype : std::strcmp(f.doctype, "-") == 0 ? "" : f.doctype;
  doc += "<r";
  for (const auto& [name, value] : f.attributes) doc += " " + name + "=\"" + value + "\"";
  doc += "><c>" + f.c + "</c></r>";
  return doc;
}

}  // namespace

// What the map receives from each card (the value the layer handed over,
// else the card's own bytes) is expat's reading of the card, in the
// encoding the parser read the card in; a reference to a character that
// encoding cannot write fails the card with the reason.
TEST(Values, TheMapReceivesWhatExpatReadsInEveryEncodingAndReferenceForm) {
  Map schema(kSchemaTree, {{"v.xsd", kSchema}});
  Map dtd(kDtdTree, {{"r.dtd", kDtd}});
  Instance schemaCard(schema), dtdCard(dtd);
  size_t rows = 0, refused = 0;
  for (const Encoding& enc : kEncodings) {
    for (const Form& form : Forms()) {
      const std::string label = std::string(form.label) + " in " + enc.icu + (*enc.bom ? " with a byte-order mark" : "") +
                                " declared " + enc.declared;
      SCOPED_TRACE(label);
      const std::string doc = DocumentOf(form, enc.declared);
      std::string body;
      // Characters written as they are that the encoding lacks: no card.
      if (!Convert("UTF-8", enc.icu, doc, body)) continue;
      const std::string card = enc.bom + body;
      Map& map = form.dtd ? dtd : schema;
      Instance& inst = form.dtd ? dtdCard : schemaCard;
      const auto& types = form.dtd ? kDtdTypes : kSchemaTypes;

      ExpatReading want;
      std::string expatCard;
      if (enc.expatReads && (!form.doctype || Convert("UTF-8", enc.icu, DocumentOf(form, enc.declared, true), expatCard))) {
        want = ReadWithExpat(form.doctype ? enc.bom + expatCard : card, map.dir.path());
      } else {
        // The same document in UTF-8, declared so.
        want = ReadWithExpat(DocumentOf(form, "UTF-8", true), map.dir.path());
      }
      ASSERT_TRUE(want.ok) << "expat: " << want.error;
      // The values as the engine takes them: in the encoding the parser read.
      std::map<uint16_t, std::string> expected;
      bool writable = true;
      for (const auto& [key, type] : types) {
        const bool attribute = key[0] == '@';
        const auto& from = attribute ? want.attributes : want.text;
        auto it = from.find(attribute ? key.substr(1) : key);
        if (it == from.end()) continue;
        std::string bytes;
        if (!Convert("UTF-8", enc.read, it->second, bytes)) writable = false;
        expected[type] = bytes;
      }
      // The card alone, and (in the first encodings) behind other data in
      // the card, its XML text starting at a base offset.
      for (uint32_t base : {0u, 5u}) {
        if (base != 0 && &enc - kEncodings > 2) break;
        SCOPED_TRACE("base offset " + std::to_string(base));
        ++rows;
        Instance::Result r = inst.validate(std::string(base, 'H') + card, 1, base);
        if (!writable) {
          ++refused;
          EXPECT_EQ(r.rc, -1) << r.trace;
          EXPECT_NE(r.trace.find("which the card's encoding"), std::string::npos) << r.trace;
          EXPECT_NE(r.trace.find("cannot write"), std::string::npos) << r.trace;
          continue;
        }
        // A declaration that contradicts the bytes gives a warning.
        if (std::string(enc.icu) == "UTF-8" && std::string(enc.declared) == "UTF-16") EXPECT_GT(r.rc, 0) << r.trace;
        else EXPECT_EQ(r.rc, 0) << r.trace;
        for (const auto& [key, type] : types) {
          SCOPED_TRACE(key);
          std::string got;
          const bool present = inst.object(type, got);
          auto it = expected.find(type);
          if (it == expected.end()) {
            EXPECT_FALSE(present) << Shown(got);
            continue;
          }
          EXPECT_TRUE(present);
          EXPECT_EQ(Shown(got), Shown(it->second));
        }
      }
    }
  }
  // Every form ran in most encodings, and some were refused.
  EXPECT_GT(rows, Forms().size() * 10);
  EXPECT_GT(refused, 0u);
}

// ------------------------------------------------------------ output cards

namespace {

// <?xml version=".." encoding=".."?> <row n=".."> <v>..</v> </row>
const char* const kOutputTree =
    "xmlcard 1 name Out\n"
    "xmltype 1 doc role 2 group components 2:1:1,3:1:1\n"
    "xmltype 2 decl role 14 group components 4:1:1,5:1:1\n"
    "xmltype 3 row role 3 group components 7:1:1,6:1:1\n"
    "xmltype 4 version role 4%\n"
    "xmltype 5 encoding role 4%\n"
    "xmltype 6 v role 3\n"
    "xmltype 7 attrs role 10 group components 8:1:1\n"
    "xmltype 8 n role 4\n";

struct OutputEncoding {
  const char* icu;
  const char* charset;  // the declaration's character set: the whole card is in it; else an "encoding" item
};
const OutputEncoding kOutputEncodings[] = {
    {"UTF-8", ""}, {"ISO-8859-1", ""}, {"windows-1252", ""}, {"Shift_JIS", ""},
    {"UTF-16LE", " charset 9"}, {"UTF-16BE", " charset 3"},
};

struct Data {
  const char* label;
  std::string bytes;
  const char* only;  // the bytes are in this encoding only (else UTF-8, converted)
};

const std::vector<Data>& OutputData() {
  static const std::vector<Data> rows = {
      {"plain text", "abc", nullptr},
      {"the five characters XML escapes", "a<b&c>'\"d", nullptr},
      {"a CR", "a\rb", nullptr},
      {"a CR LF", "a\r\nb\r\n", nullptr},
      {"TAB and LF", "\tx\ny\t", nullptr},
      {"blanks around", "  x  ", nullptr},
      {"DEL and a C1 control", "a\x7F\xC2\x85z", nullptr},
      {"characters outside ASCII", "caf\xC3\xA9 \xE2\x82\xAC \xE8\xA1\xA8", nullptr},
      {"a character outside the BMP", "\xF0\x9F\x98\x80", nullptr},
      {"NUL", std::string("a\0b", 3), nullptr},
      {"0x01", "a\x01", nullptr},
      {"a form feed", "a\x0C", nullptr},
      {"ESC", "\x1B[0m", nullptr},
      {"U+FFFE", "\xEF\xBF\xBE", nullptr},
      {"U+FFFF", "x\xEF\xBF\xBF", nullptr},
      {"a byte that is no UTF-8", "\xFF", "UTF-8"},
      {"Latin-1 bytes in UTF-8", "caf\xE9", "UTF-8"},
      {"a sequence cut short", "ab\xC3", "UTF-8"},
      {"an overlong form", "\xC0\xAF", "UTF-8"},
      {"a surrogate in UTF-8", "\xED\xA0\x80", "UTF-8"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "UTF-8"},
      {"an odd number of bytes", std::string("a\0b", 3), "UTF-16LE"},
      {"a lone surrogate", std::string("a\0\x00\xD8z\0", 6), "UTF-16LE"},
      {"a lone surrogate", std::string("\0a\xD8\x00\0z", 6), "UTF-16BE"},
      {"a lead byte alone", "a\x81", "Shift_JIS"},
  };
  return rows;
}

// Whether XML 1.0 can carry every character of `utf8`.
bool XmlCharacters(const std::string& utf8) {
  std::string utf32;
  if (!Convert("UTF-8", "UTF-32LE", utf8, utf32)) return false;
  for (size_t i = 0; i + 4 <= utf32.size(); i += 4) {
    uint32_t c = 0;
    std::memcpy(&c, utf32.data() + i, 4);
    const bool ok = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
                    (c >= 0x10000 && c <= 0x10FFFF);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Every output card written is well-formed for xmllint, and expat reads
// each value back as it went in (a CR, and TAB and LF in an attribute,
// included); data that is not whole characters of the card's encoding, or
// holds a character XML 1.0 cannot carry, fails the item with the reason.
TEST(Values, OutputCardsAreWellFormedAndReadBackToTheirData) {
  ASSERT_EQ(std::system("xmllint --version >/dev/null 2>&1"), 0) << "xmllint (libxml2-utils) is needed";
  TempDir lint("xmllint");
  size_t written = 0, refused = 0;
  for (const OutputEncoding& enc : kOutputEncodings) {
    std::string tree = kOutputTree;
    for (size_t at; (at = tree.find('%')) != std::string::npos;) tree.replace(at, 1, enc.charset);
    Map map(tree, {});
    Instance inst(map);
    const bool whole = *enc.charset != 0;
    for (const Data& row : OutputData()) {
      if (row.only && std::strcmp(row.only, enc.icu) != 0) continue;
      SCOPED_TRACE(std::string(row.label) + " in " + enc.icu);
      std::string data = row.bytes;
      if (!row.only && !Convert("UTF-8", enc.icu, row.bytes, data)) continue;  // characters the encoding lacks
      // What a reader should get back, and what the layer should say.
      std::string text;
      const char* reason = nullptr;
      if (!Convert(enc.icu, "UTF-8", data, text)) reason = "is not whole characters of the card's encoding";
      else if (!XmlCharacters(text)) reason = "a character XML 1.0 cannot carry";
      std::map<uint16_t, std::string> values = {{6, data}, {8, data}};
      std::string version = "1.0", name = enc.icu;
      if (whole) {
        Convert("UTF-8", enc.icu, "1.0", version);
        Convert("UTF-8", enc.icu, enc.icu, name);
      }
      values[4] = version;
      values[5] = name;
      const std::string card = inst.write(1, values);
      if (reason) {
        ++refused;
        EXPECT_EQ(card.rfind("error: -1 XML output: the data of type ", 0), 0u) << Shown(card);
        EXPECT_NE(card.find(reason), std::string::npos) << Shown(card);
        continue;
      }
      ++written;
      ASSERT_EQ(card.rfind("error", 0), std::string::npos) << card;
      std::string why;
      EXPECT_TRUE(XmllintWellFormed(card, lint, &why)) << why << Shown(card);
      const ExpatReading back = ReadWithExpat(card, lint.path());
      ASSERT_TRUE(back.ok) << back.error << "\n" << Shown(card);
      EXPECT_EQ(Shown(back.text.count("v") ? back.text.at("v") : "(none)"), Shown(text)) << Shown(card);
      EXPECT_EQ(Shown(back.attributes.count("n") ? back.attributes.at("n") : "(none)"), Shown(text)) << Shown(card);
    }
  }
  EXPECT_GT(written, 30u);
  EXPECT_GT(refused, 30u);
}
