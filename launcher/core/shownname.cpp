// Escapes control characters in names that go to the logs (see shownname.h).
#include "launcher/core/shownname.h"

#include <cstdio>

namespace qrx::launcher {

namespace {
bool IsControl(unsigned char ch) { return ch < 0x20 || ch == 0x7f; }
}  // namespace

std::string ShownName(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (unsigned char ch : name) {
    if (!IsControl(ch)) {
      shown += static_cast<char>(ch);
      continue;
    }
    char hex[8];
    snprintf(hex, sizeof hex, "\\x%02x", ch);
    shown += hex;
  }
  return shown;
}

bool HasControlCharacter(std::string_view name) {
  for (unsigned char ch : name)
    if (IsControl(ch)) return true;
  return false;
}

}  // namespace qrx::launcher
