// Refusing, blanking and folding option values that would break the line
// they are written into (see linesafe.h).
#include "linesafe.h"

#include <ctype.h>
#include <string.h>

namespace {

bool IsBreak(char c) { return c == '\r' || c == '\n'; }
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

bool HasLineBreak(const char* text) { return text != nullptr && strpbrk(text, "\r\n") != nullptr; }

bool HasControl(const char* text) {
  for (const char* p = text ? text : ""; *p; ++p)
    if (IsControl(static_cast<unsigned char>(*p))) return true;
  return false;
}

int RefuseBrokenValues(LogInfo* log, std::initializer_list<OptionValue> values, bool anyControl) {
  for (const OptionValue& v : values) {
    if (anyControl ? !HasControl(v.value) : !HasLineBreak(v.value)) continue;
    rmsg(log, MAIL_VALUE_REFUSED, "Option %s refused: its value holds a %s.", v.option,
         anyControl ? "control character" : "line break");
    return 0;
  }
  return 1;
}

int RefuseBadBoundary(LogInfo* log, const char* boundary) {
  const size_t n = strlen(boundary);
  bool ok = n >= 1 && n <= 70 && boundary[n - 1] != ' ';
  for (size_t i = 0; ok && i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(boundary[i]);
    ok = isalnum(c) || strchr("'()+_,-./:=? ", c) != nullptr;
  }
  if (ok) return 1;
  rmsg(log, MAIL_VALUE_REFUSED, "Option -boundary refused: use 1-70 letters, digits, '()+_,-./:=? or blanks (not last).");
  return 0;
}

void BlankControls(char* text) {
  for (char* p = text; p != nullptr && *p; ++p)
    if (IsControl(static_cast<unsigned char>(*p))) *p = ' ';
}

std::string FoldedHeaderValue(const char* text) {
  std::string out;
  const char* p = text ? text : "";
  while (IsBreak(*p)) ++p;
  while (*p) {
    if (!IsBreak(*p)) {
      out += *p++;
      continue;
    }
    while (IsBreak(*p)) ++p;
    if (*p == '\0') break;
    // The fold needs white space after the break; a value that already has
    // some there keeps it as the fold's.
    out += '\n';
    if (*p != ' ' && *p != '\t') out += ' ';
  }
  return out;
}
