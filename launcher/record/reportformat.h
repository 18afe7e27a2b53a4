// Report-log lines from resource-bundle texts. The texts are printf-style
// formats supplied with the bundle; they are never handed to printf as they
// are: each conversion is matched with the value given for it, a value of
// the other kind is shown as text, a missing one as nothing, so that a text
// with the wrong conversions garbles a line instead of crashing the server.
//
// A block of the report log keeps its layout (bundle texts, the writer's own
// literals, numbers) apart from the texts inserted into it (names of files,
// maps and folders, reasons, peers' replies). Only the writer turns a block
// into bytes (Render), escaping the control characters of every inserted
// text there, so that no name or reply can break a line of the report or
// forge one, whichever block it is inserted into.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace record {

class ReportBlock {
 public:
  ReportBlock() = default;
  // A literal of the writer's own: layout, line ends and tabs kept.
  template <size_t N>
  ReportBlock(const char (&literal)[N]) {  // NOLINT(google-explicit-constructor): implicit by design, literals only
    AddLayout(std::string_view(literal, N - 1));
  }
  // Text of the server's own making (a bundle text, a number): layout.
  static ReportBlock Layout(std::string_view text);
  // Text from outside the writer: escaped when the block is written.
  static ReportBlock Inserted(std::string_view text);
  // A card's command, masked already for the card's own adapter
  // (ShownCardText): inserted, and left as it is by the block's masking,
  // which knows no adapter and would take an option another adapter reads
  // as a password (-P) for one.
  static ReportBlock Card(std::string_view maskedText);

  ReportBlock& operator+=(const ReportBlock& other);
  ReportBlock& Insert(std::string_view text);
  bool empty() const { return pieces_.empty(); }
  // The block as written: the layout as it is, every inserted text with its
  // control characters shown as \xNN.
  std::string Render() const;

 private:
  struct Piece {
    std::string text;
    bool inserted = false;
    bool card = false;  // masked for its card's adapter already
  };
  void AddLayout(std::string_view text);
  std::vector<Piece> pieces_;
};

ReportBlock operator+(ReportBlock a, const ReportBlock& b);

struct FormatArg {
  FormatArg(long v) : isNumber(true), number(v) {}  // NOLINT(google-explicit-constructor): implicit by design
  FormatArg(int v) : isNumber(true), number(v) {}   // NOLINT(google-explicit-constructor)
  FormatArg(unsigned v) : isNumber(true), number(static_cast<long>(v)) {}  // NOLINT(google-explicit-constructor)
  FormatArg(const char* v) : text(v ? v : "") {}    // NOLINT(google-explicit-constructor): an inserted text
  FormatArg(const std::string& v) : text(v) {}      // NOLINT(google-explicit-constructor): an inserted text
  FormatArg(const ReportBlock& v) : isBlock(true), block(v) {}  // NOLINT(google-explicit-constructor): layout and its inserts
  bool isNumber = false;
  bool isBlock = false;
  long number = 0;
  std::string text;
  ReportBlock block;
};

// The format (layout) with its conversions filled from args in order.
ReportBlock FormatText(const std::string& format, const std::vector<FormatArg>& args = {});
// The bundle text of key ("" when the bundle has none).
std::string BundleText(const char* key);
// BundleText(key) formatted with args, followed by `newlines` line feeds.
ReportBlock Line(const char* key, int newlines, const std::vector<FormatArg>& args = {});

}  // namespace record
