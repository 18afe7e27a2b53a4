// Event text as a value: the one function that puts the text an event brings
// (the part of a file name a wildcard stood for, a message or correlation id)
// into a configured card name or adapter command in place of its wildcard.
// The configured text is read as its reader reads it first; the event's text
// then becomes part of one file name or of one word's value, so that it can
// never climb out of a folder, start an option, add a word or close a quote.
#pragma once

#include <string>
#include <string_view>

namespace base {

// What the configured text is, and so how it is read.
enum class EventTextInto {
  kFileName,     // a path: the text becomes part of its last name only
  kOptionText,    // an option text of the adapters' option engine (plain or XML form)
  kOptionFilter,  // the same, for a card whose values are patterns ('*', '?')
  kOtherCommand,  // a command whose reader quotes otherwise: plain texts only,
                  // no '*' or '?' (its identifiers are patterns)
  kDashEndsWord,  // the same, for a reader that also ends a plain word at '-'
  kQueueCommand,  // a message-queue card's command: identifiers and the
                  // channel and format names quoted as its reader quotes
  kDbQueueCommand,  // a database-queue card's command: a value in either quote
  kDbQueueFilter    // the same for a dequeuing card, whose identifiers are
                    // patterns of the database ('%', '_') too
};

struct Substituted {
  bool ok = false;
  std::string text;     // the configured text with the event's text in it
  std::string problem;  // why it cannot be done, when not ok
};

// `configured` with its first character out of `wildcards` replaced by
// `text`. Without such a character it is returned unchanged. Refused (ok
// false, with the reason) when the text could not stay a value there.
Substituted SubstituteEventText(std::string_view configured, std::string_view wildcards, std::string_view text,
                                EventTextInto into);

// Why `text` cannot stand at `at` of a command `configured` of the kind
// `into`, where the value there names a file (a trace, an audit log, a
// backup, an '@' file): there it may make at most one name inside the
// folder the command wrote. "" when it may, or when the value names no file.
std::string FileValueProblem(std::string_view configured, size_t at, std::string_view text, EventTextInto into);

}  // namespace base
