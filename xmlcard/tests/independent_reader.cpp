// Independent reading of card bytes: see independent_reader.h.
#include "independent_reader.h"

#include <stdexcept>

namespace xmlcard_test {

// Turns card text into the bytes of a chosen encoding, and reads such bytes back into the markup
// events and byte offsets a test can compare with. Reading runs in two passes: the bytes become
// code points, each paired with its byte offset, then a lexer walks the code points by index and
// looks offsets up only when it records an event. The lexer therefore never deals with character
// widths, apart from the one-unit steps some positions include. Both directions expect well-formed
// input.
const char* encName(Enc e) {
  switch (e) {
    case Enc::Utf8: return "UTF-8";
    case Enc::Utf8Bom: return "UTF-8";
    case Enc::Utf16LE: case Enc::Utf16LEBom: return "UTF-16LE";
    case Enc::Utf16BE: case Enc::Utf16BEBom: return "UTF-16BE";
    case Enc::Latin1: return "ISO-8859-1";
    case Enc::Ucs4LE: return "UCS-4LE";
    case Enc::Ucs4BE: return "UCS-4BE";
  }
  return "";
}

// The lead byte's high bits give the sequence length: 110 means two bytes, 1110 three, anything
// else from 0x80 up four. Each continuation byte adds six bits, so E2 82 AC gives 2, then 0x82,
// then 0x20AC. Nothing is validated, so the input must be whole UTF-8 sequences.
static std::u32string decodeUtf8(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    uint8_t b = uint8_t(s[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n; ++k) c = (c << 6) | (uint8_t(s[i + k]) & 0x3F);
    out.push_back(c);
    i += size_t(n);
  }
  return out;
}

std::string encode(const std::string& utf8, Enc e) {
  std::u32string cps = decodeUtf8(utf8);
  std::string out;
  auto put16 = [&](uint16_t u, bool be) {
    if (be) { out.push_back(char(u >> 8)); out.push_back(char(u & 0xFF)); }
    else { out.push_back(char(u & 0xFF)); out.push_back(char(u >> 8)); }
  };
  switch (e) {
    case Enc::Utf8: return utf8;
    case Enc::Utf8Bom: return "\xEF\xBB\xBF" + utf8;
    case Enc::Latin1:
      for (char32_t c : cps) {
        if (c > 0xFF) throw std::runtime_error("not Latin-1");
        out.push_back(char(c));
      }
      return out;
    // Both orders share one loop; only the shift differs. U+20AC becomes 00 00 20 AC big-endian
    // and AC 20 00 00 little-endian.
    case Enc::Ucs4LE:
    case Enc::Ucs4BE:
      for (char32_t c : cps)
        for (int k = 0; k < 4; ++k) out.push_back(char((c >> (e == Enc::Ucs4BE ? 24 - 8 * k : 8 * k)) & 0xFF));
      return out;
    default: {
      bool be = e == Enc::Utf16BE || e == Enc::Utf16BEBom;
      // The mark goes through the same byte order as the text, giving FF FE or FE FF. The variants
      // without a mark start directly with the text.
      if (e == Enc::Utf16LEBom || e == Enc::Utf16BEBom) put16(0xFEFF, be);
      for (char32_t c : cps) {
        // Code points beyond 16 bits need a surrogate pair. U+1F600 less 0x10000 is 0xF600; its
        // upper bits 0x3D give D83D and its low ten bits 0x200 give DE00.
        if (c >= 0x10000) {
          c -= 0x10000;
          put16(uint16_t(0xD800 + (c >> 10)), be);
          put16(uint16_t(0xDC00 + (c & 0x3FF)), be);
        } else {
          put16(uint16_t(c), be);
        }
      }
      return out;
    }
  }
}

namespace {

// The two members run in parallel, with ofs one entry longer, so at() also accepts the index just
// past the last code point.
struct Text {
  std::u32string cp;
  std::vector<uint32_t> ofs;  // byte offset of each code point, plus the end
  uint32_t at(size_t i) const { return ofs[i]; }
};

Text decode(const std::string& bytes, Enc e) {
  Text t;
  size_t i = 0;
  if (e == Enc::Utf8Bom) i = 3;
  if (e == Enc::Utf16LEBom || e == Enc::Utf16BEBom) i = 2;
  // Offsets count from the first byte after the byte-order mark; the caller adds the mark's length
  // back where a position needs it.
  const size_t skip = i;
  while (i < bytes.size()) {
    t.ofs.push_back(uint32_t(i - skip));
    if (e == Enc::Latin1) {
      t.cp.push_back(uint8_t(bytes[i]));
      i += 1;
    } else if (e == Enc::Ucs4LE || e == Enc::Ucs4BE) {
      char32_t c = 0;
      for (int k = 0; k < 4; ++k)
        c |= char32_t(uint8_t(bytes[i + size_t(k)])) << (e == Enc::Ucs4BE ? 24 - 8 * k : 8 * k);
      t.cp.push_back(c);
      i += 4;
    } else if (e == Enc::Utf8 || e == Enc::Utf8Bom) {
      uint8_t b = uint8_t(bytes[i]);
      int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
      char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
      for (int k = 1; k < n; ++k) c = (c << 6) | (uint8_t(bytes[i + size_t(k)]) & 0x3F);
      t.cp.push_back(c);
      i += size_t(n);
    } else {
      bool be = e == Enc::Utf16BE || e == Enc::Utf16BEBom;
      auto unit = [&](size_t p) {
        return be ? uint16_t(uint8_t(bytes[p]) << 8 | uint8_t(bytes[p + 1]))
                  : uint16_t(uint8_t(bytes[p + 1]) << 8 | uint8_t(bytes[p]));
      };
      char32_t c = unit(i);
      i += 2;
      // A high surrogate takes the next unit with it, so the pair is one code point with a single
      // offset, that of its first byte.
      if (c >= 0xD800 && c < 0xDC00) {
        c = 0x10000 + ((c - 0xD800) << 10) + (unit(i) - 0xDC00);
        i += 2;
      }
      t.cp.push_back(c);
    }
  }
  // This closing entry lets the lexer ask for the end of a token that finishes the text.
  t.ofs.push_back(uint32_t(bytes.size() - skip));
  return t;
}

bool blank(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Shifts bind tighter than the bitwise or, so 0xC0 | c >> 6 puts the top bits into the lead byte.
std::string utf8(const std::u32string& s) {
  std::string o;
  for (char32_t c : s) {
    if (c < 0x80) o.push_back(char(c));
    else if (c < 0x800) { o.push_back(char(0xC0 | c >> 6)); o.push_back(char(0x80 | (c & 0x3F))); }
    else if (c < 0x10000) { o.push_back(char(0xE0 | c >> 12)); o.push_back(char(0x80 | (c >> 6 & 0x3F))); o.push_back(char(0x80 | (c & 0x3F))); }
    else { o.push_back(char(0xF0 | c >> 18)); o.push_back(char(0x80 | (c >> 12 & 0x3F))); o.push_back(char(0x80 | (c >> 6 & 0x3F))); o.push_back(char(0x80 | (c & 0x3F))); }
  }
  return o;
}

bool starts(const Text& t, size_t i, const char* s) {
  for (; *s; ++s, ++i)
    if (i >= t.cp.size() || t.cp[i] != char32_t(*s)) return false;
  return true;
}

// Returns the text's length when the string is not found; the caller's added terminator length
// then ends its loop.
size_t findFrom(const Text& t, size_t i, const char* s) {
  while (i < t.cp.size() && !starts(t, i, s)) ++i;
  return i;
}

}  // namespace

// Tests the special forms of markup before the plain '<', which would otherwise take them for
// start tags. Scans inside a tag stop only at their delimiter, so the document must be
// well-formed.
Reading readIndependently(const std::string& bytes, Enc e, uint32_t base, bool keepBlank) {
  Text t = decode(bytes, e);
  Reading r;
  const size_t n = t.cp.size();
  // Bytes per code unit, used where a reported position lies one unit past a markup character.
  const uint32_t W = (e == Enc::Utf8 || e == Enc::Utf8Bom || e == Enc::Latin1) ? 1
                     : (e == Enc::Ucs4LE || e == Enc::Ucs4BE)                   ? 4
                                                                                : 2;
  // Moves offsets counted after the mark to card positions: with base 10 and a UTF-8 mark, the
  // first character is at 13.
  uint32_t B = base + (e == Enc::Utf8Bom ? 3 : (e == Enc::Utf16LEBom || e == Enc::Utf16BEBom) ? 2 : 0);
  int depth = 0;
  size_t i = 0;
  while (i < n) {
    if (starts(t, i, "<?")) { i = findFrom(t, i, "?>") + 2; continue; }
    if (starts(t, i, "<!--")) { i = findFrom(t, i + 4, "-->") + 3; continue; }
    if (starts(t, i, "<![CDATA[")) {
      size_t end = findFrom(t, i + 9, "]]>");
      Expected x(Expected::Cdata);
      // Index i + 8 is the second '[' of the opening, so the position is that bracket and not the
      // first character of the content.
      x.a = t.at(i + 8) + B;
      r.events.push_back(x);
      i = end + 3;
      continue;
    }
    if (starts(t, i, "<!DOCTYPE")) {
      size_t j = i + 9;
      bool idOrSubset = false;
      while (j < n && t.cp[j] != '>') {
        char32_t c = t.cp[j];
        // Quoted identifiers are skipped whole, as a '>' inside one does not end the declaration.
        if (c == '"' || c == '\'') { idOrSubset = true; ++j; while (t.cp[j] != c) ++j; ++j; continue; }
        if (c == '[') {
          idOrSubset = true;
          ++j;
          // Quoted values and comments in the subset may hold a ']', so they are stepped over.
          // Both branches leave j on their last character, and the shared increment passes it.
          while (t.cp[j] != ']') {
            if (t.cp[j] == '"' || t.cp[j] == '\'') { char32_t q = t.cp[j++]; while (t.cp[j] != q) ++j; }
            else if (starts(t, j, "<!--")) j = findFrom(t, j + 4, "-->") + 2;
            ++j;
          }
          ++j;
          continue;
        }
        ++j;
      }
      // A bare DOCTYPE such as <!DOCTYPE r> gives no event. Positions here leave out B, unlike
      // those of the other events.
      if (idOrSubset) {
        Expected x(Expected::DocType);
        x.a = t.at(i);
        x.b = t.at(j + 1);
        r.events.push_back(x);
      }
      i = j + 1;
      continue;
    }
    if (starts(t, i, "</")) {
      size_t j = i + 2;
      while (!blank(t.cp[j]) && t.cp[j] != '>') ++j;
      Expected x(Expected::End);
      x.name = utf8(t.cp.substr(i + 2, j - i - 2));
      x.a = t.at(i) + B;
      // One unit past the character that ends the name, which is the '>' only when no white space
      // precedes it: for </a > this is the offset of the '>', not the one after it.
      x.b = t.at(j) + W + B;
      while (t.cp[j] != '>') ++j;
      r.events.push_back(x);
      i = j + 1;
      if (--depth == 0) r.documentEnd = t.at(i);
      continue;
    }
    if (t.cp[i] == '<') {
      size_t j = i + 1;
      while (!blank(t.cp[j]) && t.cp[j] != '>' && !(t.cp[j] == '/' && t.cp[j + 1] == '>')) ++j;
      Expected x(Expected::Start);
      x.name = utf8(t.cp.substr(i + 1, j - i - 1));
      size_t nameEnd = j;
      while (true) {
        while (blank(t.cp[j])) ++j;
        if (t.cp[j] == '>' || t.cp[j] == '/') break;
        size_t ns = j;
        while (!blank(t.cp[j]) && t.cp[j] != '=') ++j;
        std::string an = utf8(t.cp.substr(ns, j - ns));
        while (t.cp[j] != '"' && t.cp[j] != '\'') ++j;
        char32_t q = t.cp[j];
        size_t open = j++;
        while (t.cp[j] != q) ++j;
        size_t close = j++;
        // The name offset is one unit past the name's start, while the raw end lies just after the
        // closing quote. In <r a="1"> as UTF-8 at base 0, the four offsets are 4, 8, 6 and 7.
        x.attrs.push_back({an, t.at(ns) + W + B, t.at(close + 1) + B, t.at(open + 1) + B, t.at(close) + B});
      }
      bool empty = t.cp[j] == '/';
      size_t gt = empty ? j + 1 : j;
      x.a = t.at(i) + B;
      // With attributes, the name end includes the white space unit after the name. For <r a="1">
      // a to d are 0, 3, 8 and 9; for <r> they are 0, 2, 2 and 3.
      x.b = t.at(nameEnd) + B + (x.attrs.empty() ? 0 : W);
      x.c = x.attrs.empty() ? x.b : t.at(gt) + B;
      x.d = t.at(gt + 1) + B;
      // An empty element has no content, so both positions fall on the '/'.
      if (empty) x.c = x.d = t.at(j) + B;
      r.events.push_back(x);
      i = gt + 1;
      if (empty) {
        // An empty element also yields an end event, running from the '/' to past the '>': <b/> at
        // 0 ends with 2 and 4. Depth stays unchanged, so no closing tag is awaited.
        Expected y(Expected::End);
        y.name = x.name;
        y.a = t.at(j) + B;
        y.b = t.at(gt + 1) + B;
        r.events.push_back(y);
        if (depth == 0) r.documentEnd = t.at(i);
      } else {
        ++depth;
      }
      continue;
    }
    // Character data up to the next markup.
    size_t j = i;
    bool allBlank = true;
    while (j < n && t.cp[j] != '<') {
      if (!blank(t.cp[j])) allBlank = false;
      ++j;
    }
    // Text outside the root gives no event. Comments and CDATA sections split a run, as any '<'
    // ends it, and references stay unexpanded within it.
    if (depth > 0 && (!allBlank || keepBlank)) {
      Expected x(Expected::Text);
      x.a = t.at(i) + B;
      x.b = t.at(j) + B;
      r.events.push_back(x);
    }
    i = j;
  }
  // The parser reads white space after the root to the end.
  r.documentEnd = t.at(n);
  return r;
}

}  // namespace xmlcard_test
