// Positions the layer reports, checked against an independent reading of
// the card bytes (independent_reader.h) for many documents in every input
// encoding form, and against the worked values of the scanner's rules.
#include <expat.h>
#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <map>

#include "card_harness.h"
#include "expat_icu.h"
#include "tests/support/testenv.h"
#include "independent_reader.h"

using namespace xmlcard_test;
using xmlcard::ParseEvent;

namespace {

// The layer's events reduced to what the independent reading produces:
// consecutive pieces of one text run merged (a run is cut at references).
std::vector<Expected> reduce(const std::vector<Recorded>& events) {
  std::vector<Expected> out;
  bool inRun = false;
  for (const auto& r : events) {
    switch (r.kind) {
      case ParseEvent::StartElement: {
        Expected x(Expected::Start, r.name, r.pos.tagStart, r.pos.nameEnd, r.pos.tagClose, r.pos.tagContentStart);
        for (size_t i = 0; i < r.attrs.size(); ++i)
          x.attrs.push_back({r.attrNames[i], r.attrs[i].nameOfs, r.attrs[i].rawEndOfs, r.attrs[i].valueOfs,
                             r.attrs[i].valueEndOfs});
        out.push_back(x);
        inRun = false;
        break;
      }
      case ParseEvent::EndElement:
        out.push_back(Expected(Expected::End, r.name, r.pos.endTagStart, r.pos.endTagEnd));
        inRun = false;
        break;
      case ParseEvent::Text:
        if (r.cdata) {
          out.push_back(Expected(Expected::Cdata, "", r.pos.textStart));
          inRun = false;
        } else if (inRun && r.pos.textStart == out.back().a) {
          out.back().b = r.pos.textEnd;
        } else {
          out.push_back(Expected(Expected::Text, "", r.pos.textStart, r.pos.textEnd));
          inRun = true;
        }
        break;
      case ParseEvent::DocType:
        out.push_back(Expected(Expected::DocType, "", r.docTypeStart, r.docTypeEnd));
        inRun = false;
        break;
      default:
        break;
    }
  }
  return out;
}

std::string describe(const Expected& e) {
  static const char* kinds[] = {"start", "end", "text", "cdata", "doctype"};
  std::string s = std::string(kinds[e.kind]) + " " + e.name + " " + std::to_string(e.a) + " " +
                  std::to_string(e.b) + " " + std::to_string(e.c) + " " + std::to_string(e.d);
  for (const auto& a : e.attrs)
    s += " [" + a.name + " " + std::to_string(a.nameOfs) + " " + std::to_string(a.rawEndOfs) + " " +
         std::to_string(a.valueOfs) + " " + std::to_string(a.valueEndOfs) + "]";
  return s;
}

// Attributes the grammar supplied have no raw counterpart: all offsets 0.
void dropDefaulted(std::vector<Expected>& got, const std::vector<Expected>& want) {
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
    if (got[i].kind != Expected::Start) continue;
    std::vector<Expected::Attr> kept;
    for (const auto& a : got[i].attrs) {
      bool raw = false;
      for (const auto& w : want[i].attrs) raw = raw || w.name == a.name;
      if (raw) kept.push_back(a);
      else EXPECT_TRUE(a.nameOfs == 0 && a.rawEndOfs == 0 && a.valueOfs == 0 && a.valueEndOfs == 0) << a.name;
    }
    got[i].attrs = kept;
  }
}

struct Doc {
  const char* label;
  std::string body;
};

const std::vector<Doc>& docs() {
  static const std::vector<Doc> d = {
      {"namespaces", "<root xmlns=\"urn:x\" xmlns:p=\"urn:p\">\n  <p:item id=\"1\" p:name='two words'>text</p:item>\n"
                     "  <empty/>\n  <e2 a=\"1\" />\n  <n>caf\xC3\xA9 \xC3\xBC</n>\n</root>\n"},
      {"crlf", "<r>\r\n<a>x\r\ny</a>\r\n<b\r\n c='1'\r\n/>\r\n</r>\r\n"},
      {"cdata", "<r>before<![CDATA[in <b> & ]]>after]]&gt;<![CDATA[]]></r>"},
      {"comments and PIs", "<!-- c --><?pi data?>\n<r><!-- inner -->t<?p x?>u<!---->v</r><!-- trailing -->\n<?end?>"},
      {"references", "<r a=\"x&amp;y\" b='&lt;&#65;'>x&amp;y &lt;z&gt; &#65;&#x42;<i>&quot;</i></r>"},
      {"internal entities", "<!DOCTYPE r [\n<!ENTITY e \"val\">\n<!ELEMENT r (#PCDATA|s)*>\n<!ELEMENT s (#PCDATA)>\n<!ATTLIST r d CDATA \"dflt\" k CDATA #IMPLIED>\n<!-- ] > -->\n]>\n"
                            "<r k=\"1\">a&e;b<s>&e;</s></r>"},
      {"non-ASCII names", "<donn\xC3\xA9" "es cl\xC3\xA9=\"\xC3\xA9t\xC3\xA9\">\xC3\xBC<\xC3\xA9 \xC3\xA0='1'/></donn\xC3\xA9" "es>"},
      {"blanks around =", "<r a = \"1\"\n b\t=\t'2' ><q\n/></r  >"},
      {"end tags with blanks", "<a><b></b ><c>x</c\n></a\t>"},
      {"many attributes", "<r><e a1='1' a2='2' a3='3' a4='4' a5='5' a6='6' a7='7' a8='8' a9='9' a10='10' a11='11' a12='12' "
                          "a13='13' a14='14' a15='15' a16='16' a17='17' a18='18' a19='19' a20='20' a21='21' a22='22' "
                          "a23='23' a24='24' a25='25' a26='26' a27='27' a28='28' a29='29' a30='30' a31='31' a32='32' "
                          "a33='33' a34='34'/><f x='&gt;'/></r>"},
  };
  return d;
}

const Enc kEncodings[] = {Enc::Utf8,       Enc::Utf8Bom,    Enc::Utf16LE, Enc::Utf16BE, Enc::Utf16LEBom,
                          Enc::Utf16BEBom, Enc::Latin1, Enc::Ucs4LE, Enc::Ucs4BE};

std::string declFor(Enc e) {
  std::string name = (e == Enc::Latin1)                   ? "ISO-8859-1"
                     : (e == Enc::Utf8 || e == Enc::Utf8Bom) ? "UTF-8"
                     : (e == Enc::Ucs4LE || e == Enc::Ucs4BE) ? encName(e)
                                                              : "UTF-16";
  return "<?xml version=\"1.0\" encoding=\"" + name + "\"?>\n";
}

void compareOne(const Doc& doc, Enc e, bool withDecl, uint32_t base, CardSetup setup = CardSetup{}) {
  SCOPED_TRACE(std::string(doc.label) + " in " + encName(e) + (withDecl ? " with declaration" : "") +
               " at base " + std::to_string(base));
  std::string text = encode((withDecl ? declFor(e) : std::string()) + doc.body, e);
  std::string card = std::string(base, 'H') + text;
  setup.base = base;
  CardRun run = runCard(card, setup);
  ASSERT_EQ(run.ep.nReturn, 0) << run.trace();
  Reading want = readIndependently(text, e, base, false);
  std::vector<Expected> got = reduce(run.events);
  dropDefaulted(got, want.events);
  ASSERT_EQ(got.size(), want.events.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(describe(got[i]), describe(want.events[i])) << "event " << i;
  EXPECT_EQ(run.documentEnd, want.documentEnd);
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.front().kind, ParseEvent::StartDocument);
  uint32_t bom = e == Enc::Utf8Bom ? 3 : (e == Enc::Utf16LEBom || e == Enc::Utf16BEBom) ? 2 : 0;
  EXPECT_EQ(run.events.front().pos.documentStart, base + bom);
}

}  // namespace

TEST(Offsets, EveryDocumentInEveryEncodingMatchesTheBytes) {
  for (const auto& doc : docs())
    for (Enc e : kEncodings) {
      compareOne(doc, e, true, 0);
      compareOne(doc, e, true, 7);
      if (e == Enc::Utf8 || e == Enc::Utf8Bom || e == Enc::Utf16LEBom || e == Enc::Utf16BEBom)
        compareOne(doc, e, false, 0);
    }
}

// The worked values of the scanner's rules.
TEST(Offsets, WorkedExamples) {
  CardSetup at100;
  at100.base = 100;
  {
    CardRun r = runCard(std::string(100, '#') + "<a>x</a>", at100);
    ASSERT_EQ(r.ep.nReturn, 0);
    ASSERT_EQ(r.events.size(), 5u);
    EXPECT_EQ(r.events[0].pos.documentStart, 100u);
    EXPECT_EQ(r.events[1].pos.tagStart, 100u);
    EXPECT_EQ(r.events[2].pos.textStart, 103u);
    EXPECT_EQ(r.events[2].pos.textEnd, 104u);
    EXPECT_EQ(r.events[3].pos.endTagStart, 104u);
    EXPECT_EQ(r.events[3].pos.endTagEnd, 108u);
    EXPECT_EQ(r.documentEnd, 8u);
  }
  {
    CardRun r = runCard(std::string(100, '#') + "\xEF\xBB\xBF<a>x</a>", at100);
    ASSERT_EQ(r.ep.nReturn, 0);
    EXPECT_EQ(r.events[1].pos.tagStart, 103u);
    EXPECT_EQ(r.events[3].pos.endTagEnd, 111u);
    EXPECT_EQ(r.documentEnd, 8u);
  }
  CardSetup plain;
  {
    CardRun r = runCard("<a/>", plain);
    ASSERT_EQ(r.events.size(), 4u);
    EXPECT_EQ(r.events[1].kind, ParseEvent::StartElement);
    EXPECT_EQ(r.events[1].pos.tagStart, 0u);
    EXPECT_EQ(r.events[1].pos.nameEnd, 2u);
    EXPECT_EQ(r.events[1].pos.tagClose, 2u);
    EXPECT_EQ(r.events[1].pos.tagContentStart, 2u);
    EXPECT_EQ(r.events[2].kind, ParseEvent::EndElement);
    EXPECT_EQ(r.events[2].pos.endTagStart, 2u);
    EXPECT_EQ(r.events[2].pos.endTagEnd, 4u);
  }
  {
    CardRun r = runCard("<a></a>", plain);
    EXPECT_EQ(r.events[1].pos.nameEnd, 2u);
    EXPECT_EQ(r.events[1].pos.tagClose, 2u);
    EXPECT_EQ(r.events[1].pos.tagContentStart, 3u);
    EXPECT_EQ(r.events[1].pos.hasAttributes, 0);
  }
  {
    CardRun r = runCard("<a b='1'></a>", plain);
    EXPECT_EQ(r.events[1].pos.nameEnd, 3u);
    EXPECT_EQ(r.events[1].pos.tagClose, 8u);
    EXPECT_EQ(r.events[1].pos.tagContentStart, 9u);
    EXPECT_EQ(r.events[1].pos.hasAttributes, 1);
  }
  {
    CardRun r = runCard("<a></a  >", plain);
    EXPECT_EQ(r.events[2].pos.endTagEnd, 7u);
  }
  for (uint32_t base : {0u, 100u}) {
    CardSetup s;
    s.base = base;
    CardRun r = runCard(std::string(base, '#') + "<e a='1'/>", s);
    ASSERT_EQ(r.events[1].attrs.size(), 1u);
    EXPECT_EQ(r.events[1].attrs[0].nameOfs, base + 4);
    EXPECT_EQ(r.events[1].attrs[0].valueOfs, base + 6);
    EXPECT_EQ(r.events[1].attrs[0].valueEndOfs, base + 7);
    EXPECT_EQ(r.events[1].attrs[0].rawEndOfs, base + 8);
  }
  {
    CardRun r = runCard("<e a='x&amp;y'/>", plain);
    EXPECT_EQ(r.events[1].attrs[0].valueEndOfs - r.events[1].attrs[0].valueOfs, 7u);
  }
  {
    // White space only is not handed over without validation.
    CardRun r = runCard("<a>  </a>", plain);
    for (const auto& e : r.events) EXPECT_NE(e.kind, ParseEvent::Text);
  }
  {
    // UTF-16: the tag's '<' lies two bytes before the position after it.
    CardRun r = runCard(encode("<a>x</a>", Enc::Utf16LEBom), plain);
    EXPECT_EQ(r.events[1].pos.tagStart, 2u);
    EXPECT_EQ(r.events[3].pos.endTagStart, 2u + 8);
    EXPECT_EQ(r.events[3].pos.endTagEnd, 2u + 16);
  }
}

TEST(Offsets, DocTypeExtentWithoutBase) {
  for (uint32_t base : {0u, 5u}) {
    CardSetup s;
    s.base = base;
    s.declaration = "xmlcard 1 name C kind dtd\n";
    CardRun r = runCard(std::string(base, '#') + "<!DOCTYPE r [<!ELEMENT r ANY>]><r/>", s);
    ASSERT_EQ(r.ep.nReturn, 0) << r.trace();
    bool seen = false;
    for (const auto& e : r.events)
      if (e.kind == ParseEvent::DocType) {
        seen = true;
        EXPECT_EQ(e.docTypeStart, 0u);
        EXPECT_EQ(e.docTypeEnd, 31u);
      }
    EXPECT_TRUE(seen);
  }
  CardSetup s;
  CardRun r = runCard("<!DOCTYPE r><r/>", s);
  for (const auto& e : r.events) EXPECT_NE(e.kind, ParseEvent::DocType);
}

TEST(Offsets, StopAfterRootLeavesTrailingDataUnread) {
  CardSetup s;
  s.base = 4;
  s.stopAfterRoot = true;
  CardRun r = runCard("HEAD<r><a>1</a></r>this is not XML <<<", s);
  EXPECT_EQ(r.ep.nReturn, 0) << r.trace();
  EXPECT_EQ(r.documentEnd, 15u);
  EXPECT_EQ(r.events.back().kind, ParseEvent::EndDocument);
}

TEST(Offsets, StopAfterRootStillChecksIdReferences) {
  CardSetup s;
  s.base = 4;
  s.stopAfterRoot = true;
  s.declaration = "xmlcard 1 name C kind dtd\n";
  const std::string dtd = "<!DOCTYPE r [<!ELEMENT r (e*)><!ELEMENT e EMPTY><!ATTLIST e id ID #IMPLIED ref IDREF #IMPLIED>]>";
  CardRun ok = runCard("HEAD" + dtd + "<r><e id='a'/><e ref='a'/></r>NOT XML <<", s);
  EXPECT_EQ(ok.ep.nReturn, 0) << ok.trace();
  CardRun bad = runCard("HEAD" + dtd + "<r><e id='a'/><e ref='b'/></r>NOT XML <<", s);
  EXPECT_EQ(bad.ep.nReturn, -1) << bad.trace();
  EXPECT_NE(bad.trace().find("'b'"), std::string::npos) << bad.trace();
}

TEST(Offsets, TrailingDataAfterXmlTextEndsTheDocument) {
  // Without the stop request, the data behind the root element ends the
  // document when the XML text does not start the card.
  CardSetup s;
  s.base = 4;
  CardRun r = runCard("HEAD<r><a>1</a></r>NEXT RECORD", s);
  EXPECT_EQ(r.ep.nReturn, 0) << r.trace();
  EXPECT_EQ(r.documentEnd, 15u);
  EXPECT_EQ(r.cardStatus, 0);
}

// A DTD card that brings no DOCTYPE is validated against the card's DTD
// through a declaration the layer supplies; positions and error columns
// stay those of the card's own bytes.
TEST(Offsets, SuppliedDocTypeKeepsTheCardsPositions) {
  qrx::test::TempDir dir("xmlcard");
  qrx::test::WriteFile(dir / "r.dtd", "<!ELEMENT r (a|b)*>\n<!ELEMENT a (#PCDATA)>\n<!ELEMENT b EMPTY>\n"
                                      "<!ATTLIST b k CDATA #REQUIRED v CDATA 'dflt'>\n");
  CardSetup s;
  s.declaration = "xmlcard 1 name C kind dtd location \"r " + (dir / "r.dtd") + "\"\n";
  const Doc doc{"supplied DOCTYPE", "<!-- first -->\n<r><a>x</a><b k='1'/>\n<a>y&amp;z</a></r>"};
  for (Enc e : kEncodings) {
    compareOne(doc, e, true, 0, s);
    compareOne(doc, e, true, 9, s);
  }
  {
    CardRun r = runCard("<!-- c -->\n<r><c/></r>", s);
    EXPECT_EQ(r.ep.nReturn, -1);
    // Just past the element's tag, counted in the card's own text.
    EXPECT_NE(r.trace().find("[line: 2 column: 8]"), std::string::npos) << r.trace();
  }
  // Never validated (verification off) or validated only when a grammar is
  // found: the DTD is not read.
  for (const char* decl : {"xmlcard 1 name C kind dtd location \"r /nonexistent/r.dtd\" verify off\n",
                           "xmlcard 1 name C kind dtd\n"}) {
    CardSetup t;
    t.declaration = decl;
    CardRun r = runCard("<r><c/></r>", t);
    EXPECT_EQ(r.ep.nReturn, 0) << decl << r.trace();
  }
}

// A card of several megabytes: the layer drops the bytes it no longer needs
// as it goes, and the positions stay exact to the end.
TEST(Offsets, LargeCardKeepsExactPositions) {
  std::string body = "<list>\n";
  for (int i = 0; body.size() < (3u << 20); ++i)
    body += "  <item n='" + std::to_string(i) + "' k=\"v\">text " + std::to_string(i) +
            " &amp; more<![CDATA[ <cdata> ]]></item><!-- note -->\n";
  body += "</list>\n";
  const Doc doc{"large", body};
  compareOne(doc, Enc::Utf8, true, 11);
  compareOne(doc, Enc::Utf16BEBom, false, 0);
}

// ------------------------------------------------ compared with expat

namespace {

// Where a reader places each start tag and each end tag written as one: 's'
// or 'e' with the byte offset of its '<'.
using Tags = std::vector<std::pair<char, uint32_t>>;

Tags expatTags(const std::string& bytes, bool* ok) {
  Tags tags;
  ExpatIcu icu;
  XML_Parser p = XML_ParserCreate(nullptr);
  struct Ctx {
    XML_Parser p;
    Tags* tags;
  } ctx{p, &tags};
  XML_SetUserData(p, &ctx);
  XML_SetUnknownEncodingHandler(p, ExpatIcu::handler, &icu);
  XML_SetElementHandler(
      p,
      [](void* d, const XML_Char*, const XML_Char**) {
        auto* c = static_cast<Ctx*>(d);
        c->tags->push_back({'s', uint32_t(XML_GetCurrentByteIndex(c->p))});
      },
      [](void* d, const XML_Char*) {
        auto* c = static_cast<Ctx*>(d);
        // An empty-element tag's end has no bytes of its own.
        if (XML_GetCurrentByteCount(c->p) > 0) c->tags->push_back({'e', uint32_t(XML_GetCurrentByteIndex(c->p))});
      });
  *ok = XML_Parse(p, bytes.data(), int(bytes.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return tags;
}

Tags layerTags(const std::vector<Recorded>& events) {
  Tags tags;
  std::vector<bool> empty;
  for (const auto& r : events) {
    if (r.kind == ParseEvent::StartElement) {
      tags.push_back({'s', r.pos.tagStart});
      empty.push_back(r.pos.tagContentStart == r.pos.tagClose);
    } else if (r.kind == ParseEvent::EndElement && !empty.empty()) {
      if (!empty.back()) tags.push_back({'e', r.pos.endTagStart});
      empty.pop_back();
    }
  }
  return tags;
}

// UTF-8 text in encoding `name`, nothing substituted; false when the
// encoding cannot carry every character.
bool encodeIn(const std::string& utf8, const char* name, std::string& out) {
  std::u16string units(utf8.size() + 1, u'\0');
  int32_t n = 0;
  UErrorCode st = U_ZERO_ERROR;
  u_strFromUTF8(units.data(), int32_t(units.size()), &n, utf8.data(), int32_t(utf8.size()), &st);
  if (U_FAILURE(st)) return false;
  UConverter* cnv = ucnv_open(name, &st);
  if (U_FAILURE(st)) return false;
  ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
  out.assign(size_t(n) * 4 + 16, '\0');
  const int32_t k = ucnv_fromUChars(cnv, out.data(), int32_t(out.size()), units.data(), n, &st);
  ucnv_close(cnv);
  if (U_FAILURE(st)) return false;
  out.resize(size_t(k));
  return true;
}

struct Row {
  const char* encoding;  // ICU's name for the bytes
  const char* declared;  // the declaration's name
  const char* bom;       // bytes of a byte-order mark
  bool followed;         // the layer gives offsets (else it refuses the card)
};

// Every input encoding the guide names: the Unicode forms, one-byte and
// multi-byte ASCII-based encodings, and those the layer refuses (EBCDIC code
// pages, the shift-state JIS form). UCS-4, which expat does not read, is
// compared with the independent reading above.
const Row kRows[] = {
    {"UTF-8", "UTF-8", "", true},
    {"UTF-8", "UTF-8", "\xEF\xBB\xBF", true},
    {"UTF-16LE", "UTF-16", "\xFF\xFE", true},
    {"UTF-16BE", "UTF-16", "\xFE\xFF", true},
    {"UTF-16LE", "UTF-16", "", true},
    {"UTF-16BE", "UTF-16", "", true},
    {"ISO-8859-1", "ISO-8859-1", "", true},
    {"windows-1252", "windows-1252", "", true},
    {"ISO-8859-15", "ISO-8859-15", "", true},
    {"US-ASCII", "US-ASCII", "", true},
    {"Shift_JIS", "Shift_JIS", "", true},
    {"EUC-JP", "EUC-JP", "", true},
    {"IBM037", "IBM037", "", false},
    {"IBM1047", "IBM1047", "", false},
    {"IBM500", "IBM500", "", false},
    {"ISO-2022-JP", "ISO-2022-JP", "", false},
};

// Documents for every row: the suite's documents, and Japanese text whose
// Shift_JIS trail bytes are ASCII's '\' and letters.
std::vector<Doc> expatDocs() {
  std::vector<Doc> d = docs();
  d.push_back({"japanese", "<r a='\xE8\xA1\xA8'>\xE8\xA1\xA8\xE7\xA4\xBA<s b=\"\xE3\x82\xBD\">\xE3\x82\xBD</s><t/></r>"});
  return d;
}

}  // namespace

// Where each tag starts, as the layer reports it and as expat reads the
// same bytes, for every document in every encoding the guide names; a card
// in an encoding the layer cannot follow is refused with the reason.
TEST(Offsets, TagPositionsMatchExpatInEveryEncoding) {
  for (const Row& row : kRows) {
    for (const Doc& doc : expatDocs()) {
      SCOPED_TRACE(std::string(doc.label) + " in " + row.encoding + (*row.bom ? " with a byte-order mark" : ""));
      std::string body;
      // A document whose characters the encoding lacks is no row of it.
      if (!encodeIn(std::string("<?xml version=\"1.0\" encoding=\"") + row.declared + "\"?>\n" + doc.body,
                    row.encoding, body))
        continue;
      const std::string card = row.bom + body;
      CardRun run = runCard(card, CardSetup{});
      if (!row.followed) {
        EXPECT_EQ(run.ep.nReturn, -1);
        EXPECT_NE(run.trace().find(std::string("The card's encoding \"") + row.declared + "\""), std::string::npos)
            << run.trace();
        continue;
      }
      ASSERT_EQ(run.ep.nReturn, 0) << run.trace();
      bool ok = false;
      const Tags want = expatTags(card, &ok);
      ASSERT_TRUE(ok) << "expat refused the card";
      EXPECT_EQ(layerTags(run.events), want);
    }
  }
}
