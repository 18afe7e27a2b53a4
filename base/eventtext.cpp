// Event text as a value (see eventtext.h). The option form written here is
// the one the adapters' option engine reads (adapters/common/argv.cpp): words
// split at blanks; a word that starts with a quote runs to its closing quote,
// a doubled quote inside standing for one; a quoted word is a value and never
// an option; "-echo" as a word of its own takes the rest of the text as it is;
// a text whose first non-blank is '<' is the XML form, where an element's
// content is a value taken as written.
#include "base/eventtext.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>

namespace base {
namespace {

bool Blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// An option whose value word is empty reads as one without a value, which
// means something else (no filter, the first message's id).
constexpr char kEmptyWord[] = "it is empty, and the word it stands for would read as no value";

Substituted Refuse(std::string why) {
  Substituted s;
  s.problem = std::move(why);
  return s;
}

Substituted Done(std::string text) {
  Substituted s;
  s.ok = true;
  s.text = std::move(text);
  return s;
}

// Why the text can go into no card text at all, or null.
const char* AnyProblem(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '\0') return "it holds a NUL character";
    if (c < 0x20 || c == 0x7f) return "it holds a control character";
  }
  return nullptr;
}

Substituted IntoFileName(std::string_view configured, size_t at, std::string_view text) {
  if (text.find('/') != std::string_view::npos) return Refuse("it holds a '/'");
  std::string out = std::string(configured.substr(0, at)) + std::string(text) + std::string(configured.substr(at + 1));
  // The name the text lands in must stay a name of its own folder.
  size_t begin = configured.rfind('/', at);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  size_t end = out.find('/', at + text.size());
  std::string_view name = std::string_view(out).substr(begin, (end == std::string::npos ? out.size() : end) - begin);
  if (name.empty()) return Refuse("the name it makes would be empty");
  if (name == "." || name == "..") return Refuse("the name it makes would name a folder");
  return Done(std::move(out));
}

// Alias resolution follows on a command: a reference ("${") that the event's
// text makes, alone or with the text around it, would be resolved.
size_t AliasReferences(std::string_view text) {
  size_t n = 0;
  for (size_t at = text.find("${"); at != std::string_view::npos; at = text.find("${", at + 2)) ++n;
  return n;
}

Substituted NoNewAlias(std::string_view configured, Substituted r) {
  if (r.ok && AliasReferences(r.text) != AliasReferences(configured))
    return Refuse("it would make \"${\", which would read as an alias");
  return r;
}

// One word of an option text: [begin, end) in the text, and whether it is
// quoted.
struct Word {
  size_t begin = 0, end = 0;
  bool quoted = false;
};

Word NextWord(std::string_view t, size_t i) {
  while (i < t.size() && Blank(t[i])) ++i;
  Word w;
  w.begin = i;
  size_t j = i;
  w.quoted = i < t.size() && (t[i] == '"' || t[i] == '\'');
  if (w.quoted) {
    const char q = t[j++];
    while (j < t.size()) {
      if (t[j] == q && j + 1 < t.size() && t[j + 1] == q) {
        j += 2;
        continue;
      }
      if (t[j++] == q) break;
    }
  } else {
    while (j < t.size() && !Blank(t[j])) ++j;
  }
  w.end = j;
  return w;
}

// The quoted form of a value: double quotes, a quote inside doubled.
std::string Quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    out += c;
    if (c == '"') out += c;
  }
  return out + "\"";
}

// The value of a quoted word and the place in it of the raw offset `at`.
std::string Unquoted(std::string_view word, size_t at, size_t* valueAt) {
  const char q = word[0];
  std::string value;
  *valueAt = std::string::npos;
  size_t i = 1;
  while (i < word.size()) {
    if (i == at) *valueAt = value.size();
    if (word[i] == q) {
      if (i + 1 < word.size() && word[i + 1] == q) {
        value += q;
        i += 2;
        continue;
      }
      break;
    }
    value += word[i++];
  }
  return value;
}

Substituted IntoXmlOptions(std::string_view configured, size_t at, std::string_view text) {
  const size_t open = configured.rfind('<', at);
  const size_t close = configured.rfind('>', at);
  if (open != std::string_view::npos && (close == std::string_view::npos || close < open))
    return Refuse("the card's wildcard stands inside an element name of its XML option text");
  if (text.find('<') != std::string_view::npos) return Refuse("it holds a '<', which an XML option text cannot carry");
  const size_t contentBegin = close == std::string_view::npos ? 0 : close + 1;
  const size_t contentEnd = std::min(configured.find('<', at), configured.size());
  if (text.empty() && contentEnd - contentBegin == 1) return Refuse(kEmptyWord);
  return Done(std::string(configured.substr(0, at)) + std::string(text) + std::string(configured.substr(at + 1)));
}

Substituted IntoOptions(std::string_view configured, size_t at, std::string_view text) {
  size_t first = 0;
  while (first < configured.size() && Blank(configured[first])) ++first;
  if (first < configured.size() && configured[first] == '<') return IntoXmlOptions(configured, at, text);
  const std::string head(configured.substr(0, at)), tail(configured.substr(at + 1));
  bool echo = false;
  for (Word w = NextWord(configured, 0); w.begin < configured.size(); w = NextWord(configured, w.end)) {
    if (at >= w.end) {
      // An echo option's data runs to the end as written: nothing in it is read.
      std::string_view word = configured.substr(w.begin, w.end - w.begin);
      bool own = w.begin == 0 || Blank(configured[w.begin - 1]);
      if (!w.quoted && own && w.end < configured.size() && word.size() == 5 &&
          strncasecmp(word.data(), "-echo", 5) == 0)
        echo = true;
      continue;
    }
    if (echo) return Done(head + std::string(text) + tail);
    std::string_view word = configured.substr(w.begin, w.end - w.begin);
    std::string before(configured.substr(0, w.begin)), after(configured.substr(w.end));
    if (w.quoted) {
      size_t valueAt = 0;
      std::string value = Unquoted(word, at - w.begin, &valueAt);
      if (valueAt == std::string::npos) return Refuse("the card's wildcard stands outside a value");
      value.replace(valueAt, 1, text);
      if (value.empty()) return Refuse(kEmptyWord);
      return Done(before + Quoted(value) + after);
    }
    if (word[0] == '-' && at > w.begin) {
      // The wildcard is part of an option word: the text may only lengthen it.
      for (char c : text)
        if (Blank(c)) return Refuse("it holds a blank, and the card's wildcard stands in an option word");
      return Done(head + std::string(text) + tail);
    }
    std::string value(word);
    value.replace(at - w.begin, 1, text);
    if (value.empty()) return Refuse(kEmptyWord);
    return Done(before + Quoted(value) + after);
  }
  return Refuse("the card's wildcard stands outside a word");
}

// The readers of these values take '*' and '?' as wildcards, which have no
// escape: the text would widen what the card selects.
Substituted NoPattern(std::string_view text) {
  if (text.find_first_of("*?") != std::string_view::npos)
    return Refuse("it holds a '*' or '?', which the card would read as a wildcard");
  return Done("");
}

Substituted IntoOtherCommand(std::string_view configured, size_t at, std::string_view text, bool dashEndsWord) {
  if (Substituted p = NoPattern(text); !p.ok) return p;
  for (char c : text) {
    if (dashEndsWord && c == '-') return Refuse("it holds a '-', which this adapter's command would read as an option");
    if (Blank(c)) return Refuse("it holds a blank, which this adapter's command would read as a new word");
    if (c == '"' || c == '\'') return Refuse("it holds a quote, which this adapter's command would read as syntax");
  }
  bool wordStart = at == 0 || Blank(configured[at - 1]);
  bool wordEnd = at + 1 == configured.size() || Blank(configured[at + 1]);
  if (wordStart && !text.empty() && text[0] == '-')
    return Refuse("it starts with '-' and would read as an adapter option");
  if (wordStart && wordEnd && text.empty()) return Refuse(kEmptyWord);
  return Done(std::string(configured.substr(0, at)) + std::string(text) + std::string(configured.substr(at + 1)));
}

// The message-queue reader's quoting: '"' turns quoting on and off, '""' is
// always one quote, blanks and dashes inside quotes are kept. Leading quotes
// go before the quoted run, so that its opening quote is never read as half
// of a pair.
std::string QueueQuoted(std::string_view value) {
  std::string out;
  size_t i = 0;
  for (; i < value.size() && value[i] == '"'; ++i) out += "\"\"";
  if (i == value.size()) return out;
  out += '"';
  for (; i < value.size(); ++i) out += value[i] == '"' ? std::string("\"\"") : std::string(1, value[i]);
  return out + '"';
}

// Options whose values the message-queue reader gives back with their
// quoted blanks and dashes.
bool QueueKeepsQuoted(std::string_view option) {
  for (const char* o : {"-CD", "-MID", "-CID", "-GRP", "-FORMAT"})
    if (option.size() == std::strlen(o) && strncasecmp(option.data(), o, option.size()) == 0) return true;
  return false;
}

Substituted IntoQueueCommand(std::string_view configured, size_t at, std::string_view text) {
  if (Substituted p = NoPattern(text); !p.ok) return p;
  Word previous;
  bool first = true;
  for (Word w = NextWord(configured, 0); w.begin < configured.size(); w = NextWord(configured, w.end)) {
    if (at >= w.end) {
      previous = w;
      first = false;
      continue;
    }
    std::string_view word = configured.substr(w.begin, w.end - w.begin);
    std::string_view option = first ? std::string_view() : configured.substr(previous.begin, previous.end - previous.begin);
    if (word.find('"') != std::string_view::npos || word[0] == '-' || !QueueKeepsQuoted(option)) break;
    std::string value(word);
    value.replace(at - w.begin, 1, text);
    if (value.empty()) return Refuse(kEmptyWord);
    std::string written = value.find_first_of(" -\"") == std::string::npos ? value : QueueQuoted(value);
    return Done(std::string(configured.substr(0, w.begin)) + written + std::string(configured.substr(w.end)));
  }
  return IntoOtherCommand(configured, at, text, false);
}

// The database-queue reader: a word runs to a blank outside quotes (either
// quote turns quoting on until the same quote again, with no doubling), and
// a value that starts with a quote loses its first and last characters.
Substituted IntoDbQueueCommand(std::string_view configured, size_t at, std::string_view text, bool filter) {
  if (Substituted p = NoPattern(text); !p.ok) return p;
  if (filter && text.find_first_of("%_") != std::string_view::npos)
    return Refuse("it holds a '%' or '_', which the dequeuing card would read as a wildcard");
  for (Word w = NextWord(configured, 0); w.begin < configured.size(); w = NextWord(configured, w.end)) {
    if (at >= w.end) continue;
    std::string_view word = configured.substr(w.begin, w.end - w.begin);
    if (word.find_first_of("\"'") != std::string_view::npos || (word[0] == '-' && at > w.begin)) break;
    std::string value(word);
    value.replace(at - w.begin, 1, text);
    if (value.empty()) return Refuse(kEmptyWord);
    std::string written = value;
    bool plain = value[0] != '-';
    for (char c : value) plain &= !Blank(c) && c != '"' && c != '\'';
    if (!plain) {
      const char q = value.find('"') == std::string::npos ? '"' : value.find('\'') == std::string::npos ? '\'' : 0;
      if (q == 0) return Refuse("it holds both kinds of quote, which this adapter's command cannot carry in one value");
      written = std::string(1, q) + value + q;
    }
    return Done(std::string(configured.substr(0, w.begin)) + written + std::string(configured.substr(w.end)));
  }
  return IntoOtherCommand(configured, at, text, false);
}

}  // namespace

Substituted SubstituteEventText(std::string_view configured, std::string_view wildcards, std::string_view text,
                                EventTextInto into) {
  const size_t at = configured.find_first_of(wildcards);
  if (const char* problem = AnyProblem(text)) return Refuse(problem);
  if (at == std::string_view::npos) return Done(std::string(configured));
  if (std::string why = FileValueProblem(configured, at, text, into); !why.empty()) return Refuse(std::move(why));
  switch (into) {
    case EventTextInto::kFileName: return IntoFileName(configured, at, text);
    case EventTextInto::kOptionText: return NoNewAlias(configured, IntoOptions(configured, at, text));
    case EventTextInto::kOptionFilter:
      if (Substituted p = NoPattern(text); !p.ok) return p;
      return NoNewAlias(configured, IntoOptions(configured, at, text));
    case EventTextInto::kOtherCommand: return NoNewAlias(configured, IntoOtherCommand(configured, at, text, false));
    case EventTextInto::kDashEndsWord: return NoNewAlias(configured, IntoOtherCommand(configured, at, text, true));
    case EventTextInto::kQueueCommand: return NoNewAlias(configured, IntoQueueCommand(configured, at, text));
    case EventTextInto::kDbQueueCommand:
      return NoNewAlias(configured, IntoDbQueueCommand(configured, at, text, false));
    case EventTextInto::kDbQueueFilter:
      return NoNewAlias(configured, IntoDbQueueCommand(configured, at, text, true));
  }
  return Refuse("unknown kind of card text");
}

}  // namespace base
