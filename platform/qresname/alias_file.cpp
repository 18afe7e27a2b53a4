// Parsing alias files: sections, entries with optional type and secret marks.
#include "alias_file.h"

#include "base/text.h"
#include "sysio/opener.h"

#include <cctype>
#include <sstream>

namespace qrx::alias {
namespace {

// Turns the text of an alias file into a global section and context sections that map an
// upper-cased name to its value, type and secret mark. ReadAliasFile loads the file and passes the
// text to ParseAliasText, which goes through it line by line and files entries under the section
// opened last. A line that does not parse is counted and skipped, and the rest still loads.
bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' ||
         c == '-';
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// "[aliases]" or "[aliases <context>]"; false for any other bracket line.
bool ParseHeader(std::string_view line, std::string* context) {
  if (line.size() < 2 || line.back() != ']') return false;
  std::string_view body = base::Trim(line.substr(1, line.size() - 2), base::kWhiteSpace);
  constexpr std::string_view kWord = "aliases";
  if (body.substr(0, kWord.size()) != kWord) return false;
  std::string_view rest = body.substr(kWord.size());
  // The word must end here, so [aliasesX] is refused while [aliases X] gives the context X.
  if (!rest.empty() && !std::isspace(static_cast<unsigned char>(rest[0]))) {
    return false;
  }
  *context = std::string(base::Trim(rest, base::kWhiteSpace));
  return true;
}

// "[!]NAME[:TYPE] = value".
bool ParseEntry(std::string_view line, std::string* name, Alias* alias) {
  // Splits at the first equals sign, so the value may contain more of them, and colons too.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view key = base::Trim(line.substr(0, eq), base::kWhiteSpace);
  std::string_view value = base::Trim(line.substr(eq + 1), base::kWhiteSpace);
  alias->secret = !key.empty() && key.front() == '!';
  if (alias->secret) key.remove_prefix(1);
  size_t colon = key.find(':');
  if (colon != std::string_view::npos) {
    std::string_view digits = key.substr(colon + 1);
    // Five digits at most keep the sum far from overflow; 70000 passes here and fails the range
    // check below.
    if (digits.empty() || digits.size() > 5) return false;
    int type = 0;
    for (char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      type = type * 10 + (c - '0');
    }
    if (type > 65535) return false;
    alias->type = type;
    key = key.substr(0, colon);
  }
  if (!ValidName(key)) return false;
  // Quotes let a value keep spaces at its ends. One pair is removed, and a lone quote mark stays.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  *name = base::Upper(key);
  alias->value = std::string(value);
  return true;
}

}  // namespace

ParseResult ParseAliasText(const std::string& text) {
  ParseResult r;
  r.readable = true;
  Section* current = &r.set.global;
  std::istringstream in(text);
  for (std::string raw; std::getline(in, raw);) {
    std::string_view line = base::Trim(raw, base::kWhiteSpace);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    std::string context;
    if (line.front() == '[') {
      if (!ParseHeader(line, &context)) {
        ++r.badLines;
        continue;
      }
      // A repeated header adds to the same section, where a repeated name replaces the earlier
      // alias. Map nodes do not move, so current stays valid as contexts are added.
      current = context.empty() ? &r.set.global : &r.set.contexts[context];
      continue;
    }
    std::string name;
    Alias alias;
    if (ParseEntry(line, &name, &alias)) {
      (*current)[name] = std::move(alias);
    } else {
      ++r.badLines;
    }
  }
  return r;
}

// An alias file names resources, one a line; a larger one is no alias file.
constexpr size_t kAliasFileMax = 16u * 1024u * 1024u;

ParseResult ReadAliasFile(const std::string& path) {
  // Named by a setting: read as any outside-named file, up to a cap.
  const sysio::FileText file = sysio::ReadWholeFile(path, kAliasFileMax);
  if (!file.ok || file.truncated) {
    // A missing file is passed over without a message; the caller still sees readable as false.
    if (!file.missing)
      (void)fprintf(stderr, "alias %s\n",
              file.ok ? ("file '" + path + "' not read: it is too large").c_str() : file.error.c_str());
    return ParseResult{};
  }
  return ParseAliasText(file.text);
}

}  // namespace qrx::alias
