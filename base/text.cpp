// Trimming, unquoting and ASCII upper-casing (see base/text.h).
#include "base/text.h"

namespace base {

std::string_view Trim(std::string_view text, std::string_view blanks) {
  const size_t first = text.find_first_not_of(blanks);
  // Blank-only or empty text yields an empty view at the text's end, still pointing into the
  // caller's buffer.
  if (first == std::string_view::npos) return text.substr(text.size());
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string_view Unquoted(std::string_view text) {
  // The size test stops a lone quote from serving as both ends; two quotes alone give an empty
  // view.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  return text;
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Upper(c);
  return out;
}

}  // namespace base
