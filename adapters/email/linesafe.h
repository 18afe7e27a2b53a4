// Keeping option values inside the line they are written into. Command lines
// can be built by map rules from card data, so a value may carry a line
// break; on the wire or in a message header that break would start a new
// command or a new header. Values are refused, blanked or folded here before
// they reach a protocol line or a header.
#pragma once

#include <initializer_list>
#include <string>

#include "adapters/common/flags.h"
#include "adapters/common/log.h"

// The code of a refused option value.
enum { MAIL_VALUE_REFUSED = FLAGS_OPTION_REFUSED };

// True when `text` holds a character that may not appear inside one line:
// CR or LF (a NUL cannot, since the text ends there).
bool HasLineBreak(const char* text);

// True when `text` holds any control character (below 0x20, or DEL).
bool HasControl(const char* text);

// One option value to check, under the option's name for the message.
struct OptionValue {
  const char* option;
  const char* value;
};

// 1 when no value holds a line break; else records MAIL_VALUE_REFUSED with a
// text naming the first such option (never its value: it may be a
// password) and returns 0. With `anyControl`, every control character counts.
int RefuseBrokenValues(LogInfo* log, std::initializer_list<OptionValue> values, bool anyControl = false);

// 1 when `boundary` is a MIME multipart boundary as RFC 2046 allows it: 1 to
// 70 characters, each a letter, a digit, a blank or one of '()+_,-./:=?,
// the last not a blank. Else records MAIL_VALUE_REFUSED naming the rule and
// returns 0: any other character (a double quote, say) would end the quoted
// parameter early and break the Content-Type line or the delimiter lines.
int RefuseBadBoundary(LogInfo* log, const char* boundary);

// Replaces every control character with a blank, in place, as the address
// lists read from headers are treated.
void BlankControls(char* text);

// A header value whose line breaks become folds: each run of CR and LF is
// a line feed followed by white space, so the next line continues the value
// instead of starting a header. Breaks at either end are dropped.
std::string FoldedHeaderValue(const char* text);
