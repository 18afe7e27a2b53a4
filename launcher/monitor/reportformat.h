// Report-log lines from resource-bundle texts. The texts are printf-style
// formats supplied with the bundle; they are never handed to printf as they
// are: each conversion is matched with the value given for it, a value of
// the other kind is shown as text, a missing one as nothing, so that a text
// with the wrong conversions garbles a line instead of crashing the server.
#pragma once

#include <string>
#include <vector>

namespace monitor {

struct FormatArg {
  FormatArg(long v) : isNumber(true), number(v) {}  // NOLINT: implicit by design
  FormatArg(int v) : isNumber(true), number(v) {}   // NOLINT
  FormatArg(unsigned v) : isNumber(true), number(static_cast<long>(v)) {}  // NOLINT
  FormatArg(const char* v) : text(v ? v : "") {}    // NOLINT
  FormatArg(const std::string& v) : text(v) {}      // NOLINT
  bool isNumber = false;
  long number = 0;
  std::string text;
};

// The format with its conversions filled from args in order.
std::string FormatText(const std::string& format, const std::vector<FormatArg>& args = {});
// The bundle text of key ("" when the bundle has none).
std::string BundleText(const char* key);
// BundleText(key) formatted with args, followed by `newlines` line feeds.
std::string Line(const char* key, int newlines, const std::vector<FormatArg>& args = {});

}  // namespace monitor
