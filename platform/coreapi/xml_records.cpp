// The stand-in engine's records for XML cards: see include/platform/coreapi_xml.h.
// Builds the blocks at the byte offsets the XML card layer reads, and serves
// the layer's callbacks (card data, type texts, object reports).
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/coreapi_xml.h"

namespace {

// Offsets of the engine's records (the engine's own copy of its layout).
constexpr size_t kInstanceSetSize = 0x3800;
constexpr size_t kMapSetSize = 0x12700;
// Areas used in this block: the data handle at 16, the callbacks from 40 up to 255, the output
// area from 280, the location from 360 and the back pointer at 400.
constexpr size_t kParserInfoSize = 512;
constexpr size_t kBackPointer = 400;  // inside the parser block: the instance
constexpr size_t kDescSize = 64, kCardRecSize = 8072, kLevelSize = 84, kTypeSize = 88, kCompSize = 16;
constexpr size_t kNameShift = 8;  // card-name records of 256 bytes
// Card numbers may go up to 256, but level records exist for 64, so code that indexes them by card
// must check this bound first.
constexpr size_t kLevels = 64;
// 0x30 plus 36 is 84, exactly kLevelSize: the name field ends with its record, and one byte more
// would run into the next.
constexpr size_t kLevelEncoding = 0x30, kLevelEncodingRoom = 36;  // in a level record

// Writes sizeof(T) bytes, so callers name T where the field's width matters: a plain int would
// cover four bytes of a two-byte field. memcpy also avoids alignment and aliasing trouble.
template <typename T>
void put(void* base, size_t ofs, T v) { std::memcpy(static_cast<char*>(base) + ofs, &v, sizeof v); }
template <typename T>
T get(const void* base, size_t ofs) { T v; std::memcpy(&v, static_cast<const char*>(base) + ofs, sizeof v); return v; }

// One xmltype declaration. CoreXmlMapCreate packs the numeric fields into an 88-byte record, while
// the name and uri stay here and are served through callbacks.
struct TypeDecl {
  std::string name, uri;
  bool named = true;  // "-": the type has no name (a wildcard)
  uint16_t role = 0, parent = 0, first = 0, link = 0, form = 0, importer = 0;
  uint8_t flags1f = 0, flags1e = 0, groupKind = 0, bits = 0, charset = 0;
  struct Comp { uint16_t type; int32_t min, max; bool recoverable; };
  std::vector<Comp> comps;
};

struct CardDecl {
  std::string name, location;
  std::string namespaces;  // "name prefix&name prefix"
  // parseCard stores 1 for "xsd" and 2 for any other word.
  int16_t kind = 1;
  uint16_t root = 0;  // root type of the card's type tree
  bool status8 = false, verifyOff = false, runLog = false;
  uint16_t validation = 0;
};

// Splits a line at blanks and tabs. A quote at the start of a word takes everything up to the next
// quote, so location "a b" gives two words and "" gives an empty one. A quote inside a word is
// kept as an ordinary character.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string w;
    if (line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') w += line[i++];
      // After an unclosed quote this leaves i one past the size, which is why the loops test with
      // < and not with !=.
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') w += line[i++];
    }
    out.push_back(w);
  }
  return out;
}

}  // namespace

// The parsed declaration and the blocks built from it. mapSet holds raw pointers into typeRecs,
// descs and cardNames, so those vectors must not be resized once CoreXmlMapCreate has stored them.
struct CoreXmlMap {
  std::string mapFile;
  std::vector<TypeDecl> types;  // by index
  std::vector<CardDecl> cards;  // by card number - 1
  std::vector<char> mapSet = std::vector<char>(kMapSetSize, 0);
  std::vector<char> typeRecs, descs, cardNames;
};

// Working state for reading or writing cards of one map. The map is borrowed and must outlive the
// instance. iset and pinfo hold raw addresses of the other vectors, so whatever reallocates one of
// these must store its address again, as CoreXmlInstanceSetCard does for the location.
struct CoreXmlInstance {
  CoreXmlMap* map;
  std::vector<char> iset = std::vector<char>(kInstanceSetSize, 0);
  std::vector<char> pinfo = std::vector<char>(kParserInfoSize, 0);
  std::vector<char> descs, cardRecs, levels, comps, input;
  std::vector<char> data;
  int32_t pos = 0;
  std::vector<char> location;  // with room for the runtime's alias resolution
  std::string journal;
  // The one value record, reused by each cbValue call: length at 4, flag at 8, data pointer at 16.
  std::vector<char> value = std::vector<char>(64, 0);
  std::string valueData;
  bool valuePending = false;  // a value record was handed out since the last end
  int32_t nextId = 1;
  // Counts the name, namespace, role and form callbacks. It runs on across cards, since
  // CoreXmlInstanceSetCard does not reset it.
  unsigned queries = 0;
  // The objects of the current card: open ones by id (ids count from 1),
  // ended ones by type (the last of each type). An ended object's data is
  // its value when one was written, else its bytes in the card data.
  struct Open {
    uint16_t type = 0;
    uint32_t offset = 0;
    bool open = false;
  };
  struct Object {
    // hasValue tells which half counts: value when true, offset and length into the card data when
    // false.
    bool present = false, hasValue = false;
    uint32_t offset = 0, length = 0;
    std::string value;
  };
  std::vector<Open> open;
  std::vector<Object> ended;
};

namespace {

// The layer's handle points 16 bytes into the parser block, so stepping back 16 gives the block's
// start, from which the back pointer is read.
CoreXmlInstance* self(void* h) {
  return get<CoreXmlInstance*>(static_cast<char*>(h) - 16, kBackPointer);
}

// Null for an index beyond the table. An index skipped by the declaration still has an entry, with
// default fields and an empty name.
const TypeDecl* typeOf(CoreXmlInstance* in, uint16_t t) {
  return t < in->map->types.size() ? &in->map->types[t] : nullptr;
}

// The journal is written for every object. Each report is one line, put
// together in a small buffer and appended once: the journal only checks its
// room once per line, however many fields the line has.
class Line {
 public:
  // Copies without checking the room, so buf_ must fit the longest line. That is the one from
  // cbBegin, at most 48 characters: 33 digits in four numbers, the words and the separators.
  // Adding fields means counting again.
  Line& text(const char* s) {
    const size_t n = std::strlen(s);
    std::memcpy(at_, s, n);
    at_ += n;
    return *this;
  }
  template <typename T>
  Line& num(T v) {
    at_ = std::to_chars(at_, end_, v).ptr;
    return *this;
  }
  void appendTo(std::string& out) const { out.append(buf_, size_t(at_ - buf_)); }

 private:
  // Long enough for the longest line: a keyword, four numbers and separators.
  char buf_[96];
  // Points into this object's own buffer, so a copied Line would go on writing into the
  // original's. The callers chain on one temporary instead.
  char* at_ = buf_;
  char* const end_ = buf_ + sizeof buf_;
};

template <typename T>
void num(std::string& out, T v) {
  // 24 bytes hold any 64-bit integer, sign included.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, size_t(r.ptr - buf));
}

// Leaves only a journal line: a simple item gets no id and is not found by CoreXmlInstanceObject.
void cbSimple(void* h, uint16_t type, uint32_t ofs, uint32_t len) {
  Line().text("item ").num(type).text(" ").num(ofs).text(" ").num(len).text("\n").appendTo(self(h)->journal);
}
int32_t cbBegin(void* h, uint16_t type, uint32_t ofs, uint32_t count) {
  auto* in = self(h);
  int32_t id = in->nextId++;
  Line().text("begin ").num(type).text(" ").num(ofs).text(" ").num(count).text(" -> ").num(id).text("\n").appendTo(
      in->journal);
  if (id >= 1) {
    // Doubling keeps the cost per object low: ids 1, 2, 3 and 5 grow the table to 1, 2, 4 and 8
    // slots. The spare slots have open set to false, so an end for an id not yet given out finds
    // nothing to close.
    if (size_t(id) > in->open.size()) in->open.resize(std::max(size_t(id), in->open.size() * 2));
    in->open[size_t(id) - 1] = {type, ofs, true};
  }
  return id;
}
// The record's data buffer has room for `len` bytes, which the layer fills.
void* cbValue(void* h, const char*, int32_t, uint32_t len, uint8_t flag, int32_t ctx) {
  auto* in = self(h);
  // Reuses one string, so the buffer given out by an earlier call is lost here; a value must be
  // finished by its cbEnd before the next is asked for.
  in->valueData.assign(len, '\0');
  put<uint32_t>(in->value.data(), 4, len);
  // The record keeps only the lowest bit of the flag, while the journal line shows all of it.
  put<uint8_t>(in->value.data(), 8, flag & 1);
  put<const char*>(in->value.data(), 16, in->valueData.data());
  Line().text("value ").num(len).text(" flag ").num(unsigned(flag)).text(" ctx ").num(ctx).text("\n").appendTo(
      in->journal);
  in->valuePending = true;
  return in->value.data();
}
// An end after a value record shows what the layer put into the record.
void cbEnd(void* h, int32_t id, uint32_t len, int32_t) {
  auto* in = self(h);
  std::string& j = in->journal;
  Line().text("end ").num(id).text(" ").num(len).appendTo(j);
  // An unknown id, or one that has already ended, is journalled but changes no stored object.
  if (id >= 1 && size_t(id) <= in->open.size() && in->open[size_t(id) - 1].open) {
    CoreXmlInstance::Open& o = in->open[size_t(id) - 1];
    if (o.type >= in->ended.size()) in->ended.resize(size_t(o.type) + 1);
    // Taken after the resize, which may move the items. A later object of the same type overwrites
    // this entry.
    CoreXmlInstance::Object& obj = in->ended[o.type];
    obj.present = true;
    obj.offset = o.offset;
    obj.hasValue = in->valuePending;
    if (in->valuePending) {
      // The layer may lower the length in the record: with 10 bytes reserved and 7 written back, 7
      // are kept. The minimum stops a larger number from reaching past the buffer. obj.length is
      // left alone here, since readers use the value's own size.
      obj.value.assign(in->valueData, 0,
                       std::min<size_t>(get<uint32_t>(in->value.data(), 4), in->valueData.size()));
    } else {
      // Cut to the bytes the card has: offset 90 with length 20 in 100 bytes gives 10, and an
      // offset at or past the end gives 0.
      obj.length = obj.offset < in->data.size() ? uint32_t(std::min<size_t>(len, in->data.size() - obj.offset)) : 0;
    }
    o.open = false;
  }
  if (in->valuePending) {
    in->valuePending = false;
    uint32_t n = std::min<uint32_t>(get<uint32_t>(in->value.data(), 4), uint32_t(in->valueData.size()));
    const char* v = in->valueData.data();
    // A buffer that is empty or still all zero bytes, as cbValue hands it out, adds nothing to the
    // line.
    if (std::any_of(v, v + n, [](char c) { return c != 0; })) {
      static const char kHex[] = "0123456789abcdef";
      j += " = \"";
      auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; };
      // Plain stretches go in whole; only the other bytes are escaped.
      for (uint32_t i = 0; i < n;) {
        // For the three bytes a"b the first round appends a and then \x22, the second finds b
        // plain up to the end and stops, giving a\x22b.
        uint32_t k = i;
        while (k < n && plain(static_cast<unsigned char>(v[k]))) ++k;
        j.append(v + i, k - i);
        // Must come before v[k] is read, since k may be one past the value.
        if (k == n) break;
        const unsigned char c = static_cast<unsigned char>(v[k]);
        const char hex[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
        j.append(hex, 4);
        i = k + 1;
      }
      j += "\" flags ";
      num(j, unsigned(get<uint8_t>(in->value.data(), 8)));
    }
  }
  j += '\n';
}
// Returns the number of bytes copied without the terminating zero, or -1 when there is no room at
// all. Longer text is cut without notice: "abcdef" into 4 bytes gives "abc" and 3.
int32_t copyText(const std::string& s, char* buf, int32_t cap) {
  if (!buf || cap <= 0) return -1;
  size_t n = std::min(s.size(), size_t(cap - 1));
  std::memcpy(buf, s.data(), n);
  buf[n] = 0;
  return int32_t(n);
}
// -1 means that the type has no name or lies beyond the table, which differs from the 0 returned
// for an empty name.
int32_t cbElementName(void* h, uint16_t type, char* buf, int32_t cap) {
  auto* in = self(h);
  ++in->queries;
  const TypeDecl* t = typeOf(in, type);
  return t && t->named ? copyText(t->name, buf, cap) : -1;
}
int32_t cbNamespace(void* h, uint16_t type, char* buf, int32_t cap) {
  auto* in = self(h);
  ++in->queries;
  const TypeDecl* t = typeOf(in, type);
  return t && !t->uri.empty() ? copyText(t->uri, buf, cap) : -1;
}
int32_t cbCardNamespaces(void* h, void* desc, char* buf, int32_t cap) {
  auto* in = self(h);
  // The descriptor's first field is the card number counted from 1, as CoreXmlMapCreate wrote it.
  // A null descriptor or an unknown number gives an empty text, not -1.
  uint16_t id = desc ? get<uint16_t>(desc, 0) : 0;
  if (id == 0 || id > in->map->cards.size()) return copyText("", buf, cap);
  return copyText(in->map->cards[id - 1].namespaces, buf, cap);
}
uint16_t cbRole(void* h, uint16_t type) {
  auto* in = self(h);
  ++in->queries;
  const TypeDecl* t = typeOf(in, type);
  return t ? t->role : 0;
}
// Gives the declared number in full; the type record holds only whether it is nonzero.
int32_t cbForm(void* h, uint16_t type) {
  auto* in = self(h);
  ++in->queries;
  const TypeDecl* t = typeOf(in, type);
  return t ? t->form : 0;
}
int32_t cbRead(void* h, void* buf, int32_t count) {
  auto* in = self(h);
  // Nothing is copied at the end of the data, and the 0 returned tells the layer so.
  if (count <= 0 || in->pos >= int32_t(in->data.size())) return 0;
  int32_t n = std::min<int32_t>(count, int32_t(in->data.size()) - in->pos);
  std::memcpy(buf, in->data.data() + in->pos, size_t(n));
  in->pos += n;
  return n;
}
int32_t cbSeek(void* h, int32_t ofs, int32_t whence) {
  auto* in = self(h);
  // Whence 2 counts from the end: -10 in 100 bytes lands on 90. The target is then held between 0
  // and the data's size.
  int32_t target = whence == 2 ? int32_t(in->data.size()) + ofs : ofs;
  if (target < 0) target = 0;
  if (target > int32_t(in->data.size())) target = int32_t(in->data.size());
  in->pos = target;
  return in->pos;
}
int32_t cbTell(void* h) { return self(h)->pos; }

bool parseType(const std::vector<std::string>& w, CoreXmlMap& m, std::string& err) {
  if (w.size() < 3) { err = "xmltype needs an index and a name"; return false; }
  unsigned long idx = std::stoul(w[1]);
  if (idx == 0 || idx > 65534) { err = "type index out of range"; return false; }
  // Declarations may come in any order. Index 5 alone makes six entries, and the ones not declared
  // keep their defaults.
  if (m.types.size() <= idx) m.types.resize(idx + 1);
  // This reference stays good because the table is not resized again while the line is parsed.
  TypeDecl& t = m.types[idx];
  t.name = w[2];
  t.named = w[2] != "-";
  for (size_t i = 3; i < w.size(); ++i) {
    const std::string& k = w[i];
    auto num = [&](uint16_t& out) {
      if (i + 1 >= w.size()) return false;
      // Moving i on keeps the loop from reading the value as the next key. stoul throws on text
      // that is no number, which CoreXmlMapCreate turns into "bad number".
      out = uint16_t(std::stoul(w[++i]));
      return true;
    };
    if (k == "role") { if (!num(t.role)) break; }
    else if (k == "parent") { if (!num(t.parent)) break; }
    else if (k == "form") { if (!num(t.form)) break; }
    else if (k == "importer") { if (!num(t.importer)) break; }
    else if (k == "first") { if (!num(t.first)) break; }
    else if (k == "link") { if (!num(t.link)) break; }
    else if (k == "charset") { uint16_t v = 0; if (!num(v)) break; t.charset = uint8_t(v); }
    else if (k == "uri" && i + 1 < w.size()) t.uri = w[++i];
    else if (k == "group") { t.flags1f |= 0x02; t.flags1e |= 0x04; }
    else if (k == "choice") t.groupKind |= 0x01;
    else if (k == "unordered") t.groupKind |= 0x02;
    else if (k == "partitioned") t.flags1f |= 0x80;
    else if (k == "mixed") t.bits |= 0x01;
    else if (k == "abstract") t.bits |= 0x08;
    else if (k == "substitution") t.bits |= 0x10;
    else if (k == "xsi") t.bits |= 0x20;
    else if (k == "components" && i + 1 < w.size()) {
      // type:min:max[:r],...
      std::stringstream list(w[++i]);
      for (std::string c; std::getline(list, c, ',');) {
        TypeDecl::Comp comp{};
        unsigned long ty = 0;
        long mn = 0, mx = 0;
        char r = 0;
        // The count of fields read tells the forms apart: "5:0:1" gives 3 and "5:0:-1:r" gives 4,
        // while "5:0" gives 2 and is refused.
        int got = std::sscanf(c.c_str(), "%lu:%ld:%ld:%c", &ty, &mn, &mx, &r);
        if (got < 3) { err = "bad component " + c; return false; }
        comp.type = uint16_t(ty);
        comp.min = int32_t(mn);
        comp.max = int32_t(mx);
        comp.recoverable = got == 4 && r == 'r';
        // Appended, so the order in the list is the order of the component records, and a second
        // list for the same type adds to the first.
        t.comps.push_back(comp);
      }
    } else {
      err = "unknown xmltype key " + k;
      return false;
    }
  }
  return true;
}

bool parseCard(const std::vector<std::string>& w, CoreXmlMap& m, std::string& err) {
  if (w.size() < 2) { err = "xmlcard needs a number"; return false; }
  unsigned long n = std::stoul(w[1]);
  if (n == 0 || n > 256) { err = "card number out of range"; return false; }
  // The table reaches up to the highest number declared, so numbers left out still count as cards,
  // with default settings.
  if (m.cards.size() < n) m.cards.resize(n);
  CardDecl& c = m.cards[n - 1];
  for (size_t i = 2; i + 1 < w.size(); i += 2) {
    const std::string& k = w[i];
    const std::string& v = w[i + 1];
    if (k == "name") c.name = v;
    else if (k == "kind") c.kind = v == "xsd" ? 1 : 2;
    else if (k == "location") c.location = v;
    else if (k == "status") c.status8 = v == "8";
    else if (k == "verify") c.verifyOff = v == "off";
    else if (k == "log") c.runLog = v == "on";
    else if (k == "namespaces") c.namespaces = v;
    else if (k == "validation") c.validation = uint16_t(std::stoul(v));
    else if (k == "root") c.root = uint16_t(std::stoul(v));
    else { err = "unknown xmlcard key " + k; return false; }
  }
  return true;
}

}  // namespace

extern "C" {

// Parses the declaration and then builds the map's blocks from it. Returns null with the reason in
// err when a line is bad or no card is declared; otherwise the caller owns the map and frees it
// with CoreXmlMapFree.
CoreXmlMap* CoreXmlMapCreate(const char* declaration, const char* mapFile, char* err, size_t errlen) {
  auto m = std::make_unique<CoreXmlMap>();
  m->mapFile = mapFile ? mapFile : "";
  std::string why;
  std::istringstream in(declaration ? declaration : "");
  try {
    for (std::string line; std::getline(in, line);) {
      auto w = words(line);
      if (w.empty() || w[0][0] == '#') continue;
      // Lines that start with any other word are passed over, so the declaration may carry lines
      // meant for other readers.
      bool ok = w[0] == "xmltype" ? parseType(w, *m, why) : w[0] == "xmlcard" ? parseCard(w, *m, why) : true;
      if (!ok) break;
    }
  } catch (const std::exception&) {
    why = "bad number";
  }
  if (why.empty() && m->cards.empty()) why = "no xmlcard line";
  if (!why.empty()) {
    if (err && errlen) std::snprintf(err, errlen, "%s", why.c_str());
    return nullptr;
  }
  // Keeps at least the record for index 0, so the type table's address points at real storage.
  if (m->types.empty()) m->types.resize(1);
  // Type records and components (components are numbered map-wide).
  m->typeRecs.assign(m->types.size() * kTypeSize, 0);
  // Item 0 is left blank, so numbering starts at 1: if type 1 has three components, they are 1 to
  // 3 and the next type's start at 4. CoreXmlInstanceCreate must lay out its records in this same
  // order.
  uint16_t nextComp = 1;
  for (size_t i = 0; i < m->types.size(); ++i) {
    const TypeDecl& t = m->types[i];
    char* r = m->typeRecs.data() + i * kTypeSize;
    put<uint16_t>(r, 0x04, t.parent);
    put<uint16_t>(r, 0x08, t.link);
    put<uint16_t>(r, 0x0c, t.first);
    put<uint8_t>(r, 0x1e, t.flags1e);
    put<uint8_t>(r, 0x1f, t.flags1f);
    put<uint8_t>(r, 0x21, t.charset);
    put<uint16_t>(r, 0x28, t.role);
    put<uint16_t>(r, 0x2a, t.importer);
    put<uint16_t>(r, 0x36, t.comps.empty() ? 0 : nextComp);
    put<uint16_t>(r, 0x38, uint16_t(t.comps.size()));
    put<uint8_t>(r, 0x3c, t.groupKind);
    put<uint8_t>(r, 0x4e, t.bits);
    put<uint8_t>(r, 0x4f, uint8_t(t.form ? 1 : 0));
    nextComp = uint16_t(nextComp + t.comps.size());
  }
  size_t nc = m->cards.size();
  m->descs.assign(nc * kDescSize, 0);
  m->cardNames.assign(nc << kNameShift, 0);
  for (size_t i = 0; i < nc; ++i) {
    put<uint16_t>(m->descs.data() + i * kDescSize, 0, uint16_t(i + 1));
    char* nr = m->cardNames.data() + (i << kNameShift);
    size_t n = std::min<size_t>(m->cards[i].name.size(), 200);
    // The stored length is the name's plus 2, so a six-letter name gives 8. The text starts at
    // byte 8, and the cap of 200 keeps it inside the 256-byte record.
    put<int16_t>(nr, 4, int16_t(n + 2));
    std::memcpy(nr + 8, m->cards[i].name.data(), n);
  }
  char* ms = m->mapSet.data();
  // The addresses are stored only now that the three vectors have their final size. Releasing the
  // map below does not move them.
  put<char*>(ms, 0x38, m->descs.data());
  put<char*>(ms, 0x40, m->typeRecs.data());
  put<char*>(ms, 0x1e8, m->cardNames.data());
  put<uint16_t>(ms, 0x204, uint16_t(kNameShift));
  put<uint32_t>(ms, 0x2d8, 0);
  put<uint32_t>(ms, 0x2dc, 29);
  put<uint16_t>(ms, 0x302, uint16_t(nc));
  return m.release();
}

void CoreXmlMapFree(CoreXmlMap* map) { delete map; }
void* CoreXmlMapSet(CoreXmlMap* map) { return map ? map->mapSet.data() : nullptr; }

// Builds the blocks for one run over the map. The caller owns the result, and the map must stay
// alive until it has been freed.
CoreXmlInstance* CoreXmlInstanceCreate(CoreXmlMap* map) {
  if (!map) return nullptr;
  auto in = std::make_unique<CoreXmlInstance>();
  in->map = map;
  size_t nc = map->cards.size();
  // A copy for this instance, so the settings written into the descriptors below leave the map's
  // own untouched.
  in->descs = map->descs;
  in->cardRecs.assign(nc * kCardRecSize, 0);
  in->levels.assign(kLevels * kLevelSize, 0);
  in->input.assign(kCardRecSize, 0);
  // Component records, in the order the type records number them.
  in->comps.assign(kCompSize, 0);
  for (const auto& t : map->types)
    for (const auto& c : t.comps) {
      size_t at = in->comps.size();
      // May move the whole block, so its address goes into the instance set only after this loop.
      in->comps.resize(at + kCompSize, 0);
      put<uint16_t>(in->comps.data() + at, 0, c.type);
      put<uint8_t>(in->comps.data() + at, 6, c.recoverable ? 1 : 0);
      put<int32_t>(in->comps.data() + at, 8, c.min);
      put<int32_t>(in->comps.data() + at, 12, c.max);
    }
  for (size_t i = 0; i < nc; ++i) {
    char* d = in->descs.data() + i * kDescSize;
    const CardDecl& c = map->cards[i];
    put<uint16_t>(d, 0x10, c.validation);
    put<uint8_t>(d, 0x26, c.status8 ? 1 : 0);
    put<uint8_t>(d, 0x2c, c.verifyOff ? 4 : 0);
  }
  char* is = in->iset.data();
  put<void*>(is, 0x808, map->mapSet.data());
  put<char*>(is, 0x818, in->descs.data());
  put<char*>(is, 0x830, in->comps.data());
  // Both slots point at the same single record, where CoreXmlInstanceSetCard puts the card's name.
  put<char*>(is, 0x840, in->input.data());
  put<char*>(is, 0x848, in->input.data());
  put<char*>(is, 0x870, in->cardRecs.data());
  put<char*>(is, 0x8b8, in->levels.data());
  std::snprintf(is + 0x2218, 520, "%s", map->mapFile.c_str());
  char* pi = in->pinfo.data();
  put<void*>(pi, 8, is);
  put<void*>(pi, 16, is);  // the data handle's first word
  // Without this address self cannot find the instance, and each callback starts from it.
  put<CoreXmlInstance*>(pi, kBackPointer, in.get());
  // The callbacks start 8 bytes into this area because its first words hold the card's root type
  // and index, filled in for each card.
  char* v = pi + 40;
  // Each slot takes a function address as it is, with no type check, so a callback's signature
  // must match what the layer calls at that offset.
  put(v, 0x08, &cbSimple);
  put(v, 0x10, &cbBegin);
  put(v, 0x18, &cbValue);
  put(v, 0x20, &cbEnd);
  put(v, 0x38, &cbElementName);
  put(v, 0x40, &cbNamespace);
  put(v, 0x48, &cbCardNamespaces);
  put(v, 0x50, &cbElementName);
  put(v, 0x68, &cbRole);
  put(v, 0xb8, &cbForm);
  put(v, 0xc0, &cbRead);
  put(v, 0xc8, &cbSeek);
  put(v, 0xd0, &cbTell);
  return in.release();
}

void CoreXmlInstanceFree(CoreXmlInstance* inst) { delete inst; }

// Makes `card` current and resets what belongs to the previous one; the blocks themselves are
// reused. Returns -1, with nothing changed, for a missing instance or an unknown card number.
int CoreXmlInstanceSetCard(CoreXmlInstance* in, uint16_t card, const void* data, size_t length, uint32_t baseOffset) {
  if (!in || card == 0 || card > in->map->cards.size()) return -1;
  const CardDecl& c = in->map->cards[card - 1];
  // Copied, so the caller's buffer need not outlive this call.
  in->data.assign(static_cast<const char*>(data), static_cast<const char*>(data) + length);
  // Reading begins at baseOffset within the data, while cbSeek and cbTell count from the data's
  // start.
  in->pos = int32_t(baseOffset);
  // The runtime may resolve aliases in the location text in place: 256
  // spare bytes, as for every text the engine hands out.
  in->location.assign(c.location.begin(), c.location.end());
  in->location.resize(c.location.size() + 257, '\0');
  in->journal.clear();
  in->open.clear();
  // Objects of the previous card are gone from here on, and with them the pointers
  // CoreXmlInstanceObject gave out.
  in->ended.clear();
  in->nextId = 1;  // object ids count per card
  in->valuePending = false;
  // The layer names the encoding it read the card in when its document ends.
  if (card <= kLevels) std::memset(in->levels.data() + size_t(card - 1) * kLevelSize + kLevelEncoding, 0, kLevelEncodingRoom);
  char* is = in->iset.data();
  put<char*>(is, 0x820, in->descs.data() + (card - 1) * kDescSize);
  // The bridge's card index is the sum of the two counters less one.
  put<uint16_t>(is, 0x2178, card);
  put<uint16_t>(is, 0x2180, 0);
  put<uint16_t>(is, 0xb0c, 0);
  if (c.runLog) put<uint8_t>(is, 0x243a, 1);
  std::snprintf(in->input.data() + 0x8ce, 260, "%s", c.name.c_str());
  char* pi = in->pinfo.data();
  put<uint32_t>(pi, 28, baseOffset);
  put<uint16_t>(pi, 40 + 0, c.root);
  put<uint16_t>(pi, 40 + 2, uint16_t(card - 1));
  // Stored for each card, because assigning the location above may have moved its buffer.
  put<const char*>(pi, 360, in->location.data());
  put<int16_t>(pi, 360 + 10, c.kind);
  put<uint16_t>(pi, 280, card);
  return 0;
}

// The record borrows the parser block and the map's file name, so it must not be used after the
// instance or the map is freed.
void CoreXmlInstanceFillRecord(CoreXmlInstance* in, EXITPARAM* ep) {
  ExitParamInit(ep);
  ep->lpInternal = in->pinfo.data();
  ep->lpv = in;
  ep->lpszMapDirectory = const_cast<char*>(in->map->mapFile.c_str());
}

void* CoreXmlInstanceSet(CoreXmlInstance* in) { return in->iset.data(); }
void* CoreXmlInstanceParserInfo(CoreXmlInstance* in) { return in->pinfo.data(); }
uint16_t CoreXmlInstanceCardStatus(CoreXmlInstance* in) { return get<uint16_t>(in->iset.data(), 0xb0c); }
void CoreXmlInstanceSetCardStatus(CoreXmlInstance* in, uint16_t s) { put<uint16_t>(in->iset.data(), 0xb0c, s); }
void CoreXmlInstanceSetStopAfterRoot(CoreXmlInstance* in, int on) { put<uint16_t>(in->iset.data(), 0xbc4, on ? 1 : 0); }
void CoreXmlInstanceSetRunLog(CoreXmlInstance* in, int on) { put<uint8_t>(in->iset.data(), 0x243a, on ? 1 : 0); }
uint8_t CoreXmlInstanceLevelStatus(CoreXmlInstance* in) { return get<uint8_t>(in->levels.data(), 0x18); }
const char* CoreXmlInstanceCardEncoding(CoreXmlInstance* in, uint16_t card) {
  if (!in || card == 0 || card > kLevels) return "";
  char* name = in->levels.data() + size_t(card - 1) * kLevelSize + kLevelEncoding;
  // The field is filled from outside this code, so its last byte is forced to zero and the name
  // ends within its 36 bytes.
  name[kLevelEncodingRoom - 1] = '\0';
  return name;
}
void CoreXmlInstanceSetMessageCard(CoreXmlInstance* in, uint16_t card) { put<uint16_t>(in->pinfo.data(), 280, card); }
// Returns the journal's full length even when the copy was cut, so a caller can ask with a null
// buffer first and then allocate that length plus one.
size_t CoreXmlInstanceJournal(CoreXmlInstance* in, char* buf, size_t cap) {
  if (buf && cap) std::snprintf(buf, cap, "%s", in->journal.c_str());
  return in->journal.size();
}
unsigned CoreXmlInstanceQueries(CoreXmlInstance* in) { return in->queries; }
// Reports the last ended object of a type, or 0 when there is none. Each result pointer may be
// null. The data is borrowed and lasts at most until the next card is set or another object of the
// type ends.
int CoreXmlInstanceObject(CoreXmlInstance* in, uint16_t type, uint32_t* offset, const char** data, uint32_t* length) {
  if (!in || type >= in->ended.size() || !in->ended[type].present) return 0;
  const CoreXmlInstance::Object& o = in->ended[type];
  if (offset) *offset = o.offset;
  // A written value wins over the card's bytes. The length must be used with it, since a value may
  // contain zero bytes and card bytes have no terminator.
  if (data) *data = o.hasValue ? o.value.data() : o.length ? in->data.data() + o.offset : "";
  if (length) *length = o.hasValue ? uint32_t(o.value.size()) : o.length;
  return 1;
}

}  // extern "C"

// Index 0 is included, so with 5 as the highest declared type this is 6, and valid indexes lie
// below it.
size_t CoreXmlInstanceTypeCount(CoreXmlInstance* in) { return in ? in->map->types.size() : 0; }
size_t CoreXmlInstanceCardCount(CoreXmlInstance* in) { return in ? in->map->cards.size() : 0; }
