// Masking of secrets in command and connection texts (see base/secrets.h).
#include "base/secrets.h"

#include <algorithm>

#include "base/text.h"

namespace base {
namespace {

// -pw is the queue adapters' password option, -pwd and -password those of
// database command texts: the event server masks every adapter card with
// this list.
const std::string_view kSecretWords[] = {"-PASS", "-P", "-SECRET", "-PW", "-PWD", "-PASSWORD"};
const std::string_view kSecretTags[] = {"pass", "p", "secret"};

bool IsSecretWord(std::string_view word) {
  const std::string upper = Upper(word);
  for (std::string_view w : kSecretWords)
    if (upper == w) return true;
  return false;
}

bool IsWhite(char c) { return kWhiteSpace.find(c) != std::string_view::npos; }

// The end of the token at s[i]: a quoted run (a doubled quote stays inside
// it) or up to a blank.
size_t TokenEnd(const std::string& s, size_t i) {
  if (s[i] != '"' && s[i] != '\'') {
    while (i < s.size() && !IsWhite(s[i])) ++i;
    return i;
  }
  const char q = s[i++];
  while (i < s.size()) {
    if (s[i] == q && i + 1 < s.size() && s[i + 1] == q) i += 2;
    else if (s[i++] == q) break;
  }
  return i;
}

// Plain form: a secret word, then its value.
void MaskOptionValues(std::string& s) {
  bool maskNext = false;
  for (size_t i = 0; i < s.size();) {
    while (i < s.size() && IsWhite(s[i])) ++i;
    if (i >= s.size()) break;
    const size_t end = TokenEnd(s, i);
    if (maskNext) s.replace(i, end - i, end - i, '*');
    maskNext = !maskNext && IsSecretWord(std::string_view(s).substr(i, end - i));
    i = end;
  }
}

// XML form: the content of <pass>...</pass> and its kin; an element left
// open is masked to the end of the text.
void MaskSecretElements(std::string& s) {
  for (std::string_view tag : kSecretTags) {
    const std::string upper = Upper(s);  // afresh: what an earlier tag masked holds no tags
    const std::string open = "<" + Upper(tag) + ">", close = "</" + Upper(tag) + ">";
    for (size_t at = upper.find(open); at != std::string::npos; at = upper.find(open, at)) {
      const size_t start = at + open.size();
      const size_t stop = std::min(upper.find(close, start), s.size());
      s.replace(start, stop - start, stop - start, '*');
      at = stop;
    }
  }
}

void MaskAddressPassword(std::string& s) {
  const size_t scheme = s.find("://");
  if (scheme == std::string::npos) return;
  const size_t start = scheme + 3;
  const size_t end = s.find_first_of("/?#", start);
  const size_t at = s.rfind('@', end == std::string::npos ? s.size() : end);
  if (at == std::string::npos || at < start) return;
  const size_t colon = s.find(':', start);
  if (colon == std::string::npos || colon > at) return;
  s.replace(colon + 1, at - colon - 1, "****");
}

void MaskPasswordSettings(std::string& s) {
  static constexpr std::string_view kKey = "PASSWORD=";
  std::string upper = Upper(s);
  for (size_t at = upper.find(kKey); at != std::string::npos; at = upper.find(kKey, at + 1)) {
    const size_t value = at + kKey.size();
    size_t end = s.find_first_of(" &;", value);
    if (end == std::string::npos) end = s.size();
    s.replace(value, end - value, "****");
    upper.replace(value, end - value, "****");
  }
}

}  // namespace

std::string MaskSecrets(std::string_view text) {
  std::string s(text);
  const size_t first = s.find_first_not_of(kWhiteSpace);
  if (first != std::string::npos && s[first] == '<') MaskSecretElements(s);
  else MaskOptionValues(s);
  MaskAddressPassword(s);
  MaskPasswordSettings(s);
  return s;
}

std::string MaskSecrets(const char* text) {
  return text == nullptr ? std::string() : MaskSecrets(std::string_view(text));
}

}  // namespace base
