// Fuzz target of the layer's bounds on entity expansion. The input chooses a
// chain of internal entities (each some literal text plus references to the
// one before it) and how often the card's content and its attribute values
// refer to them; the card is validated through ValidateXMLInput as an
// untyped DTD card. The target knows how much text the references produce,
// so it checks both sides: a card past the caps is refused with the layer's
// code and reason, and a card well inside them is accepted.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "exitparam.h"
#include "expansion_budget.h"
#include "parse_driver.h"
#include "platform/coreapi_xml.h"
#include "tests/support/fuzz_scratch.h"

extern "C" int ValidateXMLInput(EXITPARAM* ep);
extern "C" int HandleXMLFreeInstance(EXITPARAM* ep);
extern "C" int InitiateLibrary(int);

namespace {

constexpr int kMaxEntities = 4;
constexpr int kMaxAttributes = 4;
// Expansions one card may ask for. Each one costs the parser a reader of
// its own (a large allocation), so a card near the parser's own count would
// take seconds, minutes under the sanitizers; the caps on text are reached
// with large entities instead, in few expansions.
constexpr uint64_t kMaxExpansions = 200;
static_assert(kMaxExpansions < xmlcard::kEntityExpansionLimit, "the parser's count would refuse first");
constexpr const char* kInvalid = "XMLParser: Input XML data is invalid.";

// Reads the input's bytes in order; past the end every read is zero.
class Bytes {
 public:
  Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  uint8_t u8() { return i_ < n_ ? d_[i_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

// How many characters, and how many expansions, one reference to an entity
// takes (counting the references inside it).
struct Cost {
  uint64_t chars = 0;
  uint64_t expansions = 0;
};

// The card the input describes, with what its references cost.
struct Card {
  std::string text;
  uint64_t expandedChars = 0;  // from references, in content and attributes
  uint64_t expansions = 0;
};

std::string Refs(int entity, uint64_t count) {
  std::string s;
  for (uint64_t i = 0; i < count; ++i) s += "&e" + std::to_string(entity) + ";";
  return s;
}

Card Build(Bytes in) {
  Card card;
  const int entities = 1 + in.u8() % kMaxEntities;
  // The card's own DTD declares the element; the document's subset only
  // its entities.
  std::string subset;
  Cost cost[kMaxEntities];
  for (int e = 0; e < entities; ++e) {
    const unsigned literal = in.u16();
    const unsigned refs = e == 0 ? 0 : in.u8() % 16;
    const char fill = static_cast<char>('a' + in.u8() % 26);
    subset += "<!ENTITY e" + std::to_string(e) + " '" + std::string(literal, fill) + Refs(e - 1, refs) + "'>";
    cost[e].chars = literal + (e ? refs * cost[e - 1].chars : 0);
    cost[e].expansions = 1 + (e ? refs * cost[e - 1].expansions : 0);
  }
  auto use = [&](std::string& out, Bytes& b) {
    const int e = b.u8() % entities;
    uint64_t count = b.u16() % 4097;
    const uint64_t left = kMaxExpansions - card.expansions;
    if (count * cost[e].expansions > left) count = left / cost[e].expansions;
    out += Refs(e, count);
    card.expandedChars += count * cost[e].chars;
    card.expansions += count * cost[e].expansions;
  };
  std::string tag = "<r";
  const int attributes = in.u8() % (kMaxAttributes + 1);
  for (int a = 0; a < attributes; ++a) {
    tag += " a" + std::to_string(a) + "='";
    use(tag, in);
    tag += "'";
  }
  std::string body;
  use(body, in);
  card.text = "<!DOCTYPE r [" + subset + "]>" + tag + ">" + body + "</r>";
  return card;
}

// The stand-in engine's map with one DTD card, kept for the process.
CoreXmlMap* Map() {
  static CoreXmlMap* map = [] {
    const std::string dir = qrx::test::FuzzScratchDir("xmlcard_fuzz");
    std::string dtd = "<!ELEMENT r ANY>\n<!ATTLIST r";
    for (int a = 0; a < kMaxAttributes; ++a) dtd += " a" + std::to_string(a) + " CDATA #IMPLIED";
    std::ofstream(std::string(dir) + "/r.dtd") << dtd << ">\n";
    char err[200] = "";
    CoreXmlMap* m = CoreXmlMapCreate("xmlcard 1 name Rows kind dtd location \"r r.dtd\"\n",
                                     (std::string(dir) + "/fuzz.qmc").c_str(), err, sizeof err);
    if (!m) {
      fprintf(stderr, "map: %s\n", err);
      abort();
    }
    InitiateLibrary(0);
    return m;
  }();
  return map;
}

void Fail(const char* what, const Card& card, int rc, const std::string& trace) {
  fprintf(stderr, "%s: rc %d, %llu chars from references, %llu expansions, card %zu bytes\n%.600s\n", what, rc,
          static_cast<unsigned long long>(card.expandedChars), static_cast<unsigned long long>(card.expansions),
          card.text.size(), trace.c_str());
  abort();
}

bool Says(const std::string& trace, const char* text) { return trace.find(text) != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Card card = Build(Bytes(data, size));
  CoreXmlInstance* inst = CoreXmlInstanceCreate(Map());
  CoreXmlInstanceSetCard(inst, 1, card.text.data(), card.text.size(), 0);
  EXITPARAM ep;
  CoreXmlInstanceFillRecord(inst, &ep);
  const int rc = ValidateXMLInput(&ep);
  const std::string trace =
      ep.lpDataFromApp ? std::string(static_cast<const char*>(ep.lpDataFromApp), ep.dwFromLen) : "";

  // An attribute value is charged for what it holds beyond its tag's bytes,
  // so the card's own bytes are the most the count may fall short by.
  const uint64_t cap = xmlcard::ExpansionBudget::capFor(card.text.size());
  if (card.expandedChars > cap + card.text.size()) {
    if (rc != -1 || std::string(ep.szErrMsg) != kInvalid) Fail("expansion past the cap accepted", card, rc, trace);
    if (!Says(trace, "Entity references expand to more than") && !Says(trace, "bytes of parser memory"))
      Fail("expansion past the cap refused without its reason", card, rc, trace);
  } else if (card.expandedChars <= cap / 2) {
    if (rc != 0) Fail("card well inside the caps refused", card, rc, trace);
  }

  free(ep.lpDataFromApp);
  EXITPARAM fr;
  CoreXmlInstanceFillRecord(inst, &fr);
  HandleXMLFreeInstance(&fr);
  CoreXmlInstanceFree(inst);
  return 0;
}
