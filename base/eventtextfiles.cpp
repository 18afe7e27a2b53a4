// Which values of an adapter card's command name a file (traces, audit logs,
// backups, password and recipient files, option files, query files and
// data sources), and the rule an event's text obeys in them: it may make at
// most one name inside the folder the card's author wrote, never a '/', "."
// or "..", so that outside text never chooses where the server writes.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/eventtext.h"

namespace base {
namespace {

bool Blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool OneOf(std::string_view word, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (Same(word, n)) return true;
  return false;
}

// One of `names`, or one of them with a '+' (append) after it.
bool OneOfPlus(std::string_view word, std::initializer_list<const char*> names) {
  if (!word.empty() && word.back() == '+') word.remove_suffix(1);
  return OneOf(word, names);
}

// The value the wildcard stands in, and the options written before it, as
// the command's reader sees them.
struct Place {
  std::vector<std::string> options;  // latest last
  std::string value;                 // the value's text as written, quotes taken off
  size_t at = 0;                     // the wildcard's place in `value`
  bool inOption = false;             // the wildcard stands in an option word
  bool firstWord = false;            // the value is the command's first word
};

// Plain form: words split at blanks, a word that starts with a quote runs to
// its closing quote (a doubled quote inside standing for one).
Place PlainPlace(std::string_view t, size_t at) {
  Place p;
  size_t i = 0;
  bool first = true;
  while (i < t.size()) {
    while (i < t.size() && Blank(t[i])) ++i;
    if (i >= t.size()) break;
    const size_t begin = i;
    const bool quoted = t[i] == '"' || t[i] == '\'';
    if (quoted) {
      const char q = t[i++];
      while (i < t.size()) {
        if (t[i] == q && i + 1 < t.size() && t[i + 1] == q) {
          i += 2;
          continue;
        }
        if (t[i++] == q) break;
      }
    } else {
      while (i < t.size() && !Blank(t[i])) ++i;
    }
    std::string_view word = t.substr(begin, i - begin);
    if (at >= i) {
      if (!quoted && word[0] == '-') p.options.emplace_back(word);
      first = false;
      continue;
    }
    p.firstWord = first;
    p.inOption = !quoted && word[0] == '-' && at > begin;
    const size_t from = quoted ? 1 : 0;
    size_t to = word.size();
    if (quoted && to > 1 && word[to - 1] == word[0]) --to;
    p.value = std::string(word.substr(from, to - from));
    p.at = at - begin - from;
    return p;
  }
  return p;
}

// XML form: each element is an option named after it, its text a value.
Place XmlPlace(std::string_view t, size_t at) {
  Place p;
  for (size_t lt = t.find('<'); lt != std::string_view::npos && lt < at; lt = t.find('<', lt + 1)) {
    const size_t gt = t.find('>', lt);
    if (gt == std::string_view::npos || gt > at) {
      p.inOption = true;
      return p;
    }
    std::string_view tag = t.substr(lt + 1, gt - lt - 1);
    if (!tag.empty() && tag[0] == '/') continue;
    if (!tag.empty() && tag.back() == '/') tag.remove_suffix(1);
    p.options.push_back("-" + std::string(tag));
  }
  const size_t close = t.rfind('>', at);
  const size_t begin = close == std::string_view::npos ? 0 : close + 1;
  const size_t end = std::min(t.find('<', at), t.size());
  p.value = std::string(t.substr(begin, end - begin));
  p.at = at - begin;
  return p;
}

// Whether `rest` is made of the glued sub-option words `subs` end to end.
bool GluedOf(std::string_view rest, std::initializer_list<const char*> subs) {
  if (rest.empty()) return true;
  for (const char* s : subs) {
    const size_t n = std::strlen(s);
    if (n <= rest.size() && Same(rest.substr(0, n), s) && GluedOf(rest.substr(n), subs)) return true;
  }
  return false;
}

constexpr std::initializer_list<const char*> kTraceSubs = {
    "verbose", "v", "summary", "s", "new", "n", "append", "+", "showtime", "st", "showdate", "sd", "visual", "vi",
    "err", "e", "pgmr", "9", "name", "nm", "extended", "z", "showthreadid", "stid", "showprocessid", "spid"};
constexpr std::initializer_list<const char*> kAuditSubs = {"verbose", "v", "summary", "s", "new", "n",
                                                          "append", "+", "name", "nm"};

// An e-mail card's trace or audit option, its sub-options glued on or not.
bool MailLogHead(std::string_view o) {
  for (const char* h : {"-trace", "-debug", "-t", "-d"})
    if (o.size() >= std::strlen(h) && Same(o.substr(0, std::strlen(h)), h) && GluedOf(o.substr(std::strlen(h)), kTraceSubs))
      return true;
  for (const char* h : {"-audit", "-a"})
    if (o.size() >= std::strlen(h) && Same(o.substr(0, std::strlen(h)), h) && GluedOf(o.substr(std::strlen(h)), kAuditSubs))
      return true;
  return false;
}

bool MailLogSub(std::string_view o) { return o.size() > 1 && o[0] == '-' && OneOf(o.substr(1), kTraceSubs); }

// The option whose value names a file that the value at `p` belongs to, or
// "" when it names none. `atFile`: the value names a file when it starts
// with '@'.
std::string FileOption(EventTextInto into, const Place& p, bool* atFile) {
  *atFile = false;
  if (into == EventTextInto::kOptionText || into == EventTextInto::kOptionFilter) {
    // Trace and audit sub-options come between the option and its file.
    for (auto o = p.options.rbegin(); o != p.options.rend(); ++o) {
      if (MailLogHead(*o)) return *o;
      if (!MailLogSub(*o)) return "";
    }
    if (p.options.empty() && p.firstWord && !p.value.empty() && p.value[0] == '@' && p.at > 0) {
      *atFile = true;
      return "the command's option file";
    }
    return "";
  }
  if (p.options.empty()) return "";
  const std::string& o = p.options.back();
  switch (into) {
    case EventTextInto::kDashEndsWord:
      return OneOfPlus(o, {"-T", "-TRACE", "-TV", "-TRACEV", "-TE", "-TRACEERR"}) ? o : "";
    case EventTextInto::kQueueCommand: return OneOfPlus(o, {"-T", "-TALL", "-TS", "-TE"}) ? o : "";
    case EventTextInto::kDbQueueCommand:
    case EventTextInto::kDbQueueFilter:
      if (OneOfPlus(o, {"-T", "-TE"}) || OneOf(o, {"-BAK"})) return o;
      *atFile = OneOf(o, {"-PW", "-R"});
      return *atFile ? o : "";
    case EventTextInto::kOtherCommand: return OneOf(o, {"-MDQ", "-SOURCE"}) ? o : "";
    default: return "";
  }
}

std::string In(const std::string& option) {
  return option[0] == '-' ? "the value of " + option : option;
}

}  // namespace

std::string FileValueProblem(std::string_view configured, size_t at, std::string_view text, EventTextInto into) {
  if (into == EventTextInto::kFileName) return "";
  size_t first = 0;
  while (first < configured.size() && Blank(configured[first])) ++first;
  const bool xml = (into == EventTextInto::kOptionText || into == EventTextInto::kOptionFilter) &&
                   first < configured.size() && configured[first] == '<';
  const Place p = xml ? XmlPlace(configured, at) : PlainPlace(configured, at);
  if (p.inOption) return "";
  bool atFile = false;
  const std::string option = FileOption(into, p, &atFile);
  if (option.empty()) return "";
  std::string_view value = p.value;
  size_t pos = p.at;
  if (atFile) {
    if (value.empty() || value[0] != '@' || pos == 0) {
      // Only the card's author may make a value read a file.
      if (pos == 0 && !text.empty() && text[0] == '@')
        return "it starts " + In(option) + " with '@', which would make it read a file";
      return "";
    }
    value.remove_prefix(1);
    --pos;
  }
  const std::string where = In(option) + ", which names a file";
  if (text.find('/') != std::string_view::npos) return "it holds a '/', and " + where;
  size_t begin = value.rfind('/', pos);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  size_t end = value.find('/', pos + 1);
  if (end == std::string_view::npos) end = value.size();
  const std::string name =
      std::string(value.substr(begin, pos - begin)) + std::string(text) + std::string(value.substr(pos + 1, end - pos - 1));
  if (name.empty()) return "the name it makes in " + where + ", would be empty";
  if (name == "." || name == "..") return "the name it makes in " + where + ", would name a folder";
  return "";
}

}  // namespace base
