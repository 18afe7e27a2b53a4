// Safe formatting of bundle texts (see reportformat.h).
#include "launcher/monitor/reportformat.h"

#include <cstdio>
#include <cstring>

#include "runtime/foundation/resstrings.h"

namespace monitor {

// Turns bundle texts and typed values into finished report lines. FormatText walks the format,
// rebuilds each directive from its flags, width and precision alone, and adds a conversion that
// suits the value it holds. Line joins the steps: BundleText fetches the text, FormatText fills
// it, and the line feeds follow. Nothing is kept between calls.
std::string FormatText(const std::string& format, const std::vector<FormatArg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    size_t j = i + 1;
    if (j < format.size() && format[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    // flags, width, precision (no '*'), length
    std::string directive = "%";
    while (j < format.size() && strchr("-+ #0", format[j])) directive += format[j++];
    while (j < format.size() && isdigit(static_cast<unsigned char>(format[j]))) directive += format[j++];
    if (j < format.size() && format[j] == '.') {
      directive += format[j++];
      while (j < format.size() && isdigit(static_cast<unsigned char>(format[j]))) directive += format[j++];
    }
    while (j < format.size() && strchr("hlLqjzt", format[j])) ++j;
    if (j >= format.size() || !strchr("diuxXcs", format[j])) {
      // An unknown conversion uses up no value. For "%5y" the "%5" is copied here, and i steps
      // back so that the loop copies the y next.
      out += format.substr(i, j - i);  // not a conversion we fill: kept as text
      i = j - 1;
      continue;
    }
    char conv = format[j];
    i = j;
    const FormatArg* a = next < args.size() ? &args[next] : nullptr;
    ++next;
    char buf[1200];
    if (a == nullptr) continue;
    if (conv == 's' || !a->isNumber) {
      std::string text = a->isNumber ? std::to_string(a->number) : a->text;
      snprintf(buf, sizeof buf, (directive + "s").c_str(), text.c_str());
      out += buf;
      if (text.size() >= sizeof buf) out += text.substr(sizeof buf - 1);
    } else if (conv == 'c') {
      out += static_cast<char>(a->number);
    } else {
      // The text's own length letters were skipped, so the l added here matches the long in
      // number: "%5d" and "%5hd" both become "%5ld".
      snprintf(buf, sizeof buf, (directive + "l" + conv).c_str(), a->number);
      out += buf;
    }
  }
  return out;
}

std::string BundleText(const char* key) {
  char buf[2000];
  GetStringFromResource(nullptr, key, buf, sizeof buf);
  return buf;
}

// newlines must not be negative, since the cast would make it a huge count.
std::string Line(const char* key, int newlines, const std::vector<FormatArg>& args) {
  return FormatText(BundleText(key), args) + std::string(static_cast<size_t>(newlines), '\n');
}

}  // namespace monitor
