// See code_text.h.
#include "tests/support/code_text.h"

#include <cctype>

namespace qrx::test {
namespace {

// Continued lines joined; each join's line break kept back and put after the
// end of its joined line.
std::string Joined(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t held = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i, ++held;
      continue;
    }
    // The CRLF form of a continuation: three characters go, two by this step and one by the loop's
    // own.
    if (c == '\\' && i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
      i += 2, ++held;
      continue;
    }
    out += c;
    if (c == '\n') out.append(held, '\n'), held = 0;
  }
  // A text that ends without a final line break would otherwise lose the breaks still held.
  out.append(held, '\n');
  return out;
}

bool Word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether a quote at the end of `out` follows a number (1'000, 0x1'F).
bool AfterNumber(const std::string& out) {
  // Walks back to the start of the run before the quote and tests its first character: for 1'000
  // the run is "1", so the quote is a separator; for u'x' it is "u", so the quote opens a literal.
  size_t b = out.size();
  while (b > 0 && (Word(out[b - 1]) || out[b - 1] == '.' || out[b - 1] == '\'')) --b;
  return b < out.size() && std::isdigit(static_cast<unsigned char>(out[b]));
}

// The delimiter of a raw string starting at text[at] == '"' after an R
// prefix (R"x( ... )x"), or false.
bool RawStringAt(const std::string& text, size_t at, const std::string& out, std::string* close) {
  if (out.empty() || out.back() != 'R') return false;
  size_t b = out.size() - 1;
  while (b > 0 && Word(out[b - 1])) --b;
  // Takes the whole word before the quote, so an identifier that merely ends in R is not mistaken
  // for a raw string prefix.
  const std::string prefix = out.substr(b);
  if (prefix != "R" && prefix != "LR" && prefix != "uR" && prefix != "UR" && prefix != "u8R") return false;
  const size_t open = text.find('(', at + 1);
  // A delimiter has at most 16 characters, and open - at is its length plus one, so 17 is the
  // largest distance accepted.
  if (open == std::string::npos || open - at > 17) return false;
  *close = ")" + text.substr(at + 1, open - at - 1) + "\"";
  return true;
}

}  // namespace

std::string CodeText(const std::string& source, Literals literals, std::vector<std::string>* strings) {
  // Joining comes first, so the states below never see a continuation. The output written so far
  // also serves as look-behind for raw string prefixes and digit separators.
  const std::string text = Joined(source);
  std::string out, literal;
  out.reserve(text.size());
  size_t held = 0;  // line breaks of block comments, put back at the line's end
  enum { kCode, kLine, kBlock, kString, kChar } state = kCode;
  auto open = [&](char quote) {
    literal.clear();
    if (literals == Literals::kKeep) out += quote;
    else if (literals == Literals::kEmpty) out += quote == '"' ? "\"\"" : "' '";
    else out += ' ';
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i], next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '\n' && state != kBlock) {
      if ((state == kString || state == kChar) && literals == Literals::kKeep) {
        // an unclosed literal ends with its line
      } else if (state == kString && strings != nullptr) {
        strings->push_back(literal);
      }
      state = kCode;
      out += '\n';
      out.append(held, '\n'), held = 0;
      continue;
    }
    switch (state) {
      case kCode: {
        std::string close;
        if (c == '/' && next == '/') state = kLine, ++i;
        else if (c == '/' && next == '*') state = kBlock, ++i, out += ' ';
        else if (c == '"' && RawStringAt(text, i, out, &close)) {
          const size_t end = text.find(close, i + 1);
          // A raw string that is never closed takes the rest of the text.
          const size_t stop = end == std::string::npos ? text.size() : end + close.size();
          const std::string body = text.substr(i, stop - i);
          const size_t first = body.find('('), last = body.rfind(')');
          if (strings != nullptr && first != std::string::npos && last != std::string::npos && last > first)
            strings->push_back(body.substr(first + 1, last - first - 1));
          if (literals == Literals::kKeep) {
            out += body;
          } else {
            out += literals == Literals::kEmpty ? "\"\"" : " ";
            // A kept body carries its own breaks; a dropped one has them counted here and put back
            // at the line's end.
            for (const char b : body) held += b == '\n';
          }
          i = stop - 1;
        } else if (c == '"') state = kString, open('"');
        else if (c == '\'' && !AfterNumber(out)) state = kChar, open('\'');
        else out += c;
        break;
      }
      case kLine:
        break;
      case kBlock:
        if (c == '*' && next == '/') state = kCode, ++i;
        else if (c == '\n') ++held;
        break;
      case kString:
      case kChar: {
        const char quote = state == kString ? '"' : '\'';
        // An escape is consumed as a pair, so an escaped quote does not close the literal and the
        // second of two backslashes does not escape the closing quote.
        if (c == '\\' && i + 1 < text.size() && next != '\n') {
          if (literals == Literals::kKeep) out += c, out += next;
          literal += c, literal += next, ++i;
        } else if (c == quote) {
          if (literals == Literals::kKeep) out += c;
          if (state == kString && strings != nullptr) strings->push_back(literal);
          state = kCode;
        } else {
          if (literals == Literals::kKeep) out += c;
          literal += c;
        }
        break;
      }
    }
  }
  out.append(held, '\n');
  return out;
}

}  // namespace qrx::test
