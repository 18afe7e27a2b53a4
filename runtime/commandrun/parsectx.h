// Internal state of one ParseArgs call: a cursor over the command text and
// the parse context (request, current map, stop flag). Shared by the scanner,
// the option handlers and the card-override reader; nothing here is
// process-wide.
#ifndef QRX_RUNTIME_COMMANDRUN_PARSECTX_H
#define QRX_RUNTIME_COMMANDRUN_PARSECTX_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/text.h"
#include "runtime/cardio/maprun_records.h"

namespace commandrun {

// Blanks separate arguments; a NUL inside a text of known length counts as
// one too, so a stray NUL can never stall or end the scan early.
inline bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
}
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
using base::Upper;  // option letters compare in upper case

// A bounded cursor: every read checks the end, so no option can walk past
// the command text whatever it contains.
class Cursor {
 public:
  Cursor(const char* text, size_t end) : text_(text), end_(end) {}

  bool AtEnd() const { return pos_ >= end_; }
  // The character `ahead` places on, or 0 past the end.
  char Peek(size_t ahead = 0) const {
    return pos_ + ahead < end_ ? text_[pos_ + ahead] : '\0';
  }
  char Take() { return AtEnd() ? '\0' : text_[pos_++]; }
  // True at the end of the text or on a blank: where an argument ends.
  bool AtArgEnd() const { return AtEnd() || IsBlank(text_[pos_]); }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(text_[pos_])) ++pos_;
  }
  void SkipToArgEnd() {
    while (!AtArgEnd()) ++pos_;
  }
  // Reads up to maxDigits decimal digits; returns how many were read.
  int Digits(int maxDigits, uint64_t* value);

  enum class Arg { kOk, kUnterminated, kTooLong };
  // Reads one argument: a quoted text ('' inside stands for one quote) or an
  // unquoted text up to the next blank, of at most max characters.
  Arg ReadArg(std::string* out, size_t max, bool* quoted);

  size_t pos() const { return pos_; }
  void set_pos(size_t p) { pos_ = p < end_ ? p : end_; }
  size_t end() const { return end_; }
  const char* text() const { return text_; }
  size_t Remaining() const { return end_ - pos_; }

 private:
  const char* text_;
  size_t end_;
  size_t pos_ = 0;
};

struct ParseContext {
  ParseContext(RunRequest* r, const char* text, size_t end, bool inFile);

  RunRequest* req;
  Cursor cur;
  bool inCmdFile;
  bool stop = false;
  int current = -1;                     // map index; -1: the scratch record
  std::unique_ptr<MAPSTORUN> scratch;   // takes options given before a map
  size_t lastNamePos = SIZE_MAX;
  // Console-only settings of the text; kept here, read by no run.
  int interval = 2;
  bool fileTime = false;

  bool HasMap() const { return current >= 0; }
  MAPSTORUN* Map();
  // Stops the parse with code; detail (at most 9 characters) when given.
  bool Fail(int code, const std::string& detail = std::string());
  // As Fail; a console run also shows the text to its user.
  bool FailShowing(int code, const std::string& consoleText);
  // True for a console run (the request's settings block says so).
  bool Console() const;
  // Appends a normalised piece to the current map's text (not the scratch).
  bool Append(const std::string& piece);
};

// Option handlers; each starts on the character after the option letter
// and returns false after setting the error.
bool ParseOption(ParseContext& ctx);
bool ParseCardOverride(ParseContext& ctx, char letter);
// Quotes a text for the normalised form: 'text' with inner quotes doubled.
std::string QuoteText(const std::string& text);

}  // namespace commandrun

#endif  // QRX_RUNTIME_COMMANDRUN_PARSECTX_H
