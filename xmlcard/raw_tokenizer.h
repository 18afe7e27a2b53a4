// A small tokenizer over the raw bytes of one XML card. The parser reports
// only where it stands after each construct (its source offset); this reads
// the card's own bytes around that point to find the exact extents the
// engine wants: the '<' of a tag, the end of its name, each attribute's name
// and quoted value, the start of a CDATA section and the DOCTYPE extent.
//
// Positions are byte indexes into the bytes the parser read, counted from
// the first byte after any byte-order mark, so they compare directly with
// the parser's source offset. Markup characters are all ASCII, so they are
// recognised by code-unit value in every ASCII-compatible encoding (UTF-8,
// Latin-1, ...) and in UTF-16/UCS-4 of either byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace xmlcard {

class RawTokenizer {
 public:
  // Sniffs the encoding form from the first bytes (byte-order mark or the
  // "<?" pattern). Call again whenever more bytes arrive until it is known.
  void sniff();

  // The bytes the parser has read so far (appended by the input stream).
  // Bytes before the last construct the parser finished are no longer
  // needed and are dropped now and then (discardBefore); bytes() is the
  // whole of them only as long as nothing was dropped.
  std::vector<uint8_t>& bytes() { return bytes_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  void append(const uint8_t* data, size_t n) { bytes_.insert(bytes_.end(), data, data + n); }
  // Called after every construct: the common case (little to drop yet) is
  // decided here, the dropping itself in dropBefore.
  void discardBefore(uint32_t pos) {
    const size_t cut = size_t(pos) + bom_;
    if (cut > origin_ && cut - origin_ >= kDropStep) dropBefore(cut);
  }

  // The `n` bytes from position `pos` on, or null when they are not all
  // held (dropped already, or not read yet).
  const uint8_t* heldAt(uint32_t pos, size_t n) const {
    const size_t i = size_t(pos) + bom_;
    if (i < origin_ || i - origin_ > bytes_.size() || bytes_.size() - (i - origin_) < n) return nullptr;
    return bytes_.data() + (i - origin_);
  }

  unsigned width() const { return width_; }   // bytes per code unit: 1, 2, 4
  unsigned bomLength() const { return bom_; }
  bool sniffed() const { return sniffed_; }
  bool bigEndian() const { return bigEndian_; }
  // ASCII text in this tokenizer's encoding form.
  std::string encodeAscii(const std::string& text) const;
  // Line (from 1) and column (from 1) of the character at `pos`.
  void lineAndColumn(uint32_t pos, uint32_t& line, uint32_t& column) const;

  struct RawAttribute {
    uint32_t nameStart;   // first unit of the name
    uint32_t nameEnd;     // just past the name
    uint32_t valueOpen;   // the opening quote
    uint32_t valueClose;  // the closing quote
  };
  struct StartTag {
    uint32_t lt = 0;        // the '<'
    uint32_t nameEnd = 0;   // just past the element name
    uint32_t close = 0;     // the '>' (or the '/' of "/>")
    bool empty = false;
    std::vector<RawAttribute> attributes;
  };
  // The start tag that ends just before `end` (a source offset); `tag`'s
  // storage is reused from call to call.
  bool startTagBefore(uint32_t end, StartTag& tag) const;
  // Whether the raw attribute's name, as written, is `name`. Characters
  // outside ASCII are compared only as "some non-ASCII character".
  bool nameIs(const RawAttribute& a, const char16_t* name) const;

  struct EndTag {
    uint32_t lt = 0;       // the '<' of "</"
    uint32_t nameEnd = 0;  // just past the name
  };
  std::optional<EndTag> endTagBefore(uint32_t end) const;

  // Just past the ';' of the reference whose '&' is at `amp` (or `amp`).
  uint32_t referenceEnd(uint32_t amp) const;

  // True when the unit at `pos` is `c`.
  bool unitIs(uint32_t pos, char c) const { return unit(pos) == uint32_t(uint8_t(c)); }
  // True when the ASCII text `s` is written at `pos`.
  bool textAt(uint32_t pos, const char* s) const;

  struct DocType {
    uint32_t start = 0, end = 0;  // '<' and just past '>'
    bool hasIdOrSubset = false;   // external id or internal subset present
  };
  // Looks for "<!DOCTYPE" at or after `from` (only white space may come
  // first) and lexes it to its '>'. Empty when the bytes are not all there.
  std::optional<DocType> docTypeFrom(uint32_t from) const;

  // Position of the first start tag's '<' at or after `from` (skips the
  // prolog: declarations, comments, PIs, DOCTYPE).
  std::optional<uint32_t> rootTagFrom(uint32_t from) const;

 private:
  // Code unit at a byte position (past the BOM); all ones beyond the data.
  uint32_t unit(uint32_t pos) const {
    size_t i = size_t(pos) + bom_ - origin_;  // wraps below the origin
    if (width_ == 1) return i < bytes_.size() ? bytes_[i] : 0xFFFFFFFFu;
    return wideUnit(i);
  }
  uint32_t wideUnit(size_t i) const;
  static constexpr size_t kDropStep = size_t(1) << 20;  // drop in steps of at least this
  void dropBefore(size_t cut);
  bool have(uint32_t pos) const {
    return size_t(pos) + bom_ >= origin_ && size_t(pos) + bom_ - origin_ + width_ <= bytes_.size();
  }
  // These run for every character of every tag: kept inline.
  bool isSpace(uint32_t pos) const {
    const uint32_t u = unit(pos);
    return u == ' ' || u == '\t' || u == '\r' || u == '\n';
  }
  uint32_t skipSpace(uint32_t pos, uint32_t limit) const {
    while (pos < limit && isSpace(pos)) pos += width_;
    return pos;
  }
  // The position of the last '<' at or before `last`, or false.
  bool lastLtAtOrBefore(uint32_t last, uint32_t& lt) const;
  bool lexDocTypeBody(uint32_t pos, DocType& dt) const;
  // One-byte forms: every tag is lexed straight over the held bytes.
  bool startTagBefore8(uint32_t end, StartTag& tag) const;
  std::optional<EndTag> endTagBefore8(uint32_t end) const;
  uint32_t skipMisc(uint32_t pos) const;

  std::vector<uint8_t> bytes_;
  size_t origin_ = 0;  // bytes dropped from the front
  unsigned width_ = 1;
  unsigned bom_ = 0;
  bool bigEndian_ = false;
  bool sniffed_ = false;
};

}  // namespace xmlcard
