// Safe formatting of bundle texts and the report log's blocks (see
// reportformat.h).
#include "launcher/record/reportformat.h"

#include <cstdio>
#include <cstring>

#include "base/logtext.h"
#include "base/secrets.h"
#include "runtime/foundation/resstrings.h"

namespace record {

ReportBlock ReportBlock::Layout(std::string_view text) {
  ReportBlock b;
  b.AddLayout(text);
  return b;
}

ReportBlock ReportBlock::Inserted(std::string_view text) {
  ReportBlock b;
  b.Insert(text);
  return b;
}

ReportBlock ReportBlock::Card(std::string_view maskedText) {
  ReportBlock b;
  if (!maskedText.empty()) b.pieces_.push_back({std::string(maskedText), true, true});
  return b;
}

void ReportBlock::AddLayout(std::string_view text) {
  if (text.empty()) return;
  if (!pieces_.empty() && !pieces_.back().inserted) {
    pieces_.back().text += text;
    return;
  }
  pieces_.push_back({std::string(text), false});
}

ReportBlock& ReportBlock::Insert(std::string_view text) {
  if (!text.empty()) pieces_.push_back({std::string(text), true});
  return *this;
}

ReportBlock& ReportBlock::operator+=(const ReportBlock& other) {
  for (const Piece& p : other.pieces_) {
    if (p.card)
      pieces_.push_back(p);
    else if (p.inserted)
      Insert(p.text);
    else
      AddLayout(p.text);
  }
  return *this;
}

// Every text the report log or standard error shows passes here: the whole
// block is masked at once (a card's password is hidden whichever piece holds
// its option and its value), keeping its length so that each inserted piece
// is still found at its place and has its control characters escaped. A
// card's command masked for its adapter stands in the whole as blanks, and
// is shown as it came.
std::string ReportBlock::Render() const {
  std::string whole;
  // The layout's line ends: a password at a line's end is masked up to it,
  // never over it into the next line's label.
  std::vector<size_t> lineEnds;
  for (const Piece& p : pieces_) {
    if (!p.inserted)
      for (size_t i = 0; i < p.text.size(); ++i)
        if (p.text[i] == '\n') lineEnds.push_back(whole.size() + i);
    whole += p.card ? std::string(p.text.size(), ' ') : p.text;
  }
  const std::string masked = base::MaskLinesKeepingLength(whole, lineEnds);
  std::string out;
  size_t at = 0;
  for (const Piece& p : pieces_) {
    const std::string_view shown = p.card ? std::string_view(p.text) : std::string_view(masked).substr(at, p.text.size());
    at += p.text.size();
    if (p.inserted) out += base::EscapeControls(shown);
    else out += shown;
  }
  return out;
}

ReportBlock operator+(ReportBlock a, const ReportBlock& b) {
  a += b;
  return a;
}

namespace {

// One %s (or a number shown as text) with its flags and width.
std::string Padded(const std::string& directive, const std::string& text) {
  char buf[1200];
  snprintf(buf, sizeof buf, (directive + "s").c_str(), text.c_str());
  std::string out = buf;
  if (text.size() >= sizeof buf) out += text.substr(sizeof buf - 1);
  return out;
}

void Fill(ReportBlock& out, const std::string& directive, char conv, const FormatArg& a) {
  if (a.isBlock) {
    out += a.block;
  } else if (conv == 's' || !a.isNumber) {
    if (a.isNumber)
      out += ReportBlock::Layout(Padded(directive, std::to_string(a.number)));
    else
      out.Insert(Padded(directive, a.text));
  } else if (conv == 'c') {
    out.Insert(std::string(1, static_cast<char>(a.number)));
  } else {
    char buf[64];
    snprintf(buf, sizeof buf, (directive + "l" + conv).c_str(), a.number);
    out += ReportBlock::Layout(buf);
  }
}

}  // namespace

ReportBlock FormatText(const std::string& format, const std::vector<FormatArg>& args) {
  ReportBlock out;
  std::string layout;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      layout += format[i];
      continue;
    }
    size_t j = i + 1;
    if (j < format.size() && format[j] == '%') {
      layout += '%';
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
      layout += format.substr(i, j - i);  // not a conversion we fill: kept as text
      i = j - 1;
      continue;
    }
    const char conv = format[j];
    i = j;
    const FormatArg* a = next < args.size() ? &args[next] : nullptr;
    ++next;
    if (a == nullptr) continue;
    out += ReportBlock::Layout(layout);
    layout.clear();
    Fill(out, directive, conv, *a);
  }
  out += ReportBlock::Layout(layout);
  return out;
}

std::string BundleText(const char* key) {
  char buf[2000];
  GetStringFromResource(nullptr, key, buf, sizeof buf);
  return buf;
}

ReportBlock Line(const char* key, int newlines, const std::vector<FormatArg>& args) {
  return FormatText(BundleText(key), args) + ReportBlock::Layout(std::string(static_cast<size_t>(newlines), '\n'));
}

}  // namespace record
