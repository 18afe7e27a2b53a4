// Escaping of texts inserted into log lines (see include/base/logtext.h).
#include "base/logtext.h"

namespace base {

bool IsControlCharacter(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool HasControlCharacter(std::string_view text) {
  for (unsigned char c : text)
    if (IsControlCharacter(c)) return true;
  return false;
}

std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (unsigned char c : text) {
    if (!IsControlCharacter(c)) {
      shown += static_cast<char>(c);
      continue;
    }
    shown += "\\x";
    shown += kHex[c >> 4];
    shown += kHex[c & 0xf];
  }
  return shown;
}

}  // namespace base
