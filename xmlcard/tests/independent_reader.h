// An independent reading of a card's bytes for the offset tests: decodes
// the text to code points (with each one's byte offset) and lexes the XML
// with its own small lexer, producing the positions the layer must report.
// It shares no code with the layer's tokenizer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xmlcard_test {

enum class Enc { Utf8, Utf8Bom, Utf16LE, Utf16BE, Utf16LEBom, Utf16BEBom, Latin1, Ucs4LE, Ucs4BE };
const char* encName(Enc e);
// Encodes a UTF-8 text into the encoding (byte-order mark included).
std::string encode(const std::string& utf8, Enc e);

struct Expected {
  enum Kind { Start, End, Text, Cdata, DocType };
  explicit Expected(Kind k, std::string n = {}, uint32_t a_ = 0, uint32_t b_ = 0, uint32_t c_ = 0, uint32_t d_ = 0)
      : kind(k), name(std::move(n)), a(a_), b(b_), c(c_), d(d_) {}
  Kind kind;
  std::string name;
  uint32_t a = 0, b = 0, c = 0, d = 0;  // Start: tagStart nameEnd tagClose tagContentStart
                                         // End: endTagStart endTagEnd; Text: start end
                                         // Cdata: textStart; DocType: start end
  struct Attr { std::string name; uint32_t nameOfs, rawEndOfs, valueOfs, valueEndOfs; };
  std::vector<Attr> attrs;
};

struct Reading {
  std::vector<Expected> events;
  uint32_t documentEnd = 0;  // without the base
};

// `bytes`: the XML text as encoded (starting at the base); `base`: the base
// offset of the card (BOM not included). Text runs of white space only are
// left out unless `keepBlank`.
Reading readIndependently(const std::string& bytes, Enc e, uint32_t base, bool keepBlank);

}  // namespace xmlcard_test
