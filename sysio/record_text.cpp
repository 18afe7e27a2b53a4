// Escaping of record fields (see sysio/record_text.h).
#include "sysio/record_text.h"

namespace sysio {

// Turns a field into text without raw newlines, and back, by backslash pairs.
std::string EscapeRecordField(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string UnescapeRecordField(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      // Stepping past the backslash consumes the pair whole: \\n gives a backslash and an n, not a
      // newline.
      ++i;
      out += text[i] == 'n' ? '\n' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace sysio
