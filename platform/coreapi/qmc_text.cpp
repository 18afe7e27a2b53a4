// Text helpers of the compiled-map parser (see qmc_text.h).
#include "qmc_text.h"

#include <charconv>

#include "base/text.h"

namespace qrx::coreapi {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Gives -1 for a character that is no hex digit, so the caller can test the sign of both halves
// before combining them.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one escape after the backslash at s[pos]; advances pos past it.
std::optional<char> DecodeEscape(std::string_view s, size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  char c = s[pos++];
  switch (c) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case '0': return '\0';
    case '\\': return '\\';
    case '"': return '"';
    case 'x': {
      // Both digits must be present before either is read; a text ending in \x4 is refused here.
      if (pos + 2 > s.size()) return std::nullopt;
      int hi = HexDigit(s[pos]), lo = HexDigit(s[pos + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      pos += 2;
      // For \x41, hi is 4 and lo is 1, giving 65, the letter A.
      return static_cast<char>(hi * 16 + lo);
    }
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> DecodeQuoted(std::string_view s, size_t& pos) {
  if (pos >= s.size() || s[pos] != '"') return std::nullopt;
  std::string out;
  // The scan runs on its own index, and pos moves only once the closing quote is found, so a
  // failed call leaves the caller's position unchanged.
  for (size_t i = pos + 1; i < s.size();) {
    char c = s[i++];
    if (c == '"') {
      pos = i;
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // The escape is consumed whole through i, so the quote in \" is never taken for the closing
    // one.
    auto e = DecodeEscape(s, i);
    if (!e) return std::nullopt;
    out.push_back(*e);
  }
  return std::nullopt;  // no closing quote
}

std::optional<std::string> DecodeValue(std::string_view value) {
  value = base::Trim(value);
  // Bare text keeps its backslashes undecoded, and an empty value yields an empty string, not a
  // failure.
  if (value.empty() || value.front() != '"') return std::string(value);
  size_t pos = 0;
  auto text = DecodeQuoted(value, pos);
  // Refuses trailing text, such as "a" b, where pos stops at 3 of 5.
  if (!text || pos != value.size()) return std::nullopt;
  return text;
}

std::optional<int64_t> ParseInt(std::string_view s, int64_t lo, int64_t hi) {
  s = base::Trim(s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow shows up in ec, while 12x stops with end short of the text; both are refused.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

void SplitKey(std::string_view line, std::string_view& key, std::string_view& rest) {
  line = base::Trim(line);
  size_t i = 0;
  while (i < line.size() && !IsBlank(line[i])) ++i;
  key = line.substr(0, i);
  // With no blank in the line, i equals its length and rest comes out empty. Both results are
  // views into the caller's buffer.
  rest = base::Trim(line.substr(i));
}

}  // namespace qrx::coreapi
