// Raw-byte tokenizer: see raw_tokenizer.h.
#include "raw_tokenizer.h"

#include <cstring>

namespace xmlcard {

// Settles the unit width, byte order and mark length once. With fewer than four bytes it leaves
// sniffed_ false, so a later call can still decide. Input that matches no signature is read as
// one-byte units.
void RawTokenizer::sniff() {
  if (sniffed_) return;
  const auto& b = bytes_;
  auto starts = [&](std::initializer_list<int> sig) {
    if (b.size() < sig.size()) return false;
    size_t i = 0;
    for (int v : sig)
      if (b[i++] != uint8_t(v)) return false;
    return true;
  };
  if (b.size() < 4) return;  // decide once four bytes are there
  sniffed_ = true;
  // The four-byte signatures must be tried before the two-byte ones they begin with: FF FE 00 00
  // would otherwise pass as UTF-16 with a two-byte mark, and 3C 00 00 00 as UTF-16 without one.
  if (starts({0x00, 0x00, 0xFE, 0xFF})) { width_ = 4; bom_ = 4; bigEndian_ = true; }
  else if (starts({0xFF, 0xFE, 0x00, 0x00})) { width_ = 4; bom_ = 4; bigEndian_ = false; }
  else if (starts({0xFE, 0xFF})) { width_ = 2; bom_ = 2; bigEndian_ = true; }
  else if (starts({0xFF, 0xFE})) { width_ = 2; bom_ = 2; bigEndian_ = false; }
  else if (starts({0xEF, 0xBB, 0xBF})) { width_ = 1; bom_ = 3; }
  else if (starts({0x00, 0x00, 0x00, 0x3C})) { width_ = 4; bigEndian_ = true; }
  else if (starts({0x3C, 0x00, 0x00, 0x00})) { width_ = 4; bigEndian_ = false; }
  else if (starts({0x00, 0x3C, 0x00, 0x3F}) || starts({0x00, 0x3C})) { width_ = 2; bigEndian_ = true; }
  else if (starts({0x3C, 0x00, 0x3F, 0x00}) || starts({0x3C, 0x00})) { width_ = 2; bigEndian_ = false; }
  else { width_ = 1; }
}

// Erases the front of the held bytes and moves origin_ by the same amount, so positions handed out
// earlier stay valid: unit() and have() subtract origin_. Nothing goes before the encoding is
// known, since sniff() reads its signatures at the front of the vector.
void RawTokenizer::dropBefore(size_t cut) {
  // A cut counts the byte-order mark too. With a 3-byte mark and nothing dropped yet, position
  // 1048573 gives cut 1048576, which just reaches kDropStep.
  if (!sniffed_ || cut <= origin_ || cut - origin_ < kDropStep || cut - origin_ > bytes_.size()) return;
  bytes_.erase(bytes_.begin(), bytes_.begin() + long(cut - origin_));
  origin_ = cut;
}

uint32_t RawTokenizer::wideUnit(size_t i) const {
  // An index below the origin arrives here wrapped to a huge value. The first test catches it
  // before i + width_ could overflow.
  if (i >= bytes_.size() || i + width_ > bytes_.size()) return 0xFFFFFFFFu;
  const uint8_t* p = bytes_.data() + i;
  switch (width_) {
    case 2: return bigEndian_ ? (uint32_t(p[0]) << 8 | p[1]) : (uint32_t(p[1]) << 8 | p[0]);
    default:
      return bigEndian_ ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                        : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
  }
}

// Text cut short by the end of the data does not match, because unit() gives all ones there and
// that equals no character.
bool RawTokenizer::textAt(uint32_t pos, const char* s) const {
  for (; *s; ++s, pos += width_)
    if (!unitIs(pos, *s)) return false;
  return true;
}

std::string RawTokenizer::encodeAscii(const std::string& text) const {
  std::string out;
  for (char c : text) {
    for (unsigned k = 0; k < width_; ++k) {
      // The low byte goes last in big-endian form: '<' in UTF-16 becomes 00 3C, with shifts 8 and
      // then 0.
      unsigned shift = bigEndian_ ? (width_ - 1 - k) * 8 : k * 8;
      out.push_back(char((uint32_t(uint8_t(c)) >> shift) & 0xFF));
    }
  }
  return out;
}

void RawTokenizer::lineAndColumn(uint32_t pos, uint32_t& line, uint32_t& column) const {
  line = 1;
  column = 1;
  for (uint32_t p = 0; p < pos && have(p); p += width_) {
    if (unitIs(p, '\n')) {
      ++line;
      column = 1;
    } else if (width_ > 1 || (unit(p) & 0xC0) != 0x80) {
      ++column;  // a UTF-8 continuation byte is no character of its own
    }
  }
}

// Returning amp itself means no reference was found; a real end lies beyond it. In one-byte data
// "&lt;" at 10 gives 14.
uint32_t RawTokenizer::referenceEnd(uint32_t amp) const {
  if (!unitIs(amp, '&')) return amp;
  for (uint32_t p = amp + width_; have(p); p += width_) {
    if (unitIs(p, ';')) return p + width_;
    // White space or '<' cannot stand inside a reference, so a bare '&' ends the search here and
    // does not run on to some later ';'.
    if (unitIs(p, '<') || isSpace(p)) break;
  }
  return amp;
}

bool RawTokenizer::lastLtAtOrBefore(uint32_t last, uint32_t& lt) const {
  if (width_ == 1) {
    // Bytes: one backward search over the held data. Positions before the
    // origin are no longer held and hold no '<'.
    const size_t shift = size_t(bom_);
    // The lowest position still held. With a 3-byte mark and nothing dropped it is 0 and lo
    // becomes 3, which keeps the mark out of the search; after a drop lo is 0.
    const size_t first = origin_ > shift ? origin_ - shift : 0;  // lowest held position
    if (size_t(last) < first || bytes_.empty()) return false;
    size_t hi = size_t(last) + shift - origin_;
    if (hi >= bytes_.size()) hi = bytes_.size() - 1;
    const size_t lo = first + shift - origin_;
    if (hi < lo) return false;
    const void* hit = memrchr(bytes_.data() + lo, '<', hi - lo + 1);
    if (hit == nullptr) return false;
    lt = uint32_t(static_cast<const uint8_t*>(hit) - bytes_.data() + origin_ - shift);
    return true;
  }
  for (uint32_t p = last;; p -= width_) {
    if (unitIs(p, '<')) {
      lt = p;
      return true;
    }
    // Tested before the step back, because p is unsigned and would wrap below zero. The unit at
    // position 0 has been looked at by then.
    if (p < width_) return false;
  }
}

bool RawTokenizer::nameIs(const RawAttribute& a, const char16_t* name) const {
  uint32_t p = a.nameStart;
  for (; *name; ++name) {
    if (p >= a.nameEnd) return false;
    uint32_t u = unit(p);
    if (*name < 0x80) {
      if (u != *name) return false;
      p += width_;
      continue;
    }
    // One non-ASCII character: a lead byte and its continuation bytes in
    // UTF-8, one unit (or a surrogate pair) otherwise.
    if (u < 0x80) return false;
    // A surrogate pair in the wanted name is one character, so its second half is passed over
    // here, as the raw side passes its own below.
    if (*name >= 0xD800 && *name < 0xDC00 && name[1]) ++name;
    p += width_;
    if (width_ == 1)
      while (p < a.nameEnd && (unit(p) & 0xC0) == 0x80) p += 1;
    else if (width_ == 2 && u >= 0xD800 && u < 0xDC00)
      p += 2;
  }
  // Raw units left over mean the written name is longer than the wanted one.
  return p == a.nameEnd;
}

namespace {
bool space8(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

// The same lexing as below over bytes: positions from the tag's '<' to its
// end are all held once the '>' before `end` and the '<' are.
bool RawTokenizer::startTagBefore8(uint32_t end, StartTag& t) const {
  // Cleared ahead of the early returns, so a failed call leaves no attributes of the previous tag
  // behind.
  t.attributes.clear();
  if (end < 2 || !have(end - 1) || unit(end - 1) != '>') return false;
  uint32_t lt = 0;
  if (!lastLtAtOrBefore(end - 2, lt)) return false;
  const uint8_t* b = bytes_.data() + (size_t(lt) + bom_ - origin_);  // b[i]: position lt + i
  const uint32_t n = end - lt;                                        // b[n - 1] is the '>'
  t.lt = lt;
  t.empty = n >= 2 && b[n - 2] == '/';
  // For the ten bytes of <a b="c"/> n is 10 and limit is 8, the '/'. The element name then ends at
  // lt + 2, the attribute name spans lt + 3 to lt + 4, and the quotes are at lt + 5 and lt + 7.
  const uint32_t limit = t.empty ? n - 2 : n - 1;
  t.close = lt + limit;
  uint32_t p = 1;
  while (p < limit && !space8(b[p])) ++p;
  t.nameEnd = lt + p;
  while (true) {
    while (p < limit && space8(b[p])) ++p;
    if (p >= limit) break;
    RawAttribute a{};
    a.nameStart = lt + p;
    while (p < limit && !space8(b[p]) && b[p] != '=') ++p;
    a.nameEnd = lt + p;
    while (p < limit && space8(b[p])) ++p;
    if (p >= limit || b[p] != '=') break;  // malformed: the parser reports it
    ++p;
    while (p < limit && space8(b[p])) ++p;
    if (p >= limit) break;
    const uint8_t q = b[p];
    if (q != '"' && q != '\'') break;
    a.valueOpen = lt + p;
    // The value runs to the same kind of quote that opened it; the other kind is plain text
    // inside.
    ++p;
    while (p < limit && b[p] != q) ++p;
    if (p >= limit) break;
    a.valueClose = lt + p;
    ++p;
    // Reached only with both quotes found. A malformed attribute ends the loop earlier, yet the
    // tag is still returned with the attributes before it.
    t.attributes.push_back(a);
  }
  return true;
}

std::optional<RawTokenizer::EndTag> RawTokenizer::endTagBefore8(uint32_t end) const {
  if (end < 3 || !have(end - 1) || unit(end - 1) != '>') return std::nullopt;
  uint32_t lt = 0;
  if (!lastLtAtOrBefore(end - 2, lt)) return std::nullopt;
  const uint8_t* b = bytes_.data() + (size_t(lt) + bom_ - origin_);
  const uint32_t n = end - lt;
  // An empty-element tag such as <a/> also ends in '>', but its '<' is not followed by '/', so it
  // yields nothing here.
  if (n < 2 || b[1] != '/') return std::nullopt;
  EndTag t;
  t.lt = lt;
  uint32_t p = 2;
  while (p < n - 1 && !space8(b[p])) ++p;
  t.nameEnd = lt + p;
  return t;
}

bool RawTokenizer::startTagBefore(uint32_t end, StartTag& t) const {
  if (width_ == 1) return startTagBefore8(end, t);
  // Positions are in bytes, so every step and offset is a multiple of w. In UTF-16 <a/> ends at 8,
  // its '>' is at 6 and limit is 4.
  const uint32_t w = width_;
  t.attributes.clear();
  if (end < 2 * w || !have(end - w) || !unitIs(end - w, '>')) return false;
  // A start tag holds no '<' (not even inside attribute values), so the last
  // one before its end is its own.
  uint32_t lt = 0;
  if (!lastLtAtOrBefore(end - 2 * w, lt)) return false;
  t.lt = lt;
  t.empty = unitIs(end - 2 * w, '/');
  const uint32_t limit = t.empty ? end - 2 * w : end - w;
  t.close = limit;
  uint32_t p = lt + w;
  while (p < limit && !isSpace(p)) p += w;
  t.nameEnd = p;
  // Attributes: name, '=', quoted value; white space may surround the '='.
  while (true) {
    p = skipSpace(p, limit);
    if (p >= limit) break;
    RawAttribute a{};
    a.nameStart = p;
    while (p < limit && !isSpace(p) && !unitIs(p, '=')) p += w;
    a.nameEnd = p;
    p = skipSpace(p, limit);
    if (p >= limit || !unitIs(p, '=')) break;  // malformed: the parser reports it
    p = skipSpace(p + w, limit);
    if (p >= limit) break;
    uint32_t q = unit(p);
    if (q != '"' && q != '\'') break;
    a.valueOpen = p;
    p += w;
    while (p < limit && unit(p) != q) p += w;
    if (p >= limit) break;
    a.valueClose = p;
    p += w;
    t.attributes.push_back(a);
  }
  return true;
}

std::optional<RawTokenizer::EndTag> RawTokenizer::endTagBefore(uint32_t end) const {
  if (width_ == 1) return endTagBefore8(end);
  const uint32_t w = width_;
  if (end < 3 * w || !unitIs(end - w, '>')) return std::nullopt;
  uint32_t lt = 0;
  if (!lastLtAtOrBefore(end - 2 * w, lt)) return std::nullopt;
  if (!unitIs(lt + w, '/')) return std::nullopt;
  EndTag t;
  t.lt = lt;
  uint32_t p = lt + 2 * w;
  while (p < end - w && !isSpace(p)) p += w;
  t.nameEnd = p;
  return t;
}

// Lexes from just past "<!DOCTYPE" to the closing '>': the root name, an
// optional external id (quoted literals) and an optional internal subset,
// inside which quoted literals, comments and PIs may hold any character.
bool RawTokenizer::lexDocTypeBody(uint32_t p, DocType& dt) const {
  // dt is filled in only at the closing '>'; false means the data ran out first.
  const uint32_t w = width_;
  bool idOrSubset = false;
  bool sawName = false;
  while (have(p)) {
    uint32_t u = unit(p);
    if (u == '>') {
      dt.end = p + w;
      dt.hasIdOrSubset = idOrSubset;
      return true;
    }
    if (u == '"' || u == '\'') {
      idOrSubset = true;
      // A literal is skipped whole, so a '>' or '[' inside it has no effect.
      p += w;
      while (have(p) && unit(p) != u) p += w;
      if (!have(p)) return false;
      p += w;
      continue;
    }
    if (u == '[') {
      idOrSubset = true;
      p += w;
      while (true) {
        if (!have(p)) return false;
        uint32_t v = unit(p);
        if (v == ']') { p += w; break; }
        if (v == '"' || v == '\'') {
          p += w;
          while (have(p) && unit(p) != v) p += w;
          if (!have(p)) return false;
          p += w;
        } else if (textAt(p, "<!--")) {
          // The whole opener is passed first, so the dashes of "<!--" cannot count as part of the
          // closing "-->".
          p += 4 * w;
          while (have(p) && !textAt(p, "-->")) p += w;
          if (!have(p)) return false;
          p += 3 * w;
        } else if (textAt(p, "<?")) {
          p += 2 * w;
          while (have(p) && !textAt(p, "?>")) p += w;
          if (!have(p)) return false;
          p += 2 * w;
        } else {
          p += w;
        }
      }
      continue;
    }
    if (!isSpace(p)) {
      // The root name first, then SYSTEM or PUBLIC keywords.
      if (sawName && (textAt(p, "SYSTEM") || textAt(p, "PUBLIC"))) idOrSubset = true;
      sawName = true;
      while (have(p) && !isSpace(p) && unit(p) != '>' && unit(p) != '[' && unit(p) != '"' &&
             unit(p) != '\'')
        p += w;
      continue;
    }
    p += w;
  }
  return false;
}

// Skips white space, comments and processing instructions (the prolog's
// miscellaneous items) from `p` on.
uint32_t RawTokenizer::skipMisc(uint32_t p) const {
  while (have(p)) {
    if (isSpace(p)) {
      p += width_;
    } else if (textAt(p, "<!--")) {
      p += 4 * width_;
      while (have(p) && !textAt(p, "-->")) p += width_;
      // If the comment never closed, p now lies past the data; the loop ends and the callers'
      // tests at p fail.
      p += 3 * width_;
    } else if (textAt(p, "<?")) {
      p += 2 * width_;
      while (have(p) && !textAt(p, "?>")) p += width_;
      p += 2 * width_;
    } else {
      break;
    }
  }
  return p;
}

std::optional<RawTokenizer::DocType> RawTokenizer::docTypeFrom(uint32_t from) const {
  uint32_t p = skipMisc(from);
  if (!textAt(p, "<!DOCTYPE")) return std::nullopt;
  DocType dt;
  dt.start = p;
  // Nine units is the length of "<!DOCTYPE". An absent DOCTYPE and an incomplete one both give an
  // empty result.
  if (!lexDocTypeBody(p + 9 * width_, dt)) return std::nullopt;
  return dt;
}

std::optional<uint32_t> RawTokenizer::rootTagFrom(uint32_t from) const {
  uint32_t p = skipMisc(from);
  if (textAt(p, "<!DOCTYPE")) {
    DocType dt;
    if (!lexDocTypeBody(p + 9 * width_, dt)) return std::nullopt;
    // Comments and processing instructions may also stand between the DOCTYPE and the root tag.
    p = skipMisc(dt.end);
  }
  if (!have(p) || !unitIs(p, '<')) return std::nullopt;
  return p;
}

}  // namespace xmlcard
