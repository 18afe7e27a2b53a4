// Masks the values of the secret-carrying options in a command text.
#include "secrets.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

namespace {

// -pw is the queue adapters' password option, -pwd and -password those of
// database command texts: the event server masks every adapter card with
// this list.
const char* const kSecretWords[] = {"-pass", "-p", "-secret", "-pw", "-pwd", "-password"};
const char* const kSecretTags[] = {"pass", "p", "secret"};

bool IsSecretWord(const std::string& word) {
  for (const char* w : kSecretWords)
    if (strcasecmp(word.c_str(), w) == 0) return true;
  return false;
}

// Plain form: a secret word, then its value (a quoted run or up to a blank).
void MaskPlain(std::string& s) {
  size_t i = 0;
  bool maskNext = false;
  while (i < s.size()) {
    while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size()) break;
    size_t end = i;
    if (s[i] == '"' || s[i] == '\'') {
      const char q = s[i];
      end = i + 1;
      while (end < s.size()) {
        if (s[end] == q && end + 1 < s.size() && s[end + 1] == q) end += 2;
        else if (s[end] == q) { ++end; break; }
        else ++end;
      }
    } else {
      while (end < s.size() && !isspace(static_cast<unsigned char>(s[end]))) ++end;
    }
    if (maskNext) {
      for (size_t k = i; k < end; ++k) s[k] = '*';
      maskNext = false;
    } else {
      maskNext = IsSecretWord(s.substr(i, end - i));
    }
    i = end;
  }
}

// XML form: the content of <pass>...</pass> and its kin.
void MaskXml(std::string& s) {
  for (const char* tag : kSecretTags) {
    const std::string open = std::string("<") + tag + ">";
    const std::string close = std::string("</") + tag + ">";
    size_t pos = 0;
    while (true) {
      const char* hay = s.c_str();
      const char* at = strcasestr(hay + pos, open.c_str());
      if (at == nullptr) break;
      const size_t start = static_cast<size_t>(at - hay) + open.size();
      const char* endp = strcasestr(hay + start, close.c_str());
      const size_t stop = endp ? static_cast<size_t>(endp - hay) : s.size();
      for (size_t k = start; k < stop; ++k) s[k] = '*';
      pos = stop;
    }
  }
}

}  // namespace

std::string MaskSecrets(const char* text) {
  if (text == nullptr) return std::string();
  std::string s(text);
  size_t first = 0;
  while (first < s.size() && isspace(static_cast<unsigned char>(s[first]))) ++first;
  if (first < s.size() && s[first] == '<') MaskXml(s);
  else MaskPlain(s);
  return s;
}
